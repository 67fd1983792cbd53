/*
 * Converts the store's records between their C++ structs, the JSON the UI receives, and the text
 * kept in database columns. JSON carries times in RFC 3339 with nanoseconds, while columns use a
 * space-separated form with an explicit offset. parseStoredTime reads that form and several looser
 * ones through a hand-written cursor, where digits and expect share and advance one position. Tag
 * id lists and filter configs are stored as compact JSON text and read back leniently, with a fast
 * path for the form the encoders write. The from_json decoders map missing or null keys to empty
 * values and rethrow bad times as JSON exceptions, so one catch covers both.
 */
#include "store/records.hpp"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace corvelle::store {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls at the end of the year, which puts January and
  // February in the previous year. Worked: 1970-01-01 gives y=1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Floors the division for negative years so the era stays correct before year 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: March is month 0 and February is month 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  // Indexed by month-1, so m must already be 1..12; parseStoredTime checks the month first and
  // relies on || short-circuiting before calling this.
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads exactly n digits at s[pos...]; advances pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // Fails without moving pos when fewer than n characters remain or any of them is not an ASCII
  // digit, so a failed read leaves the cursor where it was.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

// Consumes c only when it is next; callers either reject on false or ignore it, as with the
// optional colon in an offset.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// Missing and null keys both give an empty string; a value of another type makes get throw the
// library's type_error.
std::string jsonString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

template <class T>
T jsonValue(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Keeps absent (missing or null key, nullopt) apart from an empty array; a null element becomes an
// empty string and any other non-string element throws.
std::optional<std::vector<std::string>> jsonStringList(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be an array", &j);
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& e : *it) out.push_back(e.is_null() ? std::string() : e.get<std::string>());
  return out;
}

nlohmann::json timeJSON(const Timestamp& t) { return formatRFC3339Nano(t); }

// A parse failure is rethrown as a JSON exception carrying the parse message, so decoders fail on
// bad times the same way as on bad types.
Timestamp timeFromJSON(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  auto parsed = parseStoredTime(it->get<std::string>());
  if (!parsed) throw nlohmann::json::other_error::create(501, parsed.error().message, &j);
  return *parsed;
}

}  // namespace

std::string formatStoredTime(const Timestamp& t) {
  std::string rfc = formatRFC3339Nano(t);  // 2025-01-14T09:05:03.1234+01:00 or ...Z
  // Index 10 is the 'T' after the ten-character date, which the stored form replaces with a space.
  rfc[10] = ' ';
  // UTC comes out as 'Z', but the stored form always spells the offset, giving for example
  // 2025-01-14 08:05:03+00:00.
  if (!rfc.empty() && rfc.back() == 'Z') {
    rfc.pop_back();
    rfc += "+00:00";
  }
  return rfc;
}

Result<Timestamp> parseStoredTime(std::string_view in) {
  // Surrounding whitespace is ignored, but the error message quotes the untrimmed input.
  std::string_view s = text::trim(in);
  auto bad = [&] { return fail(text::format("parse time %s: unrecognised form", std::string(in).c_str())); };
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The date is required and fixed-width: a four-digit year, then a two-digit month and day.
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, day))
    return bad();
  std::int64_t nanos = 0;
  int offset = 0;
  // Anything after the date must be a time. A bare date is read as midnight UTC, because hour,
  // minute, second and offset all stay 0.
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return bad();
    ++pos;
    if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute)) return bad();
    // Seconds are optional, and a fraction is read only after seconds.
    if (expect(s, pos, ':')) {
      if (!digits(s, pos, 2, second)) return bad();
      if (expect(s, pos, '.')) {
        std::size_t start = pos;
        // The first fraction digit is worth 100000000 ns and each later one a tenth of the one
        // before; digits past the ninth are consumed but add nothing. Worked: .1234 gives
        // 100000000+20000000+3000000+400000 = 123400000.
        std::int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (scale > 0) nanos += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        // A point with no digits after it is rejected.
        if (pos == start) return bad();
      }
    }
    if (pos < s.size()) {
      // 'Z' is accepted only as the final character.
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!digits(s, pos, 2, oh)) return bad();
        // The colon in the offset is optional, so +0100 and +01:00 read the same.
        expect(s, pos, ':');
        if (!digits(s, pos, 2, om)) return bad();
        if (oh > 23 || om > 59) return bad();
        // Offset in seconds east of UTC; -05:30 gives -19800.
        offset = sign * (oh * 3600 + om * 60);
      } else {
        return bad();
      }
    }
    // Any text left after the time or the offset rejects the whole input.
    if (pos != s.size()) return bad();
  }
  // Ranges are checked only after the whole text has parsed. February 29 passes only in leap
  // years, and second 60 is rejected.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return bad();
  // Subtracting the offset turns wall time into UTC: 2025-01-14 09:05:03+01:00 gives the instant
  // of 08:05:03 UTC.
  std::int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  Timestamp t;
  // The original offset is kept beside the UTC instant so that formatting can reproduce the wall
  // time.
  t.unixNanos = secs * 1000000000 + nanos;
  t.offsetSeconds = offset;
  return t;
}

