#pragma once
#include <string_view>

namespace corvelle {
// One line on the standard error log, prefixed with the local date and time.
void logLine(std::string_view text);
}  // namespace corvelle
