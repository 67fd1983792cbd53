#pragma once
// Shared pieces of the self-update tests: temp dirs, a loopback static file
// server (python3's http.server, its request log kept for counting), files,
// digests, gzip and bsdiff patches made with the system's bsdiff tool.
#include <filesystem>
#include <string>
#include <vector>

namespace ostrum::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A static file server on 127.0.0.1 serving `root`, stopped on destruction.
class FileServer {
 public:
  explicit FileServer(const fs::path& root, const fs::path& logFile);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  std::string baseURL() const;  // "http://127.0.0.1:PORT/"
  // Request lines served so far, e.g. "GET /corvelle/linux-amd64.json 200".
  std::vector<std::string> requests() const;
  void clearLog() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  fs::path log_;
};

void writeFile(const fs::path& p, const std::string& bytes);
std::string readFile(const fs::path& p);
std::string sha256Base64(const std::string& bytes);
std::string gzip(const std::string& bytes);
// Patch from `oldBytes` to `newBytes` made by /usr/bin/bsdiff.
std::string makePatch(const std::string& oldBytes, const std::string& newBytes, const fs::path& scratch);
// Runs `exe` and answers its exit status (-1 when it could not run).
int runExit(const fs::path& exe);

}  // namespace ostrum::testing
