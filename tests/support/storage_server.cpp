/*
 * Runs the storage server script as a child process and talks to it through libcurl. The
 * constructor spawns python3 with the key in its environment and a pipe as its stdout, then blocks
 * until one line of JSON gives the URL and the CA file. Scripting, settings and recorded requests
 * all go through control, which needs both values and the key. The destructor stops the child
 * before it removes the data folder.
 */
#include "tests/support/storage_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dorvs::testing {
namespace {

std::filesystem::path sourceDir() {
  return DORVS_SOURCE_DIR;
}

// Ends at a newline, at end of file or on a read error, so a writer that exits early yields an
// empty or partial line.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  return line;
}

// libcurl fails the transfer if the count returned differs from the bytes it passed.
size_t appendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One certificate authority serves every server of a test process, made on first use.
class SharedTlsDir {
public:
  SharedTlsDir() : path_(freshTempDir("dorvs-tls")) {}
  ~SharedTlsDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

const std::filesystem::path& sharedTlsDir() {
  static const SharedTlsDir dir;
  return dir.path();
}

} // namespace

std::string freshApiKey() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::random_device device;
  // Both bounds are inclusive, hence the - 1.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string key = "test.";
  for (int i = 0; i < 48; ++i) {
    key += alphabet[pick(device)];
  }
  return key;
}

std::string decodeBase64(const std::string& text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto index = alphabet.find(c);
    // Skips the '=' padding and line breaks too.
    if (index == std::string_view::npos) {
      continue;
    }
    // "TWE=" gives 19, 22 and 4: 'M' comes out after the second with 4 bits left, 'a' after the
    // third with 2 left, which are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 0x3F];
    }
  }
  // Two or four bits may remain and are filled up with zeros on the right: "M" leaves 01, which
  // becomes 010000, or 'Q'.
  if (bits > 0) {
    out += alphabet[(buffer << (6 - bits)) & 0x3F];
  }
  // "TQ" gets two signs; the outer % 4 adds none when the length is already a multiple of four.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

StorageServer::StorageServer(std::filesystem::path tlsDir)
    : dataDir_(freshTempDir("dorvs-server")), apiKey_(freshApiKey()) {
  if (tlsDir.empty()) {
    tlsDir = sharedTlsDir();
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    throw std::runtime_error("cannot make a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  // With stderr discarded, the startup error below can show only what the child wrote to stdout.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  const auto script = (sourceDir() / "scripts" / "storage-server").string();
  const auto data = dataDir_.string();
  const auto tls = tlsDir.string();
  std::vector<std::string> args = {"python3", script,      "--port", "0",        "--data",
                                   data,      "--tls-dir", tls,      "--control"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn.
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env = {"DORVS_API_KEY=" + apiKey_};
  // An inherited key is left out so that the child sees only this server's.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("DORVS_API_KEY=")) {
      continue;
    }
    env.emplace_back(*e);
  }
  // Taken only once env is complete, as growing it could move the strings.
  std::vector<char*> envp;
  for (auto& entry : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot start the storage server");
  }
  // The parent's write end is closed by now, so this read can end when the child exits without a
  // line.
  const auto ready = readLine(pipeFds[0]);
  ::close(pipeFds[0]);
  // The false turns parse exceptions off, so bad output reaches the error below with its text.
  const auto parsed = nlohmann::json::parse(ready, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("url")) {
    throw std::runtime_error("the storage server did not start: " + ready);
  }
  url_ = parsed["url"].get<std::string>();
  caFile_ = parsed["ca"].get<std::string>();
}

StorageServer::~StorageServer() {
  // kill with -1, the initial pid_, would signal every process it may.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and ensures it no longer writes to dataDir_ during the removal.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dataDir_, ignored);
}

std::string StorageServer::control(const std::string& method, const std::string& path,
                                   const std::string& body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  // The control routes ask for the key like every other route.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& line : {"apikey: " + apiKey_, "Authorization: Bearer " + apiKey_}) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (longer == nullptr) {
      throw std::runtime_error("cannot build the storage server's control headers");
    }
    // Appending to a non-empty list returns the same head, so without this release the reset would
    // free the list it is about to hold.
    static_cast<void>(headers.release());
    headers.reset(longer);
  }
  std::string response;
  const auto target = url_ + "/__control/" + path;
  curl_easy_setopt(easy.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  if (method == "POST") {
    // libcurl keeps only the pointer and measures it with strlen, so body must outlive the
    // transfer and hold no NUL byte.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &response);
  long status = 0;
  if (curl_easy_perform(easy.get()) != CURLE_OK ||
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    throw std::runtime_error("the storage server's control failed: " + path);
  }
  return response;
}

void StorageServer::script(const nlohmann::json& responses) const {
  control("POST", "script", responses.dump());
}

void StorageServer::settings(const nlohmann::json& values) const {
  control("POST", "settings", values.dump());
}

std::vector<RecordedRequest> StorageServer::requests() const {
  std::vector<RecordedRequest> records;
  for (const auto& entry : nlohmann::json::parse(control("GET", "requests", ""))) {
    // Head and body arrive as base64 because JSON text cannot carry arbitrary bytes.
    records.push_back({entry["connection"].get<int>(), entry["method"].get<std::string>(),
                       entry["target"].get<std::string>(),
                       decodeBase64(entry["head_b64"].get<std::string>()),
                       decodeBase64(entry["body_b64"].get<std::string>())});
  }
  return records;
}

} // namespace dorvs::testing
