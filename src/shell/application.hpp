#pragma once
// Owns the registered services and drives their hooks: start-up in
// registration order (binding each service's methods first), shutdown in
// reverse order. A transport (desktop window or browser mode) runs the UI in
// between and forwards calls to the registry.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "shell/events.hpp"
#include "shell/registry.hpp"
#include "shell/service.hpp"

namespace corvelle::shell {

struct Asset;

class Application {
 public:
  Application(std::vector<std::shared_ptr<Service>> services, std::function<void()> onShutdown = {});
  ~Application();

  // Binds and starts the services. On a failing hook, shuts the started ones
  // down in reverse order and answers "error starting service '%s': %w".
  Status startup();
  // Raises the shutdown hook, then stops the started services in reverse
  // order, logging "error shutting down service '%s': %w" and going on. Runs once.
  void shutdown();

  MethodRegistry& registry() { return registry_; }
  EventBus& events() { return bus(); }

 private:
  std::vector<std::shared_ptr<Service>> services_;
  std::function<void()> onShutdown_;
  MethodRegistry registry_;
  std::size_t started_ = 0;
  bool shutDown_ = false;
};

// The UI host: a native window or the loopback browser mode. run() blocks
// until the UI ends; it calls app.startup() first and app.shutdown() last.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Status run(Application& app) = 0;
};

}  // namespace corvelle::shell
