#pragma once
// Release-cycle records of the lifecycle web service and the decoding of its
// payload. The payload is kept byte for byte in the cache, so decoding must give
// the same answer every time it is read back.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvelle::lifecycle {

// One release cycle of a product.
struct OsLifecycleEntry {
  // The cycle's name as the payload spells it: a JSON string decoded, or a
  // number's literal exactly as written ("20.10" must not become "20.1").
  std::string cycle;
  // Passed through as decoded (false/true or a date text); nullopt when the
  // member is absent or null, and then left out of the JSON form.
  std::optional<nlohmann::json> eol;
  std::string releaseDate;        // left out of the JSON form when empty
  std::string latestReleaseDate;  // left out of the JSON form when empty

  bool operator==(const OsLifecycleEntry&) const = default;
};

// One product in the answer to the user interface.
struct OsLifecycleProduct {
  std::string product;    // normalised product name
  std::string fetchedAt;  // RFC 3339, whole seconds, with the zone offset
  std::vector<OsLifecycleEntry> entries;
};

void to_json(nlohmann::json& j, const OsLifecycleEntry& e);
void to_json(nlohmann::json& j, const OsLifecycleProduct& p);

// Decodes the raw JSON text of a "cycle" value: empty text gives "", a string is
// decoded, a number keeps its literal, null gives "", anything else fails with
// "invalid cycle value: <raw text>".
Result<std::string> decodeCycleString(std::string_view raw);

// Decodes a payload: a JSON array of release-cycle objects. Members other than
// the four known ones are ignored.
Result<std::vector<OsLifecycleEntry>> decodeLifecyclePayload(std::string_view text);

// Lower-cases and trims each name, drops empty names and repeats; first-seen order.
std::vector<std::string> uniqueProducts(const std::vector<std::string>& products);

// True when the name may be put into a request path unchanged: one or more of
// a-z, 0-9, '.', '_' and '-'.
bool isSafeProductName(std::string_view name);

}  // namespace corvelle::lifecycle
