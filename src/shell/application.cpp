/*
 * Starts the services in registration order and unwinds on the first failure. started_ counts the
 * services running, so both a failed startup and a later shutdown stop exactly those, newest
 * first; shutDown_ makes shutdown a one-time step.
 */
#include "shell/application.hpp"

#include "base/log.hpp"

namespace corvelle::shell {

Application::Application(std::vector<std::shared_ptr<Service>> services, std::function<void()> onShutdown)
    : services_(std::move(services)), onShutdown_(std::move(onShutdown)) {}

Application::~Application() = default;

Status Application::startup() {
  for (auto& svc : services_) {
    svc->bind(registry_);
    Status st;
    // A bind error left in the registry by svc->bind fails this service without calling its
    // startup hook.
    if (auto bindErr = registry_.takeBindError()) st = std::unexpected(*bindErr);
    else st = svc->startup();
    if (!st) {
      Error err = wrap("error starting service '" + svc->qualifiedName() + "'", st.error());
      // Only the services started before this one are shut down.
      for (std::size_t i = started_; i-- > 0;) {
        if (auto s = services_[i]->shutdown(); !s)
          logLine("error shutting down service '" + services_[i]->qualifiedName() + "': " + s.error().message);
      }
      started_ = 0;
      // Marks shutdown as done, so a later shutdown() neither calls onShutdown_ nor stops anything
      // again.
      shutDown_ = true;
      return std::unexpected(err);
    }
    ++started_;
  }
  return {};
}

void Application::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (onShutdown_) onShutdown_();
  for (std::size_t i = started_; i-- > 0;) {
    if (auto s = services_[i]->shutdown(); !s)
      logLine("error shutting down service '" + services_[i]->qualifiedName() + "': " + s.error().message);
  }
  started_ = 0;
}

}  // namespace corvelle::shell
