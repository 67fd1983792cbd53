/*
 * Runs a real sshd as root for integration tests. SshdServer::start generates host keys and a
 * config in a temp dir, forks sshd in the foreground logging to a file, and polls that log until
 * every address is listening. addUser creates system accounts named from this pid and a counter,
 * each with a home, a fake-bin directory put first on PATH by .bash_profile, and an
 * authorized-keys file that authorizeKey appends to. ClientHome generates client keys, ScopedHome
 * points HOME at them and clears SSH_AUTH_SOCK, and SshAgent runs an agent on a private socket.
 * Counts come from scanning /proc for sshd processes titled with a user.
 */
#include "support/sshd_harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace corvelle::testsupport {
namespace {

// Every setup failure in this harness throws through here with a common prefix.
[[noreturn]] void fatal(const std::string& what) { throw std::runtime_error("sshd harness: " + what); }

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;
  std::string cmdline;
};

// Reads a /proc file with plain read(2): a process that exits meanwhile makes
// read fail with ESRCH, which libstdc++'s filebuf would turn into an exception.
std::string readProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Reads only numeric /proc entries. A process that vanishes mid-scan makes stat fail, and it is
// skipped. The parent pid is the second field after the last ')', because the name in parentheses
// may itself contain spaces or ')'. The command line's NUL separators become spaces, and the uid
// is the owner of the /proc entry.
std::vector<ProcInfo> listProcesses() {
  std::vector<ProcInfo> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    ProcInfo p;
    p.pid = static_cast<pid_t>(pid);
    std::string base = std::string("/proc/") + e->d_name;
    {
      std::string stat = readProcFile(base + "/stat");
      auto rp = stat.rfind(')');
      if (rp == std::string::npos) continue;
      std::istringstream rest(stat.substr(rp + 1));
      std::string state;
      rest >> state >> p.ppid;
    }
    {
      std::string cmd = readProcFile(base + "/cmdline");
      for (char& c : cmd)
        if (c == '\0') c = ' ';
      while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
      p.cmdline = cmd;
    }
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) continue;
    p.uid = st.st_uid;
    out.push_back(std::move(p));
  }
  closedir(d);
  return out;
}

// Matches command lines beginning with "sshd: <user>@". The '@' keeps a name such as cvt1u1 from
// also matching cvt1u12.
std::vector<pid_t> userSshdPids(const std::string& user) {
  std::vector<pid_t> pids;
  std::string prefix = "sshd: " + user + "@";
  for (const auto& p : listProcesses())
    if (p.cmdline.rfind(prefix, 0) == 0) pids.push_back(p.pid);
  return pids;
}

// Returns -1 cast to uid_t when the account does not exist, which killUserProcesses checks for.
uid_t uidOf(const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// Kills every process of the user and the root-owned sshd monitors serving it.
void killUserProcesses(const std::string& user) {
  uid_t uid = uidOf(user);
  std::string mon = "sshd: " + user;
  // Scans at most 20 times, 20 ms apart, because killing one process can let others appear while a
  // session tears down. It returns at the first scan that finds nothing. Monitors match "sshd:
  // <user> [priv]" exactly or by the "sshd: <user>@" prefix.
  for (int round = 0; round < 20; ++round) {
    int found = 0;
    for (const auto& p : listProcesses()) {
      bool mine = (uid != static_cast<uid_t>(-1) && p.uid == uid);
      bool monitor = p.cmdline == mon + " [priv]" || p.cmdline.rfind(mon + "@", 0) == 0;
      if (mine || monitor) {
        ::kill(p.pid, SIGKILL);
        ++found;
      }
    }
    if (found == 0) return;
    sleepMs(20);
  }
}

bool userExists(const std::string& user) { return getpwnam(user.c_str()) != nullptr; }

void chownTo(const std::string& path, const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) fatal("no such user " + user);
  if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) fatal(errnoText("chown " + path));
}

// On login the profile prints kBannerStdout to stdout and kBannerStderr to stderr. It then puts
// $HOME/fake-bin ahead of PATH, so scripts from installTool shadow real commands.
std::string defaultProfile() {
  return std::string("echo ") + kBannerStdout + "\n" + "echo " + kBannerStderr +
         " >&2\n"
         "export PATH=\"$HOME/fake-bin:$PATH\"\n";
}

