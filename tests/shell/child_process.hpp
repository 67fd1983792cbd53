/*
 * Helpers for running the built executable as a child process in tests. TempDir creates a fresh
 * directory under the system temporary path and removes it with its contents when destroyed. Child
 * spawns the executable with exactly the given environment and connects its stdout and stderr to
 * pipes. pump() reads those pipes into two strings, and waitForStderr and wait call it in a loop.
 * A child that is still running when its Child is destroyed is killed and reaped.
 */
#pragma once
// Starts the real executable with a chosen environment and collects what it
// writes, for tests of the entry point.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvelle::testing_support {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it is given the string's writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvelle-shell-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::string path_;
};

class Child {
 public:
  // env: the complete environment of the child.
  Child(const std::string& exe, std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    // O_CLOEXEC keeps the pipe ends out of the child. dup2 onto descriptors 1 and 2 clears that
    // flag on the copies, so the child keeps only its stdout and stderr.
    int out[2], err[2];
    ::pipe2(out, O_CLOEXEC);
    ::pipe2(err, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // argv[0] is the executable path itself, followed by the given arguments.
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    // envs owns the "KEY=value" strings that ev points into, so it has to live until posix_spawn
    // returns.
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> ev;
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    // A failed spawn leaves pid_ at -1, so started() reports false and the destructor sends no
    // signal.
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }
  ~Child() {
    // A child that was never seen to exit is killed and reaped so that it does not outlive the
    // test as a zombie.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(outFd_);
    ::close(errFd_);
  }
  bool started() const { return pid_ > 0; }

  // Reads output until `pred(stderr)` holds, the child ends or the time is up.
  template <class Pred>
  bool waitForStderr(Pred pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred(err_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Each round polls for at most the remaining time. Once both pipes are closed no more output
      // can come, so the loop stops and gives the predicate's final answer.
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return pred(err_);
    }
    return true;
  }

  // Waits for the exit status; -1 when the child is still running after `limit` (it is then killed).
  int wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // After exit, the rest of the output is drained without waiting, until pump reports both
        // pipes closed.
        while (pump(0)) {
        }
        // A death by signal maps to 128 plus the signal number, as shells do: SIGKILL (9) gives
        // 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      pump(20);
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One round of reading; false when both pipes are closed.
  bool pump(int timeoutMs) {
    // A closed pipe is stored as -1, and poll ignores negative descriptors.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int open = 0;
    for (auto& f : fds)
      if (f.fd >= 0) ++open;
    if (open == 0) return false;
    // A timeout or poll error still returns true, because the pipes may still be open.
    if (::poll(fds, 2, timeoutMs) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // End-of-file (0) or a read error closes that pipe and marks it -1, so later rounds skip it.
      if (n <= 0) {
        ::close(fds[i].fd);
        (i == 0 ? outFd_ : errFd_) = -1;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool exited_ = false;
  std::string out_, err_;
};

}  // namespace corvelle::testing_support
