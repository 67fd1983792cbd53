/*
 * Drives the self-updater against a real loopback file server set up by the UpdateServerTest
 * fixture. Each test publishes an info file, and optionally a bsdiff patch and a gzip full
 * download, then builds an updater and checks three things: the value or error returned, the
 * server's request log, and the executable's bytes on disk. The expected request order is info
 * first, then the patch, then the full download only when the patch path fails. The free tests at
 * the end call info parsing, query escaping and base64 decoding directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fixture.hpp"
#include "ostrum/formats.hpp"
#include "ostrum/updater.hpp"

namespace ostrum::testing {
namespace {

using Strings = std::vector<std::string>;

// These are request-log lines as FileServer::requests reports them. The info line already carries
// its status. The patch and full lines leave the status off, so each test appends the one it
// expects (" 200" or " 404").
const std::string kInfoReq = "GET /corvelle/linux-amd64.json 200";
const std::string kPatchReq = "GET /corvelle/0.0.3/0.0.4/linux-amd64";
const std::string kFullReq = "GET /corvelle/0.0.4/linux-amd64.gz";

// The patch URL shows the running version is 0.0.3. Publishing that same version makes
// UpdateAvailable answer "" and makes Update succeed without downloading. Each call fetches the
// info once, which gives two info lines.
TEST_F(UpdateServerTest, PublishedRunningVersionFetchesOnlyTheInfo) {
  publish({.version = "0.0.3", .bytes = newBytes_});
  auto u = makeUpdater();
  auto v = u->UpdateAvailable();
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "");
  ASSERT_TRUE(u->Update());
  EXPECT_EQ(requests(), (Strings{kInfoReq, kInfoReq}));
  EXPECT_EQ(readFile(exe_), oldBytes_);
}

// The check is for a different version, not a newer one, so 0.0.2 is offered. No patch or full
// file is published because nothing gets downloaded.
TEST_F(UpdateServerTest, OlderPublishedVersionCountsAsAnUpdate) {
  publish({.version = "0.0.2", .bytes = newBytes_, .patch = false, .full = false});
  auto v = makeUpdater()->UpdateAvailable();
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "0.0.2");
}

TEST_F(UpdateServerTest, DigestOf31BytesIsRejected) {
  std::string d31(31, 'x');
  // The digest is 31 bytes, one short of SHA-256's 32. It is base64-encoded so that only its
  // length is wrong, not its encoding.
  publishInfo("0.0.4", encodeBase64(reinterpret_cast<const std::uint8_t*>(d31.data()), d31.size()));
  auto u = makeUpdater();
  auto v = u->UpdateAvailable();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "bad cmd hash in info");
  // Update repeats the same info check, so it fails with the identical message before anything is
  // downloaded or written.
  auto st = u->Update();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "bad cmd hash in info");
  EXPECT_EQ(readFile(exe_), oldBytes_);
}

TEST_F(UpdateServerTest, PatchIsAppliedVerifiedAndSwappedIn) {
  publish({.version = "0.0.4", .bytes = newBytes_});
  // A leftover from an earlier swap is removed before the rename.
  writeFile(appDir_ / ".corvelle.old", "stale");
  bool called = false;
  auto u = makeUpdater();
  // The callback is a plain flag captured by reference, and it must be set once Update returns
  // success.
  u->OnSuccessfulUpdate = [&] { called = true; };
  auto st = u->Update();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(called);
  EXPECT_EQ(readFile(exe_), newBytes_);
  // The patch produced the published digest, so the full .gz download is never requested.
  EXPECT_EQ(requests(), (Strings{kInfoReq, kPatchReq + " 200"}));
  // After the swap, neither the stale .old file written above nor the temporary .new file may
  // remain beside the executable.
  EXPECT_FALSE(fs::exists(appDir_ / ".corvelle.old"));
  EXPECT_FALSE(fs::exists(appDir_ / ".corvelle.new"));
  EXPECT_EQ(runExit(exe_), 1);  // it is /usr/bin/false now, and executable
}

// Each case breaks the patch path differently. Every case must still end with the full executable
// installed, using exactly three requests.
TEST_F(UpdateServerTest, MissingOrBadPatchFallsBackToTheFullExecutable) {
  struct Case {
    const char* name;
    std::optional<std::string> patch;  // none: 404
    std::string patchStatus;
  };
  const Case cases[] = {
      {"patch 404", std::nullopt, " 404"},
      {"not a patch", "garbage that is no bsdiff patch", " 200"},
      // A well-formed patch whose result does not match the digest.
      {"wrong result", makePatch(oldBytes_, oldBytes_ + "x", tmp_.path() / "p2"), " 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case replaced the executable, so /usr/bin/true is put back to give every case
    // the same patch basis.
    fs::remove(exe_);
    fs::copy_file("/usr/bin/true", exe_);
    // The log is cleared so that requests() below shows only this case's traffic.
    server_->clearLog();
    publish({.version = "0.0.4", .bytes = newBytes_, .patch = false});
    // publish() runs without a patch, and this removal clears any patch file left by the previous
    // case. The case's patch is then written only if it has one, so an empty optional really
    // yields a 404.
    fs::remove(served_ / "corvelle/0.0.3/0.0.4" / kPlatform);
    if (c.patch) writeFile(served_ / "corvelle/0.0.3/0.0.4" / kPlatform, *c.patch);
    auto st = makeUpdater()->Update();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(readFile(exe_), newBytes_);
    EXPECT_EQ(requests(), (Strings{kInfoReq, kPatchReq + c.patchStatus, kFullReq + " 200"}));
  }
}

// Both the patch and the .gz are missing. The error returned is the one from the full download,
// not the patch 404.
TEST_F(UpdateServerTest, PatchAndFullBothFailingReturnsTheFullDownloadError) {
  publish({.version = "0.0.4", .bytes = newBytes_, .patch = false, .full = false});
  auto u = makeUpdater();
  auto st = u->Update();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "bad http status from " + server_->baseURL() + "corvelle/0.0.4/linux-amd64.gz: 404 Not Found");
  EXPECT_EQ(readFile(exe_), oldBytes_);

  // A full download that is not gzip fails with the decompression error.
  writeFile(served_ / "corvelle/0.0.4" / (std::string(kPlatform) + ".gz"), newBytes_);
  st = u->Update();
  ASSERT_FALSE(st);
  // rfind with position 0 returning 0 is a prefix test: the message must start with "gzip: ".
  EXPECT_EQ(st.error().message.rfind("gzip: ", 0), 0u) << st.error().message;
  EXPECT_EQ(readFile(exe_), oldBytes_);
}

TEST_F(UpdateServerTest, DigestMismatchLeavesTheExecutableUntouched) {
  // digestOf publishes the hash of other bytes. The patch applies cleanly, but its result cannot
  // match the hash.
  publish({.version = "0.0.4", .bytes = newBytes_, .digestOf = std::string("something else")});
  auto st = makeUpdater()->Update();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "new file hash mismatch after patch");
  EXPECT_EQ(readFile(exe_), oldBytes_);
  EXPECT_FALSE(fs::exists(appDir_ / ".corvelle.new"));
  EXPECT_FALSE(fs::exists(appDir_ / ".corvelle.old"));
  // Exit status 0 shows the original true binary is still in place and still runnable.
  EXPECT_EQ(runExit(exe_), 0);
}

TEST_F(UpdateServerTest, CommandNameWithABlankIsWrittenAsPlus) {
  cmd_ = "my cmd";
  publish({.version = "0.0.4", .bytes = newBytes_, .patch = false});
  // The server decodes "%2B"-free paths literally, so "+" must name the folder.
  fs::rename(served_ / "my cmd", served_ / "my+cmd");
  // The escaping must turn the blank into "+", and that form has to match the folder renamed above
  // for the full download to return 200.
  auto u = makeUpdater("my cmd");
  auto st = u->Update();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(requests(), (Strings{"GET /my+cmd/linux-amd64.json 200", "GET /my+cmd/0.0.3/0.0.4/linux-amd64 404",
                                 "GET /my+cmd/0.0.4/linux-amd64.gz 200"}));
  // The URL accessors must return the same escaped paths that appear in the request log.
  EXPECT_EQ(u->infoURL(), server_->baseURL() + "my+cmd/linux-amd64.json");
  EXPECT_EQ(u->patchURL(), server_->baseURL() + "my+cmd/0.0.3/0.0.4/linux-amd64");
  EXPECT_EQ(u->binaryURL(), server_->baseURL() + "my+cmd/0.0.4/linux-amd64.gz");
}

TEST_F(UpdateServerTest, UnwritableNewFileFailsWithTheExecutableInPlace) {
  publish({.version = "0.0.4", .bytes = newBytes_});
  // A non-empty directory sits where the new file goes, so opening it for writing fails before the
  // executable is touched.
  fs::create_directories(appDir_ / ".corvelle.new" / "blocker");
  auto u = makeUpdater();
  auto st = u->Update();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + (appDir_ / ".corvelle.new").string() + ": is a directory");
  EXPECT_EQ(readFile(exe_), oldBytes_);
  // canUpdate also answers false while the blocker is in place.
  EXPECT_FALSE(u->canUpdate());
}

TEST_F(UpdateServerTest, FetchFailures) {
  struct NullRequester : Requester {
    // This requester returns success holding a null pointer. The updater must turn that into an
    // error rather than read from it.
    Result<std::unique_ptr<ReadCloser>> Fetch(const std::string&) override { return std::unique_ptr<ReadCloser>(); }
  };
  struct FailingRequester : Requester {
    Result<std::unique_ptr<ReadCloser>> Fetch(const std::string&) override { return fail("offline"); }
  };
  auto u = makeUpdater();
  u->Requester = std::make_shared<NullRequester>();
  EXPECT_EQ(u->UpdateAvailable().error().message, "Fetch was expected to return non-nil ReadCloser");
  u->Requester = std::make_shared<FailingRequester>();
  EXPECT_EQ(u->UpdateAvailable().error().message, "offline");

  // With no requester set, the updater fetches over HTTP from ApiURL itself, as the "get" error
  // prefix below shows.
  u->Requester.reset();
  u->ApiURL = "http://127.0.0.1:1/";  // nothing listens there
  auto v = u->UpdateAvailable();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message.rfind("get \"http://127.0.0.1:1/corvelle/linux-amd64.json\": ", 0), 0u)
      << v.error().message;

  u->ApiURL = server_->baseURL();
  // A body that is not JSON must fail at parse time. Only the failure is checked, not its wording.
  writeFile(served_ / "corvelle/linux-amd64.json", "not json");
  EXPECT_FALSE(u->UpdateAvailable());

  // Executable runs before any fetch, so its error is what both calls return.
  u->Executable = []() -> Result<std::string> { return fail("no executable"); };
  EXPECT_EQ(u->UpdateAvailable().error().message, "no executable");
  EXPECT_EQ(u->Update().error().message, "no executable");
}

// Keys match in any letter case and unknown keys such as Notes are skipped. Sha256 must be valid
// base64 of exactly 32 bytes, and Version must be a string. Any other top-level JSON value fails.
TEST(InfoTest, ParsesKeysInAnyCaseAndChecksTheDigest) {
  std::string d32(32, '\x07'), d31(31, '\x07'), d33(33, '\x07');
  auto b64 = [](const std::string& s) { return encodeBase64(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  struct Case {
    std::string body;
    std::string version;  // expected when ok
    std::string error;    // expected error ("" = ok); "*" = any error
  };
  const Case cases[] = {
      {"{\"Version\":\"0.0.4\",\"Sha256\":\"" + b64(d32) + "\"}", "0.0.4", ""},
      {"{\"version\":\"0.0.4\",\"SHA256\":\"" + b64(d32) + "\",\"Notes\":[1,2]}", "0.0.4", ""},
      {"{\"VERSION\":\"1.0\",\"sha256\":\"" + b64(d32) + "\"}", "1.0", ""},
      {"{\"Version\":\"0.0.4\",\"Sha256\":\"" + b64(d31) + "\"}", "", "bad cmd hash in info"},
      {"{\"Version\":\"0.0.4\",\"Sha256\":\"" + b64(d33) + "\"}", "", "bad cmd hash in info"},
      {"{\"Version\":\"0.0.4\"}", "", "bad cmd hash in info"},
      {"{\"Version\":\"0.0.4\",\"Sha256\":\"not base64!\"}", "", "*"},
      {"{\"Version\":4,\"Sha256\":\"" + b64(d32) + "\"}", "", "*"},
      {"[1,2]", "", "*"},
      {"not json", "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto info = parseInfo(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(info) << info.error().message;
      EXPECT_EQ(info->Version, c.version);
      // Every accepted case encodes 32 bytes of value 7, so one expected vector covers them all.
      EXPECT_EQ(info->Sha256, std::vector<std::uint8_t>(32, 7));
    } else {
      ASSERT_FALSE(info);
      if (c.error != "*") {
        EXPECT_EQ(info.error().message, c.error);
      }
    }
  }
}

// Form-style escaping: a blank becomes "+", while reserved bytes, "+" and "%" become uppercase
// %XX. Letters, digits and "-._~" pass through, and each UTF-8 byte is escaped on its own.
TEST(InfoTest, QueryEscape) {
  EXPECT_EQ(queryEscape("corvelle"), "corvelle");
  EXPECT_EQ(queryEscape("my cmd"), "my+cmd");
  EXPECT_EQ(queryEscape("a/b?c&d=e#f+g%"), "a%2Fb%3Fc%26d%3De%23f%2Bg%25");
  EXPECT_EQ(queryEscape("0.0.4-rc_1~x"), "0.0.4-rc_1~x");
  EXPECT_EQ(queryEscape("\xc3\xa9"), "%C3%A9");
}

// Input must be whole 4-character groups with "=" only at the very end. Trailing CR LF is ignored.
// The bad inputs cover, in order: missing padding, "=" inside a group, too much padding, data
// after padding, a character outside the alphabet, and padding alone.
TEST(FormatsTest, Base64DecodingIsStrict) {
  EXPECT_EQ(decodeBase64("aGk=").value(), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(decodeBase64("aGV5").value(), (std::vector<std::uint8_t>{'h', 'e', 'y'}));
  EXPECT_EQ(decodeBase64("aGVsbG8=\r\n").value().size(), 5u);
  for (const char* bad : {"aGk", "aG=k", "a===", "aGk=aGk=", "aGk*", "===="})
    EXPECT_FALSE(decodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace ostrum::testing
