#include "peripherals/backup_domain.h"

#include <algorithm>

#include "chip/stm32f103.h"
#include "peripherals/gpio.h"
#include "peripherals/rcc.h"

namespace cpu {
namespace {

constexpr std::uint64_t kBoardHz = engine::kCoreHz;
// Later than any run goes (over 2000 years of virtual time).
constexpr engine::Cycles kNever = engine::Cycles{1} << 62;

}  // namespace

// ------------------------------------------------------------------ BKP

void Bkp::reset() {
  dr_.fill(0);
  rtccr_ = cr_ = csr_ = 0;
}

std::uint32_t Bkp::read(std::uint32_t offset, unsigned) {
  using namespace chip::bkp;
  if (offset >= kDr1 && offset < kDr1 + 4u * kDataRegisters) return dr_[(offset - kDr1) / 4];
  if (offset == kRtccr) return rtccr_;
  if (offset == kCr) return cr_;
  if (offset == kCsr) return csr_;
  soc_.unmodelled(chip::base::kBkp + offset, false);
  return 0;
}

void Bkp::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  using namespace chip::bkp;
  if (!pwr_.backupAccess()) {
    soc_.violation(chip::base::kBkp + offset, "BKP register written without backup-domain access (PWR_CR.DBP): ignored");
    return;
  }
  if (offset >= kDr1 && offset < kDr1 + 4u * kDataRegisters) {
    dr_[(offset - kDr1) / 4] = value & 0xFFFFu;
  } else if (offset == kRtccr) {
    rtccr_ = value & kRtccrWritable;
  } else if (offset == kCr) {
    cr_ = value & kCrWritable;
  } else if (offset == kCsr) {
    csr_ = value & (kCsrTpie | kCsrTef | kCsrTif);
  } else {
    soc_.unmodelled(chip::base::kBkp + offset, true);
  }
}

// ------------------------------------------------------------------ RTC

Rtc::Rtc(Soc& soc, const Pwr& pwr, const Rcc& rcc, Exti& exti) : soc_(soc), pwr_(pwr), rcc_(rcc), exti_(exti) {
  irq_.bind(soc.nvic(), chip::irq::kRtc);
}

void Rtc::reset(Reset kind) {
  using namespace chip::rtc;
  sync_.cancel();
  writeDone_.cancel();
  prlWrite_ = cntWrite_ = alrWrite_ = Pending{};
  crh_ = 0;
  crl_ = kCrlReset;
  if (kind == Reset::PowerOn) {
    prl_ = kPrlReset;
    alr_ = kAlrReset;
    phase_ = cnt_ = 0;
    syncedPulses_ = 0;
    anchor_ = engine::boardClock().now();
    hz_ = rcc_.rtcClockHz();
  }
  irq_.reset();
  schedule();
}

// 128 bits: a count of board cycles times an RTC clock outgrows 64 bits
// within months.
std::uint64_t Rtc::rtcClocks(engine::Cycles at) const {
  return hz_ == 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(at - anchor_) * hz_ / kBoardHz);
}

// The board cycle by which `clocks` RTC clocks have passed since anchor_.
static engine::Cycles afterClocks(engine::Cycles anchor, std::uint64_t clocks, std::uint32_t hz) {
  const unsigned __int128 at = anchor + (static_cast<unsigned __int128>(clocks) * kBoardHz + hz - 1) / hz;
  return at > kNever ? kNever : static_cast<engine::Cycles>(at);
}

std::uint64_t Rtc::pulses() const {
  return (phase_ + rtcClocks(engine::boardClock().now())) / (std::uint64_t{prl_} + 1u);
}

// The divider counts down from PRL to 0, one step per RTC clock.
std::uint32_t Rtc::divider() const {
  const std::uint64_t period = std::uint64_t{prl_} + 1u;
  return prl_ - static_cast<std::uint32_t>((phase_ + rtcClocks(engine::boardClock().now())) % period);
}

