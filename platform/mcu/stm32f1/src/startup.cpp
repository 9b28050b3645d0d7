// Reset path and vector table of the STM32F103 (medium density, 43 device
// interrupts): prepares RAM, resets the clock tree to the internal
// oscillator, runs the static constructors and calls main().
#include <cstdint>

#include "stm32f1/registers.h"

using namespace stm32f1;

// Placed by the linker script.
extern "C" {
extern std::uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
extern void (*__preinit_array_start[])();
extern void (*__preinit_array_end[])();
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
}

int main();

extern "C" {

void Reset_Handler();

// Any vector without a handler of its own stops here for good.
void Default_Handler() {
  for (;;) {
  }
}

// The firmware and the kernel port define these; until one does, the
// vector stops in Default_Handler.
#define GPSCLOCK_WEAK_VECTOR(name) void name() __attribute__((weak, alias("Default_Handler")));
GPSCLOCK_WEAK_VECTOR(NMI_Handler)
GPSCLOCK_WEAK_VECTOR(HardFault_Handler)
GPSCLOCK_WEAK_VECTOR(MemManage_Handler)
GPSCLOCK_WEAK_VECTOR(BusFault_Handler)
GPSCLOCK_WEAK_VECTOR(UsageFault_Handler)
GPSCLOCK_WEAK_VECTOR(SVC_Handler)
GPSCLOCK_WEAK_VECTOR(DebugMon_Handler)
GPSCLOCK_WEAK_VECTOR(PendSV_Handler)
GPSCLOCK_WEAK_VECTOR(SysTick_Handler)
GPSCLOCK_WEAK_VECTOR(WWDG_IRQHandler)
GPSCLOCK_WEAK_VECTOR(PVD_IRQHandler)
GPSCLOCK_WEAK_VECTOR(TAMPER_IRQHandler)
GPSCLOCK_WEAK_VECTOR(RTC_IRQHandler)
GPSCLOCK_WEAK_VECTOR(FLASH_IRQHandler)
GPSCLOCK_WEAK_VECTOR(RCC_IRQHandler)
GPSCLOCK_WEAK_VECTOR(EXTI0_IRQHandler)
GPSCLOCK_WEAK_VECTOR(EXTI1_IRQHandler)
GPSCLOCK_WEAK_VECTOR(EXTI2_IRQHandler)
GPSCLOCK_WEAK_VECTOR(EXTI3_IRQHandler)
GPSCLOCK_WEAK_VECTOR(EXTI4_IRQHandler)
GPSCLOCK_WEAK_VECTOR(DMA1_Channel1_IRQHandler)
GPSCLOCK_WEAK_VECTOR(DMA1_Channel2_IRQHandler)
GPSCLOCK_WEAK_VECTOR(DMA1_Channel3_IRQHandler)
GPSCLOCK_WEAK_VECTOR(DMA1_Channel4_IRQHandler)
GPSCLOCK_WEAK_VECTOR(DMA1_Channel5_IRQHandler)
GPSCLOCK_WEAK_VECTOR(DMA1_Channel6_IRQHandler)
GPSCLOCK_WEAK_VECTOR(DMA1_Channel7_IRQHandler)
GPSCLOCK_WEAK_VECTOR(ADC1_2_IRQHandler)
GPSCLOCK_WEAK_VECTOR(USB_HP_CAN1_TX_IRQHandler)
GPSCLOCK_WEAK_VECTOR(USB_LP_CAN1_RX0_IRQHandler)
GPSCLOCK_WEAK_VECTOR(CAN1_RX1_IRQHandler)
GPSCLOCK_WEAK_VECTOR(CAN1_SCE_IRQHandler)
GPSCLOCK_WEAK_VECTOR(EXTI9_5_IRQHandler)
GPSCLOCK_WEAK_VECTOR(TIM1_BRK_IRQHandler)
GPSCLOCK_WEAK_VECTOR(TIM1_UP_IRQHandler)
GPSCLOCK_WEAK_VECTOR(TIM1_TRG_COM_IRQHandler)
GPSCLOCK_WEAK_VECTOR(TIM1_CC_IRQHandler)
GPSCLOCK_WEAK_VECTOR(TIM2_IRQHandler)
GPSCLOCK_WEAK_VECTOR(TIM3_IRQHandler)
GPSCLOCK_WEAK_VECTOR(TIM4_IRQHandler)
GPSCLOCK_WEAK_VECTOR(I2C1_EV_IRQHandler)
GPSCLOCK_WEAK_VECTOR(I2C1_ER_IRQHandler)
GPSCLOCK_WEAK_VECTOR(I2C2_EV_IRQHandler)
GPSCLOCK_WEAK_VECTOR(I2C2_ER_IRQHandler)
GPSCLOCK_WEAK_VECTOR(SPI1_IRQHandler)
GPSCLOCK_WEAK_VECTOR(SPI2_IRQHandler)
GPSCLOCK_WEAK_VECTOR(USART1_IRQHandler)
GPSCLOCK_WEAK_VECTOR(USART2_IRQHandler)
GPSCLOCK_WEAK_VECTOR(USART3_IRQHandler)
GPSCLOCK_WEAK_VECTOR(EXTI15_10_IRQHandler)
GPSCLOCK_WEAK_VECTOR(RTC_Alarm_IRQHandler)
GPSCLOCK_WEAK_VECTOR(USBWakeUp_IRQHandler)
#undef GPSCLOCK_WEAK_VECTOR

}  // extern "C"

