#include "fault_server.hpp"

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

namespace corvelle::ssh::testing {
namespace {

struct Chan {
  FaultServer* server = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::string in;
  bool shell = false;
  bool stalled = false;
  bool finished = false;
  std::optional<std::string> pendingExec;
};

struct ConnState {
  FaultServer* server = nullptr;
  FaultServer::Mode mode;
  ssh_session session = nullptr;
  ssh_server_callbacks_struct scb{};
  std::vector<std::unique_ptr<Chan>> chans;
  std::atomic<int>* shells = nullptr;
  std::atomic<int>* execs = nullptr;
};

int onAuthPubkey(ssh_session, const char*, ssh_key, char, void*) { return SSH_AUTH_SUCCESS; }

int onShellRequest(ssh_session, ssh_channel, void* user);
int onExecRequest(ssh_session, ssh_channel, const char* command, void* user);
int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  static_cast<Chan*>(user)->in.append(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}
int onPty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) { return 1; }

thread_local ConnState* currentConn = nullptr;

ssh_channel onChannelOpen(ssh_session session, void* user) {
  auto* conn = static_cast<ConnState*>(user);
  auto c = std::make_unique<Chan>();
  c->ch = ssh_channel_new(session);
  ssh_callbacks_init(&c->cb);
  c->cb.userdata = c.get();
  c->cb.channel_data_function = onData;
  c->cb.channel_shell_request_function = onShellRequest;
  c->cb.channel_exec_request_function = onExecRequest;
  c->cb.channel_pty_request_function = onPty;
  ssh_set_channel_callbacks(c->ch, &c->cb);
  ssh_channel ch = c->ch;
  conn->chans.push_back(std::move(c));
  return ch;
}

int onShellRequest(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<Chan*>(user);
  if (currentConn->mode != FaultServer::Mode::Shell) return 1;
  c->shell = true;
  ++*currentConn->shells;
  return 0;
}

int onExecRequest(ssh_session, ssh_channel, const char* command, void* user) {
  auto* c = static_cast<Chan*>(user);
  c->pendingExec = command;
  ++*currentConn->execs;
  return 0;
}

bool writeChunks(ssh_channel ch, const Reply& r) {
  for (const auto& chunk : r.chunks) {
    size_t off = 0;
    while (off < chunk.data.size()) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk.data.size() - off, 32768));
      int w = chunk.stderr_ ? ssh_channel_write_stderr(ch, chunk.data.data() + off, n)
                            : ssh_channel_write(ch, chunk.data.data() + off, n);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
  }
  return true;
}

}  // namespace

FaultServer::FaultServer(Mode mode, Handler handler) : mode_(mode), handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("fault server: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (mode_ != Mode::Silent) {
    ssh_bind b = ssh_bind_new();
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) throw std::runtime_error("fault server: key");
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key);
    bind_ = b;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer() {
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : silentFds_) ::close(fd);
  ::close(listenFd_);
  if (bind_ != nullptr) ssh_bind_free(static_cast<ssh_bind>(bind_));
}

store::Connection FaultServer::connection() const {
  store::Connection c;
  c.name = "fault";
  c.host = "127.0.0.1";
  c.port = port_;
  c.username = "tester";
  return c;
}

std::vector<std::string> FaultServer::commands() const {
  std::lock_guard l(mu_);
  return commands_;
}

void FaultServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard l(mu_);
    if (mode_ == Mode::Silent) {
      silentFds_.push_back(fd);
      continue;
    }
    connThreads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultServer::serve(int fd) {
  ConnState conn;
  conn.server = this;
  conn.mode = mode_;
  conn.shells = &shells_;
  conn.execs = &execs_;
  currentConn = &conn;
  ssh_session s = ssh_new();
  conn.session = s;
  ssh_callbacks_init(&conn.scb);
  conn.scb.userdata = &conn;
  conn.scb.auth_pubkey_function = onAuthPubkey;
  conn.scb.channel_open_request_session_function = onChannelOpen;
  ssh_set_server_callbacks(s, &conn.scb);
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);
  bool dropped = false;
  // Our own handle on the socket for shutting it down; libssh owns fd.
  int own = ::dup(fd);
  if (ssh_bind_accept_fd(static_cast<ssh_bind>(bind_), s, fd) == SSH_OK && ssh_handle_key_exchange(s) == SSH_OK) {
    ssh_event ev = ssh_event_new();
    ssh_event_add_session(ev, s);
    auto record = [&](const std::string& cmd) {
      std::lock_guard l(mu_);
      commands_.push_back(cmd);
    };
    auto drop = [&] {
      ::shutdown(own, SHUT_RDWR);
      dropped = true;
    };
    while (!stop_ && !dropped) {
      ssh_event_dopoll(ev, 50);
      if (!ssh_is_connected(s)) break;
      for (auto& c : conn.chans) {
        if (c->finished || c->stalled) continue;
        if (c->pendingExec) {
          std::string cmd = std::move(*c->pendingExec);
          c->pendingExec.reset();
          record(cmd);
          Reply r = handler_(cmd);
          writeChunks(c->ch, r);
          if (r.then == Reply::Then::Drop) {
            drop();
            break;
          }
          if (r.then == Reply::Then::Stall) {
            c->stalled = true;
            continue;
          }
          ssh_channel_request_send_exit_status(c->ch, r.exitCode);
          ssh_channel_send_eof(c->ch);
          ssh_channel_close(c->ch);
          c->finished = true;
          continue;
        }
        if (!c->shell) continue;
        size_t nl;
        while (!c->stalled && !dropped && (nl = c->in.find('\n')) != std::string::npos) {
          std::string line = c->in.substr(0, nl);
          c->in.erase(0, nl + 1);
          auto mp = line.find("printf '\\n");
          if (mp == std::string::npos) continue;
          auto me = line.find(":%d", mp);
          std::string marker = line.substr(mp + 10, me - mp - 10);
          if (marker.starts_with("__PB_READY__")) {
            if (stallPriming_) {
              c->stalled = true;
              break;
            }
            std::string m = "\n" + marker + ":0\n";
            ssh_channel_write(c->ch, m.data(), static_cast<uint32_t>(m.size()));
            continue;
          }
          auto ce = line.find(") </dev/null 2>&1; printf");
          std::string cmd = line.substr(1, ce == std::string::npos ? 0 : ce - 1);
          record(cmd);
          Reply r = handler_(cmd);
          writeChunks(c->ch, r);
          if (r.then == Reply::Then::Drop) {
            drop();
            break;
          }
          if (r.then == Reply::Then::Stall) {
            c->stalled = true;
            break;
          }
          std::string m = "\n" + marker + ":" + std::to_string(r.exitCode) + "\n";
          ssh_channel_write(c->ch, m.data(), static_cast<uint32_t>(m.size()));
        }
        if (dropped) break;
      }
    }
    ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
  }
  for (auto& c : conn.chans) ssh_channel_free(c->ch);
  if (!dropped) ssh_disconnect(s);
  ssh_free(s);
  ::close(own);
  currentConn = nullptr;
}

}  // namespace corvelle::ssh::testing
