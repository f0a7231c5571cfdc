#pragma once

namespace dorvs {

// How a run over every path ended: all stored, or some refused by the service or the tool.
enum class PublishOutcome { allStored, someRefused };

} // namespace dorvs
