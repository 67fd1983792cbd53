// Plays a program that restarts itself after an update. First run: swaps its
// own executable file the way an update does (moved aside, a copy put in its
// place, the old one deleted), plants a descriptor that a fresh start must not
// inherit, records its arguments and calls the kit's default restart. Second run (the restarted copy): records its arguments and
// open descriptors. Usage: ostrum_restart_helper DIR ARGS...
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ostrum/kit.hpp"
#include "ostrum/process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::filesystem::path dir = argv[1];
  std::string args;
  for (int i = 2; i < argc; ++i) args += std::string(argv[i]) + "|";
  if (!std::filesystem::exists(dir / "first")) {
    std::ofstream(dir / "first") << getpid() << "\n" << args << "\n";
    auto exe = ostrum::executablePath();
    if (!exe) return 4;
    std::filesystem::path old = std::filesystem::path(*exe).parent_path() / ".helper.old";
    std::filesystem::rename(*exe, old);
    std::filesystem::copy_file(old, *exe);
    std::filesystem::remove(old);
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 77);
    auto kit = ostrum::Kit::New({});
    auto st = kit->Restart();
    std::ofstream(dir / "error") << (st ? "returned" : st.error().message);
    return 3;
  }
  std::string fds;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds += e.path().filename().string() + " ";
  std::ofstream(dir / "second.tmp") << getpid() << "\n" << args << "\n" << fds << "\n";
  std::filesystem::rename(dir / "second.tmp", dir / "second");
  return 0;
}
