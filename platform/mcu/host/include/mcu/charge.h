// The one way host platform code spends virtual time.
#pragma once

#include <cstdint>

#include "engine/clock.h"

namespace mcu {

// The running code spends `cycles` core cycles. Events that fall inside are
// delivered at their cycle, so interrupts (and the task switches they cause)
// happen in the middle of the operation; if the caller is pre-empted, the
// cycles it has not yet spent are spent after it resumes, as on the chip.
// Inline for the common case of no event inside, which every pin access is.
void chargeWithEvents(std::uint32_t cycles);
// The common case alone: spends the cycles and returns true if no event
// falls inside; otherwise does nothing.
inline bool chargeIfQuiet(std::uint32_t cycles) { return engine::boardClock().advanceIfQuiet(cycles); }
inline void charge(std::uint32_t cycles) {
  if (!chargeIfQuiet(cycles)) chargeWithEvents(cycles);
}

}  // namespace mcu
