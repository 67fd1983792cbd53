#pragma once
// Records kept in the database file. JSON forms are those the UI receives.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace corvelle::store {

// Ordered list of tag ids; "absent" (nullopt) is written as "[]".
using TagIDList = std::optional<std::vector<std::string>>;

struct Connection {
  std::uint64_t id = 0;
  std::string name;
  std::string host;
  std::int64_t port = 0;
  std::string username;
  bool forceIPv4 = false;
  bool useTLS = false;
  std::string notes;
  TagIDList tagIDs;
  Timestamp createdAt;
  Timestamp updatedAt;
};

// What the UI sends to create or update a connection. Missing keys leave the
// empty value; nothing is trimmed or checked.
struct ConnectionInput {
  std::string name;
  std::string host;
  std::int64_t port = 0;
  std::string username;
  bool forceIPv4 = false;
  bool useTLS = false;
  std::string notes;
  TagIDList tagIDs;
};

struct Tag {
  std::string id;
  std::string name;
  std::string color;
};

struct TagInput {
  std::string name;
  std::string color;
};

// A group's filter: the tag ids whose servers are its members.
struct GroupFilterConfig {
  std::optional<std::vector<std::string>> tags;
};

struct Group {
  std::string id;
  std::string name;
  std::string description;
  GroupFilterConfig filterConfig;
  std::int64_t serverCount = 0;
  std::int64_t sortOrder = 0;
  Timestamp createdAt;
  Timestamp updatedAt;
};

struct GroupInput {
  std::string name;
  std::string description;
  GroupFilterConfig filterConfig;
};

// --- Stored value forms -----------------------------------------------------

// "2025-01-14 09:05:03.1234+01:00": fraction without trailing zeros (no point
// when zero), offset always as +hh:mm / -hh:mm.
std::string formatStoredTime(const Timestamp& t);
// Accepts the stored form, the same with "T" between date and time, without
// the offset (read as UTC, as SQLite's own CURRENT_TIMESTAMP writes it), with
// a trailing "Z", without the fraction, without seconds, and a bare date.
Result<Timestamp> parseStoredTime(std::string_view s);

// Compact JSON array of strings; an absent list is "[]".
std::string encodeTagIDs(const TagIDList& ids);
// Never fails: JSON array of strings (or null), otherwise split at ',', ';'
// and ' ' with each piece trimmed and empty pieces dropped.
std::vector<std::string> parseTagIDsText(std::string_view s);

// {"tags":[...]} or {"tags":null}.
std::string encodeFilterConfig(const GroupFilterConfig& c);
// Empty (after trimming) gives an empty list; otherwise the text must be that
// JSON object, and the decoder's message is the error.
Result<GroupFilterConfig> parseFilterConfigText(std::string_view s);

// --- JSON codecs --------------------------------------------------------------

void to_json(nlohmann::json& j, const Connection& c);
void from_json(const nlohmann::json& j, Connection& c);
void to_json(nlohmann::json& j, const ConnectionInput& c);
void from_json(const nlohmann::json& j, ConnectionInput& c);
void to_json(nlohmann::json& j, const Tag& t);
void from_json(const nlohmann::json& j, Tag& t);
void to_json(nlohmann::json& j, const TagInput& t);
void from_json(const nlohmann::json& j, TagInput& t);
void to_json(nlohmann::json& j, const GroupFilterConfig& c);
void from_json(const nlohmann::json& j, GroupFilterConfig& c);
void to_json(nlohmann::json& j, const Group& g);
void from_json(const nlohmann::json& j, Group& g);
void to_json(nlohmann::json& j, const GroupInput& g);
void from_json(const nlohmann::json& j, GroupInput& g);

}  // namespace corvelle::store
