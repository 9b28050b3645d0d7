#include "vectors.h"

#include <string>

#include "board/stm32f1xx_it.h"
#include "hostport.h"
#include "mcu/cpu_core.h"

namespace vboard {
namespace {

// Device interrupts 0..42 of the medium-density STM32F103, in order.
constexpr const char* kDeviceVectors[mcu::CpuCore::kIrqCount] = {
    "WWDG_IRQHandler",          "PVD_IRQHandler",           "TAMPER_IRQHandler",
    "RTC_IRQHandler",           "FLASH_IRQHandler",         "RCC_IRQHandler",
    "EXTI0_IRQHandler",         "EXTI1_IRQHandler",         "EXTI2_IRQHandler",
    "EXTI3_IRQHandler",         "EXTI4_IRQHandler",         "DMA1_Channel1_IRQHandler",
    "DMA1_Channel2_IRQHandler", "DMA1_Channel3_IRQHandler", "DMA1_Channel4_IRQHandler",
    "DMA1_Channel5_IRQHandler", "DMA1_Channel6_IRQHandler", "DMA1_Channel7_IRQHandler",
    "ADC1_2_IRQHandler",        "USB_HP_CAN1_TX_IRQHandler", "USB_LP_CAN1_RX0_IRQHandler",
    "CAN1_RX1_IRQHandler",      "CAN1_SCE_IRQHandler",      "EXTI9_5_IRQHandler",
    "TIM1_BRK_IRQHandler",      "TIM1_UP_IRQHandler",       "TIM1_TRG_COM_IRQHandler",
    "TIM1_CC_IRQHandler",       "TIM2_IRQHandler",          "TIM3_IRQHandler",
    "TIM4_IRQHandler",          "I2C1_EV_IRQHandler",       "I2C1_ER_IRQHandler",
    "I2C2_EV_IRQHandler",       "I2C2_ER_IRQHandler",       "SPI1_IRQHandler",
    "SPI2_IRQHandler",          "USART1_IRQHandler",        "USART2_IRQHandler",
    "USART3_IRQHandler",        "EXTI15_10_IRQHandler",     "RTC_Alarm_IRQHandler",
    "USBWakeUp_IRQHandler",
};

struct Vector {
  IRQn_Type irq;
  const char* name;
  mcu::Handler handler;  // nullptr: the kernel port's
};

// System exceptions (the reserved numbers between them have no entry).
constexpr Vector kSystemVectors[] = {
    {NonMaskableInt_IRQn, "NMI_Handler", NMI_Handler},
    {HardFault_IRQn, "HardFault_Handler", HardFault_Handler},
    {MemoryManagement_IRQn, "MemManage_Handler", MemManage_Handler},
    {BusFault_IRQn, "BusFault_Handler", BusFault_Handler},
    {UsageFault_IRQn, "UsageFault_Handler", UsageFault_Handler},
    {SVCall_IRQn, "SVC_Handler", nullptr},
    {DebugMonitor_IRQn, "DebugMon_Handler", DebugMon_Handler},
    {PendSV_IRQn, "PendSV_Handler", nullptr},
    {SysTick_IRQn, "SysTick_Handler", nullptr},
};

// Device interrupts the firmware handles itself.
constexpr Vector kFirmwareIrqs[] = {
    {EXTI4_IRQn, "EXTI4_IRQHandler", EXTI4_IRQHandler},
    {DMA1_Channel6_IRQn, "DMA1_Channel6_IRQHandler", DMA1_Channel6_IRQHandler},
    {TIM4_IRQn, "TIM4_IRQHandler", TIM4_IRQHandler},
    {USART2_IRQn, "USART2_IRQHandler", USART2_IRQHandler},
};

}  // namespace

const char* vectorName(IRQn_Type irq) {
  const int n = static_cast<int>(irq);
  if (n >= 0 && n < mcu::CpuCore::kIrqCount) {
    return kDeviceVectors[n];
  }
  for (const Vector& v : kSystemVectors) {
    if (v.irq == irq) {
      return v.name;
    }
  }
  return nullptr;
}

void unhandledVector() {
  const IRQn_Type irq = mcu::cpuCore().activeIrq();
  const char* name = vectorName(irq);
  const std::string message = std::string("Default_Handler reached: no handler for ") +
                              (name != nullptr ? name : "an unknown vector") + " (IRQn " +
                              std::to_string(static_cast<int>(irq)) + ")";
  hostport::halt(message.c_str());
}

void installVectors() {
  mcu::CpuCore& core = mcu::cpuCore();
  for (const Vector& v : kSystemVectors) {
    if (v.handler != nullptr) {
      core.setHandler(v.irq, v.handler);
    }
  }
  core.setDefaultHandler(unhandledVector);
  for (int n = 0; n < mcu::CpuCore::kIrqCount; ++n) {
    core.setHandler(static_cast<IRQn_Type>(n), unhandledVector);
  }
  for (const Vector& v : kFirmwareIrqs) {
    core.setHandler(v.irq, v.handler);
  }
}

}  // namespace vboard
