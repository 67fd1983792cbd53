#pragma once
// Small text helpers shared inside the self-update module. The module keeps to
// the header-only error type so it can be linked without the rest of the app.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrum {

using corvelle::Error;
using corvelle::Result;
using corvelle::Status;
using corvelle::fail;

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

// A text in double quotes with backslash escapes, as printed by %q.
std::string quote(std::string_view s);

// The C library's text for an errno value, lower-cased ("no such file or directory").
std::string errnoText(int err);

// "op path: reason" for a failed file-system call, from errno.
Error pathError(std::string_view op, std::string_view path, int err);

std::string lowerFirst(std::string s);

}  // namespace ostrum
