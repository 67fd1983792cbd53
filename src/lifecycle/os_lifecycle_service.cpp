/*
 * Fetches end-of-life data for operating-system products over HTTP and caches each product's raw
 * JSON in the os_lifecycle_caches table. HttpClient::get drives one libcurl transfer per call
 * through its own multi handle, which lets stop() wake a waiting poll from another thread. startup
 * opens the database, creates the client and starts a background pass over the start-up products.
 * GetOsLifecycleData and that pass both go through getOrRefreshProduct, which serves a fresh row,
 * else fetches and upserts, else falls back to the stale row. raiseStop, reached from shutdown or
 * the destructor, stops the client before the refresher thread is joined.
 */
#include "lifecycle/os_lifecycle_service.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>

#include "app/build_config.h"
#include "base/text.hpp"
#include "shell/registry.hpp"
#include "store/database.hpp"

namespace corvelle::lifecycle {

// The default list in OsLifecycleOptions; the start-up pass walks it in this order, one product at
// a time.
std::vector<std::string> startupProducts() { return {"ubuntu", "debian", "rhel", "archlinux", "fedora"}; }

std::string defaultLifecycleBaseURL() { return CORVELLE_LIFECYCLE_BASE_URL; }

// ---- HTTP ---------------------------------------------------------------

namespace {

std::once_flag curlInitOnce;

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA;
// returning the full byte count tells libcurl the chunk was taken, any other value would abort the
// transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl progress callback: a nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK,
// which get() reports as a cancelled request. The atomic is read without taking mu_.
int abortWhenStopped(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Lowercases the first letter only when the second is not also a capital, so acronyms stay intact:
// "Could not resolve host" becomes "could not resolve host", while "SSL connect error" is
// unchanged.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
  // curl_global_init must run once per process before handles are made and is not thread-safe;
  // call_once guards it across all clients.
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() = default;

// Wakes every multi handle in active_, so a get() blocked in curl_multi_poll returns at once
// instead of after its 1000 ms wait. The flags are never cleared, so the client stays stopped.
void HttpClient::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  stopFlag_ = true;
  for (void* m : active_) curl_multi_wakeup(static_cast<CURLM*>(m));
}

Result<HttpClient::Response> HttpClient::get(const std::string& url) {
  auto failGet = [&](const std::string& why) {
    return fail(text::format("get \"%s\": %s", url.c_str(), why.c_str()));
  };

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  // A multi handle is used because only a multi poll can be woken from stop(); the easy handle
  // carries the request itself.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failGet("cannot create http request");

  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept: application/json"));
  Response response;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Corvelle/1.0");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Keeps libcurl from using signals for its timeouts, since requests run on worker threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Follow redirects the way common HTTP clients do, but only to http(s):
  // a redirect must never reach a local file or another protocol.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty string makes libcurl offer every encoding it supports and decode the body before
  // appendBody sees it.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // A second line of defence besides the wake-up: a transfer that is moving
  // data also notices the stop between reads.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortWhenStopped);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stopFlag_);

  {
    // The stopped_ check and the registration share one lock, so a concurrent stop() either finds
    // this handle in active_ and wakes it, or has already run and the request fails here before
    // any traffic.
    std::lock_guard lock(mu_);
    if (stopped_) return failGet("request cancelled: shutting down");
    active_.push_back(multi.get());
  }
  curl_multi_add_handle(multi.get(), c);

  CURLcode code = CURLE_OK;
  bool done = false;
  bool cancelled = false;
  while (!done) {
    int running = 0;
    // perform advances the transfer without blocking; completion shows up as a CURLMSG_DONE
    // message, whose result becomes code.
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      // Multi-level errors have no CURLcode of their own; CURLE_FAILED_INIT marks them, and errbuf
      // is overwritten with the multi error text the caller then sees.
      code = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    {
      std::lock_guard lock(mu_);
      // Checked between perform and poll, so a stop that arrived while perform ran ends the loop
      // without entering the poll.
      if (stopped_) {
        cancelled = true;
        break;
      }
    }
    // Waits up to 1000 ms for socket activity or a curl_multi_wakeup from stop().
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
  }

  {
    std::lock_guard lock(mu_);
    // Deregistered before the handles are freed, so stop() never wakes a destroyed multi handle.
    active_.erase(std::remove(active_.begin(), active_.end(), multi.get()), active_.end());
  }
  curl_multi_remove_handle(multi.get(), c);

  // The loop's own stop check and the progress callback's abort end in the same message.
  if (cancelled || code == CURLE_ABORTED_BY_CALLBACK) return failGet("request cancelled: shutting down");
  if (code != CURLE_OK) {
    // The error buffer's detail is preferred; the generic libcurl text covers codes that leave it
    // empty.
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return failGet(lowerFirst(why));
  }
  // Any completed HTTP exchange is returned, 4xx and 5xx included; fetchLifecycle judges the
  // status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// ---- service ------------------------------------------------------------

OsLifecycleService::OsLifecycleService() : OsLifecycleService(OsLifecycleOptions{}) {}

OsLifecycleService::OsLifecycleService(OsLifecycleOptions options) : options_(std::move(options)) {}

OsLifecycleService::~OsLifecycleService() {
  // Stopping before the join makes the refresher, which captures this, end before members are
  // destroyed; after shutdown this is harmless.
  raiseStop();
  if (refresher_.joinable()) refresher_.join();
}

void OsLifecycleService::bind(shell::MethodRegistry& r) {
  // A JSON null list reads as an empty one, as the bridge's other list arguments do.
  r.bindFn<std::vector<OsLifecycleProduct>, nlohmann::json>(
      "main.OsLifecycleService.GetOsLifecycleData",
      [this](nlohmann::json arg) -> Result<std::vector<OsLifecycleProduct>> {
        std::vector<std::string> products;
        if (!arg.is_null()) {
          try {
            products = arg.get<std::vector<std::string>>();
          } catch (const std::exception& e) {
            // Elements that are not strings, e.g. [1, 2], throw from get and become an error
            // naming argument #0.
            return fail(text::format("could not parse argument #0: %s", e.what()));
          }
        }
        return GetOsLifecycleData(std::move(products));
      });
}

void OsLifecycleService::setBaseURL(std::string baseURL) {
  std::lock_guard lock(mu_);
  options_.baseURL = std::move(baseURL);
}

std::string OsLifecycleService::baseURL() {
  std::lock_guard lock(mu_);
  std::string base = options_.baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A shared reference keeps the handle alive for its caller even after shutdown has taken db_.
std::shared_ptr<store::Database> OsLifecycleService::database() {
  std::lock_guard lock(mu_);
  return db_;
}

std::shared_ptr<HttpClient> OsLifecycleService::client() {
  std::lock_guard lock(mu_);
  return client_;
}

Status OsLifecycleService::startup() {
  auto opened = store::openDefault({store::Table::OsLifecycleCaches});
  if (!opened) return std::unexpected(opened.error());
  {
    std::lock_guard lock(mu_);
    db_ = std::shared_ptr<store::Database>(std::move(*opened));
    client_ = std::make_shared<HttpClient>(options_.requestTimeout);
  }
  // If a stop was raised before this point, the new client is stopped too, so the refresh pass
  // fails fast instead of fetching.
  if (stop_) {
    client_->stop();
  }
  // A second startup() does not start another refresher.
  if (!refresher_.joinable()) {
    refresher_ = std::thread([this] { refreshOnce(); });
  }
  return {};
}

// Per-product errors are dropped because the pass only warms the cache; the handle is read each
// round, so a shutdown that has taken db_ ends the pass.
void OsLifecycleService::refreshOnce() {
  for (const auto& product : options_.startupProducts) {
    if (stop_) break;
    auto db = database();
    if (!db) break;
    (void)getOrRefreshProduct(*db, product);
  }
  {
    // Setting the flag under refreshMu_ before notifying means a waiter checking the predicate
    // cannot miss the wake-up.
    std::lock_guard lock(refreshMu_);
    refreshDone_ = true;
  }
  refreshCv_.notify_all();
}

bool OsLifecycleService::waitForStartupRefresh(std::chrono::milliseconds timeout) {
  std::unique_lock lock(refreshMu_);
  return refreshCv_.wait_for(lock, timeout, [this] { return refreshDone_; });
}

void OsLifecycleService::raiseStop() {
  // call_once makes shutdown followed by the destructor stop the client only once.
  std::call_once(stopOnce_, [this] {
    stop_ = true;
    if (auto c = client()) c->stop();
  });
}

Status OsLifecycleService::shutdown() {
  raiseStop();
  // The stop aborts the refresh task's request in flight, so this join is short.
  if (refresher_.joinable()) refresher_.join();
  std::shared_ptr<store::Database> db;
  {
    std::lock_guard lock(mu_);
    // With db_ moved out, later calls fail with "database not initialized".
    db = std::move(db_);
  }
  if (!db) return {};
  // A call still running holds its own reference; the handle then closes when
  // that call lets go of it, never under its feet.
  if (db.use_count() == 1) return db->close();
  return {};
}

Result<std::vector<OsLifecycleProduct>> OsLifecycleService::GetOsLifecycleData(std::vector<std::string> products) {
  auto db = database();
  if (!db) return fail("database not initialized");
  auto names = uniqueProducts(products);
  std::vector<OsLifecycleProduct> out;
  // An empty name list gives an empty answer, not an error.
  if (names.empty()) return out;
  std::optional<Error> lastErr;
  for (const auto& name : names) {
    auto got = getOrRefreshProduct(*db, name);
    // A failing product is left out: for ["ubuntu", "x"] where only ubuntu succeeds, the answer
    // holds one product and x's error is dropped.
    if (!got) {
      lastErr = got.error();
      continue;
    }
    out.push_back(OsLifecycleProduct{name, formatRFC3339(got->fetchedAt), std::move(got->entries)});
  }
  if (out.empty() && lastErr) return std::unexpected(*lastErr);
  return out;
}

Result<OsLifecycleService::Fetched> OsLifecycleService::getOrRefreshProduct(store::Database& db,
                                                                              const std::string& product) {
  std::optional<std::string> payload;
  Timestamp fetchedAt;
  {
    // The read statement lives only in this block, before the upsert below prepares its own.
    auto stmt = db.prepare("SELECT payload, fetched_at FROM os_lifecycle_caches WHERE product = ? LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, std::string_view(product));
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      // A NULL payload reads as an empty string, so the row still counts as cached.
      payload = stmt->isNull(0) ? std::string() : stmt->columnText(0);
      auto t = store::readTime(*stmt, 1);
      if (!t) return std::unexpected(t.error());
      fetchedAt = *t;
    }
  }

  if (payload) {
    std::int64_t ageNanos = nowLocal().unixNanos - fetchedAt.unixNanos;
    // The limit is 72 × 3600 × 10^9 = 259,200,000,000,000 ns: a row fetched 71 hours ago is served
    // as is, one fetched 73 hours ago triggers a fetch.
    if (ageNanos <= kCacheLifetimeSeconds * 1000000000LL) {
      auto entries = decodeLifecyclePayload(*payload);
      if (!entries) return std::unexpected(entries.error());
      return Fetched{std::move(*entries), fetchedAt};
    }
  }

  auto fetched = fetchLifecycle(product);
  if (!fetched) {
    // A stale row that still decodes is served with its old fetchedAt, so callers can see its age;
    // only without a usable row does the fetch error surface.
    if (payload) {
      if (auto stale = decodeLifecyclePayload(*payload)) return Fetched{std::move(*stale), fetchedAt};
    }
    return std::unexpected(fetched.error());
  }

  Timestamp now = nowLocal();
  // Keeps one row per product, replacing payload and fetched_at when the product already has one.
  auto stmt = db.prepare(
      "INSERT INTO os_lifecycle_caches (product, payload, fetched_at) VALUES (?, ?, ?) "
      "ON CONFLICT(product) DO UPDATE SET payload = excluded.payload, fetched_at = excluded.fetched_at");
  if (!stmt) return std::unexpected(stmt.error());
  std::string stamp = store::formatStoredTime(now);
  // The raw response body is stored, so a later read decodes exactly what the server sent.
  stmt->bind(1, std::string_view(product)).bind(2, std::string_view(fetched->body)).bind(3, std::string_view(stamp));
  if (auto st = stmt->run(); !st) return std::unexpected(st.error());
  return Fetched{std::move(fetched->entries), now};
}

Result<HttpClient::Response> OsLifecycleService::doRequest(const std::string& path) {
  auto c = client();
  if (!c) return fail("http client not initialized");
  // Client and base address are read afresh under mu_ on each request, so setBaseURL takes effect
  // on the next one.
  return c->get(baseURL() + path);
}

Result<OsLifecycleService::Payload> OsLifecycleService::fetchLifecycle(const std::string& product) {
  // The name becomes part of the request path; only names that cannot change
  // the path's meaning are sent.
  if (!isSafeProductName(product)) {
    // The name is JSON-quoted with invalid UTF-8 replaced, so odd bytes or control characters show
    // escaped in the message.
    return fail(text::format("fetch %s: invalid product name", nlohmann::json(product)
                                                                   .dump(-1, ' ', false,
                                                                         nlohmann::json::error_handler_t::replace)
                                                                   .c_str()));
  }
  auto resp = doRequest(text::format("/api/%s.json", product.c_str()));
  if (!resp) return std::unexpected(resp.error());
  // Only fedora gets a second try under fedora-linux after a 404; that answer then passes through
  // the same status check.
  if (resp->status == 404 && product == "fedora") {
    resp = doRequest("/api/fedora-linux.json");
    if (!resp) return std::unexpected(resp.error());
  }
  // Any other status outside 200–299, including a 404 for other products, fails as "fetch
  // <product>: status <code>".
  if (resp->status < 200 || resp->status > 299) {
    return fail(text::format("fetch %s: status %ld", product.c_str(), resp->status));
  }
  auto entries = decodeLifecyclePayload(resp->body);
  if (!entries) return std::unexpected(entries.error());
  return Payload{std::move(*entries), std::move(resp->body)};
}

}  // namespace corvelle::lifecycle
