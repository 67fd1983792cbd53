#pragma once
// Every operation answers with a value or an Error; nothing is thrown across
// an operation's boundary. Error texts are lower-case and built by wrapping:
// wrap("open sqlite", cause) -> "open sqlite: <cause>".
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvelle {

struct Error {
  std::string message;
  // Text of the underlying error when it is worth showing apart (bridge "cause").
  std::optional<std::string> cause;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::string why) : message(std::move(msg)), cause(std::move(why)) {}

  const std::string& what() const { return message; }
  bool operator==(const Error& o) const { return message == o.message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline Error wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + ": " + cause.message);
  e.cause = cause.message;
  return e;
}

inline std::unexpected<Error> failWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(wrap(prefix, cause));
}

}  // namespace corvelle
