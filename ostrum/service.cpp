/*
 * Adapts a Kit to the backend-service interface. Start-up either starts the kit or logs why it is
 * off, shutdown stops it, and the version and update calls forward to it. A service built without
 * a kit fails the calls that act and answers the version queries with empty text. NewUpdateService
 * wraps the config's four callbacks so each one's event goes out before the caller's own callback
 * runs, then builds the kit from the altered config.
 */
#include "ostrum/service.hpp"

namespace ostrum {

Status UpdateService::ServiceStartup() {
  if (!kit_) return fail("update kit is not configured");
  if (kit_->Enabled()) return kit_->Start();
  auto reason = kit_->DisabledReason();
  // An empty reason falls back to the generic hint; in both cases start-up reports success while
  // the kit stays disabled.
  kit_->log(reason.empty() ? "ostrum: updater disabled (set update base URL to enable)" : reason);
  return {};
}

Status UpdateService::ServiceShutdown() {
  if (kit_) kit_->Stop();
  return {};
}

std::string UpdateService::CurrentVersion() const { return kit_ ? kit_->CurrentVersion() : std::string(); }

std::string UpdateService::AvailableUpdateVersion() const {
  return kit_ ? kit_->AvailableUpdateVersion() : std::string();
}

Status UpdateService::Update() {
  if (!kit_) return fail("update kit is not configured");
  return kit_->Update();
}

Status UpdateService::Restart() {
  if (!kit_) return fail("update kit is not configured");
  return kit_->Restart();
}

std::shared_ptr<UpdateService> NewUpdateService(Config cfg, EventEmitter emit) {
  // emit is captured by reference only while the wrappers are built; each returned closure holds
  // its own copy of emit, the event name and the caller's callback, so it stays usable after this
  // function returns.
  auto wrapVersion = [&emit](const char* event, std::function<void(const std::string&)> next) {
    return [emit, event, next = std::move(next)](const std::string& version) {
      emitUpdateEvent(emit, event, version);
      if (next) next(version);
    };
  };
  cfg.OnUpdateAvailable = wrapVersion(kEventUpdate, std::move(cfg.OnUpdateAvailable));
  cfg.OnUpdating = wrapVersion(kEventUpdating, std::move(cfg.OnUpdating));
  cfg.OnUpdated = wrapVersion(kEventUpdated, std::move(cfg.OnUpdated));
  // The failure callback receives an Error rather than a version, so its event carries the error
  // message as its text.
  cfg.OnUpdateFailed = [emit, next = std::move(cfg.OnUpdateFailed)](const Error& e) {
    emitUpdateEvent(emit, kEventUpdateFailed, e.message);
    if (next) next(e);
  };
  return std::make_shared<UpdateService>(Kit::New(std::move(cfg)));
}

}  // namespace ostrum
