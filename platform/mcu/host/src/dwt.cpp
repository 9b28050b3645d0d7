// The core clock as the firmware sees it: SystemCoreClock and the DWT cycle
// counter.
//
// Virtual time is counted in 72 MHz cycles whatever the core runs at; the
// cycle counter counts core cycles, so it is worked out from the virtual
// cycles since the last change of the core clock at the rate in force then.
#include <string>

#include "detail.h"
#include "mcu/charge.h"
#include "mcu/cpu_core.h"
#include "mcu/peripherals.h"
#include "engine/clock.h"
#include "engine/cost_model.h"
#include "stm32f1xx_hal.h"

uint32_t SystemCoreClock = 8'000'000;

namespace mcu {
namespace {

struct Dwt {
  bool trcEna = false;
  bool cycCntEna = false;
  // The count and the virtual cycle at the last change of rate or enable.
  std::uint64_t anchorCount = 0;
  engine::Cycles anchorCycle = 0;
  std::uint32_t coreHz = 8'000'000;
  // Counting at the board's own rate: a delay is one step of the clock.
  // Worked out at every change of the three above.
  bool countsVirtualCycles = false;
  void settle() { countsVirtualCycles = trcEna && cycCntEna && coreHz == engine::kCoreHz; }
};

Dwt& dwt() {
  static Dwt d;
  return d;
}

bool counting(const Dwt& d) { return d.trcEna && d.cycCntEna; }

// At 72 MHz, the board's own clock, a core cycle is a virtual one: no
// scaling on the bit-banged buses' hot path.
std::uint64_t countAt(const Dwt& d, engine::Cycles at) {
  if (!counting(d)) return d.anchorCount;
  if (d.coreHz == engine::kCoreHz) return d.anchorCount + (at - d.anchorCycle);
  unsigned __int128 elapsed = static_cast<unsigned __int128>(at - d.anchorCycle) * d.coreHz / engine::kCoreHz;
  return d.anchorCount + static_cast<std::uint64_t>(elapsed);
}

// The first virtual cycle at which the count reaches `count` (not below
// the anchor's).
engine::Cycles cycleAt(const Dwt& d, std::uint64_t count) {
  if (d.coreHz == engine::kCoreHz) return d.anchorCycle + (count - d.anchorCount);
  unsigned __int128 need = static_cast<unsigned __int128>(count - d.anchorCount) * engine::kCoreHz;
  return d.anchorCycle + static_cast<engine::Cycles>((need + d.coreHz - 1) / d.coreHz);
}

void reanchor(Dwt& d) {
  engine::Cycles now = engine::boardClock().now();
  d.anchorCount = countAt(d, now);
  d.anchorCycle = now;
}

}  // namespace

std::uint64_t coreToVirtualCycles(std::uint64_t coreCycles) {
  if (SystemCoreClock == engine::kCoreHz) return coreCycles;  // every tick: no division
  std::uint64_t hz = SystemCoreClock != 0 ? SystemCoreClock : 1;
  unsigned __int128 v = (static_cast<unsigned __int128>(coreCycles) * engine::kCoreHz + hz - 1) / hz;
  return static_cast<std::uint64_t>(v);
}

namespace detail {

void coreClockChanged(std::uint32_t hz) {
  Dwt& d = dwt();
  reanchor(d);
  d.coreHz = hz;
  d.settle();
  SystemCoreClock = hz;
}

void resetDwt() {
  dwt() = Dwt{};
  SystemCoreClock = 8'000'000;
}

}  // namespace detail
}  // namespace mcu

namespace mcu {
namespace {

// DWT_DelayCycles when events fall inside the wait, the counter is stopped
// or the core runs at another rate.
[[gnu::noinline]] void delayCyclesWithEvents(std::uint32_t cycles) {
  Dwt& d = dwt();
  // The chip would wait for ever; the board reports it and goes on.
  if (!counting(d)) {
    reportMisuse("DWT_DelayCycles while the DWT cycle counter is stopped: the chip would wait for ever");
    return;
  }
  charge(engine::costModel().delayCall);
  engine::Clock& clock = engine::boardClock();
  const std::uint64_t target = countAt(d, clock.now()) + cycles;
  // The counter's rate may change while this waits (an interrupt may not
  // change the clock tree, but stay exact): work the end out again each turn.
  for (;;) {
    const engine::Cycles at = cycleAt(d, target);
    const engine::Cycles t = clock.now();
    if (t >= at) return;
    if (clock.advanceIfQuiet(at - t)) return;
    engine::Cycles next = clock.nextEventAt();
    engine::Cycles stop = next < at ? next : at;
    clock.advance(stop > t ? stop - t : 0);
  }
}

}  // namespace
}  // namespace mcu

extern "C" {

// Charged directly, not through chargeHal(): the kernel's host port needs
// this file (coreToVirtualCycles) without the rest of the HAL.
void DWT_EnableCycleCounter(void) {
  mcu::charge(engine::costModel().halCall);
  mcu::Dwt& d = mcu::dwt();
  mcu::reanchor(d);
  d.trcEna = true;
  d.cycCntEna = true;
  d.settle();
}

uint32_t DWT_GetCycleCount(void) {
  mcu::charge(engine::costModel().pinRead);
  return static_cast<uint32_t>(mcu::countAt(mcu::dwt(), engine::boardClock().now()));
}

// Waits until the counter has advanced by `cycles`, as the chip's loop on
// DWT_CYCCNT does: time spent in interrupts and other tasks meanwhile counts
// towards the wait, which ends at the first cycle the count is reached.
void DWT_DelayCycles(uint32_t cycles) {
  const mcu::Dwt& d = mcu::dwt();
  // At the board's own rate, with no event due before the wait ends, the
  // call's cost and the wait are one step of the clock: the count reaches
  // its target `cycles` after the call's overhead is spent. Every other
  // wait goes the long way, apart, so that this one saves no registers.
  if (d.countsVirtualCycles &&
      engine::boardClock().advanceIfQuiet(engine::Cycles{engine::costModel().delayCall} + cycles))
    return;
  return mcu::delayCyclesWithEvents(cycles);
}

}  // extern "C"
