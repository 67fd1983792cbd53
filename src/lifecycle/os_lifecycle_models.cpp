/*
 * Turns lifecycle payload text into entries and entries into JSON. decodeLifecyclePayload checks
 * the whole text with nlohmann first, then walks it with small scanners that only find where each
 * value ends, passing each array element to decodeEntry. Strings and numbers are taken from the
 * raw bytes, so a cycle number keeps its literal text. to_json writes only members that hold a
 * value; uniqueProducts and isSafeProductName clean product names.
 */
#include "lifecycle/os_lifecycle_models.hpp"

#include <unordered_set>

#include "base/text.hpp"

namespace corvelle::lifecycle {

// cycle is always written; eol is left out when nullopt or JSON null, the two dates when empty.
void to_json(nlohmann::json& j, const OsLifecycleEntry& e) {
  j = nlohmann::json::object();
  j["cycle"] = e.cycle;
  if (e.eol && !e.eol->is_null()) j["eol"] = *e.eol;
  if (!e.releaseDate.empty()) j["releaseDate"] = e.releaseDate;
  if (!e.latestReleaseDate.empty()) j["latestReleaseDate"] = e.latestReleaseDate;
}

void to_json(nlohmann::json& j, const OsLifecycleProduct& p) {
  j = nlohmann::json::object();
  j["product"] = p.product;
  j["fetchedAt"] = p.fetchedAt;
  j["entries"] = nlohmann::json::array();
  for (const auto& e : p.entries) j["entries"].push_back(e);
}

namespace {

// The raw text scanner below runs only over text that nlohmann has already
// accepted as JSON, so it only has to find where each value ends; it never
// recurses, so deeply nested members cannot exhaust the stack.
bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && isWs(s[i])) ++i;
  return i;
}

// End (one past the closing quote) of the string starting at s[i] == '"'.
std::size_t stringEnd(std::string_view s, std::size_t i) {
  // A backslash skips itself and the escaped character, so an escaped quote never ends the string.
  ++i;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
    } else if (s[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return s.size();
}

// End of the value starting at s[i] (i is at its first byte).
std::size_t valueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return stringEnd(s, i);
  // Depth counts brackets of either kind, and strings are skipped whole so brackets inside them do
  // not count; the value ends where depth returns to zero. Example: [1,{"a":"]"}] ends after its
  // final ']'.
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        --depth;
        if (depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !isWs(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

const char* kindOf(char first) {
  switch (first) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

Result<std::string> decodeString(std::string_view raw) {
  // Without backslashes the bytes between the quotes are the value; only escaped strings go
  // through the full JSON decoder.
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  try {
    return nlohmann::json::parse(raw).get<std::string>();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// A text member that may be null (left empty) but nothing other than a string.
Status decodeTextMember(std::string_view name, std::string_view raw, std::string& out) {
  if (raw == "null") {
    out.clear();
    return {};
  }
  if (raw.empty() || raw.front() != '"') {
    return fail(text::format("invalid %.*s value: %.*s", static_cast<int>(name.size()), name.data(),
                             static_cast<int>(raw.size()), raw.data()));
  }
  auto s = decodeString(raw);
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

Result<OsLifecycleEntry> decodeEntry(std::string_view s, std::size_t index) {
  OsLifecycleEntry entry;
  // index is the entry's position in the array and is used only in the message.
  if (s.front() != '{') {
    return fail(text::format("cannot decode lifecycle entry %zu: %s is not an object", index, kindOf(s.front())));
  }
  std::size_t i = skipWs(s, 1);
  // In text accepted as JSON, i sits at a quoted key followed by ':' and a value. Unknown keys are
  // passed over by their value's end; a repeated key is decoded again and its last value wins.
  while (i < s.size() && s[i] != '}') {
    std::size_t keyEnd = stringEnd(s, i);
    auto key = decodeString(s.substr(i, keyEnd - i));
    if (!key) return std::unexpected(key.error());
    i = skipWs(s, keyEnd);
    i = skipWs(s, i + 1);  // the ':'
    std::size_t end = valueEnd(s, i);
    std::string_view raw = s.substr(i, end - i);
    if (*key == "cycle") {
      auto cycle = decodeCycleString(raw);
      if (!cycle) return std::unexpected(cycle.error());
      entry.cycle = std::move(*cycle);
    } else if (*key == "eol") {
      try {
        // Any JSON value is kept as eol; null clears it so it is left out of the JSON form.
        auto v = nlohmann::json::parse(raw);
        if (v.is_null()) {
          entry.eol.reset();
        } else {
          entry.eol = std::move(v);
        }
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    } else if (*key == "releaseDate") {
      if (auto st = decodeTextMember("releaseDate", raw, entry.releaseDate); !st) return std::unexpected(st.error());
    } else if (*key == "latestReleaseDate") {
      if (auto st = decodeTextMember("latestReleaseDate", raw, entry.latestReleaseDate); !st) {
        return std::unexpected(st.error());
      }
    }
    i = skipWs(s, end);
    if (i < s.size() && s[i] == ',') i = skipWs(s, i + 1);
  }
  return entry;
}

}  // namespace

Result<std::string> decodeCycleString(std::string_view raw) {
  // Example: 20.10 gives "20.10", the quoted "22.04" gives 22.04, and true fails because it does
  // not start like a number.
  if (raw.empty()) return std::string();
  if (raw.front() == '"') return decodeString(raw);
  if (raw == "null") return std::string();
  char c = raw.front();
  bool number = c == '-' || (c >= '0' && c <= '9');
  if (!number || !nlohmann::json::accept(raw)) {
    return fail(text::format("invalid cycle value: %.*s", static_cast<int>(raw.size()), raw.data()));
  }
  return std::string(raw);
}

Result<std::vector<OsLifecycleEntry>> decodeLifecyclePayload(std::string_view text) {
  if (!nlohmann::json::accept(text)) {
    // Only the rejected text is parsed a second time, for the decoder's own message.
    try {
      nlohmann::json discarded = nlohmann::json::parse(text);
      (void)discarded;
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    return fail("invalid lifecycle payload");
  }
  std::size_t i = skipWs(text, 0);
  // Accepted text has a value after leading whitespace, so text[i] exists; a top-level object
  // fails with "object is not an array".
  if (text[i] != '[') {
    return fail(text::format("cannot decode lifecycle payload: %s is not an array", kindOf(text[i])));
  }
  std::vector<OsLifecycleEntry> entries;
  i = skipWs(text, i + 1);
  while (i < text.size() && text[i] != ']') {
    std::size_t end = valueEnd(text, i);
    auto entry = decodeEntry(text.substr(i, end - i), entries.size());
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
    i = skipWs(text, end);
    if (i < text.size() && text[i] == ',') i = skipWs(text, i + 1);
  }
  return entries;
}

// Example: [" Ubuntu ", "ubuntu", ""] gives ["ubuntu"].
std::vector<std::string> uniqueProducts(const std::vector<std::string>& products) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& p : products) {
    std::string name(text::trim(text::toLower(p)));
    if (name.empty() || seen.contains(name)) continue;
    seen.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

// Upper-case letters fail; names from uniqueProducts are already lower-case.
bool isSafeProductName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvelle::lifecycle
