#pragma once
// What the module needs from the running process: its executable's path, the
// standard log, and starting a fresh copy of itself.
#include <functional>
#include <string>

#include "ostrum/util.hpp"

namespace ostrum {

// Path of the running executable as it was when the process started
// (symbolic links resolved by the kernel).
Result<std::string> executablePath();

// Writes one line to standard error after the local date and time.
void standardLog(const std::string& line);

// Starts `exe` with this process's arguments (program name excluded) and its
// standard streams, then ends this process with status 0. Returns only on failure.
Status restartProcess(const std::string& exe);

// "linux-amd64" and the like, from the compiler's target.
std::string buildPlatformKey();

}  // namespace ostrum
