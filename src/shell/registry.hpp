#pragma once
// The call bridge's method table. Each bound method is reachable by its
// qualified name and by the FNV-1a 32-bit hash of that name. Arguments arrive
// as a JSON array and are decoded into the parameter types; results go back as
// JSON, raw text for a text result, null for none, or a two-element array.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"

namespace corvelle::shell {

constexpr std::uint32_t fnv1a32(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// What a call answers: a JSON or text body on success, an error record otherwise.
struct CallOutcome {
  bool ok = false;
  bool isText = false;      // body is raw text, not JSON
  std::string body;         // JSON text, raw text, or the JSON error record
  std::string errorKind;    // "RuntimeError" (the method failed) or "TypeError" (the call was malformed or named no method)

  static CallOutcome success(std::string json) { return {true, false, std::move(json), {}}; }
  static CallOutcome text(std::string raw) { return {true, true, std::move(raw), {}}; }
  static CallOutcome error(std::string_view kind, const Error& e);
};

namespace detail {

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class R>
CallOutcome encodeResult(Result<R>&& r) {
  if (!r) return CallOutcome::error("RuntimeError", r.error());
  if constexpr (std::is_void_v<R>) {
    return CallOutcome::success("null");
  } else if constexpr (std::is_same_v<R, std::string>) {
    return CallOutcome::text(std::move(*r));
  } else if constexpr (IsPair<R>::value) {
    nlohmann::json arr = nlohmann::json::array({nlohmann::json(r->first), nlohmann::json(r->second)});
    return CallOutcome::success(arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    return CallOutcome::success(nlohmann::json(*r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace detail

class MethodRegistry {
 public:
  using Handler = std::function<CallOutcome(const nlohmann::json& args)>;

  // Binds a member function `Result<R> C::m(Args...)` under `qualifiedName`.
  // Fails when another method already has the same id.
  template <class C, class R, class... Args>
  Status bind(std::string qualifiedName, C* obj, Result<R> (C::*method)(Args...)) {
    return add(qualifiedName, makeHandler<R, Args...>(qualifiedName, [obj, method](Args... a) {
                 return (obj->*method)(std::forward<Args>(a)...);
               }));
  }

  // Binds any callable with explicit signature, e.g. for tests.
  template <class R, class... Args, class F>
  Status bindFn(std::string qualifiedName, F fn) {
    return add(qualifiedName, makeHandler<R, Args...>(qualifiedName, std::move(fn)));
  }

  // Looks a method up; nullopt when no bound method has that id or name.
  std::optional<std::uint32_t> resolve(std::optional<std::uint32_t> id, const std::string& name) const;

  // Runs a call synchronously on the caller's thread. `args` must be a JSON array.
  CallOutcome call(std::uint32_t id, const nlohmann::json& args) const;
  // Parses an args text and runs the call; any malformed input becomes an error outcome.
  CallOutcome callRaw(std::optional<std::uint32_t> id, const std::string& name, std::string_view argsJson) const;

  std::vector<std::pair<std::uint32_t, std::string>> methods() const;
  // The first failed bind since the last call, if any (a duplicate id).
  std::optional<Error> takeBindError();

 private:
  Status add(const std::string& name, Handler h);

  template <class R, class... Args, class F>
  static Handler makeHandler(std::string name, F fn) {
    return [name = std::move(name), fn = std::move(fn)](const nlohmann::json& args) -> CallOutcome {
      constexpr std::size_t n = sizeof...(Args);
      if (!args.is_array() || args.size() != n) {
        std::size_t got = args.is_array() ? args.size() : 0;
        return CallOutcome::error(
            "TypeError", Error(text::format("%s expects %zu arguments, got %zu", name.c_str(), n, got)));
      }
      std::tuple<std::decay_t<Args>...> values;
      std::optional<Error> decodeErr;
      decodeAll(args, values, decodeErr, std::index_sequence_for<Args...>{});
      if (decodeErr) return CallOutcome::error("TypeError", *decodeErr);
      try {
        return detail::encodeResult<R>(std::apply(fn, std::move(values)));
      } catch (const std::exception& e) {
        // A method must not throw; if one does, the caller still gets an answer.
        return CallOutcome::error("RuntimeError", Error(e.what()));
      }
    };
  }

  template <class Tuple, std::size_t... I>
  static void decodeAll(const nlohmann::json& args, Tuple& values, std::optional<Error>& err,
                        std::index_sequence<I...>) {
    (decodeOne<I>(args, values, err), ...);
  }

  template <std::size_t I, class Tuple>
  static void decodeOne(const nlohmann::json& args, Tuple& values, std::optional<Error>& err) {
    if (err) return;
    try {
      args[I].get_to(std::get<I>(values));
    } catch (const std::exception& e) {
      err = Error(text::format("could not parse argument #%zu: %s", I, e.what()));
    }
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, std::pair<std::string, Handler>> byId_;
  std::unordered_map<std::string, std::uint32_t> byName_;
  std::optional<Error> bindError_;
};

}  // namespace corvelle::shell
