/*
 * Finds the user's SSH key files and opens an interactive ssh session in a new terminal window.
 * buildSSHArgs turns a saved connection into ssh arguments. openSSHTerminal tries terminal
 * programs in order, finds each with lookPath and hands the built argv to spawnDetached until one
 * starts. On POSIX the launch forks twice and reports a failed exec back through a close-on-exec
 * pipe; on Windows arguments are quoted for CreateProcessW, or for PowerShell by joinWindowsArgs.
 */
#include "inventory/ssh_terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace corvelle::inventory {

namespace {

// Lower-cases only the first character of the strerror text so it reads well after a colon, as in
// "open <dir>: <text>"; an empty text is returned unchanged.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Names ending in ".pub" and the listed non-key files are excluded; every other entry that is not
// a directory counts as a key.
bool excludedKeyName(std::string_view name) {
  static const char* const excluded[] = {"authorized_keys", "authorized_keys2", "config", "known_hosts",
                                         "known_hosts.old"};
  for (const char* e : excluded)
    if (name == e) return true;
  return text::endsWith(name, ".pub");
}

}  // namespace

// An unset or empty home variable fails before any directory is read.
Result<std::vector<std::string>> listSSHKeys() {
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
  if (!home || !*home) return failWrap("resolve home dir", Error("%userprofile% is not defined"));
#else
  const char* home = std::getenv("HOME");
  if (!home || !*home) return failWrap("resolve home dir", Error("$HOME is not defined"));
#endif
  return listSSHKeysIn(home);
}

#ifndef _WIN32

Result<std::vector<std::string>> listSSHKeysIn(const std::string& home) {
  const std::string dir = home + "/.ssh";
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    int err = errno;
    if (err == ENOENT) return std::vector<std::string>{};
    return failWrap("read ssh dir", Error(text::format("open %s: %s", dir.c_str(), errnoText(err).c_str())));
  }
  std::vector<std::string> keys;
  // readdir returns null both at the end and on error, so errno is cleared first and read after
  // the loop to tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = false;
    // Some file systems leave d_type unknown; lstat then decides, so a link to a directory is
    // still listed.
    if (e->d_type == DT_UNKNOWN) {
      // A symbolic link counts by itself, not by its target.
      struct stat sb {};
      if (::lstat((dir + "/" + name).c_str(), &sb) == 0) isDir = S_ISDIR(sb.st_mode);
    } else {
      isDir = e->d_type == DT_DIR;
    }
    if (isDir || excludedKeyName(name)) continue;
    keys.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return failWrap("read ssh dir", Error(text::format("readdirent %s: %s", dir.c_str(), errnoText(err).c_str())));
  std::sort(keys.begin(), keys.end());
  return keys;
}

#endif

// Example: forceIPv4 set, port 2222, username "  " and host " web1 " give ["-4", "-p", "2222",
// "--", "root@web1"]; port 0 or 22 adds no -p.
std::vector<std::string> buildSSHArgs(const store::Connection& c) {
  std::vector<std::string> args;
  if (c.forceIPv4) args.push_back("-4");
  if (c.port != 0 && c.port != 22) {
    args.push_back("-p");
    args.push_back(std::to_string(c.port));
  }
  std::string user(text::trim(c.username));
  if (user.empty()) user = "root";
  args.push_back("--");
  args.push_back(user + "@" + std::string(text::trim(c.host)));
  return args;
}

// At each position the quote forms are tried first; a match is copied twice and skipped, any other
// byte is copied once. Example: O'Brien becomes 'O''Brien', and arguments are joined by single
// spaces, each in its own quotes.
std::string joinWindowsArgs(const std::vector<std::string>& args) {
  // PowerShell also ends a single-quoted string at the typographic single
  // quotes U+2018..U+201B, so those are doubled as well.
  static const std::string_view quotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += '\'';
    const std::string& a = args[i];
    for (std::size_t p = 0; p < a.size();) {
      bool matched = false;
      for (std::string_view q : quotes) {
        if (a.compare(p, q.size(), q) == 0) {
          out.append(q).append(q);
          p += q.size();
          matched = true;
          break;
        }
      }
      if (!matched) out += a[p++];
    }
    out += '\'';
  }
  return out;
}

// Built once on first call; kitty gets no flag, so "ssh" follows its program name directly.
const std::vector<TerminalCandidate>& linuxTerminals() {
  static const std::vector<TerminalCandidate> terminals = {
      {"x-terminal-emulator", {"-e"}}, {"gnome-terminal", {"--"}}, {"konsole", {"-e"}}, {"xfce4-terminal", {"-x"}},
      {"kitty", {}},                   {"alacritty", {"-e"}},      {"xterm", {"-e"}},
  };
  return terminals;
}

#ifndef _WIN32

