#pragma once
#include "shell/service.hpp"

namespace corvelle::inventory {

class ConnectionService : public shell::Service {
 public:
  std::string qualifiedName() const override { return "main.ConnectionService"; }
  void bind(shell::MethodRegistry&) override {}
};

}  // namespace corvelle::inventory
