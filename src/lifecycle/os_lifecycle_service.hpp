#pragma once
#include "shell/service.hpp"

namespace corvelle::lifecycle {

class OsLifecycleService : public shell::Service {
 public:
  std::string qualifiedName() const override { return "main.OsLifecycleService"; }
  void bind(shell::MethodRegistry&) override {}
};

}  // namespace corvelle::lifecycle
