// Every emulated peripheral of the STM32F103C8, wired to each other as on
// the chip. The address map (address_map.cpp) puts them on the bus.
#pragma once

#include <array>

#include "cpu/machine.h"
#include "peripherals/backup_domain.h"
#include "peripherals/gpio.h"
#include "peripherals/rcc.h"
#include "peripherals/system.h"
#include "peripherals/timer.h"
#include "peripherals/usart_dma.h"

namespace cpu {

struct Peripherals {
  Peripherals(Soc& soc, const Options& options);
  Peripherals(const Peripherals&) = delete;
  Peripherals& operator=(const Peripherals&) = delete;
  void reset(Reset kind);

  Pwr pwr;
  Rcc rcc;
  FlashInterface flash;
  Afio afio;
  Exti exti;
  Bkp bkp;
  Rtc rtc;
  std::array<GpioPort, chip::gpio::kPorts> gpio;
  Dma dma1;
  Usart usart2;
  Timer tim4;
  SystemMemory systemMemory;
  OptionBytes optionBytes;
  Dbgmcu dbgmcu;
};

}  // namespace cpu
