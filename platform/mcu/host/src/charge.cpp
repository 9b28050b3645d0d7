#include "mcu/charge.h"

#include "engine/clock.h"

namespace mcu {

namespace {
sim::Clock& theClock = sim::boardClock();
}

void chargeWithEvents(std::uint32_t cycles) {
  sim::Clock& clock = theClock;
  sim::Cycles remaining = cycles;
  for (;;) {
    sim::Cycles now = clock.now();
    sim::Cycles next = clock.nextEventAt();
    if (next - now > remaining || next < now) {
      clock.advance(remaining);
      return;
    }
    // Spend up to the event; its interrupt may switch tasks, and the rest of
    // this operation's cycles is spent when the caller runs again.
    sim::Cycles step = next - now;
    clock.advance(step);
    remaining -= step;
    if (remaining == 0) return;
  }
}

}  // namespace mcu
