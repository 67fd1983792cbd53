#pragma once
// The four events of the self-update module; each carries a text.
#include <array>
#include <functional>
#include <string>

namespace ostrum {

inline constexpr const char* kEventUpdate = "update";                  // available version ("" when withdrawn)
inline constexpr const char* kEventUpdating = "update-updating";       // version being installed
inline constexpr const char* kEventUpdated = "update-updated";         // version installed, restart pending
inline constexpr const char* kEventUpdateFailed = "update-failed";     // the error's text

inline constexpr std::array<const char*, 4> kUpdateEvents = {kEventUpdate, kEventUpdating, kEventUpdated,
                                                             kEventUpdateFailed};

// Hands an event to the host program (its event bus); may be empty.
using EventEmitter = std::function<void(const std::string& name, const std::string& payload)>;

void emitUpdateEvent(const EventEmitter& emit, const std::string& name, const std::string& payload);

}  // namespace ostrum
