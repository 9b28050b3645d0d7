// Interrupt and exception handlers.
#include "board/stm32f1xx_it.h"

#include "board/main.h"

// Faults stop the processor for good; no watchdog brings it back.
void NMI_Handler(void) {}
void HardFault_Handler(void) { platformHalt("HardFault_Handler"); }
void MemManage_Handler(void) { platformHalt("MemManage_Handler"); }
void BusFault_Handler(void) { platformHalt("BusFault_Handler"); }
void UsageFault_Handler(void) { platformHalt("UsageFault_Handler"); }
void DebugMon_Handler(void) {}

// PPS edge on PB4: the callback lives with the clock task.
void EXTI4_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPS_PPS_Pin); }

// The receive DMA runs on in hardware; these only acknowledge.
void DMA1_Channel6_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_usart2_rx); }
void USART2_IRQHandler(void) { HAL_UART_IRQHandler(&huart2); }

// HAL time base. Status bits clear on a written 0 and ignore a 1, so writing
// every bit but bit 0 set clears the update flag alone.
void TIM4_IRQHandler(void) {
  if (__HAL_TIM_GET_FLAG(&htim4, TIM_FLAG_UPDATE) && __HAL_TIM_GET_IT_SOURCE(&htim4, TIM_IT_UPDATE) == SET) {
    __HAL_TIM_CLEAR_IT(&htim4, TIM_IT_UPDATE);
    HAL_IncTick();
  }
}

// Any vector without a handler of its own. Weak: the device start-up code
// may bring its own.
__attribute__((weak)) void Default_Handler(void) { platformHalt("Default_Handler"); }
