#pragma once
// The user's groups of servers (table `views`): named tag filters kept in an
// order the user chooses; new groups go to the top.
#include <cstdint>
#include <string>
#include <vector>

#include "inventory/db_holder.hpp"
#include "shell/service.hpp"
#include "store/records.hpp"

namespace corvelle::inventory {

class GroupService : public shell::Service {
 public:
  std::string qualifiedName() const override { return "main.GroupService"; }
  void bind(shell::MethodRegistry& r) override;
  Status startup() override;
  Status shutdown() override;

  Result<std::vector<store::Group>> ListGroups();
  Result<store::Group> CreateGroup(store::GroupInput input);
  Result<store::Group> UpdateGroup(std::string id, store::GroupInput input);
  Result<void> DeleteGroup(std::string id);
  // direction: exactly "up" or "down"; answers the whole list after the move.
  Result<std::vector<store::Group>> MoveGroup(std::string id, std::string direction);

  // 0 for an empty table, otherwise the smallest sort order minus 1.
  Result<std::int64_t> nextSortOrderForCreate();

 private:
  DbHolder db_;
};

}  // namespace corvelle::inventory
