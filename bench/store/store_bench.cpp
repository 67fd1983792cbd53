// Inventory costs at fleet scale: creating and listing 10,000 connections,
// pruning them against 1,000 tags. Prints figures; never fails on timings.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "inventory/connection_service.hpp"
#include "inventory/group_service.hpp"
#include "inventory/tag_service.hpp"
#include "shell/registry.hpp"

using namespace corvelle;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds elapsed from t until now.
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// mkdtemp fills in the XXXXXX inside tmpl's own buffer. On failure the function returns an empty
// string.
std::string makeTempDir(const std::string& base) {
  std::string tmpl = base + "/corvelle-bench-XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Points HOME and XDG_CONFIG_HOME into the new directory, so any path derived from them lands
// there.
void useConfigDir(const std::string& dir) {
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
}

// With full false, the run stops after timing connection creation.
int run(const std::string& where, int connections, int tagCount, bool full) {
  std::string dir = makeTempDir(where);
  if (dir.empty()) {
    std::printf("cannot create a directory in %s\n", where.c_str());
    return 1;
  }
  useConfigDir(dir);
  inventory::ConnectionService conns;
  inventory::TagService tags;
  if (!conns.startup() || !tags.startup()) {
    std::printf("start-up failed\n");
    return 1;
  }
  std::printf("\n== %s (%d connections)\n", where.c_str(), connections);

  std::vector<std::string> tagIDs;
  auto t = Clock::now();
  for (int i = 0; i < tagCount; ++i) {
    auto tg = tags.CreateTag({"tag-" + std::to_string(i), "#336699"});
    // A failed CreateTag is skipped, so tagIDs can end up shorter than tagCount.
    if (tg) tagIDs.push_back(tg->id);
  }
  if (tagCount) std::printf("CreateTag          %8.3f ms/op  (%d tags)\n", msSince(t) / tagCount, tagCount);

  t = Clock::now();
  for (int i = 0; i < connections; ++i) {
    store::ConnectionInput in;
    in.name = "server-" + std::to_string(i);
    // Spreads hosts over 250 per third octet: i = 1234 gives 10.0.4.234.
    in.host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    in.port = 22;
    in.username = "ops";
    in.notes = "rack " + std::to_string(i % 40);
    std::vector<std::string> ids;
    if (!tagIDs.empty()) {
      // Two tags per connection, at i % n and 7i % n. With 1000 tags, i = 200 gets tags 200 and
      // 400, and i = 0 gets tag 0 twice.
      ids.push_back(tagIDs[i % tagIDs.size()]);
      ids.push_back(tagIDs[(i * 7) % tagIDs.size()]);
    }
    // Even connections also get one of 100 IDs that match no tag, which gives the prune below rows
    // to rewrite.
    if (i % 2 == 0) ids.push_back("deleted-" + std::to_string(i % 100));  // dangling
    in.tagIDs = ids;
    if (!conns.CreateConnection(in)) {
      std::printf("create failed\n");
      return 1;
    }
  }
  double create = msSince(t);
  std::printf("CreateConnection   %8.3f ms/op  (%.0f ms total)\n", create / connections, create);
  if (!full) return 0;

  // Best of several rounds: the machine may be shared.
  double best = 1e9, bestCPU = 1e9;
  std::size_t rows = 0;
  // Keeps the fastest wall time and the lowest CPU time out of 7 rounds. rows comes from the last
  // round and is 0 if that listing failed.
  for (int round = 0; round < 7; ++round) {
    t = Clock::now();
    std::clock_t c0 = std::clock();
    auto list = conns.ListConnections();
    best = std::min(best, msSince(t));
    bestCPU = std::min(bestCPU, 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
    rows = list ? list->size() : 0;
  }
  std::printf("ListConnections    %8.3f ms     (best of 7; %.3f ms CPU; %zu rows, %.2f us/row; target well under 50 ms)\n",
              best, bestCPU, rows, best * 1000 / (rows ? rows : 1));
  {
    auto list = conns.ListConnections();
    std::clock_t c0 = std::clock();
    t = Clock::now();
    // Converting to JSON and dumping to text are timed separately, each with wall and CPU time.
    nlohmann::json j = *list;
    double build = msSince(t);
    double buildCPU = 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    c0 = std::clock();
    t = Clock::now();
    std::string text = j.dump();
    std::printf("  JSON of the list: build %.3f ms (%.3f CPU), dump %.3f ms (%.3f CPU)\n", build, buildCPU,
                msSince(t), 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
  }
  shell::MethodRegistry reg;
  conns.bind(reg);
  t = Clock::now();
  // Times the call through the method registry: name lookup, an empty argument array and JSON
  // serialisation of the reply.
  auto out = reg.callRaw(std::nullopt, "main.ConnectionService.ListConnections", "[]");
  std::printf("ListConnections via bridge (incl. JSON) %8.3f ms  (%zu bytes)\n", msSince(t), out.body.size());

  t = Clock::now();
  // Asks for id connections / 2, which is 5000 with 10,000 connections.
  auto one = conns.GetConnection(static_cast<std::uint64_t>(connections / 2));
  std::printf("GetConnection      %8.3f ms\n", msSince(t));
  (void)one;

  t = Clock::now();
  // The first prune rewrites the rows that hold dangling IDs; the second call shows the cost when
  // nothing is left to write. value_or(-1) prints -1 on failure.
  auto pruned = tags.PruneConnectionTags();
  std::printf("PruneConnectionTags %7.3f ms     (%lld rows written, %d tags)\n", msSince(t),
              static_cast<long long>(pruned.value_or(-1)), tagCount);
  t = Clock::now();
  pruned = tags.PruneConnectionTags();
  std::printf("PruneConnectionTags %7.3f ms     (nothing to write: %lld)\n", msSince(t),
              static_cast<long long>(pruned.value_or(-1)));

  (void)tags.shutdown();
  (void)conns.shutdown();
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing.
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main() {
  // In memory-backed storage the figures show the program's own cost; on the
  // temp disk each write also pays SQLite's fsyncs, which dominate.
  std::string shm = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  // First a full run in memory-backed storage with 10,000 connections and 1000 tags. If that
  // succeeds, a creation-only run on the temp disk follows, with 200 connections and no tags. The
  // first non-zero return code ends main.
  int rc = run(shm, 10000, 1000, true);
  if (rc) return rc;
  return run(std::filesystem::temp_directory_path().string(), 200, 0, false);
}
