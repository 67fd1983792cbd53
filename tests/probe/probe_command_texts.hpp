#pragma once
// The exact command lines the OS and resource collectors send, as the tests
// expect to see them in probe logs. Kept in one place so a deliberate change
// of a command is made once.

namespace corvelle::probe::commands {

inline constexpr const char* kUptime = "uptime -p";
inline constexpr const char* kEtcOs = "cat /etc/os-release";
inline constexpr const char* kUsrOs = "cat /usr/lib/os-release";
inline constexpr const char* kLsb = "lsb_release -ds 2>/dev/null || uname -srm";
inline constexpr const char* kTop = "LC_ALL=C top -bn1 | awk -F',' '/Cpu\\(s\\)/ {print $4}'";
inline constexpr const char* kStat = "awk '/^cpu / {print; exit}' /proc/stat";
inline constexpr const char* kMeminfo = "cat /proc/meminfo";
inline constexpr const char* kPs = "LC_ALL=C ps -eo pid,comm,%cpu,%mem --no-headers";
inline constexpr const char* kDfT = "df -P -T -h -x tmpfs -x devtmpfs";
inline constexpr const char* kDf = "df -P -h -x tmpfs -x devtmpfs";

}  // namespace corvelle::probe::commands
