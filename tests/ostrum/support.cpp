/*
 * Implements the test helpers. They include a self-deleting temp directory, a loopback file server
 * run as a python3 http.server child, and whole-file read and write. Encoders (base64 SHA-256,
 * gzip, and bsdiff patches through the bsdiff tool) build what the update server publishes, and
 * runExit runs a program and returns its exit code. FileServer learns its port from the server's
 * first stdout line and later parses the stderr access log into "METHOD path status" lines.
 */
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ostrum/formats.hpp"

extern char** environ;

namespace ostrum::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place and creates a uniquely named directory; a failure throws
  // so no test runs without it.
  std::string tmpl = (fs::temp_directory_path() / "ostrum-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

FileServer::FileServer(const fs::path& root, const fs::path& logFile) : log_(logFile) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  // The log file receives the child's stderr, where http.server writes its access log; stdout goes
  // to the pipe.
  int logFd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, logFd, 2);
  // Only the parent reads stdout, so the child closes its copy of the read end.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string dir = root.string();
  // Port 0 lets the OS pick a free port, and -u unbuffers output so the "Serving" line arrives at
  // once.
  const char* argv[] = {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                        "--directory", dir.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end, so if the child dies the read below sees end of file instead
  // of blocking.
  close(out[1]);
  close(logFd);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start python3 http.server");
  }
  pid_ = pid;
  // "Serving HTTP on 127.0.0.1 port 43567 (http://127.0.0.1:43567/) ..."
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  auto at = line.find(" port ");
  // Example: "... port 43567 (http..." gives atoi(" port " + 6) = 43567; no match or a zero port
  // throws.
  if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 6);
  if (port_ <= 0) throw std::runtime_error("http.server did not report its port: " + line);
}

FileServer::~FileServer() {
  if (pid_ > 0) {
    // SIGTERM stops the server, and waitpid reaps it so no zombie remains.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string FileServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> FileServer::requests() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    // 127.0.0.1 - - [date] "GET /path HTTP/1.1" 200 -
    auto q1 = line.find('"');
    auto q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    if (q2 == std::string::npos) continue;
    std::istringstream req(line.substr(q1 + 1, q2 - q1 - 1));
    std::string method, path;
    req >> method >> path;
    std::istringstream rest(line.substr(q2 + 1));
    std::string status;
    rest >> status;
    out.push_back(method + " " + path + " " + status);
  }
  return out;
}

// The server writes with O_APPEND, so after truncation new entries start at the beginning of the
// file.
void FileServer::clearLog() const { std::ofstream(log_, std::ios::trunc); }

void writeFile(const fs::path& p, const std::string& bytes) {
  // Parent directories are created first, so publish paths need no setup.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha256Base64(const std::string& bytes) {
  auto d = ostrum::sha256(bytes);
  return ostrum::encodeBase64(d.data(), d.size());
}

std::string gzip(const std::string& bytes) {
  z_stream zs{};
  // windowBits 16+MAX_WBITS produces a gzip wrapper instead of zlib, and the buffer of
  // deflateBound plus slack lets a single Z_FINISH call complete.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, bytes.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string makePatch(const std::string& oldBytes, const std::string& newBytes, const fs::path& scratch) {
  fs::create_directories(scratch);
  auto o = scratch / "old", n = scratch / "new", p = scratch / "patch";
  writeFile(o, oldBytes);
  writeFile(n, newBytes);
  // Paths are single-quoted for the shell, and a nonzero exit status throws.
  std::string cmd = "/usr/bin/bsdiff '" + o.string() + "' '" + n.string() + "' '" + p.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bsdiff failed");
  return readFile(p);
}

int runExit(const fs::path& exe) {
  pid_t pid;
  std::string path = exe.string();
  const char* argv[] = {path.c_str(), nullptr};
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // Returns -1 when the spawn fails or the child ends abnormally, for example by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ostrum::testing
