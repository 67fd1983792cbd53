/*
 * Passes an update event to the host emitter, skipping an empty one.
 */
#include "ostrum/events.hpp"

namespace ostrum {

void emitUpdateEvent(const EventEmitter& emit, const std::string& name, const std::string& payload) {
  if (emit) emit(name, payload);
}

}  // namespace ostrum