// A name containing '/' is not searched and gives an empty result. The first PATH hit that is a
// regular file the process may execute wins.
std::string lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (std::string_view dir : text::split(path, ':')) {
    // Only absolute entries: an empty or relative one would run whatever sits
    // in the current directory.
    if (dir.empty() || dir.front() != '/') continue;
    std::string full = std::string(dir) + "/" + program;
    struct stat sb {};
    if (::stat(full.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

Status spawnDetached(const std::string& path, const std::vector<std::string>& args) {
  // Everything the children need is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Both ends are close-on-exec, so a successful exec closes the write end without writing and the
  // parent's read sees end of file; a failed fork or exec writes its errno instead.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(text::format("start %s: %s", path.c_str(), errnoText(errno).c_str()));
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return fail(text::format("start %s: %s", path.c_str(), errnoText(err).c_str()));
  }
  if (child == 0) {
    // Intermediate child: a new session, one more fork, and out, so the
    // terminal is adopted by init and never becomes our zombie.
    ::close(pipefd[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(pipefd[1], &err, sizeof err);
      ::_exit(127);
    }
    // The intermediate child exits at once, so the parent's waitpid returns promptly and only the
    // grandchild goes on to exec.
    if (grandchild > 0) ::_exit(0);
    // exec keeps the signal mask and ignored dispositions, so both are reset here before the
    // terminal starts.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
#ifdef SYS_close_range
    // Descriptors the program happens to hold (sockets, the database) stay behind.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execv(path.c_str(), argv.data());
    int err = errno;
    (void)!::write(pipefd[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  // Blocks until every copy of the write end is closed. A whole int means the second fork or exec
  // failed, and that errno becomes the message; zero bytes means the program started.
  do {
    n = ::read(pipefd[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return fail(text::format("start %s: %s", path.c_str(), errnoText(err).c_str()));
  return {};
}

// Example: with gnome-terminal found, ["--", "root@web1"] starts ["gnome-terminal", "--", "ssh",
// "--", "root@web1"]. A terminal that is missing or fails to start moves on to the next candidate.
Status openSSHTerminal(const std::vector<std::string>& sshArgs) {
  for (const auto& t : linuxTerminals()) {
    std::string path = lookPath(t.program);
    if (path.empty()) continue;
    std::vector<std::string> argv{t.program};
    argv.insert(argv.end(), t.beforeSSH.begin(), t.beforeSSH.end());
    argv.push_back("ssh");
    argv.insert(argv.end(), sshArgs.begin(), sshArgs.end());
    if (spawnDetached(path, argv)) return {};
  }
  return fail("no supported terminal launcher found");
}

#else  // _WIN32

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument in the form the C runtime's command-line parser splits back.
std::wstring quoteWindowsArg(const std::wstring& a) {
  // Arguments without space, tab, newline, vertical tab or quote pass unquoted; an empty one still
  // becomes "" so it is not dropped.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  // Backslashes are counted, not copied, until the next character is known: before a quote they
  // are doubled plus one escaping backslash, before anything else kept as they are.
  std::size_t backslashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

Result<std::vector<std::string>> listSSHKeysIn(const std::string& home) {
  const std::string dir = home + "\\.ssh";
  WIN32_FIND_DATAW fd;
  // The "\*" pattern lists every entry; both not-found codes give an empty list.
  HANDLE h = ::FindFirstFileW(widen(dir + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::vector<std::string>{};
    return failWrap("read ssh dir", Error(text::format("open %s: error %lu", dir.c_str(), err)));
  }
  std::vector<std::string> keys;
  do {
    std::wstring w = fd.cFileName;
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string name(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), name.data(), n, nullptr, nullptr);
    if (name == "." || name == "..") continue;
    // Directory reparse points are not counted as directories, so, as with lstat on POSIX, links
    // stay in the list.
    bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (isDir || excludedKeyName(name)) continue;
    keys.push_back(std::move(name));
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string lookPath(const std::string& program) {
  wchar_t buf[MAX_PATH];
  DWORD n = ::SearchPathW(nullptr, widen(program).c_str(), nullptr, MAX_PATH, buf, nullptr);
  // A result of MAX_PATH or more is the buffer size the path would need, so an overlong path
  // counts as not found.
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring w(buf, n);
  int m = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(m), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), m, nullptr, nullptr);
  return out;
}

Status spawnDetached(const std::string& path, const std::vector<std::string>& args) {
  std::wstring cmd;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) cmd += L' ';
    cmd += quoteWindowsArg(widen(args[i]));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring app = widen(path);
  // cmd.data() is passed because CreateProcessW may write into the command-line buffer; no handles
  // are inherited, the program gets its own console, and its handles are closed at once without
  // waiting.
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &si,
                        &pi))
    return fail(text::format("start %s: error %lu", path.c_str(), ::GetLastError()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

Status openSSHTerminal(const std::vector<std::string>& sshArgs) {
  // Windows Terminal reads ";" in its own command line as "new tab", which
  // could start a second command; such argument lists go to PowerShell only.
  bool semicolon = std::any_of(sshArgs.begin(), sshArgs.end(),
                               [](const std::string& a) { return a.find(';') != std::string::npos; });
  // When wt.exe is missing, fails to start or an argument holds ';', PowerShell runs the ssh
  // command as one quoted text instead.
  if (std::string wt = lookPath("wt.exe"); !wt.empty() && !semicolon) {
    std::vector<std::string> argv{"wt.exe", "ssh"};
    argv.insert(argv.end(), sshArgs.begin(), sshArgs.end());
    if (spawnDetached(wt, argv)) return {};
  }
  if (std::string ps = lookPath("powershell.exe"); !ps.empty()) {
    std::vector<std::string> argv{"powershell.exe", "-NoExit", "-Command", "ssh " + joinWindowsArgs(sshArgs)};
    if (spawnDetached(ps, argv)) return {};
  }
  return fail("no supported terminal launcher found");
}

#endif

}  // namespace corvelle::inventory