engine::Cycles Rtc::pulseAt(std::uint64_t pulse) const {
  return afterClocks(anchor_, pulse * (std::uint64_t{prl_} + 1u) - phase_, hz_);
}

// The prescaler and counter as they are now become the new starting point,
// at the RTC clock edge that made them, and at the RTC clock now selected.
void Rtc::reanchor() {
  syncFlags();
  const engine::Cycles now = engine::boardClock().now();
  const std::uint64_t clocks = rtcClocks(now);
  const std::uint64_t period = std::uint64_t{prl_} + 1u;
  const std::uint64_t total = phase_ + clocks;
  cnt_ += static_cast<std::uint32_t>(total / period);
  phase_ = static_cast<std::uint32_t>(total % period);
  anchor_ = hz_ == 0 ? now : afterClocks(anchor_, clocks, hz_);
  syncedPulses_ = 0;
  hz_ = rcc_.rtcClockHz();
}

void Rtc::clockChanged() {
  if (rcc_.rtcClockHz() == hz_) return;
  reanchor();
  schedule();
}

// SECF at every pulse since the last look, ALRF if the counter reached the
// alarm on the way, OWF if it wrapped.
void Rtc::syncFlags() {
  using namespace chip::rtc;
  const std::uint64_t now = pulses();
  if (now <= syncedPulses_) return;
  const std::uint64_t steps = now - syncedPulses_;
  const std::uint32_t from = cnt_ + static_cast<std::uint32_t>(syncedPulses_);
  syncedPulses_ = now;
  crl_ |= kCrlSecf;
  const std::uint32_t toAlarm = alr_ - from;
  if (toAlarm != 0 && toAlarm <= steps) {
    crl_ |= kCrlAlrf;
    // The alarm's pulse to EXTI line 17.
    exti_.input(chip::exti::kRtcAlarmLine, true);
    exti_.input(chip::exti::kRtcAlarmLine, false);
  }
  if (std::uint64_t{from} + steps > 0xFFFFFFFFu) crl_ |= kCrlOwf;
  updateLine();
}

void Rtc::updateLine() {
  using namespace chip::rtc;
  irq_.set(((crl_ & kCrlSecf) && (crh_ & kCrhSecie)) || ((crl_ & kCrlAlrf) && (crh_ & kCrhAlrie)) ||
           ((crl_ & kCrlOwf) && (crh_ & kCrhOwie)));
}

// An event at the next pulse that raises something: every pulse while the
// second interrupt is on, else the alarm's pulse (it also reaches EXTI),
// or the overflow's while its interrupt is on.
void Rtc::schedule() {
  using namespace chip::rtc;
  tick_.cancel();
  if (hz_ == 0) return;
  const std::uint64_t now = pulses();
  const std::uint32_t current = counter();
  std::uint64_t next = now + (alr_ - current == 0 ? 0x100000000ull : alr_ - current);
  if (crh_ & kCrhOwie) next = std::min<std::uint64_t>(next, now + (0x100000000ull - current));
  if (crh_ & kCrhSecie) next = now + 1;
  const engine::Cycles at = pulseAt(next);
  if (at >= kNever) return;
  tick_.at(at, [this] {
    syncFlags();
    schedule();
  });
}

std::uint32_t Rtc::read(std::uint32_t offset, unsigned) {
  using namespace chip::rtc;
  soc_.counterRead();
  syncFlags();
  switch (offset) {
    case kCrh: return crh_;
    case kCrl: return crl_;
    case kPrlh:  // write-only, read as 0
    case kPrll:
      return 0;
    case kDivh: return divider() >> 16;
    case kDivl: return divider() & 0xFFFFu;
    case kCnth: return counter() >> 16;
    case kCntl: return counter() & 0xFFFFu;
    case kAlrh: return alr_ >> 16;
    case kAlrl: return alr_ & 0xFFFFu;
    default: soc_.unmodelled(chip::base::kRtc + offset, false); return 0;
  }
}

