#pragma once
#include "shell/service.hpp"

namespace corvelle::inventory {

class TagService : public shell::Service {
 public:
  std::string qualifiedName() const override { return "main.TagService"; }
  void bind(shell::MethodRegistry&) override {}
};

}  // namespace corvelle::inventory
