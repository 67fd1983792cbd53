#pragma once
// The saved SSH connections: list, read, create, update, delete; plus the
// user's SSH key files and an interactive ssh in a terminal window.
#include <cstdint>
#include <string>
#include <vector>

#include "inventory/db_holder.hpp"
#include "shell/service.hpp"
#include "store/records.hpp"

namespace corvelle::inventory {

class ConnectionService : public shell::Service {
 public:
  std::string qualifiedName() const override { return "main.ConnectionService"; }
  void bind(shell::MethodRegistry& r) override;
  Status startup() override;
  Status shutdown() override;

  Result<std::vector<store::Connection>> ListConnections();
  Result<store::Connection> GetConnection(std::uint64_t id);
  Result<store::Connection> CreateConnection(store::ConnectionInput input);
  Result<store::Connection> UpdateConnection(std::uint64_t id, store::ConnectionInput input);
  Result<void> DeleteConnection(std::uint64_t id);
  Result<std::vector<std::string>> ListSSHKeys();
  Result<void> OpenSSHTerminal(std::uint64_t id);

  // The file opened at start-up; informational.
  std::string dbPath() const;

 private:
  DbHolder db_;
  mutable std::mutex pathMu_;
  std::string dbPath_;
};

}  // namespace corvelle::inventory
