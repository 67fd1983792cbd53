/*
 * Fetches a URL with libcurl into memory and returns the body as a ReadCloser over the bytes.
 * Fetch sets up one easy handle per call. onData collects the body into a Transfer and aborts on a
 * non-200 status or when kMaxBody would be exceeded. onProgress aborts when the cancel function
 * returns true. After the transfer, the flags the callbacks set decide which error is reported,
 * and a bad status takes precedence over size and cancellation.
 */
#include "ostrum/requester.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ostrum {

namespace {

class BytesReader : public ReadCloser {
 public:
  explicit BytesReader(std::string b) : bytes_(std::move(b)) {}
  Result<std::size_t> Read(std::span<char> out) override {
    // pos_ never exceeds bytes_.size(), so n is zero at the end, which readAll takes as end of
    // data. After Close every read returns zero.
    std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override {
    bytes_.clear();
    bytes_.shrink_to_fit();
    pos_ = 0;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  bool badStatus = false;
  bool tooLarge = false;
  long status = 0;
  const std::function<bool()>* cancelled = nullptr;
};

std::size_t onData(char* ptr, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  // The status is fetched on the first chunk of body data and kept in the Transfer for the later
  // chunks.
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  // A body of a failed request is never wanted: stop reading it at once.
  if (t->status != 200) {
    t->badStatus = true;
    // Returning fewer bytes than given makes curl abort with a write error. badStatus and tooLarge
    // tell Fetch the reason.
    return 0;
  }
  std::size_t len = size * n;
  if (t->body.size() + len > HTTPRequester::kMaxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(ptr, len);
  return len;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  // Both the pointer and the function it points to are checked before the call. A non-zero return
  // makes curl abort with CURLE_ABORTED_BY_CALLBACK.
  return (t->cancelled && *t->cancelled && (*t->cancelled)()) ? 1 : 0;
}

void globalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs exactly once across all Fetch calls.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::unique_ptr<ReadCloser> bytesReader(std::string bytes) { return std::make_unique<BytesReader>(std::move(bytes)); }

Result<std::string> readAll(ReadCloser& r, std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (true) {
    auto n = r.Read(std::span<char>(buf, sizeof buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // The limit is checked before appending, so a result of exactly limit bytes is accepted.
    if (out.size() + *n > limit) return fail("response too large");
    out.append(buf, *n);
  }
}

std::string statusText(long code) {
  static const std::pair<long, const char*> kTexts[] = {
      {200, "OK"}, {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  // An unlisted code appears as the bare number; 418 gives '418'.
  for (auto& [c, t] : kTexts)
    if (c == code) return fmt("%ld %s", code, t);
  return fmt("%ld", code);
}

Result<std::unique_ptr<ReadCloser>> HTTPRequester::Fetch(const std::string& url) {
  globalInit();
  Transfer t;
  t.curl = curl_easy_init();
  if (!t.curl) return fail("get " + quote(url) + ": cannot create http client");
  // The Transfer lives on this stack frame for the whole perform call, so the callbacks' pointers
  // to it and to cancelled_ stay valid.
  t.cancelled = &cancelled_;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = t.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which matters when Fetch runs off the main
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect must not leave HTTPS: the download replaces this program.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // No overall time-out (executables are large), but a connection that moves
  // nothing for a minute is dead and must not hold the caller forever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // curl disables progress callbacks by default; enabling them lets onProgress poll for
  // cancellation during the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // A non-200 status is reported even when no body was written, as with an empty 404. It is tested
  // first because a bad status also makes the write callback abort the transfer.
  if (t.badStatus || (rc == CURLE_OK && status != 200))
    return fail(fmt("bad http status from %s: %s", url.c_str(), statusText(status).c_str()));
  if (t.tooLarge) return fail("get " + quote(url) + ": response too large");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("get " + quote(url) + ": request cancelled");
  if (rc != CURLE_OK) {
    // errbuf holds curl's detailed message when curl filled it in; otherwise the generic text for
    // the code is used.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail("get " + quote(url) + ": " + lowerFirst(why));
  }
  return bytesReader(std::move(t.body));
}

}  // namespace ostrum
