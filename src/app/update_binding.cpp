// The self-update module as a backend service of the shell: the ostrum
// UpdateService's operations bound under "ostrum.UpdateService.*" and its four
// events emitted on the shell's bus.
#include "app/update_binding.hpp"

#include "app/build_config.h"
#include "ostrum/events.hpp"
#include "ostrum/service.hpp"
#include "shell/events.hpp"
#include "shell/registry.hpp"

namespace corvelle::app {

namespace {

// Adapts one shared UpdateService to the shell's Service interface. Each operation forwards to
// svc_ and hands back its Result or Status unchanged.
class UpdateServiceBinding : public shell::Service {
 public:
  explicit UpdateServiceBinding(std::shared_ptr<ostrum::UpdateService> svc) : svc_(std::move(svc)) {}

  std::string qualifiedName() const override { return "ostrum.UpdateService"; }
  // All four method names start with the "ostrum.UpdateService." prefix that qualifiedName
  // returns, and each is bound to `this`, so calls reach this instance's svc_.
  void bind(shell::MethodRegistry& r) override {
    r.bind("ostrum.UpdateService.CurrentVersion", this, &UpdateServiceBinding::CurrentVersion);
    r.bind("ostrum.UpdateService.AvailableUpdateVersion", this, &UpdateServiceBinding::AvailableUpdateVersion);
    r.bind("ostrum.UpdateService.Update", this, &UpdateServiceBinding::Update);
    r.bind("ostrum.UpdateService.Restart", this, &UpdateServiceBinding::Restart);
  }
  // Shell start-up and shutdown are the wrapped service's own ServiceStartup and ServiceShutdown,
  // and their Status is passed back as is.
  Status startup() override { return svc_->ServiceStartup(); }
  Status shutdown() override { return svc_->ServiceShutdown(); }

  Result<std::string> CurrentVersion() { return svc_->CurrentVersion(); }
  Result<std::string> AvailableUpdateVersion() { return svc_->AvailableUpdateVersion(); }
  Status Update() { return svc_->Update(); }
  Status Restart() { return svc_->Restart(); }

 private:
  std::shared_ptr<ostrum::UpdateService> svc_;
};

}  // namespace

void registerUpdateEvents() {
  // Each name in ostrum::kUpdateEvents is registered with a string payload, which is the type the
  // emitter in makeUpdateBinding sends.
  for (const char* n : ostrum::kUpdateEvents) shell::bus().registerEvent<std::string>(n);
}

UpdateBinding makeUpdateBinding(UpdateSettings settings) {
  ostrum::Config cfg;
  cfg.CurrentVersion = settings.currentVersion;
  cfg.BaseURL = settings.baseURL;
  cfg.CmdName = settings.cmdName;
  cfg.StateDir = settings.stateDir;
  cfg.CheckInterval = settings.checkInterval;
  cfg.OnUpdateAvailable = settings.onUpdateAvailable;
  // The platform key comes from the build configuration, not from the settings.
  cfg.Platform = CORVELLE_PLATFORM_KEY;
  // The callback puts each event the service raises onto the shell bus, with its name and its
  // string payload.
  auto svc = ostrum::NewUpdateService(std::move(cfg), [](const std::string& name, const std::string& payload) {
    shell::bus().emit<std::string>(name, payload);
  });
  // The binding and the returned update function share one UpdateService. The lambda captures its
  // own copy of the shared pointer, so calling update runs the same Update as the bound "Update"
  // method.
  return {std::make_shared<UpdateServiceBinding>(svc), [svc] { return svc->Update(); }};
}

}  // namespace corvelle::app
