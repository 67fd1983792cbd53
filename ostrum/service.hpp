#pragma once
// UpdateService: the kit as a backend service. Start-up runs the kit (or logs
// why self-update is off), shutdown stops it, and the kit's callbacks become
// the four update events.
#include <memory>
#include <string>

#include "ostrum/events.hpp"
#include "ostrum/kit.hpp"

namespace ostrum {

class UpdateService {
 public:
  explicit UpdateService(std::shared_ptr<Kit> kit) : kit_(std::move(kit)) {}

  Status ServiceStartup();
  Status ServiceShutdown();
  std::string CurrentVersion() const;
  std::string AvailableUpdateVersion() const;
  Status Update();
  Status Restart();

  const std::shared_ptr<Kit>& kit() const { return kit_; }

 private:
  std::shared_ptr<Kit> kit_;
};

// Builds the kit from `cfg`, with each of the four callbacks wrapped so that
// its event goes out first and the given callback (if any) runs after it.
std::shared_ptr<UpdateService> NewUpdateService(Config cfg, EventEmitter emit);

}  // namespace ostrum
