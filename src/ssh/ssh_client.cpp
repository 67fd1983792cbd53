/*
 * Connects to an SSH server under explicit deadlines and runs commands over one long-lived remote
 * shell, falling back to a separate exec channel when no shell can be opened. Connect dials TCP
 * itself, hands the socket to libssh, checks the host key against known_hosts, and authenticates
 * through a time-limited agent relay and then the loaded key files. After that the session is
 * nonblocking, and each wait pumps an ssh_event in steps of at most one second. Run primes a new
 * shell with a ready marker, writes the wrapped command and reads up to its done marker; a failure
 * mid-command drops the shell so the next call opens a fresh one. Connect, Run and Close share one
 * mutex and block SIGPIPE while they work.
 */
#include "ssh/ssh_client.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/private_keys.hpp"
#include "ssh/shell_protocol.hpp"

namespace corvelle::ssh {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Used when connectTimeout is not positive; one deadline covers dialing, handshake, host key check
// and authentication.
constexpr milliseconds kConnectTimeout{10000};
// Opening a channel or starting a shell is bounded even for commands without
// a deadline: a server that stalls there would otherwise hold the caller forever.
constexpr milliseconds kChannelSetupTimeout{30000};
// Priming of a shell when the command itself has no deadline.
constexpr milliseconds kPrimeTimeout{60000};
// A vanished host or cut network ends every wait within about this long.
constexpr int kTcpUserTimeoutMs = 30000;
// With these values, a silent peer gets a first probe after 10 s and is given up after 10 + 3 × 5
// = 25 s.
constexpr int kKeepIdleSec = 10, kKeepIntervalSec = 5, kKeepCount = 3;

std::string durationText(milliseconds d) {
  // Example: 30000 ms gives "30s" and 1500 ms gives "1500ms".
  if (d.count() % 1000 == 0) return text::format("%llds", static_cast<long long>(d.count() / 1000));
  return text::format("%lldms", static_cast<long long>(d.count()));
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // 0 means the deadline has passed; the one-hour cap keeps the value within int for poll.
  return static_cast<int>(std::min<long long>(left, 1000LL * 3600));
}

// A peer (server or agent) that goes away mid-write must not kill the whole
// program with SIGPIPE: the signal is held for this thread while libssh
// works, and one raised meanwhile is taken off again.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    // old_ keeps the previous mask so the destructor can restore it exactly.
    pthread_sigmask(SIG_BLOCK, &s, &old_);
    sigset_t p;
    sigpending(&p);
    // A SIGPIPE already pending before blocking was not raised by this work, so the destructor
    // leaves it alone.
    pendingBefore_ = sigismember(&p, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!pendingBefore_) {
      sigset_t p;
      sigpending(&p);
      if (sigismember(&p, SIGPIPE) == 1) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        timespec zero{0, 0};
        // A zero timeout removes the pending SIGPIPE without waiting; otherwise restoring the mask
        // would deliver it and end the program.
        sigtimedwait(&s, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_{};
  bool pendingBefore_ = false;
};

// libssh talks to the agent with blocking reads and no time limit, so an
// agent that never answers (a key waiting for a confirmation nobody gives,
// a wedged forwarding) would hold Connect forever. libssh gets one end of a
// socket pair; a relay thread copies bytes to and from the real agent until
// the deadline, then hangs up, and libssh moves on to the key files.
class AgentRelay {
 public:
  // Takes ownership of agentFd; returns the end to hand to libssh.
  int start(int agentFd, Clock::time_point deadline) {
    int pair[2];
    // stop_ is a pipe whose only use is to wake the relay's poll when stop() runs.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      ::close(agentFd);
      return -1;
    }
    mine_ = pair[0];
    agent_ = agentFd;
    // The thread uses this object's descriptors, so the relay must not be destroyed before stop()
    // has joined it, which the destructor ensures.
    thread_ = std::thread([this, deadline] { run(deadline); });
    return pair[1];
  }
  ~AgentRelay() { stop(); }
  void stop() {
    // A relay that never started owns no descriptors.
    if (!thread_.joinable()) return;
    char b = 0;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::close(mine_);
    ::close(agent_);
  }

 private:
  static bool copy(int from, int to) {
    char buf[16384];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    // End of stream or an error ends relaying; only an interrupted recv returns true, so the loop
    // polls again.
    if (n <= 0) return n < 0 && errno == EINTR;
    for (ssize_t off = 0; off < n;) {
      // MSG_NOSIGNAL is needed here because this thread does not hold a SigpipeBlock.
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }
  void run(Clock::time_point deadline) {
    for (;;) {
      int left = remainingMs(deadline);
      if (left == 0) break;
      pollfd p[3] = {{mine_, POLLIN, 0}, {agent_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      int n = ::poll(p, 3, left);
      if (n < 0 && errno == EINTR) continue;
      // A poll timeout, a poll error or a byte on the stop pipe ends relaying.
      if (n <= 0 || p[2].revents) break;
      if (p[0].revents && !copy(mine_, agent_)) break;
      if (p[1].revents && !copy(agent_, mine_)) break;
    }
    ::shutdown(mine_, SHUT_RDWR);  // libssh sees the agent hang up
  }

  int mine_ = -1, agent_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// One channel whose stdout and stderr land in one byte stream, in the order
// the packets arrive (the callbacks run in packet order).
struct ChannelState {
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::string data;
  bool eof = false;
  bool closed = false;
  int exitStatus = -1;
  std::string exitSignal;

  // stdout and stderr both append to data; returning len tells libssh every byte was taken.
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
    static_cast<ChannelState*>(user)->data.append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
  }
  static void onEof(ssh_session, ssh_channel, void* user) { static_cast<ChannelState*>(user)->eof = true; }
  static void onClose(ssh_session, ssh_channel, void* user) { static_cast<ChannelState*>(user)->closed = true; }
  static void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
    static_cast<ChannelState*>(user)->exitStatus = status;
  }
  static void onExitSignal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*, void* user) {
    static_cast<ChannelState*>(user)->exitSignal = sig ? sig : "";
  }

  void attach() {
    cb = ssh_channel_callbacks_struct{};
    ssh_callbacks_init(&cb);
    cb.userdata = this;
    cb.channel_data_function = &ChannelState::onData;
    cb.channel_eof_function = &ChannelState::onEof;
    cb.channel_close_function = &ChannelState::onClose;
    cb.channel_exit_status_function = &ChannelState::onExitStatus;
    cb.channel_exit_signal_function = &ChannelState::onExitSignal;
    // cb points at this object, so a ChannelState must not move after attach; that is why channels
    // are held through unique_ptr.
    ssh_set_channel_callbacks(ch, &cb);
  }

  // A missing channel counts as ended, so wait loops stop instead of pumping for nothing.
  bool ended() const { return eof || closed || ch == nullptr || ssh_channel_is_closed(ch); }

  ~ChannelState() {
    if (ch != nullptr) {
      // Callbacks are removed first so none runs on this object while the channel is closed and
      // freed.
      ssh_remove_channel_callbacks(ch, &cb);
      if (!ssh_channel_is_closed(ch)) ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
  }
};

// Names are matched as written in the table; an unknown name gives 0, so runOneOff then reports
// exit code 128.
int signalNumber(const std::string& name) {
  static const std::pair<const char*, int> table[] = {{"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},
                                                      {"ILL", 4},  {"INT", 2},   {"KILL", 9},  {"PIPE", 13},
                                                      {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}, {"USR1", 10},
                                                      {"USR2", 12}};
  for (const auto& [n, v] : table)
    if (name == n) return v;
  return 0;
}

void setSocketOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // TCP_USER_TIMEOUT limits how long sent data may stay unacknowledged before the kernel drops the
  // connection. setsockopt results are ignored; an option that fails leaves the socket usable.
  int idle = kKeepIdleSec, intvl = kKeepIntervalSec, cnt = kKeepCount, uto = kTcpUserTimeoutMs;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &uto, sizeof uto);
}

// Opens a TCP connection to host:port on "tcp" or "tcp4" before the deadline.
Result<int> dialTCP(const std::string& network, const std::string& host, int port, const std::string& addr,
                    Clock::time_point deadline) {
  auto dialErr = [&](const std::string& why) {
    return fail(text::format("dial %s %s: %s", network.c_str(), addr.c_str(), why.c_str()));
  };
  addrinfo hints{};
  // "tcp4" limits the lookup to IPv4; any other value allows every family.
  hints.ai_family = network == "tcp4" ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    hints.ai_flags = 0;  // loopback-only machines have no "configured" address family
    gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (gai != 0) return dialErr(text::format("lookup %s: %s", host.c_str(), gai_strerror(gai)));
  std::string lastErr = "no address";
  // Addresses are tried in resolver order; lastErr keeps only the most recent failure for the
  // message.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Nonblocking so that connect can be bounded by poll against the deadline.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = text::format("socket: %s", std::strerror(errno));
      continue;
    }
    setSocketOptions(fd);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // An in-progress connect finishes when the socket turns writable; SO_ERROR then tells whether
    // it succeeded.
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int left = remainingMs(deadline);
        if (left == 0) {
          rc = -1;
          errno = ETIMEDOUT;
          break;
        }
        int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
          rc = -1;
          errno = ETIMEDOUT;
          break;
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        rc = soerr == 0 ? 0 : -1;
        // errno carries soerr so the shared failure path below formats it.
        errno = soerr;
        break;
      }
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      // The caller now owns fd.
      return fd;
    }
    int e = errno;
    ::close(fd);
    lastErr = e == ETIMEDOUT ? std::string("i/o timeout") : text::format("connect: %s", std::strerror(e));
    // All addresses share one deadline, so after a timeout any further attempt would have no time
    // left.
    if (e == ETIMEDOUT) break;
  }
  ::freeaddrinfo(res);
  return dialErr(lastErr);
}

}  // namespace

