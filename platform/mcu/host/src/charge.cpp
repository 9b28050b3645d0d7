#include "mcu/charge.h"

#include "engine/clock.h"

namespace mcu {

namespace {
engine::Clock& theClock = engine::boardClock();
}

void chargeWithEvents(std::uint32_t cycles) {
  engine::Clock& clock = theClock;
  engine::Cycles remaining = cycles;
  for (;;) {
    engine::Cycles now = clock.now();
    engine::Cycles next = clock.nextEventAt();
    if (next - now > remaining || next < now) {
      clock.advance(remaining);
      return;
    }
    // Spend up to the event; its interrupt may switch tasks, and the rest of
    // this operation's cycles is spent when the caller runs again.
    engine::Cycles step = next - now;
    clock.advance(step);
    remaining -= step;
    if (remaining == 0) return;
  }
}

}  // namespace mcu
