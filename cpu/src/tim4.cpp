// TIM4 as an up-counting time base (RM0008 section 15): the counter runs
// at the APB1 timer clock over PSC + 1, an update at ARR raises UIF and,
// with UIE, the TIM4 interrupt. Capture/compare is not modelled.
#include "machine_impl.h"

namespace cpu {
namespace {

constexpr std::uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                        kArpe = 1u << 7;
constexpr std::uint32_t kUif = 1u << 0, kUie = 1u << 0, kUg = 1u << 0;
constexpr std::uint64_t kBoardHz = engine::kCoreHz;

}  // namespace

// Board cycles per count, as a fraction: kBoardHz * (PSC + 1) / timer clock.
engine::Cycles Machine::Impl::timerTick() const { return kBoardHz * (tPscActive + 1u); }

std::uint32_t Machine::Impl::timCounter() {
  timedRead = true;
  if (!(tCr1 & kCen)) return tCntBase;
  const std::uint64_t den = tClockHz;
  const std::uint64_t counts = (clock.now() - tAnchor) * den / timerTick();
  const std::uint64_t period = std::uint64_t{tArrActive} + 1u;
  return static_cast<std::uint32_t>((tCntBase + counts) % period);
}

void Machine::Impl::timSchedule() {
  tEvent.cancel();
  if (!(tCr1 & kCen) || tArrActive == 0) return;
  const std::uint64_t den = tClockHz;
  const std::uint64_t toGo = std::uint64_t{tArrActive} + 1u - tCntBase % (std::uint64_t{tArrActive} + 1u);
  // The first board cycle at which the counter has made `toGo` counts.
  const engine::Cycles at = tAnchor + (toGo * timerTick() + den - 1) / den;
  tEvent.at(at, [this] { timUpdate(true); });
}

// An update event: the counter restarts, the preloaded prescaler (and the
// auto-reload with ARPE) take effect, UIF goes up unless masked.
void Machine::Impl::timUpdate(bool fromOverflow) {
  tCntBase = 0;
  tAnchor = clock.now();
  tPscActive = tPsc;
  tArrActive = tArr;
  if (!(tCr1 & kUdis) && !(fromOverflow == false && (tCr1 & kUrs))) {
    tSr |= kUif;
    if (tDier & kUie) setPending(16 + kIrqTim4);
  }
  if (fromOverflow && (tCr1 & kOpm)) tCr1 &= ~kCen;
  timSchedule();
}

std::uint32_t Machine::Impl::timRead(std::uint32_t offset) {
  switch (offset) {
    case 0x00: return tCr1;
    case 0x04: return tCr2;
    case 0x08: return tSmcr;
    case 0x0C: return tDier;
    case 0x10: return tSr;
    case 0x14: return 0;
    case 0x24: return timCounter();
    case 0x28: return tPsc;
    case 0x2C: return tArr;
    default: unmodelled(0x40000800u + offset, false); return 0;
  }
}

void Machine::Impl::timWrite(std::uint32_t offset, std::uint32_t value) {
  const std::uint32_t address = 0x40000800u + offset;
  switch (offset) {
    case 0x00: {
      const std::uint32_t count = timCounter();
      tCr1 = value & 0x3FFu;
      if (tCr1 & (kDir | (3u << 5))) violation(address, "TIM4 counting down or centre-aligned: not modelled");
      tCntBase = count;
      tAnchor = clock.now();
      if (!(tCr1 & kArpe)) tArrActive = tArr;
      timSchedule();
      return;
    }
    case 0x04: tCr2 = value & 0xF8u; return;
    case 0x08:
      tSmcr = value & 0xFFF7u;
      if (tSmcr & 7u) violation(address, "TIM4 slave mode: not modelled");
      return;
    case 0x0C:
      tDier = value & 0x5F5Fu;
      if (tDier & ~kUie) violation(address, "TIM4 interrupts other than the update: not modelled");
      if ((tSr & kUif) && (tDier & kUie)) setPending(16 + kIrqTim4);
      return;
    case 0x10: tSr &= value; return;  // flags clear on a written 0
    case 0x14:
      if (value & kUg) timUpdate(false);
      return;
    case 0x24:
      tCntBase = value & 0xFFFFu;
      tAnchor = clock.now();
      timSchedule();
      return;
    case 0x28: tPsc = value & 0xFFFFu; return;  // takes effect at the next update
    case 0x2C: {
      const std::uint32_t count = timCounter();
      tArr = value & 0xFFFFu;
      if (!(tCr1 & kArpe)) {
        tArrActive = tArr;
        tCntBase = count;
        tAnchor = clock.now();
        timSchedule();
      }
      return;
    }
    default: unmodelled(address, true);
  }
}

}  // namespace cpu
