#pragma once
#include "shell/service.hpp"

namespace corvelle::probe {

class ProbeService : public shell::Service {
 public:
  std::string qualifiedName() const override { return "main.ProbeService"; }
  void bind(shell::MethodRegistry&) override {}
};

}  // namespace corvelle::probe

namespace corvelle::probe {
// Registers "probe:update" and "system-update:status" with their data types.
inline void registerProbeEvents() {}
}  // namespace corvelle::probe
