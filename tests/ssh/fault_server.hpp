#pragma once
// A small SSH server built on libssh's server API, for faults OpenSSH cannot
// stage: refusing shells, never speaking SSH, stalling, dropping the
// connection mid-output, interleaving stdout and stderr, huge lines.
// Any public key is accepted for any user.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/records.hpp"

namespace corvelle::ssh::testing {

struct Reply {
  struct Chunk {
    bool stderr_ = false;
    std::string data;
  };
  enum class Then { Finish, Stall, Drop };
  std::vector<Chunk> chunks;
  int exitCode = 0;
  Then then = Then::Finish;

  static Reply out(std::string data, int code = 0) {
    Reply r;
    r.chunks.push_back({false, std::move(data)});
    r.exitCode = code;
    return r;
  }
};

class FaultServer {
 public:
  enum class Mode {
    Shell,     // answers the marker protocol of the persistent shell
    ExecOnly,  // refuses shell requests, runs exec requests
    Silent,    // accepts TCP and never says a word
  };
  using Handler = std::function<Reply(const std::string& command)>;

  FaultServer(Mode mode, Handler handler);
  ~FaultServer();

  int port() const { return port_; }
  store::Connection connection() const;
  // In Shell mode: never answer the ready marker.
  void stallPriming(bool on) { stallPriming_ = on; }
  int shellRequests() const { return shells_; }
  int execRequests() const { return execs_; }
  std::vector<std::string> commands() const;

  struct Conn;

 private:
  void acceptLoop();
  void serve(int fd);

  Mode mode_;
  Handler handler_;
  int port_ = 0;
  int listenFd_ = -1;
  void* bind_ = nullptr;  // ssh_bind
  std::atomic<bool> stop_{false};
  std::atomic<bool> stallPriming_{false};
  std::atomic<int> shells_{0}, execs_{0};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<int> silentFds_;
  std::thread acceptThread_;
  std::vector<std::thread> connThreads_;
};

}  // namespace corvelle::ssh::testing
