#include "ostrum/process.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace ostrum {

namespace {

Result<std::string> readSelfExe() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return std::unexpected(pathError("readlink", "/proc/self/exe", errno));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Read once at start-up: after an update has swapped the files, the kernel's
// link names the moved-away old file (".NAME.old (deleted)"), while updates
// and the restart must keep working on the program's own path.
const Result<std::string> gExecutable = readSelfExe();

}  // namespace

Result<std::string> executablePath() { return gExecutable; }

void standardLog(const std::string& line) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = prefix + line + "\n";
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

Status restartProcess(const std::string& exe) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe (closed on success).
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(pathError("pipe", "", errno));
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return fail("start " + exe + ": " + errnoText(err));
  }
  if (pid == 0) {
    // Only the standard streams go to the new process, as with a fresh start;
    // an inherited listening socket would keep its port busy.
    int keep = fds[1];
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep) close(fd);
    syscall(SYS_close_range, 1024u, ~0u, 0u);
    execv(exe.c_str(), argv.data());
    int err = errno;
    (void)!write(keep, &err, sizeof err);
    _exit(127);
  }
  close(fds[1]);
  int childErr = 0;
  ssize_t got;
  do {
    got = read(fds[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  close(fds[0]);
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    waitpid(pid, nullptr, 0);
    return fail("start " + exe + ": " + errnoText(childErr));
  }
  std::fflush(nullptr);
  _exit(0);
}

std::string buildPlatformKey() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  std::string arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  std::string arch = "386";
#elif defined(__arm__)
  std::string arch = "arm";
#else
  std::string arch = "unknown";
#endif
  return os + "-" + arch;
}

}  // namespace ostrum