// The configuration writes reach the RTC's clock domain: a new PRL or CNT
// reloads the divider.
void Rtc::finishWrite() {
  using namespace chip::rtc;
  auto merge = [](std::uint32_t old, const Pending& p) {
    if (p.written & 1u) old = (old & 0xFFFF0000u) | (p.value & 0xFFFFu);
    if (p.written & 2u) old = (old & 0x0000FFFFu) | (p.value & 0xFFFF0000u);
    return old;
  };
  crl_ |= kCrlRtoff;
  if (prlWrite_.written == 0 && cntWrite_.written == 0 && alrWrite_.written == 0) return;
  reanchor();
  if (prlWrite_.written != 0 || cntWrite_.written != 0) phase_ = 0;
  prl_ = merge(prl_, prlWrite_) & kPrlMask;
  cnt_ = merge(cnt_, cntWrite_);
  alr_ = merge(alr_, alrWrite_);
  prlWrite_ = cntWrite_ = alrWrite_ = Pending{};
  schedule();
}

void Rtc::writeCrl(std::uint32_t value) {
  using namespace chip::rtc;
  const bool config = crl_ & kCrlCnf;
  if (!(crl_ & kCrlRtoff) && (value & kCrlCnf) != (crl_ & kCrlCnf))
    soc_.violation(chip::base::kRtc + kCrl, "RTC_CRL.CNF changed while RTOFF is 0 (the last write is still in progress)");
  // SECF, ALRF, OWF and RSF clear on a written 0; CNF is written.
  crl_ = (crl_ & ~kCrlCnf & (value | ~kCrlFlags)) | (value & kCrlCnf);
  updateLine();
  // Some RTC clocks from now; with no RTC clock, never.
  auto after = [this](unsigned clocks) { return engine::boardClock().now() + clocks * kBoardHz / hz_ + 1; };
  if (!(value & kCrlRsf) && hz_ != 0) sync_.at(after(kSyncClocks), [this] { crl_ |= kCrlRsf; });
  if (config && !(value & kCrlCnf)) {
    crl_ &= ~kCrlRtoff;
    if (hz_ != 0) writeDone_.at(after(kWriteClocks), [this] { finishWrite(); });
  }
}

void Rtc::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  using namespace chip::rtc;
  const std::uint32_t address = chip::base::kRtc + offset;
  if (!pwr_.backupAccess()) {
    soc_.violation(address, "RTC written without backup-domain access (PWR_CR.DBP): ignored");
    return;
  }
  value &= 0xFFFFu;
  syncFlags();
  if (offset == kCrh) {
    if (!(crl_ & kCrlRtoff)) {
      soc_.violation(address, "RTC written while RTOFF is 0 (the last write is still in progress): ignored");
      return;
    }
    crh_ = value & kCrhWritable;
    updateLine();
    schedule();
    return;
  }
  if (offset == kCrl) {
    writeCrl(value);
    return;
  }
  if (offset == kDivh || offset == kDivl) {
    soc_.violation(address, "write to RTC_DIV, which is read-only");
    return;
  }
  if (!(crl_ & kCrlRtoff)) {
    soc_.violation(address, "RTC written while RTOFF is 0 (the last write is still in progress): ignored");
    return;
  }
  if (!(crl_ & kCrlCnf)) {
    soc_.violation(address, "RTC prescaler, counter or alarm written outside configuration mode: ignored");
    return;
  }
  Pending* p = offset == kPrlh || offset == kPrll   ? &prlWrite_
               : offset == kCnth || offset == kCntl ? &cntWrite_
               : offset == kAlrh || offset == kAlrl ? &alrWrite_
                                                    : nullptr;
  if (p == nullptr) {
    soc_.unmodelled(address, true);
    return;
  }
  const bool high = offset == kPrlh || offset == kCnth || offset == kAlrh;
  if (offset == kPrlh) value &= 0xFu;
  p->value = high ? (p->value & 0xFFFFu) | (value << 16) : (p->value & 0xFFFF0000u) | value;
  p->written |= high ? 2u : 1u;
}

}  // namespace cpu
