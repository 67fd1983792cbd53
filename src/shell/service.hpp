#pragma once
// A backend service: start-up and shutdown hooks run by the Application in
// registration order (reverse on shutdown), and public operations bound on the
// call bridge under "<package>.<Type>.<Method>".
#include <string>

#include "base/error.hpp"

namespace corvelle::shell {

class MethodRegistry;

class Service {
 public:
  virtual ~Service() = default;
  // Qualified type name, e.g. "main.ConnectionService".
  virtual std::string qualifiedName() const = 0;
  virtual void bind(MethodRegistry& registry) = 0;
  virtual Status startup() { return {}; }
  virtual Status shutdown() { return {}; }
};

}  // namespace corvelle::shell
