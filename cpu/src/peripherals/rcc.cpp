#include "peripherals/rcc.h"

#include "chip/stm32f103.h"
#include "register_access.h"

namespace cpu {
namespace {

using namespace chip::rcc;
constexpr std::uint32_t kRccBase = chip::base::kRcc;
// The bits of CFGR that change a clock (all but the switch request and
// the ADC prescaler): a write that changes one of them re-times the core.
constexpr std::uint32_t kCfgrClockBits = kCfgrSwsMask | kCfgrHpreMask | kCfgrPpre1Mask | kCfgrPpre2Mask | kCfgrPllBits |
                                         kCfgrUsbPre | kCfgrMcoMask;

}  // namespace

Rcc::Rcc(Soc& soc, const Pwr& pwr, const Options& options)
    : soc_(soc),
      pwr_(pwr),
      hsiStartup_(options.hsiStartup),
      hseStartup_(options.hseStartup),
      pllLock_(options.pllLock),
      lseStartup_(options.lseStartup),
      lsiStartup_(engine::usToCycles(kLsiStartupUs)) {}

// ------------------------------------------------------------------ the clock tree

std::uint32_t Rcc::sysclkHz() const {
  switch ((cfgr_ & kCfgrSwsMask) >> kCfgrSwsShift) {
    case kCfgrSwHse:
      return kHseHz;
    case kCfgrSwPll: {
      const std::uint32_t factor = pllFactor((cfgr_ & kCfgrPllMulMask) >> kCfgrPllMulShift);
      const std::uint32_t in = (cfgr_ & kCfgrPllSrcHse) ? ((cfgr_ & kCfgrPllXtPre) ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
      return in * factor;
    }
    default:
      return kHsiHz;
  }
}

std::uint32_t Rcc::hclkHz() const { return sysclkHz() >> kAhbShift[(cfgr_ & kCfgrHpreMask) >> kCfgrHpreShift]; }
std::uint32_t Rcc::pclk1Hz() const { return hclkHz() >> kApbShift[(cfgr_ & kCfgrPpre1Mask) >> kCfgrPpre1Shift]; }
std::uint32_t Rcc::timerClock1Hz() const {
  return kApbShift[(cfgr_ & kCfgrPpre1Mask) >> kCfgrPpre1Shift] == 0 ? pclk1Hz() : 2u * pclk1Hz();
}

std::uint32_t Rcc::rtcClockHz() const {
  if (!(bdcr_ & kBdcrRtcEn)) return 0;
  switch (bdcr_ & kBdcrRtcSelMask) {
    case kBdcrRtcSelLse: return (bdcr_ & kBdcrLseRdy) ? kLseHz : 0;
    case kBdcrRtcSelLsi: return (csr_ & kCsrLsiRdy) ? kLsiHz : 0;
    case kBdcrRtcSelHseDiv128: return (cr_ & kCrHseRdy) ? kHseHz / kHseRtcDivider : 0;
    default: return 0;
  }
}

void Rcc::rtcClockChanged() {
  for (const auto& listener : rtcListeners_) listener();
}

// A change of the clocks the core runs on: too fast a clock, or too few
// wait states for it, is a breach.
void Rcc::treeChanged() {
  const std::uint32_t h = hclkHz();
  if (h > kMaxSysclkHz) soc_.violation(kRccBase + kCfgr, "HCLK at " + std::to_string(h) + " Hz, above the 72 MHz maximum");
  flash_->checkWaitStates(chip::base::kFlashInterface, "SYSCLK at");
  soc_.coreClockChanged(h, flash_->waitStates());
  for (const auto& listener : treeListeners_) listener();
}

// ------------------------------------------------------------------ registers

void Rcc::reset(Reset kind) {
  hsiReady_.cancel();
  hseReady_.cancel();
  pllReady_.cancel();
  lsiReady_.cancel();
  cr_ = kCrReset;
  cfgr_ = cir_ = apb2rstr_ = apb1rstr_ = apb2enr_ = apb1enr_ = 0;
  ahbenr_ = kAhbenrReset;
  // The reset flags survive all but a power-on reset; the internal reset
  // of a system reset also drives the reset pin.
  csr_ = kind == Reset::PowerOn ? kCsrPowerOnReset : (csr_ & kCsrResetFlags) | kCsrSftRstf | kCsrPinRstf;
  if (kind == Reset::PowerOn) {
    lseReady_.cancel();
    bdcr_ = 0;
  }
  soc_.coreClockChanged(kHsiHz, 0);
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned) {
  switch (offset) {
    case kCr: return cr_;
    case kCfgr: return cfgr_;
    case kCir: return cir_;
    case kApb2rstr: return apb2rstr_;
    case kApb1rstr: return apb1rstr_;
    case kAhbenr: return ahbenr_;
    case kApb2enr: return apb2enr_;
    case kApb1enr: return apb1enr_;
    case kBdcr: return bdcr_;
    case kCsr: return csr_;
    default: soc_.unmodelled(kRccBase + offset, false); return 0;
  }
}

void Rcc::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  switch (offset) {
    case kCr: writeCr(value); return;
    case kCfgr: writeCfgr(value); return;
    case kCir: cir_ = value & kCirEnables; return;  // the flags are not modelled; their clears act on nothing
    case kApb2rstr: apb2rstr_ = value; return;
    case kApb1rstr: apb1rstr_ = value; return;
    case kAhbenr: ahbenr_ = value & kAhbenrWritable; return;
    case kApb2enr: apb2enr_ = value & kApb2enrWritable; return;
    case kApb1enr: apb1enr_ = value & kApb1enrWritable; return;
    case kBdcr: writeBdcr(value); return;
    case kCsr: writeCsr(value); return;
    default: soc_.unmodelled(kRccBase + offset, true);
  }
}

// The PLL locks once its input runs.
void Rcc::startPll() {
  const bool input = (cfgr_ & kCfgrPllSrcHse) ? (cr_ & kCrHseRdy) : (cr_ & kCrHsiRdy);
  if (!(cr_ & kCrPllOn) || (cr_ & kCrPllRdy) || pllReady_.pending() || !input) return;
  pllReady_.at(engine::boardClock().now() + pllLock_, [this] {
    cr_ |= kCrPllRdy;
    writeCfgr(cfgr_);  // a switch to the PLL waiting for it
  });
}

void Rcc::hsiStarted() {
  cr_ |= kCrHsiRdy;
  startPll();
}

void Rcc::hseStarted() {
  cr_ |= kCrHseRdy;
  startPll();
  writeCfgr(cfgr_);  // a switch to HSE waiting for it
  rtcClockChanged();  // the RTC may run on HSE / 128
}

void Rcc::lseStarted() {
  bdcr_ |= kBdcrLseRdy;
  rtcClockChanged();
}

void Rcc::writeCr(std::uint32_t value) {
  const std::uint32_t sw = (cfgr_ & kCfgrSwsMask) >> kCfgrSwsShift;
  const bool pllFromHse = cfgr_ & kCfgrPllSrcHse;
  std::uint32_t want = (cr_ & ~kCrWritable) | (value & kCrWritable);
  // The source of SYSCLK (or of the PLL that is) cannot be stopped.
  if (sw == kCfgrSwHsi || (sw == kCfgrSwPll && !pllFromHse)) want |= kCrHsiOn;
  if (sw == kCfgrSwHse || (sw == kCfgrSwPll && pllFromHse)) want |= kCrHseOn;
  if (sw == kCfgrSwPll) want |= kCrPllOn;
  const std::uint32_t was = cr_;
  const engine::Cycles now = engine::boardClock().now();
  cr_ = want;
  if ((want & kCrHsiOn) && !(was & kCrHsiOn)) hsiReady_.at(now + hsiStartup_, [this] { hsiStarted(); });
  if (!(want & kCrHsiOn)) {
    hsiReady_.cancel();
    cr_ &= ~kCrHsiRdy;
  }
  if ((want & kCrHseOn) && !(was & kCrHseOn) && !hseDead_) hseReady_.at(now + hseStartup_, [this] { hseStarted(); });
  if (!(want & kCrHseOn)) {
    hseReady_.cancel();
    cr_ &= ~kCrHseRdy;
    if (was & kCrHseRdy) rtcClockChanged();
  }
  if (!(want & kCrPllOn)) {
    pllReady_.cancel();
    cr_ &= ~kCrPllRdy;
  }
  startPll();
}

// The switch happens once the chosen source is ready; until then SWS
// keeps the source in use.
void Rcc::writeCfgr(std::uint32_t value) {
  std::uint32_t want = value & kCfgrWritable;
  if ((cr_ & kCrPllOn) && (want & kCfgrPllBits) != (cfgr_ & kCfgrPllBits)) {
    soc_.violation(kRccBase + kCfgr, "RCC_CFGR PLL source or multiplier changed while the PLL is on: ignored");
    want = (want & ~kCfgrPllBits) | (cfgr_ & kCfgrPllBits);
  }
  const std::uint32_t chosen = want & kCfgrSwMask;
  const bool ready = chosen == kCfgrSwHsi   ? (cr_ & kCrHsiRdy)
                     : chosen == kCfgrSwHse ? (cr_ & kCrHseRdy)
                     : chosen == kCfgrSwPll ? (cr_ & kCrPllRdy)
                                            : false;
  const std::uint32_t sws = ready ? chosen : (cfgr_ & kCfgrSwsMask) >> kCfgrSwsShift;
  const std::uint32_t before = cfgr_;
  cfgr_ = want | (sws << kCfgrSwsShift);
  if ((before & kCfgrClockBits) != (cfgr_ & kCfgrClockBits)) treeChanged();
}

void Rcc::resetBackupDomain() {
  lseReady_.cancel();
  bdcr_ = 0;
  for (const auto& listener : backupListeners_) listener();
}

void Rcc::writeBdcr(std::uint32_t value) {
  if (!pwr_.backupAccess()) {
    soc_.violation(kRccBase + kBdcr, "RCC_BDCR written without backup-domain access (PWR_CR.DBP): ignored");
    return;
  }
  if (value & kBdcrBdRst) {
    resetBackupDomain();
    bdcr_ = kBdcrBdRst;
    return;
  }
  std::uint32_t want = value & (kBdcrLseOn | kBdcrLseByp | kBdcrRtcSelMask | kBdcrRtcEn);
  // RTCSEL is set once per backup-domain reset.
  if ((bdcr_ & kBdcrRtcSelMask) != 0 && (want & kBdcrRtcSelMask) != (bdcr_ & kBdcrRtcSelMask)) {
    if ((want & kBdcrRtcSelMask) != 0)
      soc_.violation(kRccBase + kBdcr, "RCC_BDCR.RTCSEL changed without a backup-domain reset: ignored");
    want = (want & ~kBdcrRtcSelMask) | (bdcr_ & kBdcrRtcSelMask);
  }
  const std::uint32_t was = bdcr_;
  bdcr_ = want | (was & kBdcrLseRdy);
  if ((want & kBdcrLseOn) && !(was & kBdcrLseOn) && !lseDead_)
    lseReady_.at(engine::boardClock().now() + lseStartup_, [this] { lseStarted(); });
  if (!(want & kBdcrLseOn)) {
    lseReady_.cancel();
    bdcr_ &= ~kBdcrLseRdy;
  }
  rtcClockChanged();
}

void Rcc::writeCsr(std::uint32_t value) {
  std::uint32_t want = (csr_ & ~kCsrLsiOn) | (value & kCsrLsiOn);
  if (value & kCsrRmvf) want &= ~kCsrResetFlags;
  const bool was = csr_ & kCsrLsiOn;
  csr_ = want;
  if ((want & kCsrLsiOn) && !was) {
    lsiReady_.at(engine::boardClock().now() + lsiStartup_, [this] {
      csr_ |= kCsrLsiRdy;
      rtcClockChanged();
    });
  }
  if (!(want & kCsrLsiOn)) {
    lsiReady_.cancel();
    csr_ &= ~kCsrLsiRdy;
    rtcClockChanged();
  }
}

// ------------------------------------------------------------------ flash interface

void FlashInterface::checkWaitStates(std::uint32_t address, const char* what) const {
  const std::uint32_t sys = rcc_.sysclkHz();
  const unsigned needed = chip::flash::waitStatesFor(sys);
  if (waitStates() >= needed) return;
  soc_.violation(address, std::string(what) + " " + std::to_string(sys) + " Hz with " + std::to_string(waitStates()) +
                              " flash wait states (" + std::to_string(needed) + " needed)");
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned) {
  using namespace chip::flash;
  if (offset != kAcr) {
    soc_.unmodelled(chip::base::kFlashInterface + offset, false);
    return 0;
  }
  return (acr_ & kAcrWritable) | ((acr_ & kAcrPrefetchEnable) ? kAcrPrefetchStatus : 0u);  // PRFTBS follows PRFTBE
}

void FlashInterface::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  using namespace chip::flash;
  if (offset != kAcr) {
    soc_.unmodelled(chip::base::kFlashInterface + offset, true);
    return;
  }
  acr_ = value & kAcrWritable;
  const std::uint32_t sys = rcc_.sysclkHz();
  if (waitStates() < waitStatesFor(sys))
    soc_.violation(chip::base::kFlashInterface + offset, "flash wait states lowered to " + std::to_string(waitStates()) +
                                                             " at SYSCLK " + std::to_string(sys) + " Hz");
  soc_.flashWaitStatesChanged(waitStates());
}

// ------------------------------------------------------------------ PWR

std::uint32_t Pwr::read(std::uint32_t offset, unsigned) {
  if (offset == chip::pwr::kCr) return cr_;
  if (offset == chip::pwr::kCsr) return csr_;
  soc_.unmodelled(chip::base::kPwr + offset, false);
  return 0;
}

void Pwr::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  namespace pwr = chip::pwr;
  if (offset == pwr::kCr) {
    cr_ = value & pwr::kCrWritable;
  } else if (offset == pwr::kCsr) {
    csr_ = (csr_ & ~pwr::kCsrEwup) | (value & pwr::kCsrEwup);
  } else {
    soc_.unmodelled(chip::base::kPwr + offset, true);
  }
}

}  // namespace cpu
