#pragma once

#include <stdexcept>
#include <string>

namespace dorvs {

// The local file of a request cannot be opened or read.
class FileReadError : public std::runtime_error {
public:
  FileReadError(std::string path, std::string reason);

  // Returns the operating system's reason, or what else kept the file from being sent.
  const std::string& reason() const { return reason_; }

private:
  std::string reason_;
};

} // namespace dorvs
