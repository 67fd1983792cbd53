/*
 * Provides text helpers that mostly return string_views into the caller's text, so those views are
 * valid only while that text lives. lines splits at LF and stops at an oversize line. Trimming and
 * field splitting recognise white space through isSpaceAt, which decodes the UTF-8 forms of the
 * Unicode space characters. Number parsing first checks the whole text against a strict
 * sign-digits-point grammar and then converts it, with parseDouble not depending on the process
 * locale.
 */
#include "base/text.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <limits>

namespace corvelle::text {

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(start, end - start);
    // A CR is dropped only when an LF follows it, so a final line with no LF keeps a trailing CR.
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    // The length check comes after the CR is removed. An oversize line ends the output, and
    // everything from it onward is dropped.
    if (line.size() > kMaxLineBytes) break;
    out.push_back(line);
    // The loop ends when start reaches the size, so "a\n" gives one line and "" gives none, while
    // "a\n\nb" keeps its empty middle line.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// White space: ASCII \t \n \v \f \r and space, plus U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpaceAt(std::string_view s, std::size_t pos, std::size_t* len) {
  // *len is written only when true is returned.
  auto c = static_cast<unsigned char>(s[pos]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    *len = 1;
    return true;
  }
  // U+0085 and U+00A0 are the two-byte sequences C2 85 and C2 A0; any other sequence starting with
  // C2 is not space.
  if (c == 0xC2 && pos + 1 < s.size()) {
    auto d = static_cast<unsigned char>(s[pos + 1]);
    if (d == 0x85 || d == 0xA0) {
      *len = 2;
      return true;
    }
    return false;
  }
  // Lead bytes E1 to E3 cover U+1000 to U+3FFF. The code point is assembled first but only
  // compared after the continuation bytes are checked. Example: E3 80 80 gives (3<<12)|(0<<6)|0 =
  // 0x3000.
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && pos + 2 < s.size()) {
    auto d = static_cast<unsigned char>(s[pos + 1]);
    auto e = static_cast<unsigned char>(s[pos + 2]);
    unsigned cp = ((c & 0x0F) << 12) | ((d & 0x3F) << 6) | (e & 0x3F);
    if ((d & 0xC0) != 0x80 || (e & 0xC0) != 0x80) return false;
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000) {
      *len = 3;
      return true;
    }
  }
  return false;
}

static bool isSpaceEndingAt(std::string_view s, std::size_t end, std::size_t* len) {
  // Tries the 1-, 2- and 3-byte forms that would end exactly at `end`.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    std::size_t l = 0;
    // Example: for text ending in C2 A0, n = 1 looks at A0 alone, which is not space, and n = 2
    // then matches with l == 2, so end moves back past the whole character.
    if (isSpaceAt(s, end - n, &l) && l == n) {
      *len = n;
      return true;
    }
  }
  return false;
}

std::string_view trimLeft(std::string_view s) {
  std::size_t pos = 0, len = 0;
  while (pos < s.size() && isSpaceAt(s, pos, &len)) pos += len;
  return s.substr(pos);
}

std::string_view trimRight(std::string_view s) {
  std::size_t end = s.size(), len = 0;
  while (end > 0 && isSpaceEndingAt(s, end, &len)) end -= len;
  return s.substr(0, end);
}

// Trimming the left first means trimRight scans the shorter view.
std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, len = 0;
  while (pos < s.size()) {
    while (pos < s.size() && isSpaceAt(s, pos, &len)) pos += len;
    if (pos >= s.size()) break;
    std::size_t start = pos;
    while (pos < s.size() && !isSpaceAt(s, pos, &len)) ++pos;
    out.push_back(s.substr(start, pos - start));
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool endsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The result always has at least one element: "" gives one empty view, and "a,,b" split on
      // ',' gives "a", "", "b".
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

static bool isCNumber(std::string_view s, bool allowFraction) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (allowFraction && i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // A lone sign or a lone "." has no digits and is rejected. "5." and ".5" pass when a fraction is
  // allowed.
  return digits > 0 && i == s.size();
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  if (!isCNumber(s, false)) return std::nullopt;
  std::string buf(s);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(buf.c_str(), &end, 10);
  // The grammar check already guarantees all the text is digits, so this mainly catches overflow.
  // For example, "9223372036854775808" sets ERANGE and yields nullopt.
  if (errno == ERANGE || end != buf.c_str() + buf.size()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<double> parseDouble(std::string_view s) {
  if (!isCNumber(s, true)) return std::nullopt;
  // Parse by hand so the process locale can never change the decimal point.
  std::size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  double v = 0;
  // Example "-12.5": neg is set, the integer loop builds 12, then the fraction adds 5 * 0.1,
  // giving 12.5, which is returned as -12.5.
  for (; i < s.size() && s[i] != '.'; ++i) v = v * 10 + (s[i] - '0');
  if (i < s.size() && s[i] == '.') {
    double scale = 0.1;
    for (++i; i < s.size(); ++i, scale /= 10) v += (s[i] - '0') * scale;
  }
  // A very long digit string can overflow to infinity, and that is reported as nullopt, like an
  // out-of-range integer.
  if (!std::isfinite(v)) return std::nullopt;
  return neg ? -v : v;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first call only measures the output. It consumes ap, so the copy ap2 is kept for the real
  // write.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One extra byte holds the NUL that vsnprintf writes; the string is then cut back to n
    // characters. When n is zero or negative the result stays empty.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Inside single quotes only the quote itself is special, so each quote closes the word, adds
    // an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

}  // namespace corvelle::text