struct SSHClient::Impl {
  std::string host;
  int port = 22;
  std::string addr;
  std::string network;
  std::string user;
  std::string sshDir;
  std::string knownHostsPath;
  KnownHosts knownHosts;
  AuthMethods auth;
  // Values of zero or below fall back to kConnectTimeout in dialSSH.
  milliseconds connectTimeout = kConnectTimeout;

  ssh_session session = nullptr;
  // True only while the relay has given libssh a socket for the current connect.
  bool agentReady = false;
  int sockFd = -1;  // handed to libssh, which does not close a socket it was given
  ssh_event event = nullptr;
  bool connected = false;

  std::unique_ptr<ChannelState> shell;  // shellSession and its output stream
  // Set once the current shell has answered its ready marker; cleared whenever the shell is
  // replaced or dropped.
  bool shellPrimed = false;
  // Connect, Run and Close take this lock because they share the session, the shell and its output
  // buffer.
  std::mutex runMu;

  Status dialSSH();
  Status checkHostKey();
  Status authenticate(Clock::time_point deadline);
  void teardownSession();

  // Pumps the connection once, at most `ms` long.
  void pump(int ms) {
    // Callbacks run inside this call and fill ChannelState's data and flags; a negative wait is
    // clamped to 0.
    if (event != nullptr) ssh_event_dopoll(event, std::max(ms, 0));
  }
  bool alive() const { return session != nullptr && ssh_is_connected(session); }

