#include "shell/registry.hpp"

#include <mutex>

namespace corvelle::shell {

CallOutcome CallOutcome::error(std::string_view kind, const Error& e) {
  nlohmann::json rec = {{"message", e.message}, {"kind", std::string(kind)}};
  if (e.cause) rec["cause"] = *e.cause;
  CallOutcome out;
  out.ok = false;
  out.errorKind = std::string(kind);
  out.body = rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

Status MethodRegistry::add(const std::string& name, Handler h) {
  std::uint32_t id = fnv1a32(name);
  std::unique_lock lock(mu_);
  if (auto it = byId_.find(id); it != byId_.end()) {
    Error err(text::format("method id %u of %s is already bound by %s", id, name.c_str(), it->second.first.c_str()));
    if (!bindError_) bindError_ = err;
    return std::unexpected(err);
  }
  byId_.emplace(id, std::make_pair(name, std::move(h)));
  byName_.emplace(name, id);
  return {};
}

std::optional<std::uint32_t> MethodRegistry::resolve(std::optional<std::uint32_t> id, const std::string& name) const {
  std::shared_lock lock(mu_);
  if (id) {
    if (byId_.contains(*id)) return id;
    return std::nullopt;
  }
  if (auto it = byName_.find(name); it != byName_.end()) return it->second;
  return std::nullopt;
}

CallOutcome MethodRegistry::call(std::uint32_t id, const nlohmann::json& args) const {
  const Handler* h = nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end())
      return CallOutcome::error("TypeError", Error(text::format("unknown method id %u", id)));
    h = &it->second.second;  // entries are never removed, so the pointer stays valid
  }
  return (*h)(args);
}

CallOutcome MethodRegistry::callRaw(std::optional<std::uint32_t> id, const std::string& name,
                                    std::string_view argsJson) const {
  auto resolved = resolve(id, name);
  if (!resolved) {
    std::string what = id ? text::format("unknown method id %u", *id) : "unknown method " + name;
    return CallOutcome::error("TypeError", Error(what));
  }
  nlohmann::json args = nlohmann::json::array();
  if (!text::trim(argsJson).empty()) {
    args = nlohmann::json::parse(argsJson, nullptr, false);
    if (args.is_discarded() || !args.is_array())
      return CallOutcome::error("TypeError", Error("arguments must be a JSON array"));
  }
  return call(*resolved, args);
}

std::optional<Error> MethodRegistry::takeBindError() {
  std::unique_lock lock(mu_);
  return std::exchange(bindError_, std::nullopt);
}

std::vector<std::pair<std::uint32_t, std::string>> MethodRegistry::methods() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (auto& [id, entry] : byId_) out.emplace_back(id, entry.first);
  return out;
}

}  // namespace corvelle::shell
