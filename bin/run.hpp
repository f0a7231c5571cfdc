#pragma once

// The run of the tool: parse the command line, act on the flags, run the upload loop over
// the paths and print the summary. Knows nothing of storage: the loop is handed in.

#include "common/line_output.hpp"
#include "common/publish_outcome.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvs {

// Stores each path, printing its own lines. May throw FormatError, which the run reports
// with the usage text; any other error ends the run.
using UploadLoop =
    std::function<PublishOutcome(const std::vector<std::string>& paths, LineOutput& out)>;

// Help or version shown, or every path stored.
inline constexpr int exitStatusSuccess = 0;
// Some path refused, a FormatError out of the upload loop, or a run aborted by an error.
inline constexpr int exitStatusFailure = 1;
// A malformed command line, or settings missing or malformed.
inline constexpr int exitStatusMisuse = 2;

// Runs the tool over the command-line arguments (without the program's own name) and
// returns the exit status. Errors other than FormatError pass on to the caller.
int upload(const std::vector<std::string>& arguments, const UploadLoop& loop, LineOutput& out);

// Returns the one-line diagnostic of an aborted run: "dorvs: " and the error's text, each
// line feed or carriage return in it turned into a space.
std::string diagnosticLine(std::string_view errorText);

} // namespace dorvs