  Result<std::unique_ptr<ChannelState>> openChannel(Clock::time_point deadline);
  Status ensureShell(Clock::time_point deadline);
  Status primeShell(Clock::time_point deadline, const std::string& timeoutText);
  Status writeAll(ChannelState& st, const std::string& data, Clock::time_point deadline);
  struct ReadOutcome {
    std::string output;
    int exitCode = 0;
    std::optional<Error> error;
  };
  ReadOutcome readUntilMarker(const std::string& marker, std::optional<Clock::time_point> deadline,
                              const std::string& timeoutText);
  void dropShell() {
    shell.reset();
    shellPrimed = false;
  }
  std::pair<CommandResult, std::optional<Error>> runOneOff(const std::string& command, milliseconds deadline);
};

// ---------------------------------------------------------------------------
// Creation

Result<std::unique_ptr<SSHClient>> SSHClient::NewSSHClient(const store::Connection& c) {
  // Each step can fail, and a failure returns before any client exists.
  auto auth = resolveAuthMethods();
  if (!auth) return std::unexpected(auth.error());
  auto home = userHomeDir();
  if (!home) return std::unexpected(home.error());
  auto impl = std::make_unique<Impl>();
  impl->sshDir = *home + "/.ssh";
  impl->knownHostsPath = impl->sshDir + "/known_hosts";
  auto db = KnownHosts::load(impl->knownHostsPath);
  if (!db) return std::unexpected(db.error());
  impl->knownHosts = std::move(*db);
  impl->auth = std::move(*auth);
  // An empty user becomes "root" and port 0 becomes 22.
  impl->user = c.username.empty() ? "root" : c.username;
  impl->host = c.host;
  impl->port = c.port == 0 ? 22 : static_cast<int>(c.port);
  impl->addr = text::format("%s:%d", c.host.c_str(), impl->port);
  impl->network = c.forceIPv4 ? "tcp4" : "tcp";
  return std::unique_ptr<SSHClient>(new SSHClient(std::move(impl)));
}

