#include "peripherals/backup_domain.h"

#include "chip/stm32f103.h"
#include "peripherals/rcc.h"

namespace cpu {
namespace {

constexpr std::uint64_t kBoardHz = engine::kCoreHz;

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

void Rtc::reset() {
  using namespace chip::rtc;
  sync_.cancel();
  crh_ = 0;
  crl_ = kCrlReset;
  prl_ = kPrlReset;
  alr_ = kAlrReset;
  cntBase_ = 0;
  anchor_ = engine::boardClock().now();
}

std::uint32_t Rtc::counter() {
  soc_.counterRead();
  const std::uint32_t hz = rcc_.rtcClockHz();
  if (hz == 0 || (crl_ & chip::rtc::kCrlCnf)) return cntBase_;
  const std::uint64_t rtcTicks = (engine::boardClock().now() - anchor_) * hz / kBoardHz;
  return cntBase_ + static_cast<std::uint32_t>(rtcTicks / (std::uint64_t{prl_ & chip::rtc::kPrlMask} + 1u));
}

void Rtc::reanchor(std::uint32_t counter) {
  cntBase_ = counter;
  anchor_ = engine::boardClock().now();
}

void Rtc::clockChanged() { reanchor(counter()); }

std::uint32_t Rtc::read(std::uint32_t offset, unsigned) {
  using namespace chip::rtc;
  const std::uint32_t count = counter();
  switch (offset) {
    case kCrh: return crh_;
    case kCrl: return crl_;
    case kPrlh:  // write-only, read as 0
    case kPrll:
      return 0;
    case kDivh:
    case kDivl: {
      // The prescaler's divider counts down from PRL to 0 once a second.
      const std::uint32_t hz = rcc_.rtcClockHz();
      const std::uint64_t period = std::uint64_t{prl_ & kPrlMask} + 1u;
      const std::uint64_t ticks =
          hz == 0 || (crl_ & kCrlCnf) ? 0 : (engine::boardClock().now() - anchor_) * hz / kBoardHz;
      const auto div = static_cast<std::uint32_t>(period - 1u - ticks % period);
      return offset == kDivh ? div >> 16 : div & 0xFFFFu;
    }
    case kCnth: return count >> 16;
    case kCntl: return count & 0xFFFFu;
    case kAlrh: return alr_ >> 16;
    case kAlrl: return alr_ & 0xFFFFu;
    default: soc_.unmodelled(chip::base::kRtc + offset, false); return 0;
  }
}

// A write reaches the RTC's own clock domain some RTC clocks later; with
// no RTC clock it never does.
void Rtc::afterRtcClocks(unsigned clocks, std::uint32_t bit) {
  const std::uint32_t hz = rcc_.rtcClockHz();
  if (hz == 0) return;
  sync_.at(engine::boardClock().now() + clocks * kBoardHz / hz + 1, [this, bit] { crl_ |= bit; });
}

void Rtc::writeCrl(std::uint32_t value) {
  using namespace chip::rtc;
  const bool config = crl_ & kCrlCnf;
  const std::uint32_t count = counter();
  if (!(crl_ & kCrlRtoff) && (value & kCrlCnf) != (crl_ & kCrlCnf))
    soc_.violation(chip::base::kRtc + kCrl, "RTC_CRL.CNF changed while RTOFF is 0 (the last write is still in progress)");
  // SECF, ALRF, OWF and RSF clear on a written 0; CNF is written.
  crl_ = (crl_ & ~kCrlCnf & (value | ~kCrlFlags)) | (value & kCrlCnf);
  if (!(value & kCrlRsf)) afterRtcClocks(kSyncClocks, kCrlRsf);
  if (config && !(value & kCrlCnf)) {
    crl_ &= ~kCrlRtoff;
    afterRtcClocks(kWriteClocks, kCrlRtoff);
  }
  reanchor(count);
}

void Rtc::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  using namespace chip::rtc;
  const std::uint32_t address = chip::base::kRtc + offset;
  if (!pwr_.backupAccess()) {
    soc_.violation(address, "RTC written without backup-domain access (PWR_CR.DBP): ignored");
    return;
  }
  value &= 0xFFFFu;
  if (offset == kCrh) {
    crh_ = value & kCrhWritable;
    if (crh_ != 0) soc_.violation(address, "RTC interrupts enabled: they are not modelled");
    return;
  }
  if (offset == kCrl) {
    writeCrl(value);
    return;
  }
  if (!(crl_ & kCrlCnf)) {
    soc_.violation(address, "RTC prescaler, counter or alarm written outside configuration mode: ignored");
    return;
  }
  switch (offset) {
    case kPrlh: prl_ = (prl_ & 0xFFFFu) | ((value & 0xFu) << 16); return;
    case kPrll: prl_ = (prl_ & 0xF0000u) | value; return;
    case kCnth: cntBase_ = (cntBase_ & 0xFFFFu) | (value << 16); return;
    case kCntl: cntBase_ = (cntBase_ & 0xFFFF0000u) | value; return;
    case kAlrh: alr_ = (alr_ & 0xFFFFu) | (value << 16); return;
    case kAlrl: alr_ = (alr_ & 0xFFFF0000u) | value; return;
    default: soc_.unmodelled(address, true);
  }
}

}  // namespace cpu
