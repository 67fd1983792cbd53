#pragma once
// How the engine fetches a URL: a Requester hands back a readable, closable
// stream of the resource. HTTPRequester does a plain GET with libcurl.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "ostrum/util.hpp"

namespace ostrum {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to out.size() bytes; 0 means the end of the stream.
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
  virtual void Close() {}
};

// A stream over bytes already in memory.
std::unique_ptr<ReadCloser> bytesReader(std::string bytes);

// Reads the whole stream; fails when it holds more than `limit` bytes.
Result<std::string> readAll(ReadCloser& r, std::size_t limit);

class Requester {
 public:
  virtual ~Requester() = default;
  virtual Result<std::unique_ptr<ReadCloser>> Fetch(const std::string& url) = 0;
};

// Plain GET. Only status 200 yields the body; anything else fails with
// "bad http status from URL: 404 Not Found". Redirects stay on HTTPS.
class HTTPRequester : public Requester {
 public:
  HTTPRequester() = default;
  // `cancelled` is polled during a transfer; true aborts it (used at shutdown).
  explicit HTTPRequester(std::function<bool()> cancelled) : cancelled_(std::move(cancelled)) {}
  Result<std::unique_ptr<ReadCloser>> Fetch(const std::string& url) override;

  // Largest body accepted; the engine holds whole executables in memory.
  static constexpr std::size_t kMaxBody = std::size_t{1} << 30;

 private:
  std::function<bool()> cancelled_;
};

// "404 Not Found" for 404; the number alone for codes without a standard text.
std::string statusText(long code);

}  // namespace ostrum