SSHClient::SSHClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Close takes runMu, so the destructor waits for a Run in progress on another thread.
SSHClient::~SSHClient() { (void)Close(); }

const std::string& SSHClient::addr() const { return impl_->addr; }
const std::string& SSHClient::network() const { return impl_->network; }
const std::string& SSHClient::user() const { return impl_->user; }
void SSHClient::setConnectTimeout(milliseconds t) { impl_->connectTimeout = t; }

// ---------------------------------------------------------------------------
// Connecting

Status SSHClient::Connect() {
  std::lock_guard lock(impl_->runMu);
  SigpipeBlock noSigpipe;
  // A second Connect does nothing; after a failure, teardown leaves connected false so Connect can
  // be tried again.
  if (impl_->connected) return {};
  return impl_->dialSSH();
}

void SSHClient::Impl::teardownSession() {
  // The shell channel is freed before the session it belongs to.
  shell.reset();
  shellPrimed = false;
  if (event != nullptr) {
    // The session leaves the event before the event is freed, and both go before the session
    // itself.
    if (session != nullptr) ssh_event_remove_session(event, session);
    ssh_event_free(event);
    event = nullptr;
  }
  if (session != nullptr) {
    ssh_disconnect(session);
    ssh_free(session);
    session = nullptr;
  }
  if (sockFd >= 0) {
    ::close(sockFd);
    sockFd = -1;
  }
  connected = false;
}

Status SSHClient::Impl::dialSSH() {
  // Example: a connectTimeout of 0 gives a deadline 10 s from now.
  milliseconds timeout = connectTimeout.count() > 0 ? connectTimeout : kConnectTimeout;
  auto deadline = Clock::now() + timeout;
  auto fd = dialTCP(network.empty() ? "tcp" : network, host, port, addr, deadline);
  if (!fd) return std::unexpected(fd.error());

  sockFd = *fd;
  session = ssh_new();
  if (session == nullptr) {
    teardownSession();
    return fail("ssh: cannot allocate session");
  }
  int no = 0, yes = 1;
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);  // a user's ssh config must not change results
  ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str());
  unsigned int p = static_cast<unsigned int>(port);
  ssh_options_set(session, SSH_OPTIONS_PORT, &p);
  ssh_options_set(session, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(session, SSH_OPTIONS_SSH_DIR, sshDir.c_str());
  ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, knownHostsPath.c_str());
  ssh_options_set(session, SSH_OPTIONS_NODELAY, &yes);
  socket_t sock = *fd;
  // libssh uses this already-connected socket instead of dialing, so the dial deadline and socket
  // options above apply to it.
  ssh_options_set(session, SSH_OPTIONS_FD, &sock);
  // libssh must never dial the agent itself (that path has no time limit):
  // the only agent it may use is the relayed one.
  ssh_options_set(session, SSH_OPTIONS_IDENTITY_AGENT, "/dev/null/no-agent");
  // agentRelay is local: when dialSSH returns, its destructor stops the thread, so the agent is
  // reachable only during connect and authentication.
  AgentRelay agentRelay;
  agentReady = false;
  if (auth.agentFd >= 0) {
    int end = agentRelay.start(auth.releaseAgent(), deadline);
    if (end >= 0) {
      ssh_set_agent_socket(session, end);
      agentReady = true;
    }
  }

  auto setTimeout = [&] {
    // Example: 2500 ms left gives 2 s and 500000 µs; a passed deadline still gives 1 ms.
    long ms = std::max(remainingMs(deadline), 1);
    long sec = ms / 1000, usec = (ms % 1000) * 1000;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  };
  auto handshakeError = [&](const std::string& why) {
    teardownSession();
    return fail("ssh: handshake failed: " + why);
  };
  // libssh's own timer may fire a hair before ours.
  auto timedOut = [&] { return Clock::now() + milliseconds(100) >= deadline; };

  setTimeout();
  if (ssh_connect(session) != SSH_OK) {
    // When the deadline has passed, the message states the configured timeout instead of libssh's
    // wording.
    std::string why = timedOut() ? "timed out after " + durationText(timeout) : std::string(ssh_get_error(session));
    return handshakeError(why);
  }
  // The host key is checked before any credential is offered to the server.
  if (auto st = checkHostKey(); !st) return handshakeError(st.error().message);
  if (auto st = authenticate(deadline); !st) {
    std::string why = timedOut() ? "timed out after " + durationText(timeout) : st.error().message;
    return handshakeError(why);
  }
  // From here on every wait is ours: nonblocking calls pumped with explicit bounds.
  ssh_set_blocking(session, 0);
  event = ssh_event_new();
  // Every later wait goes through this event; without it pump does nothing.
  if (event == nullptr || ssh_event_add_session(event, session) != SSH_OK) return handshakeError("event setup failed");
  connected = true;
  return {};
}

