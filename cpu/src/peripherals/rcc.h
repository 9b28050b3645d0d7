// Reset and clock control and the flash interface (RM0008 sections 7 and
// 3.3.3): the oscillators with their start-up times, the PLL, the clock
// switch, the bus dividers, the clock gates, the backup domain's control
// register, the reset flags and the flash wait states.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cpu/machine.h"
#include "owned_event.h"
#include "peripherals/peripheral.h"

namespace cpu {

class FlashInterface;
class Pwr;

class Rcc : public Peripheral {
 public:
  Rcc(Soc& soc, const Pwr& pwr, const Options& options);
  void connect(FlashInterface& flash) { flash_ = &flash; }

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset(Reset kind);

  // The clock tree now.
  std::uint32_t sysclkHz() const;
  std::uint32_t hclkHz() const;
  std::uint32_t pclk1Hz() const;
  std::uint32_t timerClock1Hz() const;  // TIM2-4: PCLK1, doubled when APB1 is divided
  std::uint32_t rtcClockHz() const;     // 0 while the RTC has no running clock
  // The enable registers the address map checks the clock gates against.
  const std::uint32_t& ahbenr() const { return ahbenr_; }
  const std::uint32_t& apb2enr() const { return apb2enr_; }
  const std::uint32_t& apb1enr() const { return apb1enr_; }

  void setOscillatorDead(Oscillator which, bool dead) { (which == Oscillator::Hse ? hseDead_ : lseDead_) = dead; }
  // Called after every change of the clocks from SYSCLK down (a switch, a
  // divider): whoever counts in one of them goes on at the new rate.
  void onClockTreeChange(std::function<void()> listener) { treeListeners_.push_back(std::move(listener)); }
  // Called after a change that may have changed the RTC's clock (its
  // selection, its oscillator started or stopped).
  void onRtcClockChange(std::function<void()> listener) { rtcListeners_.push_back(std::move(listener)); }
  // Called at a backup-domain reset (BDRST): the RTC and the BKP registers.
  void onBackupDomainReset(std::function<void()> listener) { backupListeners_.push_back(std::move(listener)); }

 private:
  void writeCr(std::uint32_t value);
  void writeCfgr(std::uint32_t value);
  void writeBdcr(std::uint32_t value);
  void writeCsr(std::uint32_t value);
  void startPll();
  void hsiStarted();
  void hseStarted();
  void lseStarted();
  void resetBackupDomain();
  void rtcClockChanged();
  void treeChanged();

  Soc& soc_;
  const Pwr& pwr_;
  FlashInterface* flash_ = nullptr;
  engine::Cycles hsiStartup_, hseStartup_, pllLock_, lseStartup_, lsiStartup_;
  std::uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, apb2enr_ = 0,
                apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
  bool hseDead_ = false, lseDead_ = false;
  OwnedEvent hsiReady_, hseReady_, pllReady_, lseReady_, lsiReady_;
  std::vector<std::function<void()>> treeListeners_, rtcListeners_, backupListeners_;
};

class FlashInterface : public Peripheral {
 public:
  FlashInterface(Soc& soc, const Rcc& rcc) : soc_(soc), rcc_(rcc) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset() { acr_ = chip::flash::kAcrReset; }
  unsigned waitStates() const { return acr_ & chip::flash::kAcrLatencyMask; }
  // A breach if SYSCLK now needs more wait states than are set.
  void checkWaitStates(std::uint32_t address, const char* what) const;

 private:
  Soc& soc_;
  const Rcc& rcc_;
  std::uint32_t acr_ = chip::flash::kAcrReset;
};

class Pwr : public Peripheral {
 public:
  explicit Pwr(Soc& soc) : soc_(soc) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset() { cr_ = csr_ = 0; }
  // PWR_CR.DBP: writes to the backup domain (RTC, BKP, RCC_BDCR) take effect.
  bool backupAccess() const { return cr_ & chip::pwr::kCrDbp; }

 private:
  Soc& soc_;
  std::uint32_t cr_ = 0, csr_ = 0;
};

}  // namespace cpu
