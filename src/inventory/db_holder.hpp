#pragma once
// A service's own handle on the database file: opened by start-up, closed by
// shutdown. Calls take a shared reference, so a shutdown racing with a call
// never frees the handle under it (the call then fails cleanly).
#include <memory>
#include <mutex>
#include <string>

#include "store/database.hpp"

namespace corvelle::inventory {

inline const char* const kNotInitialized = "database not initialized";

class DbHolder {
 public:
  Status open(std::initializer_list<store::Table> tables, std::string* pathOut = nullptr) {
    auto db = store::openDefault(tables);
    if (!db) return std::unexpected(db.error());
    std::shared_ptr<store::Database> shared(std::move(*db));
    if (pathOut) {
      auto path = store::defaultDBPath();
      if (path) *pathOut = *path;
    }
    std::shared_ptr<store::Database> previous;
    {
      std::lock_guard lock(mu_);
      previous = std::exchange(db_, std::move(shared));
    }
    if (previous) (void)previous->close();
    return {};
  }

  std::shared_ptr<store::Database> get() const {
    std::lock_guard lock(mu_);
    return db_;
  }

  Status close() {
    std::shared_ptr<store::Database> db;
    {
      std::lock_guard lock(mu_);
      db = std::exchange(db_, nullptr);
    }
    if (!db) return {};
    return db->close();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<store::Database> db_;
};

// Fresh random (version 4) UUID, lower-case canonical form.
std::string newUUID();

}  // namespace corvelle::inventory