Status SSHClient::Impl::checkHostKey() {
  ssh_key key = nullptr;
  // The server key is exported as base64 and decoded to raw bytes, the form KnownHosts::check
  // compares.
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) return fail("no server host key");
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || b64 == nullptr) return fail("cannot export server host key");
  auto blob = base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return fail("cannot decode server host key");
  std::string name = normalizeKnownHostsAddress(host, port);
  // Only Unknown falls through; Revoked and Changed refuse the connection.
  switch (knownHosts.check(name, *blob)) {
    case KnownHosts::Verdict::Known:
      return {};
    case KnownHosts::Verdict::Revoked:
      return fail("knownhosts: key is revoked");
    case KnownHosts::Verdict::Changed:
      return fail("knownhosts: key mismatch");
    case KnownHosts::Verdict::Unknown:
      break;
  }
  auto line = knownHostsLine(name, *blob);
  // An unknown key is written to known_hosts and accepted; the connection fails only when the line
  // cannot be built or appended.
  if (!line || !appendKnownHost(knownHostsPath, *line)) return fail("knownhosts: key is unknown");
  return {};
}

Status SSHClient::Impl::authenticate(Clock::time_point deadline) {
  auto setTimeout = [&] {
    long ms = std::max(remainingMs(deadline), 1);
    long sec = ms / 1000, usec = (ms % 1000) * 1000;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  };
  if (agentReady) {
    setTimeout();
    int rc = ssh_userauth_agent(session, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return {};
    // Any other agent failure, or an error with the connection still up, falls through to the key
    // files.
    if (rc == SSH_AUTH_ERROR && !ssh_is_connected(session)) return fail(ssh_get_error(session));
  }
  for (auto& k : auth.keys) {
    setTimeout();
    int rc = ssh_userauth_publickey(session, nullptr, k.key.get());
    if (rc == SSH_AUTH_SUCCESS) return {};
    // SSH_AUTH_ERROR stops at once; any other refusal moves on to the next key.
    if (rc == SSH_AUTH_ERROR) return fail(ssh_get_error(session));
  }
  return fail(text::format("ssh: unable to authenticate as %s: no offered key was accepted", user.c_str()));
}

// ---------------------------------------------------------------------------
// Closing

Status SSHClient::Close() {
  std::lock_guard lock(impl_->runMu);
  SigpipeBlock noSigpipe;
  // Nothing to close on a client that never got a session or a socket; the result is always
  // success.
  if (impl_->session == nullptr && impl_->sockFd < 0) return {};
  impl_->teardownSession();
  return {};
}

// ---------------------------------------------------------------------------
// Running commands

Result<std::unique_ptr<ChannelState>> SSHClient::Impl::openChannel(Clock::time_point deadline) {
  auto st = std::make_unique<ChannelState>();
  st->ch = ssh_channel_new(session);
  if (st->ch == nullptr) return fail(text::format("open session: %s", ssh_get_error(session)));
  st->attach();
  for (;;) {
    // On the nonblocking session SSH_AGAIN means the server has not answered yet, so the loop
    // pumps up to 1 s and tries again.
    int rc = ssh_channel_open_session(st->ch);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return fail(text::format("open session: %s", ssh_get_error(session)));
    if (!alive()) return fail("open session: connection lost");
    int left = remainingMs(deadline);
    if (left == 0) return fail("open session: timed out");
    pump(std::min(left, 1000));
  }
  return st;
}

Status SSHClient::Impl::ensureShell(Clock::time_point deadline) {
  // An existing shell is reused as is; a shell that has ended is noticed when writing or reading
  // and then dropped.
  if (shell) return {};
  auto st = openChannel(deadline);
  if (!st) return std::unexpected(st.error());
  // No pseudo-terminal and no environment: the login shell reads commands
  // from stdin without echo or prompts.
  for (;;) {
    int rc = ssh_channel_request_shell((*st)->ch);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return fail(text::format("request shell: %s", ssh_get_error(session)));
    if (!alive()) return fail("request shell: connection lost");
    int left = remainingMs(deadline);
    if (left == 0) return fail("request shell: timed out");
    pump(std::min(left, 1000));
  }
  shell = std::move(*st);
  shellPrimed = false;
  return {};
}

Status SSHClient::Impl::writeAll(ChannelState& st, const std::string& data, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data, for example when the channel window is full; pumping
    // lets the rest go out.
    int n = ssh_channel_write(st.ch, data.data() + off, static_cast<uint32_t>(data.size() - off));
    if (n == SSH_ERROR) return fail(text::format("write to shell: %s", ssh_get_error(session)));
    off += static_cast<std::size_t>(n);
    if (off >= data.size()) break;
    if (!alive() || st.ended()) return fail("write to shell: session ended");
    int left = remainingMs(deadline);
    if (left == 0) return fail("write to shell: timed out");
    pump(std::min(left, 1000));
  }
  return {};
}

