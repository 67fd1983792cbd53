/*
 * Marks a file hidden on Windows by converting its UTF-8 path to UTF-16 and setting its
 * attributes. On other systems it succeeds without doing anything.
 */
#include "ostrum/hide_windows.hpp"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace ostrum {

#ifdef _WIN32
Status hideFile(const std::string& path) {
  // Length -1 makes the first call return the wide size including the terminating null, and the
  // buffer is sized to match.
  int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (n <= 0) return fail("hide " + path + ": bad file name");
  std::vector<wchar_t> wide(static_cast<std::size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), n);
  if (!SetFileAttributesW(wide.data(), FILE_ATTRIBUTE_HIDDEN))
    return fail(fmt("hide %s: error %lu", path.c_str(), static_cast<unsigned long>(GetLastError())));
  return {};
}
#else
Status hideFile(const std::string&) { return {}; }
#endif

}  // namespace ostrum
