/*
 * Joins path and reason into the message first, then moves the reason into its member.
 */
#include "files/file_read_error.hpp"

#include <utility>

namespace dorvs {

FileReadError::FileReadError(std::string path, std::string reason)
    : std::runtime_error("Cannot read " + path + ": " + reason), reason_(std::move(reason)) {}

} // namespace dorvs
