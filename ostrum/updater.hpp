#pragma once
// The update engine: asks the update server which version is published for
// this program and platform, fetches a bsdiff patch (or else the whole gzip'd
// executable), checks it against the announced SHA-256 and swaps it into the
// place of the running executable on disk. The running process is untouched.
//
// Not safe for two operations at once: each check replaces Info.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "ostrum/requester.hpp"
#include "ostrum/util.hpp"

namespace ostrum {

struct InfoRecord {
  std::string Version;
  std::vector<std::uint8_t> Sha256;
};

// Parses an info file: a JSON object whose "Version" and "Sha256" keys match
// in any letter case; the digest must decode to exactly 32 bytes.
Result<InfoRecord> parseInfo(std::string_view body);

// URL query-component escaping: blank as "+", reserved characters as %XX.
std::string queryEscape(std::string_view s);

using Clock = std::chrono::system_clock;

class Updater {
 public:
  std::string CurrentVersion;
  std::string ApiURL;   // ends with "/"
  std::string CmdName;
  std::string BinURL;   // ends with "/"
  std::string DiffURL;  // ends with "/"
  std::string Dir;      // state directory below the executable's folder; ends with "/"
  bool ForceCheck = false;
  int CheckTime = 0;      // hours
  int RandomizeTime = 0;  // hours
  std::shared_ptr<ostrum::Requester> Requester;  // none: HTTPRequester
  InfoRecord Info;
  std::function<void()> OnSuccessfulUpdate;

  // Platform key of the files on the server ("linux-amd64"); empty: this build's.
  std::string Platform;
  // Where the running executable is; none: the process's own.
  std::function<Result<std::string>()> Executable;

  Result<std::string> UpdateAvailable();
  Status Update();

  // The scheduled one-shot run, spaced by the "cktime" file.
  Status BackgroundRun();
  bool WantUpdate();
  Clock::time_point NextUpdate();
  bool SetUpdateTime();
  Status ClearUpdateState();

  // Creates and removes the .new file: fails when the folder is not writable.
  Status canUpdate();

  std::string infoURL() const;
  std::string patchURL() const;
  std::string binaryURL() const;

 private:
  Result<std::string> fetch(const std::string& url);
  Status fetchInfo();
  Result<std::string> executable();
  Status verify(const std::string& bytes) const;
  Status fromStream(const std::string& bytes);
  std::string platform() const;
  std::string stateDir();
};

// Parses an RFC 3339 date-time with zone offset ("2026-12-16T08:00:00+01:00").
std::optional<Clock::time_point> parseRFC3339(std::string_view s);
// Formats in local time with the zone offset, "Z" for UTC.
std::string formatRFC3339(Clock::time_point t);

}  // namespace ostrum
