// Reading the default key files: unencrypted keys load, passphrase-protected
// ones are told apart from broken ones by the file's own markers.
#include <gtest/gtest.h>

#include <filesystem>

#include "ssh/private_keys.hpp"
#include "support/sshd_harness.hpp"

namespace corvelle::ssh {
namespace {

using namespace testsupport;

std::string makeKey(const TempDir& dir, const std::string& name, std::vector<std::string> extra) {
  std::string path = dir.path() + "/" + name;
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-C", "", "-f", path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  EXPECT_EQ(runProgram(argv), 0) << name;
  return readFile(path);
}

TEST(PrivateKeys, FormatsAndEncryption) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool encrypted;
  };
  // OpenSSH format, PEM PKCS#1/SEC1 and PKCS#8, each plain and with a passphrase.
  const std::vector<Case> cases = {
      {"ed", {"-t", "ed25519", "-N", ""}, false},
      {"ed-enc", {"-t", "ed25519", "-N", "secret-pw"}, true},
      {"rsa-pem", {"-t", "rsa", "-b", "1024", "-m", "PEM", "-N", ""}, false},
      {"rsa-pem-enc", {"-t", "rsa", "-b", "1024", "-m", "PEM", "-N", "secret-pw"}, true},
      {"ec-pem", {"-t", "ecdsa", "-m", "PEM", "-N", ""}, false},
      {"ec-pkcs8", {"-t", "ecdsa", "-m", "PKCS8", "-N", ""}, false},
      {"ec-pkcs8-enc", {"-t", "ecdsa", "-m", "PKCS8", "-N", "secret-pw"}, true},
  };
  for (const auto& c : cases) {
    std::string text = makeKey(dir, c.name, c.args);
    EXPECT_EQ(privateKeyIsEncrypted(text), c.encrypted) << c.name;
    auto key = parsePrivateKey(text);
    EXPECT_EQ(key.has_value(), !c.encrypted) << c.name;
  }
  EXPECT_FALSE(privateKeyIsEncrypted("garbage"));
  EXPECT_EQ(parsePrivateKey("garbage").error().message, "ssh: no key found");
  // A broken body inside a real armour is malformed, not encrypted.
  std::string broken = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_FALSE(privateKeyIsEncrypted(broken));
  EXPECT_EQ(parsePrivateKey(broken).error().message, "ssh: unsupported or malformed private key");
}

TEST(PrivateKeys, DefaultFilesInOrder) {
  ClientHome home;
  ScopedHome env(home);
  auto keys = loadDefaultPrivateKeys();
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].name, "id_ed25519");
  EXPECT_EQ((*keys)[1].name, "id_rsa");

  home.generateKey("id_rsa", "rsa", "secret-pw");  // skipped silently
  keys = loadDefaultPrivateKeys();
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);

  std::filesystem::remove(home.keyPath("id_ed25519"));
  std::filesystem::create_directory(home.keyPath("id_ed25519"));  // unreadable as a file: skipped
  keys = loadDefaultPrivateKeys();
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());
  auto methods = resolveAuthMethods();
  ASSERT_FALSE(methods.has_value());
  EXPECT_EQ(methods.error().message, "no ssh auth methods available");

  writeFile(home.keyPath("id_rsa"), "", 0600);  // empty file: a parse failure
  keys = loadDefaultPrivateKeys();
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().message, "parse private key " + home.keyPath("id_rsa") + ": ssh: no key found");
}

TEST(PrivateKeys, HomeFromEnvironment) {
  ScopedHome env(std::string("/some/where"));
  EXPECT_EQ(*userHomeDir(), "/some/where");
  ::unsetenv("HOME");
  EXPECT_TRUE(userHomeDir().has_value());  // falls back to the passwd entry
}

}  // namespace
}  // namespace corvelle::ssh
