// A general-purpose timer as an up-counting time base (RM0008 section 15):
// the counter runs at the APB1 timer clock over PSC + 1, an update at ARR
// raises UIF and, with UIE, the timer's interrupt. Capture/compare is not
// modelled. The board's image uses TIM4.
#pragma once

#include <cstdint>

#include "chip/stm32f103.h"
#include "owned_event.h"
#include "peripherals/peripheral.h"

namespace cpu {

class Rcc;

class Timer : public Peripheral {
 public:
  Timer(Soc& soc, const Rcc& rcc, const char* name, std::uint32_t base, int irq);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset();
  // The timer clock changed: the counter goes on from where it is.
  void clockChanged();

 private:
  engine::Cycles tick() const;  // board cycles per count, times the timer clock
  std::uint32_t counter();
  void schedule();
  void update(bool fromOverflow);
  void updateLine();

  Soc& soc_;
  const Rcc& rcc_;
  const char* name_;
  std::uint32_t base_;
  std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, psc_ = 0, pscActive_ = 0;
  std::uint32_t arr_ = chip::tim::kArrReset, arrActive_ = chip::tim::kArrReset;
  std::uint32_t cntBase_ = 0;
  engine::Cycles anchor_ = 0;
  std::uint32_t clockHz_ = chip::rcc::kHsiHz;  // the timer clock since anchor_
  OwnedEvent event_;
  IrqLine irq_;
};

}  // namespace cpu
