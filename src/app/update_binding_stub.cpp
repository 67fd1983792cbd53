// Placeholder until the self-update module lands: reports the version only.
#include "app/update_binding.hpp"

#include "shell/events.hpp"
#include "shell/registry.hpp"

namespace corvelle::app {

namespace {
// Serves only CurrentVersion, under the same qualified and method name as the full binding, so
// that call resolves the same way in both builds.
class VersionOnlyService : public shell::Service {
 public:
  explicit VersionOnlyService(std::string v) : version_(std::move(v)) {}
  std::string qualifiedName() const override { return "ostrum.UpdateService"; }
  void bind(shell::MethodRegistry& r) override {
    r.bind("ostrum.UpdateService.CurrentVersion", this, &VersionOnlyService::CurrentVersion);
  }
  Result<std::string> CurrentVersion() { return version_; }

 private:
  std::string version_;
};
}  // namespace

void registerUpdateEvents() {
  // Registers the four event names from the header directly, each with a string payload; nothing
  // in this file emits them.
  for (const char* n : {"update", "update-updating", "update-updated", "update-failed"})
    shell::bus().registerEvent<std::string>(n);
}

UpdateBinding makeUpdateBinding(UpdateSettings settings) {
  // Only currentVersion is used from the settings. The update function does nothing and returns an
  // empty, successful Status.
  return {std::make_shared<VersionOnlyService>(settings.currentVersion), [] { return Status{}; }};
}

}  // namespace corvelle::app
