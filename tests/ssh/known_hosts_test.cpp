// The known_hosts reader and writer on their own, with files made here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ssh/known_hosts.hpp"
#include "support/sshd_harness.hpp"

namespace corvelle::ssh {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using V = KnownHosts::Verdict;

// Wire blobs of two made-up keys of different types.
std::string blob(const std::string& type, const std::string& body) {
  std::string b;
  auto put = [&](const std::string& s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    b += static_cast<char>(n >> 24);
    b += static_cast<char>(n >> 16);
    b += static_cast<char>(n >> 8);
    b += static_cast<char>(n);
    b += s;
  };
  put(type);
  put(body);
  return b;
}
const std::string kEd = blob("ssh-ed25519", std::string(32, 'A'));
const std::string kEd2 = blob("ssh-ed25519", std::string(32, 'B'));
const std::string kRsa = blob("ssh-rsa", std::string(64, 'C'));

std::string line(const std::string& hosts, const std::string& b) {
  return hosts + " " + *keyTypeOfBlob(b) + " " + base64Encode(b) + "\n";
}

TEST(KnownHosts, NormalisedAddress) {
  EXPECT_EQ(normalizeKnownHostsAddress("example.org", 22), "example.org");
  EXPECT_EQ(normalizeKnownHostsAddress("127.0.0.1", 2222), "[127.0.0.1]:2222");
  EXPECT_EQ(normalizeKnownHostsAddress("::1", 2222), "[::1]:2222");
}

TEST(KnownHosts, Base64RoundTrip) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(*base64Decode(base64Encode(s)), s);
  }
  EXPECT_FALSE(base64Decode("a$bc").has_value());
}

TEST(KnownHosts, Verdicts) {
  // A hashed entry for [10.0.0.9]:2200, hashed by OpenSSH's own tool.
  TempDir dir;
  std::string plain = dir.path() + "/plain";
  writeFile(plain, line("[10.0.0.9]:2200", kEd));
  ASSERT_EQ(testsupport::runProgram({"ssh-keygen", "-q", "-H", "-f", plain}), 0);
  std::string hashed = readFile(plain);
  ASSERT_TRUE(hashed.starts_with("|1|"));

  std::string text = "# comment\n\n   \n" + line("alpha,beta.example,[gamma]:2222", kEd) +
                     line("delta", kEd) + line("delta", kRsa) + line("*.wild.example,!bad.wild.example", kEd) +
                     line("@revoked *", kEd2) + hashed + "@cert-authority *.ca " +
                     *keyTypeOfBlob(kRsa) + " " + base64Encode(kRsa) + "\n";
  auto db = KnownHosts::parse(text, "kh");
  ASSERT_TRUE(db.has_value()) << db.error().message;
  struct Case {
    std::string host;
    std::string key;
    V want;
  };
  const std::vector<Case> cases = {
      {"alpha", kEd, V::Known},
      {"beta.example", kEd, V::Known},
      {"[gamma]:2222", kEd, V::Known},
      {"gamma", kEd, V::Unknown},           // port 22 is a different name
      {"[alpha]:2222", kEd, V::Unknown},    // and so is another port
      {"alpha", kRsa, V::Changed},          // another key type counts as changed
      {"ALPHA", kEd, V::Known},             // host names ignore case
      {"delta", kRsa, V::Known},            // one of several keys
      {"host.wild.example", kEd, V::Known},
      {"bad.wild.example", kEd, V::Unknown},  // negated pattern
      {"[10.0.0.9]:2200", kEd, V::Known},     // hashed entry
      {"[10.0.0.9]:2200", kRsa, V::Changed},
      {"10.0.0.9", kEd, V::Unknown},
      {"anything", kEd2, V::Revoked},
      {"x.ca", kRsa, V::Unknown},  // cert authorities are not host keys
  };
  for (const auto& c : cases) EXPECT_EQ(db->check(c.host, c.key), c.want) << c.host;
}

TEST(KnownHosts, MalformedFilesFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"host ssh-ed25519\n", "knownhosts: f:1: missing key"},
      {"# ok\nhost\n", "knownhosts: f:2: missing key type"},
      {"@bogus host ssh-ed25519 AAAA\n", "knownhosts: f:1: unknown marker @bogus"},
      {"host ssh-ed25519 !!!!\n", "knownhosts: f:1: illegal base64 data"},
      {"host ssh-rsa " + base64Encode(kEd) + "\n", "knownhosts: f:1: key type ssh-rsa does not match key data (ssh-ed25519)"},
      {"|1|abc host-key\n", "knownhosts: f:1: missing key"},
      {"|1|YWJj ssh-ed25519 " + base64Encode(kEd) + "\n", "knownhosts: f:1: invalid hashed host entry"},
  };
  for (const auto& [text, want] : cases) {
    auto db = KnownHosts::parse(text, "f");
    ASSERT_FALSE(db.has_value()) << text;
    EXPECT_EQ(db.error().message, want);
  }
}

TEST(KnownHosts, LoadMissingUnreadable) {
  TempDir dir;
  auto missing = KnownHosts::load(dir.path() + "/nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->check("a", kEd), V::Unknown);
  auto isDir = KnownHosts::load(dir.path());
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().message, "read " + dir.path() + ": Is a directory");
}

TEST(KnownHosts, AppendCreatesDirsAndKeepsLinesApart) {
  TempDir dir;
  std::string path = dir.path() + "/home/.ssh/known_hosts";
  ASSERT_TRUE(appendKnownHost(path, "one ssh-ed25519 AAAA"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/home/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_TRUE(appendKnownHost(path, "two ssh-ed25519 BBBB\n"));
  EXPECT_EQ(readFile(path), "one ssh-ed25519 AAAA\ntwo ssh-ed25519 BBBB\n");

  // A hand-edited file without a final line end still gets a line of its own.
  writeFile(path, "old ssh-ed25519 CCCC", 0600);
  ASSERT_TRUE(appendKnownHost(path, "new ssh-ed25519 DDDD"));
  EXPECT_EQ(readFile(path), "old ssh-ed25519 CCCC\nnew ssh-ed25519 DDDD\n");

  auto l = knownHostsLine("[h]:2222", kEd);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l, "[h]:2222 ssh-ed25519 " + base64Encode(kEd));

  // A directory in the way makes the append fail.
  EXPECT_FALSE(appendKnownHost(dir.path() + "/home/.ssh", "x ssh-ed25519 AAAA"));
}

}  // namespace
}  // namespace corvelle::ssh