// Binds port 0 on loopback, reads back the port the kernel picked and closes the socket. start
// retries with a new port if sshd then cannot bind it.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fatal(errnoText("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fatal(errnoText("bind"));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Numbers the accounts this process creates so names stay distinct across servers.
std::atomic<int> userCounter{0};

}  // namespace

// ---------------------------------------------------------------------------

bool canRunSshd() { return ::geteuid() == 0 && ::access("/usr/sbin/sshd", X_OK) == 0; }

// mkdtemp needs a writable NUL-terminated buffer. The chmod to 0755 lets other accounts traverse
// into the directory, since user homes live below it.
TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) fatal(errnoText("mkdtemp"));
  path_ = buf.data();
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The child gets /dev/null on stdin and the pipe on both stdout and stderr, plus the extra env
// entries. execvp searches PATH, and a failed exec exits 127. The parent reads to EOF before
// waiting, so a chatty child cannot block on a full pipe. Returns the exit code, 128 plus the
// signal number, or -1.
int runProgram(const std::vector<std::string>& argv, std::string* output, const std::vector<std::string>& env) {
  int pipefd[2];
  // O_CLOEXEC shuts the child's pipe ends at exec. Only the dup2 copies on fds 1 and 2 survive, so
  // EOF arrives when the program exits.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) fatal(errnoText("pipe"));
  pid_t pid = ::fork();
  if (pid < 0) fatal(errnoText("fork"));
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output) output->append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Loops over partial writes and retries EINTR. fchmod afterwards applies the mode even when the
// file already existed or the umask cut it at creation.
void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fatal(errnoText("open " + path));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fatal(errnoText("write " + path));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

// Unlike SshdServer::log, this throws when the file cannot be opened.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fatal("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------

ClientHome::ClientHome() : ClientHome(Options{}) {}

// Creates .ssh with mode 0700 in a fresh temp home, then the key pairs the options ask for.
ClientHome::ClientHome(Options options) : dir_("corvelle-home") {
  if (::mkdir(sshDir().c_str(), 0700) != 0) fatal(errnoText("mkdir " + sshDir()));
  if (options.ed25519) generateKey("id_ed25519", "ed25519");
  if (options.rsa) generateKey("id_rsa", "rsa");
}

// Old files are removed first so ssh-keygen does not stop at its overwrite question with stdin on
// /dev/null. The -b pair goes in at index 4, right after "-t <type>". Returns the public key line
// without its line ending.
std::string ClientHome::generateKey(const std::string& name, const std::string& type, const std::string& passphrase) {
  std::string path = keyPath(name);
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path + ".pub", ec);
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "corvelle-test", "-f", path};
  if (type == "rsa") {
    argv.insert(argv.begin() + 4, {"-b", "1024"});  // the smallest size OpenSSH accepts; fast to make
  }
  std::string out;
  if (runProgram(argv, &out) != 0) fatal("ssh-keygen " + type + ": " + out);
  std::string pub = readFile(path + ".pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  return pub;
}

// Lists only keys present on disk, ed25519 first, each without its line ending.
std::vector<std::string> ClientHome::publicKeys() const {
  std::vector<std::string> out;
  for (const char* n : {"id_ed25519", "id_rsa"}) {
    std::string p = keyPath(n) + ".pub";
    if (!fs::exists(p)) continue;
    std::string pub = readFile(p);
    while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
    out.push_back(pub);
  }
  return out;
}

// ---------------------------------------------------------------------------

ScopedHome::ScopedHome(const ClientHome& home) : ScopedHome(home.home()) {}

// Saves HOME and SSH_AUTH_SOCK, then points HOME at the client home and removes the agent socket.
// A client can then use only that home's key files. The destructor restores each, or unsets it if
// it was absent.
ScopedHome::ScopedHome(const std::string& homeDir) {
  if (const char* h = std::getenv("HOME")) {
    hadHome_ = true;
    oldHome_ = h;
  }
  if (const char* s = std::getenv("SSH_AUTH_SOCK")) {
    hadSock_ = true;
    oldSock_ = s;
  }
  ::setenv("HOME", homeDir.c_str(), 1);
  ::unsetenv("SSH_AUTH_SOCK");
}

ScopedHome::~ScopedHome() {
  if (hadHome_)
    ::setenv("HOME", oldHome_.c_str(), 1);
  else
    ::unsetenv("HOME");
  if (hadSock_)
    ::setenv("SSH_AUTH_SOCK", oldSock_.c_str(), 1);
  else
    ::unsetenv("SSH_AUTH_SOCK");
}

