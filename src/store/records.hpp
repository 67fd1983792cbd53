#pragma once
// Records kept in the database file. JSON forms are those the UI receives.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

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

}  // namespace corvelle::store