SSHClient::Impl::ReadOutcome SSHClient::Impl::readUntilMarker(const std::string& marker,
                                                              std::optional<Clock::time_point> deadline,
                                                              const std::string& timeoutText) {
  MarkerReader reader(marker);
  // Callers only read after ensureShell succeeded, so shell is not null here.
  ChannelState& st = *shell;
  for (;;) {
    if (auto done = reader.consume(st.data)) {
      if (done->error) return {reader.output(false), 0, done->error};
      return {reader.output(true), done->exitCode, std::nullopt};
    }
    // Checked after consume, so a marker already in the buffer wins over end of stream.
    if (st.ended() || !alive()) return {reader.output(false), 0, Error("read shell output: EOF")};
    // Without a deadline the loop keeps waiting in 1 s steps until the marker, end of stream or a
    // lost connection.
    int wait = 1000;
    if (deadline) {
      int left = remainingMs(*deadline);
      if (left == 0) return {reader.output(false), 0, Error(timeoutText)};
      wait = std::min(wait, left);
    }
    pump(wait);
  }
}

Status SSHClient::Impl::primeShell(Clock::time_point deadline, const std::string& timeoutText) {
  // A fresh time-based marker keeps an answer to an earlier priming from matching this one.
  std::string marker = readyMarker(nowUnixNanos());
  if (auto st = writeAll(*shell, primingLine(marker), deadline); !st) return st;
  auto r = readUntilMarker(marker, deadline, timeoutText);
  if (r.error) return std::unexpected(*r.error);
  return {};
}

std::pair<CommandResult, std::optional<Error>> SSHClient::Run(const std::string& command) {
  return Run(command, RunOptions{});
}