// ---------------------------------------------------------------------------

SshAgent::SshAgent() : dir_("corvelle-agent") {
  // The socket sits in a private temp dir that the TempDir member removes with the object.
  socket_ = dir_.path() + "/agent.sock";
  pid_ = ::fork();
  if (pid_ < 0) fatal(errnoText("fork"));
  // -D keeps the agent in the foreground, so pid_ is the agent itself and the destructor can
  // signal and reap it.
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("ssh-agent", "ssh-agent", "-D", "-a", socket_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits up to 250 × 20 ms = 5 s for the socket to appear, and fails at once if the agent exits
  // first.
  for (int i = 0; i < 250; ++i) {
    if (fs::exists(socket_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      fatal("ssh-agent exited at start");
    }
    sleepMs(20);
  }
  fatal("ssh-agent did not create its socket");
}

SshAgent::~SshAgent() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void SshAgent::addKey(const std::string& privateKeyPath) {
  std::string out;
  // SSH_AUTH_SOCK is passed only to ssh-add's environment, so this process's own variable is left
  // alone.
  if (runProgram({"ssh-add", privateKeyPath}, &out, {"SSH_AUTH_SOCK=" + socket_}) != 0) fatal("ssh-add: " + out);
}

// Changes this process's environment until something resets it, for example a ScopedHome created
// earlier going out of scope.
void SshAgent::setEnv() const { ::setenv("SSH_AUTH_SOCK", socket_.c_str(), 1); }

// ---------------------------------------------------------------------------

std::unique_ptr<SshdServer> SshdServer::start(SshdOptions options) {
  ::mkdir("/run/sshd", 0755);
  std::unique_ptr<SshdServer> s(new SshdServer());
  s->options_ = std::move(options);
  // An explicit hosts list sets how many addresses are listened on. Otherwise at least one is
  // used.
  if (!s->options_.hosts.empty()) s->options_.addresses = static_cast<int>(s->options_.hosts.size());
  if (s->options_.addresses < 1) s->options_.addresses = 1;
  s->dir_ = std::make_unique<TempDir>("corvelle-sshd");
  for (const char* sub : {"/keys", "/authorized", "/homes"}) {
    std::string p = s->dir_->path() + sub;
    if (::mkdir(p.c_str(), 0755) != 0) fatal(errnoText("mkdir " + p));
  }
  s->generateHostKeys();
  // Up to 8 tries with a fresh free port each. A fixed port gets a single try, and failure throws
  // with sshd's log.
  for (int attempt = 0; attempt < 8; ++attempt) {
    s->port_ = s->options_.port > 0 ? s->options_.port : freeLoopbackPort();
    s->writeConfig();
    if (s->launch()) return s;
    if (s->options_.port > 0) break;
  }
  fatal("sshd did not start: " + s->log());
}

// Stops the listener, then deletes each account after killing its processes. If the account
// survives the first userdel, it waits 100 ms and repeats both steps once.
SshdServer::~SshdServer() {
  stop();
  for (const auto& u : users_) {
    killUserProcesses(u);
    std::string out;
    runProgram({"userdel", "-f", u}, &out);
    if (userExists(u)) {
      sleepMs(100);
      killUserProcesses(u);
      runProgram({"userdel", "-f", u}, &out);
    }
  }
}

std::string SshdServer::host(int index) const {
  if (!options_.hosts.empty()) return options_.hosts.at(static_cast<size_t>(index));
  return "127.0.0." + std::to_string(index + 1);
}

// Builds an unsaved record named "<user>@<host>" that points at this server's port.
store::Connection SshdServer::connection(const std::string& user, int index) const {
  store::Connection c;
  c.name = user + "@" + host(index);
  c.host = host(index);
  c.port = port_;
  c.username = user;
  return c;
}

// Regenerates a key per configured type, removing the old pair first so ssh-keygen does not ask
// about overwriting. generation_ counts these runs.
void SshdServer::generateHostKeys() {
  ++generation_;
  for (const auto& type : options_.hostKeyTypes) {
    std::string path = dir_->path() + "/keys/host_" + type;
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(path + ".pub", ec);
    std::string out;
    if (runProgram({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "", "-f", path}, &out) != 0)
      fatal("ssh-keygen host key: " + out);
  }
}

// Emits one ListenAddress per address and one HostKey per type. AuthorizedKeysFile uses sshd's %u,
// so each user's keys come from authorized/<name>. StrictModes no keeps sshd from rejecting homes
// and key files over their ownership or modes. Only public-key login is allowed, with limits
// raised for many parallel sessions. extraConfig lines come last.
void SshdServer::writeConfig() {
  std::string d = dir_->path();
  std::ostringstream c;
  c << "Port " << port_ << "\n";
  for (int i = 0; i < options_.addresses; ++i) c << "ListenAddress " << host(i) << "\n";
  for (const auto& type : options_.hostKeyTypes) c << "HostKey " << d << "/keys/host_" << type << "\n";
  c << "PidFile " << d << "/sshd.pid\n"
    << "AuthorizedKeysFile " << d << "/authorized/%u\n"
    << "UsePAM no\n"
    << "StrictModes no\n"
    << "PermitRootLogin prohibit-password\n"
    << "PubkeyAuthentication yes\n"
    << "PasswordAuthentication no\n"
    << "KbdInteractiveAuthentication no\n"
    << "HostbasedAuthentication no\n"
    << "UseDNS no\n"
    << "PrintMotd no\n"
    << "PrintLastLog no\n"
    << "MaxStartups 200\n"
    << "MaxSessions 100\n"
    << "LoginGraceTime 30\n"
    << "LogLevel INFO\n";
  for (const auto& line : options_.extraConfig) c << line << "\n";
  writeFile(d + "/sshd_config", c.str(), 0600);
}

// Truncates the log before each start, so the checks below see only this run's lines. The child
// gets its own process group, and -D -e keeps sshd in the foreground logging to stderr, which
// points at the log. Up to 500 × 10 ms polls: all "Server listening" lines mean success, a bind
// error stops sshd and returns false so start can pick another port, and an early exit returns
// false.
bool SshdServer::launch() {
  std::string logPath = dir_->path() + "/sshd.log";
  std::string cfg = dir_->path() + "/sshd_config";
  writeFile(logPath, "", 0644);
  pid_ = ::fork();
  if (pid_ < 0) fatal(errnoText("fork"));
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    int logfd = ::open(logPath.c_str(), O_WRONLY | O_APPEND);
    ::dup2(devnull, 0);
    ::dup2(logfd, 1);
    ::dup2(logfd, 2);
    ::setpgid(0, 0);
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::string text = log();
    int listening = 0;
    for (int a = 0; a < options_.addresses; ++a)
      if (text.find("Server listening on " + host(a) + " port " + std::to_string(port_)) != std::string::npos)
        ++listening;
    if (listening == options_.addresses) return true;
    if (text.find("Bind to port") != std::string::npos || text.find("Cannot bind") != std::string::npos) {
      stop();
      return false;
    }
    sleepMs(10);
  }
  stop();
  return false;
}

// Signals only the listener pid and reaps it. Per-user session processes are left to
// killUserProcesses.
void SshdServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Keeps the same port and config, trying up to 50 launches 50 ms apart while the old listener's
// port frees.
void SshdServer::restart() {
  stop();
  for (int i = 0; i < 50; ++i) {
    if (launch()) return;
    sleepMs(50);
  }
  fatal("sshd did not restart: " + log());
}

// Clients that saved the previous host keys will now see different ones on the same address and
// port.
void SshdServer::rotateHostKeys() {
  stop();
  generateHostKeys();
  restart();
}

std::string SshdServer::log() const {
  std::ifstream f(dir_->path() + "/sshd.log", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Trailing newlines and spaces are trimmed from each key line.
std::vector<std::string> SshdServer::hostPublicKeys() const {
  std::vector<std::string> out;
  for (const auto& type : options_.hostKeyTypes) {
    std::string pub = readFile(dir_->path() + "/keys/host_" + type + ".pub");
    while (!pub.empty() && (pub.back() == '\n' || pub.back() == ' ')) pub.pop_back();
    out.push_back(pub);
  }
  return out;
}

// Users left behind by test processes that died before their teardown.
void removeStaleUsers() {
  // Picks /etc/passwd names of the form cvt<digits>u… whose pid is neither this process nor a live
  // /proc entry. For example cvt4711u0 gives pid "4711". A 'u' right after "cvt" means no digits,
  // so such names are skipped.
  std::ifstream f("/etc/passwd");
  std::string line;
  std::vector<std::string> stale;
  while (std::getline(f, line)) {
    std::string name = line.substr(0, line.find(':'));
    if (name.rfind("cvt", 0) != 0) continue;
    auto u = name.find('u', 3);
    if (u == std::string::npos || u == 3) continue;
    std::string pid = name.substr(3, u - 3);
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stol(pid) == ::getpid() || fs::exists("/proc/" + pid)) continue;
    stale.push_back(name);
  }
  for (const auto& name : stale) {
    killUserProcesses(name);
    runProgram({"userdel", "-f", name});
  }
}

std::string SshdServer::addUser() {
  static std::once_flag sweep;
  // The sweep runs once per process, before the first account is made.
  std::call_once(sweep, removeStaleUsers);
  // The name embeds the pid and the counter, e.g. cvt4711u0, which removeStaleUsers parses back.
  std::string name = "cvt" + std::to_string(::getpid()) + "u" + std::to_string(userCounter++);
  if (userExists(name)) {  // left behind by a crashed run with the same pid
    killUserProcesses(name);
    runProgram({"userdel", "-f", name});
  }
  std::string home = dir_->path() + "/homes/" + name;
  std::string out;
  int rc = -1;
  for (int attempt = 0; attempt < 20 && rc != 0; ++attempt) {
    out.clear();
    // Parallel test processes contend for the passwd lock; retry briefly.
    rc = runProgram({"useradd", "-M", "-d", home, "-s", "/bin/bash", "-p", "*", name}, &out);
    if (rc != 0) sleepMs(100 + attempt * 50);
  }
  if (rc != 0) fatal("useradd " + name + ": " + out);
  // The name is recorded before the home is built, so the destructor still removes the account if
  // a later step throws.
  users_.push_back(name);
  if (::mkdir(home.c_str(), 0755) != 0) fatal(errnoText("mkdir " + home));
  chownTo(home, name);
  std::string bin = home + "/fake-bin";
  if (::mkdir(bin.c_str(), 0755) != 0) fatal(errnoText("mkdir " + bin));
  chownTo(bin, name);
  setProfile(name, defaultProfile());
  // Each user starts with an empty authorized-keys file, which authorizeKey later appends to.
  writeFile(dir_->path() + "/authorized/" + name, "", 0644);
  return name;
}

std::string SshdServer::userHome(const std::string& user) const { return dir_->path() + "/homes/" + user; }

void SshdServer::setProfile(const std::string& user, const std::string& body) {
  std::string p = userHome(user) + "/.bash_profile";
  writeFile(p, body, 0644);
  chownTo(p, user);
}

// Appends one line by rewriting the whole file, creating it if needed.
void SshdServer::authorizeKey(const std::string& user, const std::string& publicKeyLine) {
  std::string p = dir_->path() + "/authorized/" + user;
  std::string cur;
  if (fs::exists(p)) cur = readFile(p);
  cur += publicKeyLine + "\n";
  writeFile(p, cur, 0644);
}

void SshdServer::authorize(const std::string& user, const ClientHome& home) {
  for (const auto& k : home.publicKeys()) authorizeKey(user, k);
}

void SshdServer::installTool(const std::string& user, const std::string& name, const std::string& body) {
  std::string p = userHome(user) + "/fake-bin/" + name;
  writeFile(p, "#!/bin/sh\n" + body, 0755);
  chownTo(p, user);
}

int SshdServer::connectionCount(const std::string& user) const {
  return static_cast<int>(userSshdPids(user).size());
}

// Counts processes whose parent is one of the user's per-connection sshd processes, that is the
// shells and commands the sessions run.
int SshdServer::sessionCount(const std::string& user) const {
  auto parents = userSshdPids(user);
  int n = 0;
  for (const auto& p : listProcesses())
    for (pid_t parent : parents)
      if (p.ppid == parent) ++n;
  return n;
}

// Polls every 20 ms until the count equals want or the timeout passes, then returns the last count
// so the caller can compare it.
int SshdServer::waitSessionCount(const std::string& user, int want, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  int n = sessionCount(user);
  while (n != want && std::chrono::steady_clock::now() < end) {
    sleepMs(20);
    n = sessionCount(user);
  }
  return n;
}

int SshdServer::waitConnectionCount(const std::string& user, int want, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  int n = connectionCount(user);
  while (n != want && std::chrono::steady_clock::now() < end) {
    sleepMs(20);
    n = connectionCount(user);
  }
  return n;
}

}  // namespace corvelle::testsupport
