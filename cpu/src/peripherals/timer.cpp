#include "peripherals/timer.h"

#include <string>

#include "chip/stm32f103.h"
#include "peripherals/rcc.h"

namespace cpu {
namespace {

using namespace chip::tim;
constexpr std::uint64_t kBoardHz = engine::kCoreHz;

}  // namespace

Timer::Timer(Soc& soc, const Rcc& rcc, const char* name, std::uint32_t base, int irq)
    : soc_(soc), rcc_(rcc), name_(name), base_(base) {
  irq_.bind(soc.nvic(), irq);
}

void Timer::reset() {
  event_.cancel();
  cr1_ = cr2_ = smcr_ = dier_ = sr_ = psc_ = pscActive_ = cntBase_ = 0;
  arr_ = arrActive_ = kArrReset;
  anchor_ = engine::boardClock().now();
  clockHz_ = chip::rcc::kHsiHz;
  irq_.reset();
}

// Board cycles per count, as a fraction: kBoardHz * (PSC + 1) / timer clock.
engine::Cycles Timer::tick() const { return kBoardHz * (pscActive_ + 1u); }

std::uint32_t Timer::counter() {
  soc_.counterRead();
  if (!(cr1_ & kCr1Cen)) return cntBase_;
  const std::uint64_t counts = (engine::boardClock().now() - anchor_) * clockHz_ / tick();
  const std::uint64_t period = std::uint64_t{arrActive_} + 1u;
  return static_cast<std::uint32_t>((cntBase_ + counts) % period);
}

void Timer::clockChanged() {
  cntBase_ = counter();
  anchor_ = engine::boardClock().now();
  clockHz_ = rcc_.timerClock1Hz();
  schedule();
}

void Timer::schedule() {
  event_.cancel();
  if (!(cr1_ & kCr1Cen) || arrActive_ == 0) return;
  const std::uint64_t period = std::uint64_t{arrActive_} + 1u;
  const std::uint64_t toGo = period - cntBase_ % period;
  // The first board cycle at which the counter has made `toGo` counts.
  const engine::Cycles at = anchor_ + (toGo * tick() + clockHz_ - 1) / clockHz_;
  event_.at(at, [this] { update(true); });
}

void Timer::updateLine() { irq_.set((sr_ & kSrUif) && (dier_ & kDierUie)); }

// An update event: the counter restarts, the preloaded prescaler (and the
// auto-reload with ARPE) take effect, UIF goes up unless masked.
void Timer::update(bool fromOverflow) {
  cntBase_ = 0;
  anchor_ = engine::boardClock().now();
  pscActive_ = psc_;
  arrActive_ = arr_;
  if (!(cr1_ & kCr1Udis) && !(!fromOverflow && (cr1_ & kCr1Urs))) {
    sr_ |= kSrUif;
    updateLine();
  }
  if (fromOverflow && (cr1_ & kCr1Opm)) cr1_ &= ~kCr1Cen;
  schedule();
}

std::uint32_t Timer::read(std::uint32_t offset, unsigned) {
  switch (offset) {
    case kCr1: return cr1_;
    case kCr2: return cr2_;
    case kSmcr: return smcr_;
    case kDier: return dier_;
    case kSr: return sr_;
    case kEgr: return 0;
    case kCnt: return counter();
    case kPsc: return psc_;
    case kArr: return arr_;
    default: soc_.unmodelled(base_ + offset, false); return 0;
  }
}

void Timer::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  const std::uint32_t address = base_ + offset;
  const std::string name = name_;
  switch (offset) {
    case kCr1: {
      const std::uint32_t count = counter();
      cr1_ = value & kCr1Writable;
      if (cr1_ & (kCr1Dir | kCr1CmsMask)) soc_.violation(address, name + " counting down or centre-aligned: not modelled");
      cntBase_ = count;
      anchor_ = engine::boardClock().now();
      if (!(cr1_ & kCr1Arpe)) arrActive_ = arr_;
      schedule();
      return;
    }
    case kCr2: cr2_ = value & kCr2Writable; return;
    case kSmcr:
      smcr_ = value & kSmcrWritable;
      if (smcr_ & kSmcrSmsMask) soc_.violation(address, name + " slave mode: not modelled");
      return;
    case kDier:
      dier_ = value & kDierWritable;
      if (dier_ & ~kDierUie) soc_.violation(address, name + " interrupts other than the update: not modelled");
      updateLine();
      return;
    case kSr:
      sr_ &= value;  // flags clear on a written 0
      updateLine();
      return;
    case kEgr:
      if (value & kEgrUg) update(false);
      return;
    case kCnt:
      cntBase_ = value & kCounterMask;
      anchor_ = engine::boardClock().now();
      schedule();
      return;
    case kPsc: psc_ = value & 0xFFFFu; return;  // takes effect at the next update
    case kArr: {
      const std::uint32_t count = counter();
      arr_ = value & 0xFFFFu;
      if (!(cr1_ & kCr1Arpe)) {
        arrActive_ = arr_;
        cntBase_ = count;
        anchor_ = engine::boardClock().now();
        schedule();
      }
      return;
    }
    default: soc_.unmodelled(address, true);
  }
}

}  // namespace cpu
