/*
 * Writes one line to standard error, prefixed with the local date and time. The whole line is
 * built before the mutex is taken and then written with a single fwrite and flush, so lines from
 * concurrent callers do not interleave.
 */
#include "base/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace corvelle {

void logLine(std::string_view text) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace corvelle
