#pragma once
// Tags that label saved connections, and the pruning of tag ids that no
// longer name a tag from every connection.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inventory/db_holder.hpp"
#include "shell/service.hpp"
#include "store/records.hpp"

namespace corvelle::inventory {

class TagService : public shell::Service {
 public:
  std::string qualifiedName() const override { return "main.TagService"; }
  void bind(shell::MethodRegistry& r) override;
  Status startup() override;
  Status shutdown() override;

  Result<std::vector<store::Tag>> ListTags();
  Result<store::Tag> CreateTag(store::TagInput input);
  Result<store::Tag> UpdateTag(std::string id, store::TagInput input);
  Result<void> DeleteTag(std::string id);
  Result<std::int64_t> PruneConnectionTags();

  // Pruning with both outcomes: the rows already written stay written when a
  // later write fails, and `count` says how many there are.
  struct PruneOutcome {
    std::int64_t count = 0;
    std::optional<Error> error;
  };
  PruneOutcome pruneConnectionTags();

 private:
  DbHolder db_;
};

}  // namespace corvelle::inventory
