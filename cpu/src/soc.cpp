// The core's side of the peripherals: their resets, and the core clock
// they set.
#include <numeric>

#include "machine_impl.h"

namespace cpu {

void Machine::Impl::setCoreClock(std::uint64_t hz) {
  hz = std::max<std::uint64_t>(hz, 1);
  const std::uint64_t g = std::gcd(std::uint64_t{engine::kCoreHz}, hz);
  scaleNum = engine::kCoreHz / g;
  scaleDen = hz / g;
  scaleRem = 0;
}

// Whatever counts in core cycles goes on from where it is at the old rate,
// then at the new one.
void Machine::Impl::coreClockChanged(std::uint32_t hclkHz, unsigned flashWaitStates) {
  const std::uint32_t cyc = cycCount();
  const std::uint32_t st = sysTickValue();
  setCoreClock(hclkHz);
  waitStates = flashWaitStates;
  cycBase = cyc;
  cycAnchor = clock.now();
  if ((stCtrl & chip::systick::kEnable) && stEvent.pending()) {
    stReloadAt = clock.now() + toBoard(engine::Cycles{st == 0 ? 1u : st} * sysTickPeriod());
    sysTickSchedule();
  }
}

void Machine::Impl::resetPeripherals(bool systemReset) {
  peripherals->reset(systemReset ? Reset::System : Reset::PowerOn);
  stEvent.cancel();
  stCtrl = stLoad = stFrozenVal = 0;
  stCountFlag = false;
  demcr = dwtCtrl = cycBase = 0;
  cycAnchor = clock.now();
  itmTer = itmTcr = 1;  // as a debugger leaves them
  itmTpr = 0;
}

}  // namespace cpu
