#pragma once
// Hiding a file that cannot be deleted (a running executable on Windows).
// Elsewhere the file can always be deleted, so hiding does nothing.
#include <string>

#include "ostrum/util.hpp"

namespace ostrum {

Status hideFile(const std::string& path);

}  // namespace ostrum
