/*
 * Drives OsLifecycleService end to end against a LoopbackHttpServer and a real SQLite cache file
 * under a temporary HOME. The fixture maps request paths to canned HttpReply values. It starts the
 * service with the server's base URL, a request time-out and an optional list of startup products.
 * It also reads and writes rows of the os_lifecycle_caches table directly, to plant fresh, stale
 * or undecodable rows and to check what the service stored. The tests cover name normalisation,
 * cache freshness, falling back to stale rows, which error wins across several products, the
 * fedora fallback, redirects, refusal of path-altering names, the background startup refresh, and
 * shutdown cancelling requests in flight. startup must run before any lookup or direct row access,
 * because it creates the database.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lifecycle/os_lifecycle_service.hpp"
#include "loopback_http_server.hpp"
#include "shell/registry.hpp"
#include "store/records.hpp"

namespace corvelle::lifecycle {
namespace {

using corvelle::testing::HttpReply;
using corvelle::testing::HttpRequest;
using corvelle::testing::LoopbackHttpServer;
using namespace std::chrono_literals;

// Deliberately odd spacing: the cache must keep the body byte for byte.
const std::string kUbuntu = R"([ {"cycle": "24.04", "eol": "2029-04-25", "releaseDate": "2024-04-25"},
  {"cycle": 20.10, "eol": false} ])";
// kOldUbuntu has a single 18.04 entry, while kUbuntu decodes to two entries, so the entry count
// tells a cached answer from a fresh fetch.
const std::string kOldUbuntu = R"([{"cycle":"18.04","eol":"2023-05-31"}])";
const std::string kDebian = R"([{"cycle":"12","eol":false,"latestReleaseDate":"2025-01-11"}])";
// The cycle is the number 41, which must decode to the text "41".
const std::string kFedora = R"([{"cycle":41,"eol":"2025-11-19"}])";

class LifecycleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own fresh directory for HOME and XDG_CONFIG_HOME, so the service's
    // database lands at dbPath() and starts with no cache rows.
    char tmpl[] = "/tmp/corvelle-lifecycle-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    // Loopback requests must reach the test server, never a proxy.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
    // The handler runs on the server's threads while the test thread may change routes_, so both
    // sides take mu_. Unknown paths get a 404 with a JSON body.
    server_ = std::make_unique<LoopbackHttpServer>([this](const HttpRequest& req) {
      std::lock_guard lock(mu_);
      auto it = routes_.find(req.path);
      if (it == routes_.end()) return HttpReply{404, R"({"message":"Product not found"})"};
      return it->second;
    });
    // Only ubuntu and debian answer by default; any other product gets the 404 until a test routes
    // it.
    route("/api/ubuntu.json", {200, kUbuntu});
    route("/api/debian.json", {200, kDebian});
  }

  void TearDown() override {
    // The service is shut down and released before the server, and the directory is removed only
    // after both, so nothing still uses the port or the database file when they go away.
    if (service_) (void)service_->shutdown();
    service_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void route(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }

  // Each call replaces service_ with a new service on the same database file. Tests that loop shut
  // the previous one down at the end of each case. A failed startup is reported as a test failure,
  // but the service is still returned.
  OsLifecycleService& start(std::chrono::milliseconds timeout = 5s, std::vector<std::string> refresh = {}) {
    OsLifecycleOptions opts;
    opts.baseURL = server_->baseURL();
    opts.requestTimeout = timeout;
    opts.startupProducts = std::move(refresh);
    service_ = std::make_unique<OsLifecycleService>(opts);
    auto st = service_->startup();
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    return *service_;
  }

  // writeRow and readRow open this file, so they rely on startup having created it and its table.
  std::string dbPath() const { return dir_ + "/config/corvelle/connections.db"; }

  // Opens the service's database file directly, as another program would.
  struct Db {
    sqlite3* h = nullptr;
    // Closing in the destructor releases the handle even when an ASSERT_* macro returns early from
    // the helper.
    explicit Db(const std::string& path) { sqlite3_open(path.c_str(), &h); }
    ~Db() { sqlite3_close(h); }
  };

  // INSERT OR REPLACE overwrites whatever the service stored for the product. This lets a test age
  // a fresh row or plant a payload that no longer decodes.
  void writeRow(const std::string& product, const std::string& payload, const std::string& fetchedAt) {
    Db db(dbPath());
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.h,
                                 "INSERT OR REPLACE INTO os_lifecycle_caches (product, payload, fetched_at) "
                                 "VALUES (?, ?, ?)",
                                 -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db.h);
    sqlite3_bind_text(st, 1, product.c_str(), -1, SQLITE_TRANSIENT);
    // Binding with the explicit size stores the payload byte for byte, an empty payload included.
    sqlite3_bind_text(st, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, fetchedAt.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  // The stored (payload, fetched_at) of a product, or nullopt without a row.
  std::optional<std::pair<std::string, std::string>> readRow(const std::string& product) {
    Db db(dbPath());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.h, "SELECT payload, fetched_at FROM os_lifecycle_caches WHERE product = ?", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, product.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::pair<std::string, std::string>> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      // The payload is read as a blob with its byte count, so the comparison with the fetched body
      // is exact.
      out.emplace(std::string(reinterpret_cast<const char*>(sqlite3_column_blob(st, 0)),
                              static_cast<std::size_t>(sqlite3_column_bytes(st, 0))),
                  reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    return out;
  }

  // Moves the current Unix time back by the given hours in nanoseconds. A negative value lands in
  // the future, e.g. -5 is five hours ahead.
  static Timestamp hoursAgo(double hours) {
    Timestamp t = nowLocal();
    return toLocal(t.unixNanos - static_cast<std::int64_t>(hours * 3600e9));
  }

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, HttpReply> routes_;
  std::unique_ptr<LoopbackHttpServer> server_;
  std::unique_ptr<OsLifecycleService> service_;
};

// A service that never ran startup refuses lookups with a fixed message, yet shutdown still
// succeeds.
TEST_F(LifecycleServiceTest, FailsBeforeStartup) {
  OsLifecycleService service;
  auto got = service.GetOsLifecycleData({"ubuntu"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "database not initialized");
  EXPECT_TRUE(service.shutdown());
}

// Three asked names collapse to one product, so exactly one GET reaches the server. It carries the
// Accept and User-Agent headers the service sets.
TEST_F(LifecycleServiceTest, NormalisesNamesAndFetchesOnce) {
  auto& svc = start();
  auto got = svc.GetOsLifecycleData({"Ubuntu ", "ubuntu", ""});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].product, "ubuntu");
  EXPECT_EQ(server_->total(), 1);
  EXPECT_EQ(server_->count("/api/ubuntu.json"), 1);

  auto req = server_->requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("accept"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "Corvelle/1.0");

  nlohmann::json entries = (*got)[0].entries;
  EXPECT_EQ(entries, nlohmann::json::parse(R"([{"cycle":"24.04","eol":"2029-04-25","releaseDate":"2024-04-25"},
                                                {"cycle":"20.10","eol":false}])"));

  // The fetched body is cached byte for byte, under the normalised name.
  auto row = readRow("ubuntu");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first, kUbuntu);
  // fetched_at is stored in the store's own format. Parsing it back and formatting it as RFC 3339
  // must give the fetchedAt the caller saw, and the time must be within five seconds of now.
  auto stored = store::parseStoredTime(row->second);
  ASSERT_TRUE(stored) << row->second;
  EXPECT_EQ((*got)[0].fetchedAt, formatRFC3339(*stored));
  EXPECT_LT(std::llabs(stored->unixSeconds() - nowLocal().unixSeconds()), 5);

  // A second ask is answered from the cache.
  auto again = svc.GetOsLifecycleData({"ubuntu"});
  ASSERT_TRUE(again);
  EXPECT_EQ(server_->total(), 1);
  EXPECT_EQ((*again)[0].fetchedAt, (*got)[0].fetchedAt);

  // A list of blank names gives an empty result that serialises to [] without contacting the
  // server.
  auto none = svc.GetOsLifecycleData({"", "  "});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(nlohmann::json(*none).dump(), "[]");
  EXPECT_EQ(server_->total(), 1);
}

// The cases bracket the freshness limit between 71 and 73 hours. A 71-hour-old row is served as
// is, a 73-hour-old row is refetched and overwritten, and a row dated five hours in the future
// counts as fresh.
TEST_F(LifecycleServiceTest, CacheAgeDecidesWhetherToFetch) {
  struct Case {
    double hoursOld;
    bool fetches;
  };
  const Case cases[] = {{71, false}, {73, true}, {-5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hoursOld);
    // A new service per case creates the table before writeRow plants the row.
    start();
    // This clears any requests made by an earlier case, so total() reflects only this lookup.
    server_->resetCounts();
    Timestamp fetched = hoursAgo(c.hoursOld);
    writeRow("ubuntu", kOldUbuntu, store::formatStoredTime(fetched));

    auto got = service_->GetOsLifecycleData({"ubuntu"});
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(server_->total(), c.fetches ? 1 : 0);
    auto row = readRow("ubuntu");
    ASSERT_TRUE(row);
    if (c.fetches) {
      EXPECT_EQ((*got)[0].entries.size(), 2u);
      EXPECT_NE((*got)[0].fetchedAt, formatRFC3339(fetched));
      EXPECT_EQ(row->first, kUbuntu);
    } else {
      ASSERT_EQ((*got)[0].entries.size(), 1u);
      EXPECT_EQ((*got)[0].entries[0].cycle, "18.04");
      EXPECT_EQ((*got)[0].fetchedAt, formatRFC3339(fetched));
      EXPECT_EQ(row->first, kOldUbuntu);
    }
    (void)service_->shutdown();
  }
}

// Each failure falls back to a 240-hour-old row, returning its single entry and its original
// fetchedAt: an HTTP 500, a body that is not a payload, a bad cycle, a reply slower than the 300
// ms time-out, and a stopped server.
TEST_F(LifecycleServiceTest, ServesStaleRowWhenTheServiceFails) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
  };
  const Case cases[] = {
      {"server error", [&] { route("/api/ubuntu.json", {500, "oops"}); }},
      {"not a payload", [&] { route("/api/ubuntu.json", {200, "<html>maintenance</html>"}); }},
      {"bad cycle", [&] { route("/api/ubuntu.json", {200, R"([{"cycle":true}])"}); }},
      {"timeout", [&] { route("/api/ubuntu.json", {200, kUbuntu, {}, 3s}); }},
      {"unreachable", [&] { server_->stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the 300 ms time-out, the 3-second reply counts as a time-out without slowing the test
    // much.
    start(300ms);
    c.breakIt();
    Timestamp old = hoursAgo(240);
    writeRow("ubuntu", kOldUbuntu, store::formatStoredTime(old));

    auto got = service_->GetOsLifecycleData({"ubuntu"});
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].fetchedAt, formatRFC3339(old));
    ASSERT_EQ((*got)[0].entries.size(), 1u);
    EXPECT_EQ((*got)[0].entries[0].cycle, "18.04");
    // The stale row stays as it was.
    EXPECT_EQ(readRow("ubuntu")->first, kOldUbuntu);

    // Without a row, the same failure is the answer.
    auto none = service_->GetOsLifecycleData({"debian-missing"});
    EXPECT_FALSE(none);
    (void)service_->shutdown();
  }
}

// When several products are asked and some fail with no cached row, the lookup succeeds with only
// the products that worked. It fails only when none worked, and then the error of the last failing
// product, in asked order, is returned. For example, {down, nosuch} reports nosuch's 404, not
// down's 500.
TEST_F(LifecycleServiceTest, FailuresWithoutACachedRow) {
  auto& svc = start(300ms);
  route("/api/broken.json", {200, R"([{"cycle":true}])"});
  route("/api/down.json", {500, "oops"});
  route("/api/slow.json", {200, kUbuntu, {}, 3s});

  struct Case {
    std::vector<std::string> ask;
    std::string wantError;  // "" when the answer must succeed
    std::vector<std::string> wantProducts;
  };
  // A time-out message starts with get "URL": followed by the transport's own reason, so only this
  // prefix can be compared.
  const std::string slowPrefix = "get \"" + server_->baseURL() + "/api/slow.json\": ";
  const Case cases[] = {
      {{"nosuch"}, "fetch nosuch: status 404", {}},
      {{"archlinux"}, "fetch archlinux: status 404", {}},
      {{"ubuntu", "nosuch"}, "", {"ubuntu"}},
      {{"nosuch", "ubuntu", "down"}, "", {"ubuntu"}},
      {{"nosuch", "down"}, "fetch down: status 500", {}},  // the last failure is the answer
      {{"down", "nosuch"}, "fetch nosuch: status 404", {}},
      {{"broken"}, "invalid cycle value: true", {}},
      {{"slow"}, slowPrefix, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask.front());
    auto got = svc.GetOsLifecycleData(c.ask);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      // Comparing only the start of each message covers both the fixed texts and the time-out
      // prefix.
      EXPECT_EQ(got.error().message.substr(0, c.wantError.size()), c.wantError) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> names;
    for (const auto& p : *got) names.push_back(p.product);
    EXPECT_EQ(names, c.wantProducts);
  }
  // Failed fetches leave nothing behind in the cache.
  for (const char* p : {"nosuch", "archlinux", "down", "broken", "slow"}) EXPECT_FALSE(readRow(p)) << p;
}

// fedora.json is not routed and answers 404, so the service tries fedora-linux.json. It stores and
// reports the result under the asked name fedora, and writes no row for fedora-linux.
TEST_F(LifecycleServiceTest, FedoraFallsBackToItsNewName) {
  auto& svc = start();
  route("/api/fedora-linux.json", {200, kFedora});
  auto got = svc.GetOsLifecycleData({"fedora"});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].product, "fedora");
  EXPECT_EQ((*got)[0].entries.at(0).cycle, "41");
  EXPECT_EQ(server_->count("/api/fedora.json"), 1);
  EXPECT_EQ(server_->count("/api/fedora-linux.json"), 1);
  ASSERT_TRUE(readRow("fedora"));
  EXPECT_EQ(readRow("fedora")->first, kFedora);
  EXPECT_FALSE(readRow("fedora-linux"));

  // Only "fedora" has a fallback.
  auto other = svc.GetOsLifecycleData({"nosuch"});
  ASSERT_FALSE(other);
  // The fallback count stays at one, so a failing nosuch did not try a second path.
  EXPECT_EQ(server_->count("/api/fedora-linux.json"), 1);

  // A failing fallback reports the asked name.
  server_->resetCounts();
  route("/api/fedora-linux.json", {404, ""});
  writeRow("fedora", "", store::formatStoredTime(hoursAgo(100)));  // a stale row that no longer decodes
  auto failed = svc.GetOsLifecycleData({"fedora"});
  ASSERT_FALSE(failed);
  // The row is 100 hours old, so the service fetches. Both paths fail, and the fetch error wins
  // over the stale row's decode error. It names fedora even though the last request went to
  // fedora-linux.
  EXPECT_EQ(failed.error().message, "fetch fedora: status 404");
  EXPECT_EQ(server_->count("/api/fedora-linux.json"), 1);
}

// A relative 301 and an absolute 302 are both followed to the final 200. The Accept and User-Agent
// headers are sent on every hop.
TEST_F(LifecycleServiceTest, FollowsRedirects) {
  auto& svc = start();
  route("/api/ubuntu.json", {301, "", {{"Location", "/api/v1/products/ubuntu/"}}});
  route("/api/v1/products/ubuntu/", {302, "", {{"Location", server_->baseURL() + "/api/v1/ubuntu"}}});
  route("/api/v1/ubuntu", {200, kUbuntu});
  auto got = svc.GetOsLifecycleData({"ubuntu"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(readRow("ubuntu")->first, kUbuntu);
  for (const auto& req : server_->requests()) {
    EXPECT_EQ(req.header("accept"), "application/json") << req.path;
    EXPECT_EQ(req.header("user-agent"), "Corvelle/1.0") << req.path;
  }

  // An endless loop of redirects is given up on.
  route("/api/loop.json", {302, "", {{"Location", "/api/loop.json"}}});
  server_->resetCounts();
  auto loop = svc.GetOsLifecycleData({"loop"});
  ASSERT_FALSE(loop);
  EXPECT_LE(server_->count("/api/loop.json"), 11);
  EXPECT_GE(server_->count("/api/loop.json"), 10);

  // A redirect never leaves http(s).
  route("/api/file.json", {302, "", {{"Location", "file:///etc/passwd"}}});
  auto file = svc.GetOsLifecycleData({"file"});
  ASSERT_FALSE(file);
}

// Every name that could change the request path or query is refused with an invalid product name
// error before any request is sent. In a mixed list the valid names are still answered, so one bad
// name does not fail the call.
TEST_F(LifecycleServiceTest, NamesThatWouldChangeThePathAreNotSent) {
  auto& svc = start();
  for (const char* name : {"../ubuntu", "ubuntu/../../admin", "red hat", "ubuntu?x=1", "ubuntu#", "%2e%2e",
                           "ubuntu.json/..", "deb\xC3\xA9"}) {
    auto got = svc.GetOsLifecycleData({name});
    ASSERT_FALSE(got) << name;
    EXPECT_NE(got.error().message.find("invalid product name"), std::string::npos) << got.error().message;
  }
  EXPECT_EQ(server_->total(), 0);
  // Valid names next to a bad one still get their answer.
  auto mixed = svc.GetOsLifecycleData({"../x", "ubuntu"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 1u);
}

// A one-hour-old row is fresh and used without fetching. When its payload no longer decodes, the
// decode error is returned directly and the server is never contacted.
TEST_F(LifecycleServiceTest, FreshPayloadThatNoLongerDecodesFailsWithoutFetching) {
  auto& svc = start();
  writeRow("ubuntu", R"([{"cycle":false}])", store::formatStoredTime(hoursAgo(1)));
  auto got = svc.GetOsLifecycleData({"ubuntu"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid cycle value: false");
  EXPECT_EQ(server_->total(), 0);
}

// The startup pass asks ubuntu, debian, rhel, archlinux and fedora in that order. Fedora's 404
// adds the fedora-linux fallback, for six requests in all, and archlinux's 404 leaves no row. A
// later five-product lookup refetches only archlinux, because it has no row, giving seven requests
// and four products.
TEST_F(LifecycleServiceTest, StartupRefreshesTheFiveProductsOnce) {
  route("/api/rhel.json", {200, R"([{"cycle":"9","eol":"2032-05-31"}])"});
  route("/api/fedora-linux.json", {200, kFedora});
  // Fresh rows are not fetched again.
  start(5s, startupProducts());
  // The refresh runs in the background, so the test waits for it before reading the server's
  // request log.
  ASSERT_TRUE(service_->waitForStartupRefresh(10s));
  std::vector<std::string> paths;
  for (const auto& r : server_->requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/ubuntu.json", "/api/debian.json", "/api/rhel.json",
                                             "/api/archlinux.json", "/api/fedora.json", "/api/fedora-linux.json"}));
  for (const char* p : {"ubuntu", "debian", "rhel", "fedora"}) EXPECT_TRUE(readRow(p)) << p;
  EXPECT_FALSE(readRow("archlinux"));

  // The pass ran once: answers now come from the cache.
  auto got = service_->GetOsLifecycleData({"ubuntu", "debian", "rhel", "archlinux", "fedora"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 4u);
  EXPECT_EQ(server_->total(), 7);  // only archlinux asked again
}

// Both startup products hang for 60 seconds. Shutdown must cancel the request in flight and end
// the pass within 2 seconds. Only one request is ever made, nothing is cached, and later lookups
// fail as if startup had never run.
TEST_F(LifecycleServiceTest, ShutdownDoesNotWaitForASlowRequest) {
  for (const char* p : {"/api/ubuntu.json", "/api/debian.json"}) route(p, {200, kUbuntu, {}, 60s});
  // The real 20-second time-out: shutdown must not wait for it.
  start(kRequestTimeout, startupProducts());
  // Waiting for the first request makes shutdown happen while that request is in flight.
  ASSERT_TRUE(server_->waitForRequests(1, 5s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(service_->shutdown());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2s);
  // A zero wait succeeds because shutdown has already ended the startup pass.
  EXPECT_TRUE(service_->waitForStartupRefresh(0ms));
  // The pass stopped before its next product.
  EXPECT_EQ(server_->total(), 1);
  EXPECT_FALSE(readRow("ubuntu"));
  auto after = service_->GetOsLifecycleData({"ubuntu"});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "database not initialized");
  EXPECT_TRUE(service_->shutdown());  // a second shutdown does nothing more
}

TEST_F(LifecycleServiceTest, ShutdownCancelsACallersRequestToo) {
  route("/api/ubuntu.json", {200, kUbuntu, {}, 60s});
  auto& svc = start(kRequestTimeout);
  // got is written by the caller thread and read only after join, which orders the two accesses.
  std::optional<Result<std::vector<OsLifecycleProduct>>> got;
  std::thread caller([&] { got = svc.GetOsLifecycleData({"ubuntu"}); });
  ASSERT_TRUE(server_->waitForRequests(1, 5s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(svc.shutdown());
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // A lookup on another thread is cancelled by shutdown too, and its error mentions cancelled.
  EXPECT_NE(got->error().message.find("cancelled"), std::string::npos) << got->error().message;
}

// bind registers GetOsLifecycleData under its qualified name. callRaw takes a JSON array of
// arguments, here one list of names, and answers with the JSON the product types serialise to. A
// null list gives []. A fetch failure sets ok to false and puts the error text in the body.
TEST_F(LifecycleServiceTest, BridgeAnswersJson) {
  auto& svc = start();
  shell::MethodRegistry registry;
  svc.bind(registry);
  const std::string name = "main.OsLifecycleService.GetOsLifecycleData";
  auto ok = registry.callRaw(std::nullopt, name, R"([["ubuntu"]])");
  ASSERT_TRUE(ok.ok) << ok.body;
  auto body = nlohmann::json::parse(ok.body);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["product"], "ubuntu");
  EXPECT_EQ(body[0]["entries"][1], nlohmann::json::parse(R"({"cycle":"20.10","eol":false})"));
  EXPECT_TRUE(body[0]["fetchedAt"].is_string());

  auto empty = registry.callRaw(std::nullopt, name, "[null]");
  ASSERT_TRUE(empty.ok) << empty.body;
  EXPECT_EQ(empty.body, "[]");

  auto failed = registry.callRaw(std::nullopt, name, R"([["nosuch"]])");
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.body.find("fetch nosuch: status 404"), std::string::npos) << failed.body;
}

}  // namespace
}  // namespace corvelle::lifecycle
