/*
 * Makes a unique directory under the system temp dir with home and config paths inside it. HOME
 * and XDG_CONFIG_HOME are saved and pointed there for the object's lifetime. The destructor
 * restores each variable, or unsets it if it was unset, and deletes the tree. Copying is deleted
 * so that a single object restores the variables and removes the directory.
 */
#pragma once
// A throw-away HOME and XDG_CONFIG_HOME for one test, so nothing touches the
// real configuration or ~/.ssh.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <unistd.h>

namespace corvelle::testing {

class TempEnv {
 public:
  TempEnv() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvelle-store-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer with the name it created.
    root_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    home_ = root_ + "/home";
    config_ = root_ + "/config";
    // Only home is created. config is left absent so the store's first open must create it, which
    // the schema test checks.
    std::filesystem::create_directories(home_);
    save("HOME");
    save("XDG_CONFIG_HOME");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  ~TempEnv() {
    restore("HOME", oldHome_);
    restore("XDG_CONFIG_HOME", oldConfig_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& config() const { return config_; }
  // The location where the store is expected to put its file below XDG_CONFIG_HOME.
  std::string dbPath() const { return config_ + "/corvelle/connections.db"; }

  // Reads the file in binary. A missing file gives an empty string rather than an error.
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Chooses the slot by name: HOME goes to oldHome_, and any other name goes to oldConfig_.
  void save(const char* name) {
    const char* v = std::getenv(name);
    (std::string(name) == "HOME" ? oldHome_ : oldConfig_) = v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::string root_, home_, config_;
  std::optional<std::string> oldHome_, oldConfig_;
};

}  // namespace corvelle::testing
