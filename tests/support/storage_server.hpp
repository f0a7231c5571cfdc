#pragma once

#include "tests/support/scratch.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dorvs::testing {

// One request as the server received it, byte for byte.
struct RecordedRequest {
  int connection = 0;
  std::string method;
  std::string target;
  std::string head;
  std::string body;
};

// The local storage server (scripts/storage-server) run on a free loopback port with a
// fresh key, a fresh data folder and its own certificate authority.
class StorageServer {
public:
  // Starts the server and waits for its ready line. Servers share one certificate
  // authority unless tlsDir names another folder for it.
  explicit StorageServer(std::filesystem::path tlsDir = {});
  ~StorageServer();
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;

  const std::string& url() const { return url_; }
  const std::string& apiKey() const { return apiKey_; }
  const std::string& caFile() const { return caFile_; }
  const std::filesystem::path& dataDir() const { return dataDir_; }

  // Queues canned responses for the next requests, in order.
  void script(const nlohmann::json& responses) const;
  // Changes the server's settings: {"list_v2": "off"} answers list-v2 "not available".
  void settings(const nlohmann::json& values) const;
  // Returns every request received so far, control requests left out.
  std::vector<RecordedRequest> requests() const;

private:
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const;

  std::filesystem::path dataDir_;
  std::string apiKey_;
  std::string url_;
  std::string caFile_;
  int pid_ = -1;
};

// Returns a fresh random key of the shape of a project key, made at run time.
std::string freshApiKey();

// Decodes standard base64.
std::string decodeBase64(const std::string& text);

// Encodes bytes as standard base64.
std::string encodeBase64(std::string_view bytes);

} // namespace dorvs::testing