namespace {

using Vector = void (*)();

struct VectorTable {
  const void* initialStack;
  Vector system[15];
  Vector device[chip::irq::kCount];
};

// The clock tree as after a power-on reset: the internal 8 MHz oscillator
// drives everything, no PLL, no dividers, no clock interrupts.
void systemInit() {
  RccRegs& r = rccRegs();
  r.CR |= rcc::kCrHsiOn;
  r.CFGR &= ~(rcc::kCfgrSwMask | rcc::kCfgrSwsMask | rcc::kCfgrHpreMask | rcc::kCfgrPpre1Mask |
              rcc::kCfgrPpre2Mask | rcc::kCfgrAdcpreMask | rcc::kCfgrMcoMask);
  r.CR &= ~(rcc::kCrHseOn | rcc::kCrCssOn | rcc::kCrPllOn);
  r.CR &= ~rcc::kCrHseByp;
  r.CFGR &= ~(rcc::kCfgrPllBits | rcc::kCfgrUsbPre);
  r.CIR = rcc::kCirReadyClears | rcc::kCirCssc;  // every ready interrupt off and cleared
  // Exception frames on 8-byte boundaries, as the calling convention wants;
  // the F103's core revision does not do this by default.
  scbRegs().CCR |= scb::kCcrStkAlign;
}

}  // namespace

extern "C" __attribute__((section(".isr_vector"), used)) const VectorTable gpsclockVectors = {
    &_estack,
    {
        Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler, UsageFault_Handler,
        nullptr, nullptr, nullptr, nullptr,  // reserved
        SVC_Handler, DebugMon_Handler, nullptr, PendSV_Handler, SysTick_Handler,
    },
    {
        WWDG_IRQHandler,          PVD_IRQHandler,
        TAMPER_IRQHandler,        RTC_IRQHandler,
        FLASH_IRQHandler,         RCC_IRQHandler,
        EXTI0_IRQHandler,         EXTI1_IRQHandler,
        EXTI2_IRQHandler,         EXTI3_IRQHandler,
        EXTI4_IRQHandler,         DMA1_Channel1_IRQHandler,
        DMA1_Channel2_IRQHandler, DMA1_Channel3_IRQHandler,
        DMA1_Channel4_IRQHandler, DMA1_Channel5_IRQHandler,
        DMA1_Channel6_IRQHandler, DMA1_Channel7_IRQHandler,
        ADC1_2_IRQHandler,        USB_HP_CAN1_TX_IRQHandler,
        USB_LP_CAN1_RX0_IRQHandler, CAN1_RX1_IRQHandler,
        CAN1_SCE_IRQHandler,      EXTI9_5_IRQHandler,
        TIM1_BRK_IRQHandler,      TIM1_UP_IRQHandler,
        TIM1_TRG_COM_IRQHandler,  TIM1_CC_IRQHandler,
        TIM2_IRQHandler,          TIM3_IRQHandler,
        TIM4_IRQHandler,          I2C1_EV_IRQHandler,
        I2C1_ER_IRQHandler,       I2C2_EV_IRQHandler,
        I2C2_ER_IRQHandler,       SPI1_IRQHandler,
        SPI2_IRQHandler,          USART1_IRQHandler,
        USART2_IRQHandler,        USART3_IRQHandler,
        EXTI15_10_IRQHandler,     RTC_Alarm_IRQHandler,
        USBWakeUp_IRQHandler,
    },
};

extern "C" void Reset_Handler() {
  for (std::uint32_t *src = &_sidata, *dst = &_sdata; dst < &_edata;) {
    *dst++ = *src++;
  }
  for (std::uint32_t* dst = &_sbss; dst < &_ebss;) {
    *dst++ = 0;
  }
  systemInit();
  scbRegs().VTOR = reinterpret_cast<std::uintptr_t>(&gpsclockVectors);

  for (void (**ctor)() = __preinit_array_start; ctor < __preinit_array_end; ++ctor) {
    (*ctor)();
  }
  for (void (**ctor)() = __init_array_start; ctor < __init_array_end; ++ctor) {
    (*ctor)();
  }
  main();
  for (;;) {
  }
}
