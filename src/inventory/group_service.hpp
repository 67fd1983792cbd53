#pragma once
#include "shell/service.hpp"

namespace corvelle::inventory {

class GroupService : public shell::Service {
 public:
  std::string qualifiedName() const override { return "main.GroupService"; }
  void bind(shell::MethodRegistry&) override {}
};

}  // namespace corvelle::inventory