std::string encodeTagIDs(const TagIDList& ids) {
  // An absent list is written as an empty array, so this column never holds null, and reading it
  // back gives an engaged empty list.
  if (!ids) return "[]";
  // Compact output (indent -1) without ASCII escaping; invalid UTF-8 in an id is replaced with
  // U+FFFD instead of throwing.
  return nlohmann::json(*ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The form this program writes, ["a","b"] without escapes, read without a
// full JSON parse; anything else goes to the general path.
bool parseSimpleStringArray(std::string_view s, std::vector<std::string>& out) {
  // Accepts only strings with no backslash or control character and no whitespace between
  // elements, which matches encodeTagIDs output for plain ids. Anything else returns false for the
  // general path, possibly after out was partly filled.
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  std::size_t i = 1;
  const std::size_t end = s.size() - 1;
  // An empty array returns true with nothing appended.
  if (i == end) return true;
  while (true) {
    if (i >= end || s[i] != '"') return false;
    std::size_t close = i + 1;
    while (close < end && s[close] != '"') {
      unsigned char c = static_cast<unsigned char>(s[close]);
      if (c == '\\' || c < 0x20) return false;
      ++close;
    }
    // An unterminated string fails, including one whose only closing quote would lie past the
    // final bracket.
    if (close >= end) return false;
    out.emplace_back(s.substr(i + 1, close - i - 1));
    i = close + 1;
    if (i == end) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

}  // namespace

std::vector<std::string> parseTagIDsText(std::string_view in) {
  std::string_view s = text::trim(in);
  // Empty or whitespace-only text gives an empty list.
  if (s.empty()) return {};
  {
    std::vector<std::string> fast;
    if (parseSimpleStringArray(s, fast)) return fast;
  }
  // Non-throwing parse: invalid JSON comes back as a discarded value rather than as an exception.
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (!j.is_discarded()) {
    // A JSON null means no tags.
    if (j.is_null()) return {};
    if (j.is_array()) {
      bool allStrings = true;
      for (const auto& e : j) allStrings = allStrings && e.is_string();
      // Only an array made entirely of strings is taken as JSON; a mixed array or any other JSON
      // value falls through to splitting the raw text.
      if (allStrings) {
        std::vector<std::string> out;
        out.reserve(j.size());
        for (const auto& e : j) out.push_back(e.get<std::string>());
        return out;
      }
    }
  }
  // Splits on ',', ';' and ' ', dropping empty pieces. Worked: "a1, b2;;c3" gives a1, b2, c3, and
  // "[1,2]" gives "[1" and "2]".
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',' || s[i] == ';' || s[i] == ' ') {
      std::string_view piece = text::trim(s.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

// Absent tags are written as {"tags":null}, whereas encodeTagIDs writes an absent list as [].
std::string encodeFilterConfig(const GroupFilterConfig& c) {
  nlohmann::json j;
  to_json(j, c);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<GroupFilterConfig> parseFilterConfigText(std::string_view in) {
  std::string_view s = text::trim(in);
  GroupFilterConfig c;
  // Empty text gives an engaged empty list, not an absent one.
  if (s.empty()) {
    c.tags = std::vector<std::string>{};
    return c;
  }
  try {
    // Throwing parse: syntax errors and the decoders' type errors both land in the catch below,
    // and the exception text becomes the error message.
    auto j = nlohmann::json::parse(s);
    // A JSON null leaves the default config, whose tags are normalised below.
    if (!j.is_null()) {
      if (!j.is_object()) return fail(text::format("decode filter_config: expected an object, got %s", j.type_name()));
      from_json(j, c);
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Every success path ends with tags engaged: null text, {"tags":null} and an object with no tags
  // key all become an empty list.
  if (!c.tags) c.tags = std::vector<std::string>{};
  return c;
}

void to_json(nlohmann::json& j, const Connection& c) {
  // Keys are camelCase here and for ConnectionInput, while Group uses snake_case.
  j = nlohmann::json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["host"] = c.host;
  j["port"] = c.port;
  j["username"] = c.username;
  j["forceIpv4"] = c.forceIPv4;
  j["useTls"] = c.useTLS;
  j["notes"] = c.notes;
  // An absent list goes out as null so the UI can tell it apart from an empty array.
  j["tagIds"] = c.tagIDs ? nlohmann::json(*c.tagIDs) : nlohmann::json(nullptr);
  j["createdAt"] = timeJSON(c.createdAt);
  j["updatedAt"] = timeJSON(c.updatedAt);
}

void from_json(const nlohmann::json& j, Connection& c) {
  // Resets first so that keys missing from j leave default values rather than stale ones. Unlike
  // the input decoders, this one makes no object check.
  c = Connection{};
  c.id = jsonValue<std::uint64_t>(j, "id", 0);
  c.name = jsonString(j, "name");
  c.host = jsonString(j, "host");
  c.port = jsonValue<std::int64_t>(j, "port", 0);
  c.username = jsonString(j, "username");
  c.forceIPv4 = jsonValue<bool>(j, "forceIpv4", false);
  c.useTLS = jsonValue<bool>(j, "useTls", false);
  c.notes = jsonString(j, "notes");
  c.tagIDs = jsonStringList(j, "tagIds");
  c.createdAt = timeFromJSON(j, "createdAt");
  c.updatedAt = timeFromJSON(j, "updatedAt");
}

void to_json(nlohmann::json& j, const ConnectionInput& c) {
  j = nlohmann::json::object();
  j["name"] = c.name;
  j["host"] = c.host;
  j["port"] = c.port;
  j["username"] = c.username;
  j["forceIpv4"] = c.forceIPv4;
  j["useTls"] = c.useTLS;
  j["notes"] = c.notes;
  j["tagIds"] = c.tagIDs ? nlohmann::json(*c.tagIDs) : nlohmann::json(nullptr);
}

void from_json(const nlohmann::json& j, ConnectionInput& c) {
  // Rejects non-objects with a type error before touching c.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "connection input must be an object", &j);
  c = ConnectionInput{};
  c.name = jsonString(j, "name");
  c.host = jsonString(j, "host");
  c.port = jsonValue<std::int64_t>(j, "port", 0);
  c.username = jsonString(j, "username");
  c.forceIPv4 = jsonValue<bool>(j, "forceIpv4", false);
  c.useTLS = jsonValue<bool>(j, "useTls", false);
  c.notes = jsonString(j, "notes");
  c.tagIDs = jsonStringList(j, "tagIds");
}

void to_json(nlohmann::json& j, const Tag& t) { j = {{"id", t.id}, {"name", t.name}, {"color", t.color}}; }

// No reset is needed, because every field is assigned and each defaults to empty.
void from_json(const nlohmann::json& j, Tag& t) {
  t.id = jsonString(j, "id");
  t.name = jsonString(j, "name");
  t.color = jsonString(j, "color");
}

void to_json(nlohmann::json& j, const TagInput& t) { j = {{"name", t.name}, {"color", t.color}}; }

void from_json(const nlohmann::json& j, TagInput& t) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "tag input must be an object", &j);
  t.name = jsonString(j, "name");
  t.color = jsonString(j, "color");
}

void to_json(nlohmann::json& j, const GroupFilterConfig& c) {
  j = nlohmann::json::object();
  j["tags"] = c.tags ? nlohmann::json(*c.tags) : nlohmann::json(nullptr);
}

// A null config means absent tags, and so does an object without a tags key.
void from_json(const nlohmann::json& j, GroupFilterConfig& c) {
  if (j.is_null()) {
    c.tags.reset();
    return;
  }
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "filter_config must be an object", &j);
  c.tags = jsonStringList(j, "tags");
}

void to_json(nlohmann::json& j, const Group& g) {
  j = nlohmann::json::object();
  j["id"] = g.id;
  j["name"] = g.name;
  j["description"] = g.description;
  // Goes through the GroupFilterConfig to_json above, so absent tags appear as {"tags":null}.
  j["filter_config"] = g.filterConfig;
  j["server_count"] = g.serverCount;
  j["sort_order"] = g.sortOrder;
  // Times use the RFC 3339 nanosecond form here, not the stored form.
  j["created_at"] = timeJSON(g.createdAt);
  j["updated_at"] = timeJSON(g.updatedAt);
}

void from_json(const nlohmann::json& j, Group& g) {
  g = Group{};
  g.id = jsonString(j, "id");
  g.name = jsonString(j, "name");
  g.description = jsonString(j, "description");
  // A present filter_config, even null, goes through the nested decoder; a missing key keeps the
  // default, whose tags are absent.
  if (auto it = j.find("filter_config"); it != j.end()) from_json(*it, g.filterConfig);
  g.serverCount = jsonValue<std::int64_t>(j, "server_count", 0);
  g.sortOrder = jsonValue<std::int64_t>(j, "sort_order", 0);
  g.createdAt = timeFromJSON(j, "created_at");
  g.updatedAt = timeFromJSON(j, "updated_at");
}

void to_json(nlohmann::json& j, const GroupInput& g) {
  j = nlohmann::json::object();
  j["name"] = g.name;
  j["description"] = g.description;
  j["filter_config"] = g.filterConfig;
}

void from_json(const nlohmann::json& j, GroupInput& g) {
  // Rejects non-objects first, then resets so that missing keys give empty values.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "group input must be an object", &j);
  g = GroupInput{};
  g.name = jsonString(j, "name");
  g.description = jsonString(j, "description");
  if (auto it = j.find("filter_config"); it != j.end()) from_json(*it, g.filterConfig);
}

}  // namespace corvelle::store
