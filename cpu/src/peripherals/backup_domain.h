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

class Rtc : public Peripheral {
 public:
  Rtc(Soc& soc, const Pwr& pwr, const Rcc& rcc) : soc_(soc), pwr_(pwr), rcc_(rcc) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset();  // a backup-domain reset
  // The RTC clock is about to change or has changed (RCC's call).
  void clockChanged();

 private:
  std::uint32_t counter();
  void reanchor(std::uint32_t counter);
  void writeCrl(std::uint32_t value);
  void afterRtcClocks(unsigned clocks, std::uint32_t bit);

  Soc& soc_;
  const Pwr& pwr_;
  const Rcc& rcc_;
  std::uint32_t crh_ = 0, crl_ = chip::rtc::kCrlReset, prl_ = chip::rtc::kPrlReset, alr_ = chip::rtc::kAlrReset;
  std::uint32_t cntBase_ = 0;      // the counter at anchor_
  engine::Cycles anchor_ = 0;
  OwnedEvent sync_;
};

}  // namespace cpu
