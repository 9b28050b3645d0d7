/*
 * Appends a pin's level changes to shared state; a generation number silences listeners left from
 * earlier listen() calls.
 */
#include "support/pin_log.h"

#include "mcu/gpio.h"

namespace support {

void PinLog::listen(vboard::wiring::Pin p) {
  state_->changes.clear();
  const unsigned generation = ++state_->generation;
  std::shared_ptr<State> state = state_;
  mcu::pin(p.port, p.index).addListener([state, generation](bool level, engine::Cycles at) {
    if (state->generation == generation) state->changes.push_back({at, level});
  });
}

}  // namespace support
