/*
 * Constructors of two exceptions whose what() text is fixed when they are built.
 */
#include "storage/errors.hpp"

#include <utility>

namespace dorvs {

// The base copies message before message_ moves from it.
StorageError::StorageError(std::string message, std::optional<std::string> error,
                           std::string statusCode)
    : std::runtime_error(message), message_(std::move(message)), error_(std::move(error)),
      statusCode_(std::move(statusCode)) {}

OutsideBucketError::OutsideBucketError(const std::string& path)
    : std::runtime_error("Refused " + path + ": the path leads out of the bucket dorv") {}

} // namespace dorvs
