/*
 * Implements the module's text helpers: printf-style formatting into a std::string, quoting with
 * backslash escapes, lowering a leading capital, and lower-cased errno text, which pathError uses
 * to build "op path: reason" errors.
 */
#include "ostrum/util.hpp"

#include <cctype>
#include <cstring>
#include <vector>

namespace ostrum {

// A first vsnprintf on a null buffer measures the output; the second call formats into a buffer
// one byte larger for the terminator, which is then trimmed. The va_list is copied before
// measuring because that call consumes it. Empty output or an encoding error gives empty text.
std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), f, ap2);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become \xNN; bytes from 0x80 up are copied unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt("\\x%02x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Lowers only a leading capital that is not followed by another one, so "Open" becomes "open" but
// "HTTP" stays.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string errnoText(int err) {
  char buf[256];
  // This strerror_r form returns a pointer, which may point to a static text rather than into buf.
  const char* t = strerror_r(err, buf, sizeof buf);
  std::string s = t ? t : "unknown error";
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err));
}

}  // namespace ostrum
