#pragma once
// Helpers for reading command output and user text the same way everywhere:
// lines split at LF (a CR before it dropped), reading stops at a line over
// 64 KiB, trimming knows the Unicode space characters, numbers use the C locale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::text {

inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Lines of `s`; stops (dropping the rest) at the first line longer than 64 KiB.
std::vector<std::string_view> lines(std::string_view s);

bool isSpaceAt(std::string_view s, std::size_t pos, std::size_t* len);
std::string_view trim(std::string_view s);
std::string_view trimLeft(std::string_view s);
std::string_view trimRight(std::string_view s);
// Maximal runs of non-white-space characters.
std::vector<std::string_view> fields(std::string_view s);

bool startsWith(std::string_view s, std::string_view p);
bool endsWith(std::string_view s, std::string_view p);
bool contains(std::string_view s, std::string_view p);
std::string toLower(std::string_view s);  // ASCII only
std::vector<std::string_view> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// C-locale numbers: optional sign, digits, optional point and digits. The whole
// text must be a number; nullopt otherwise (or when out of range).
std::optional<std::int64_t> parseInt(std::string_view s);
std::optional<double> parseDouble(std::string_view s);

// printf-style formatting into a std::string (g++ 12 lacks std::format).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Quotes a word for a POSIX shell as one single-quoted word.
std::string shellQuote(std::string_view s);

}  // namespace corvelle::text
