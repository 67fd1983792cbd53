#pragma once
// An update server on loopback plus a copy of a small executable that plays
// the running program (never the test binary itself).
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "ostrum/updater.hpp"
#include "support.hpp"

namespace ostrum::testing {

inline constexpr const char* kPlatform = "linux-amd64";

struct Release {
  std::string version;
  std::string bytes;
  bool patch = true;   // publish a patch from the running bytes
  bool full = true;    // publish the gzip'd executable
  std::optional<std::string> digestOf;  // announce the digest of other bytes
};

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = tmp_.path() / "srv";
    appDir_ = tmp_.path() / "app";
    fs::create_directories(served_);
    fs::create_directories(appDir_);
    exe_ = appDir_ / "corvelle";
    oldBytes_ = readFile("/usr/bin/true");
    newBytes_ = readFile("/usr/bin/false");
    ASSERT_FALSE(oldBytes_.empty());
    ASSERT_NE(oldBytes_, newBytes_);
    fs::copy_file("/usr/bin/true", exe_);
    fs::permissions(exe_, fs::perms(0755));
    server_ = std::make_unique<FileServer>(served_, tmp_.path() / "server.log");
  }

  void publishInfo(const std::string& version, const std::string& digestBase64) {
    writeFile(served_ / cmd_ / (std::string(kPlatform) + ".json"),
              "{\"Version\":\"" + version + "\",\"Sha256\":\"" + digestBase64 + "\"}");
  }

  void publish(const Release& r) {
    publishInfo(r.version, sha256Base64(r.digestOf ? *r.digestOf : r.bytes));
    if (r.patch)
      writeFile(served_ / cmd_ / "0.0.3" / r.version / kPlatform, makePatch(oldBytes_, r.bytes, tmp_.path() / "bsdiff"));
    if (r.full) writeFile(served_ / cmd_ / r.version / (std::string(kPlatform) + ".gz"), gzip(r.bytes));
  }

  std::shared_ptr<Updater> makeUpdater(const std::string& cmdName = "corvelle") {
    auto u = std::make_shared<Updater>();
    u->CurrentVersion = "0.0.3";
    u->ApiURL = u->BinURL = u->DiffURL = server_->baseURL();
    u->CmdName = cmdName;
    u->Dir = ".ostrum-selfupdate/";
    u->Platform = kPlatform;
    auto exe = exe_.string();
    u->Executable = [exe]() -> Result<std::string> { return exe; };
    return u;
  }

  // Request lines without the port: "GET /corvelle/linux-amd64.json 200".
  std::vector<std::string> requests() const { return server_->requests(); }

  TempDir tmp_;
  fs::path served_, appDir_, exe_;
  std::string cmd_ = "corvelle";
  std::string oldBytes_, newBytes_;
  std::unique_ptr<FileServer> server_;
};

}  // namespace ostrum::testing
