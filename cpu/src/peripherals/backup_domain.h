// The backup domain (RM0008 sections 6 and 18): the BKP data registers and
// the RTC, a 32-bit seconds counter behind a 20-bit prescaler in a clock
// domain of its own. Both keep their state over a system reset; a write
// needs PWR_CR.DBP.
#pragma once

#include <array>
#include <cstdint>

#include "chip/stm32f103.h"
#include "owned_event.h"
#include "peripherals/peripheral.h"

namespace cpu {

class Exti;
class Pwr;
class Rcc;

class Bkp : public Peripheral {
 public:
  Bkp(Soc& soc, const Pwr& pwr) : soc_(soc), pwr_(pwr) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset();  // a backup-domain reset

 private:
  Soc& soc_;
  const Pwr& pwr_;
  std::array<std::uint32_t, chip::bkp::kDataRegisters> dr_{};
  std::uint32_t rtccr_ = 0, cr_ = 0, csr_ = 0;
};

// The RTC's prescaler divides the RTC clock by PRL + 1 into TR_CLK, whose
// pulses count the counter up and raise SECF (and ALRF when the counter
// reaches ALR, OWF when it wraps). It runs on by itself: only a new PRL or
// CNT reloads it. Prescaler, counter and alarm take writes in
// configuration mode, carried out when CNF is cleared, three RTC clocks
// later (RTOFF low meanwhile).
class Rtc : public Peripheral {
 public:
  Rtc(Soc& soc, const Pwr& pwr, const Rcc& rcc, Exti& exti);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  // A backup-domain reset resets it all; a system reset only the APB side
  // (the control registers).
  void reset(Reset kind);
  // The RTC clock may have changed (its selection, its oscillator).
  void clockChanged();

 private:
  std::uint64_t rtcClocks(engine::Cycles at) const;  // since anchor_
  std::uint64_t pulses() const;                      // TR_CLK pulses since anchor_
  std::uint32_t counter() const { return cnt_ + static_cast<std::uint32_t>(pulses()); }
  std::uint32_t divider() const;
  void reanchor();
  engine::Cycles pulseAt(std::uint64_t pulse) const;  // the cycle of pulse `pulse` after anchor_
  void syncFlags();
  void schedule();
  void updateLine();
  void writeCrl(std::uint32_t value);
  void finishWrite();

  Soc& soc_;
  const Pwr& pwr_;
  const Rcc& rcc_;
  Exti& exti_;
  std::uint32_t crh_ = 0, crl_ = chip::rtc::kCrlReset, prl_ = chip::rtc::kPrlReset, alr_ = chip::rtc::kAlrReset;
  // The prescaler and counter at anchor_, running at hz_ RTC clocks a second
  // since: phase_ clocks since the divider's last reload, cnt_ the counter.
  engine::Cycles anchor_ = 0;
  std::uint32_t hz_ = 0;
  std::uint32_t phase_ = 0;
  std::uint32_t cnt_ = 0;
  // Where the flags were last brought up to date: pulses since anchor_ and
  // the counter then.
  std::uint64_t syncedPulses_ = 0;
  // Writes made in configuration mode, carried out with the next exit.
  struct Pending {
    std::uint32_t value = 0, written = 0;  // the halves written: bit 0 low, bit 1 high
  } prlWrite_, cntWrite_, alrWrite_;
  OwnedEvent sync_, writeDone_, tick_;
  IrqLine irq_;
};

}  // namespace cpu
