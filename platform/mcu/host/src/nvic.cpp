// The HAL's NVIC calls, carried to the simulated core.
#include <string>

#include "detail.h"
#include "mcu/cpu_core.h"
#include "stm32f1xx_hal.h"

namespace mcu {
namespace {

const char* const kDeviceIrqNames[CpuCore::kIrqCount] = {
    "WWDG", "PVD", "TAMPER", "RTC", "FLASH", "RCC", "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4",
    "DMA1_Channel1", "DMA1_Channel2", "DMA1_Channel3", "DMA1_Channel4", "DMA1_Channel5", "DMA1_Channel6",
    "DMA1_Channel7", "ADC1_2", "USB_HP_CAN1_TX", "USB_LP_CAN1_RX0", "CAN1_RX1", "CAN1_SCE", "EXTI9_5",
    "TIM1_BRK", "TIM1_UP", "TIM1_TRG_COM", "TIM1_CC", "TIM2", "TIM3", "TIM4", "I2C1_EV", "I2C1_ER", "I2C2_EV",
    "I2C2_ER", "SPI1", "SPI2", "USART1", "USART2", "USART3", "EXTI15_10", "RTC_Alarm", "USBWakeUp"};

std::string irqName(IRQn_Type irq) {
  if (irq >= 0 && irq < CpuCore::kIrqCount) return std::string(kDeviceIrqNames[irq]) + "_IRQn";
  return "IRQn " + std::to_string(static_cast<int>(irq));
}

// A device interrupt line of the NVIC (system exceptions have none).
bool isDeviceIrq(IRQn_Type irq) { return irq >= 0 && irq < CpuCore::kIrqCount; }

}  // namespace
}  // namespace mcu

extern "C" {

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  mcu::detail::chargeHal();
  // Only the grouping the kernel relies on is modelled: all four bits
  // pre-empt, none is a sub-priority.
  if (PriorityGroup != NVIC_PRIORITYGROUP_4)
    mcu::reportMisuse("HAL_NVIC_SetPriorityGrouping(" + std::to_string(PriorityGroup) +
                        "): only 4 pre-emption bits are supported");
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  mcu::detail::chargeHal();
  if (IRQn < mcu::CpuCore::kFirstIrq || IRQn >= mcu::CpuCore::kIrqCount) {
    mcu::reportMisuse("HAL_NVIC_SetPriority on " + mcu::irqName(IRQn) + ", which does not exist");
    return;
  }
  if (PreemptPriority > 15 || SubPriority != 0)
    mcu::reportMisuse("HAL_NVIC_SetPriority(" + mcu::irqName(IRQn) + ", " + std::to_string(PreemptPriority) +
                        ", " + std::to_string(SubPriority) + "): priorities are 0-15 with no sub-priority");
  mcu::cpuCore().setPriority(IRQn, static_cast<std::uint8_t>(PreemptPriority & 0xFu));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  mcu::detail::chargeHal();
  if (!mcu::isDeviceIrq(IRQn)) {
    mcu::reportMisuse("HAL_NVIC_EnableIRQ on " + mcu::irqName(IRQn) + ", which is not a device interrupt");
    return;
  }
  if (!mcu::cpuCore().hasOwnHandler(IRQn))
    mcu::reportMisuse("HAL_NVIC_EnableIRQ on " + mcu::irqName(IRQn) + ", which has no handler in the vector table");
  mcu::cpuCore().enable(IRQn);
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  mcu::detail::chargeHal();
  if (!mcu::isDeviceIrq(IRQn)) {
    mcu::reportMisuse("HAL_NVIC_DisableIRQ on " + mcu::irqName(IRQn) + ", which is not a device interrupt");
    return;
  }
  mcu::cpuCore().disable(IRQn);
}

}  // extern "C"
