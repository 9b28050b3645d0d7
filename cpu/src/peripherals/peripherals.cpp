#include "peripherals/peripherals.h"

#include "register_access.h"

namespace cpu {

void Soc::unmodelled(std::uint32_t address, bool write) {
  violation(address, std::string(write ? "write to" : "read of") + " register " + hex(address) +
                         ", which is not modelled (reads give 0)");
}

Peripherals::Peripherals(Soc& soc, const Options& options)
    : pwr(soc),
      rcc(soc, pwr, options),
      flash(soc, rcc),
      afio(soc),
      exti(soc, afio),
      bkp(soc, pwr),
      rtc(soc, pwr, rcc, exti),
      gpio{{{soc, 0, afio, exti}, {soc, 1, afio, exti}, {soc, 2, afio, exti}, {soc, 3, afio, exti}}},
      dma1(soc),
      usart2(soc, rcc, dma1, gpio[0].net(3)),  // USART2_RX on PA3
      tim4(soc, rcc, "TIM4", chip::base::kTim4, chip::irq::kTim4),
      systemMemory(soc),
      optionBytes(soc),
      dbgmcu(soc) {
  rcc.connect(flash);
  afio.onRemap([this] {
    for (GpioPort& port : gpio) port.redrive();
  });
  dma1.connect(rcc);
  rcc.onClockTreeChange([this] { tim4.clockChanged(); });
  rcc.onRtcClockChange([this] { rtc.clockChanged(); });
  rcc.onBackupDomainReset([this] {
    bkp.reset();
    rtc.reset(Reset::PowerOn);
  });
}

void Peripherals::reset(Reset kind) {
  rcc.reset(kind);
  flash.reset();
  pwr.reset();
  afio.reset();
  exti.reset();
  if (kind == Reset::PowerOn) bkp.reset();
  rtc.reset(kind);
  for (GpioPort& port : gpio) port.reset();
  usart2.reset();
  dma1.reset();
  tim4.reset();
  if (kind == Reset::PowerOn) dbgmcu.reset();  // DBGMCU_CR is reset by power-on only
}

}  // namespace cpu