std::pair<CommandResult, std::optional<Error>> SSHClient::Run(const std::string& command, const RunOptions& options) {
  std::lock_guard lock(impl_->runMu);
  SigpipeBlock noSigpipe;
  Impl& c = *impl_;
  if (!c.connected || c.session == nullptr) return {CommandResult{}, Error("ssh client not connected")};

  auto begin = Clock::now();
  // A deadline of zero or below means the command itself has no time limit.
  bool bounded = options.deadline.count() > 0;
  std::optional<Clock::time_point> deadline;
  if (bounded) deadline = begin + options.deadline;
  auto setupDeadline = begin + kChannelSetupTimeout;
  // Example: a 5 s command deadline bounds shell setup to 5 s instead of 30 s.
  if (deadline && *deadline < setupDeadline) setupDeadline = *deadline;

  // If no shell can be opened, the command runs on its own exec channel; the setup error itself is
  // not returned.
  if (auto st = c.ensureShell(setupDeadline); !st) return c.runOneOff(command, options.deadline);

  if (!c.shellPrimed) {
    // An unbounded command still gets at most 60 s for priming.
    auto primeDeadline = deadline ? *deadline : begin + kPrimeTimeout;
    std::string timeoutText = deadline ? "command timed out after " + durationText(options.deadline)
                                       : "shell not ready after " + durationText(kPrimeTimeout);
    if (auto st = c.primeShell(primeDeadline, timeoutText); !st) {
      // A shell that did not answer may still print later; never reuse it.
      c.dropShell();
      return {CommandResult{}, st.error()};
    }
    c.shellPrimed = true;
  }

  // Duration is taken from here, so shell setup and priming are not counted.
  auto start = Clock::now();
  std::string marker = doneMarker(nowUnixNanos());
  // An unbounded command still gets at most 30 s to hand its text to the shell.
  auto writeDeadline = deadline ? *deadline : start + kChannelSetupTimeout;
  if (auto st = c.writeAll(*c.shell, commandLine(command, marker), writeDeadline); !st) {
    c.dropShell();
    return {CommandResult{}, st.error()};
  }
  auto r = c.readUntilMarker(marker, deadline, "command timed out after " + durationText(options.deadline));
  CommandResult result;
  result.command = command;
  result.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  result.output = std::move(r.output);
  if (r.error) {
    // The shell is behind (or gone): drop it so no stale output reaches the
    // next command, which starts a fresh one.
    c.dropShell();
    return {std::move(result), std::move(r.error)};
  }
  result.exitCode = r.exitCode;
  // A nonzero exit returns the full result, output included, together with an error.
  if (r.exitCode != 0)
    return {std::move(result), Error(text::format("command failed with exit code %d", r.exitCode))};
  return {std::move(result), std::nullopt};
}

std::pair<CommandResult, std::optional<Error>> SSHClient::Impl::runOneOff(const std::string& command,
                                                                          milliseconds limit) {
  auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (limit.count() > 0) deadline = start + limit;
  auto setupDeadline = start + kChannelSetupTimeout;
  if (deadline && *deadline < setupDeadline) setupDeadline = *deadline;

  auto opened = openChannel(setupDeadline);
  if (!opened) return {CommandResult{}, opened.error()};
  ChannelState& st = **opened;
  CommandResult result;
  result.command = command;
  // finish moves the collected output into the result, so it is called once per run.
  auto finish = [&](std::optional<Error> err) {
    result.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    result.output = std::move(st.data);
    return std::pair<CommandResult, std::optional<Error>>{std::move(result), std::move(err)};
  };
  for (;;) {
    int rc = ssh_channel_request_exec(st.ch, command.c_str());
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return finish(Error(text::format("exec: %s", ssh_get_error(session))));
    if (!alive()) return finish(Error("exec: connection lost"));
    int left = remainingMs(setupDeadline);
    if (left == 0) return finish(Error("exec: timed out"));
    pump(std::min(left, 1000));
  }
  // The command's input is closed at once, as /dev/null is for shell commands.
  ssh_channel_send_eof(st.ch);
  for (;;) {
    // exitStatus stays -1 until the server reports one.
    bool statusKnown = st.exitStatus >= 0 || !st.exitSignal.empty();
    // End of stream alone is not enough: the exit status may arrive after it, so the loop waits
    // for both unless the channel closes.
    if (st.closed || (st.eof && statusKnown) || !alive() || ssh_channel_is_closed(st.ch)) break;
    int wait = 1000;
    if (deadline) {
      int left = remainingMs(*deadline);
      if (left == 0) return finish(Error("command timed out after " + durationText(limit)));
      wait = std::min(wait, left);
    }
    pump(wait);
  }
  if (st.exitStatus < 0 && !st.exitSignal.empty()) {
    // Example: signal "TERM" gives 128 + 15 = 143.
    int status = 128 + signalNumber(st.exitSignal);
    result.exitCode = status;
    return finish(Error(text::format("command failed: Process exited with status %d from signal %s", status,
                                     st.exitSignal.c_str())));
  }
  if (st.exitStatus < 0) {
    if (!alive()) return finish(Error("read command output: EOF"));
    // The channel ended with no status while the connection is still up.
    return finish(Error("wait: remote command exited without exit status or exit signal"));
  }
  if (st.exitStatus != 0) {
    result.exitCode = st.exitStatus;
    return finish(Error(text::format("command failed: Process exited with status %d", st.exitStatus)));
  }
  return finish(std::nullopt);
}

}  // namespace corvelle::ssh
