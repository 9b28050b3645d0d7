// Interrupt and exception handlers.
#include "board/stm32f1xx_it.h"

#include "board/main.h"
#include "task.h"

namespace {

// Straight to the console port, not through the printer: these run on the
// main stack, which the fault and switch handlers share with little room.
void consoleText(const char* text) {
  while (*text != '\0') ITM_SendChar(static_cast<uint8_t>(*text++));
}

void noteStackOverflow(const char* task) {
  consoleText("stack overflow in task ");
  consoleText(task);
  consoleText("\n");
}

// A task that ran past its stack may be why a fault handler runs: say so
// before the processor stops.
void noteOverflowedStack() {
  TaskHandle_t task = xTaskFindOverflowedStack();
  if (task != NULL) noteStackOverflow(pcTaskGetName(task));
}

}  // namespace

// Faults stop the processor for good; no watchdog brings it back.
void NMI_Handler(void) {}
void HardFault_Handler(void) {
  noteOverflowedStack();
  platformHalt("HardFault_Handler");
}
void MemManage_Handler(void) {
  noteOverflowedStack();
  platformHalt("MemManage_Handler");
}
void BusFault_Handler(void) {
  noteOverflowedStack();
  platformHalt("BusFault_Handler");
}
void UsageFault_Handler(void) {
  noteOverflowedStack();
  platformHalt("UsageFault_Handler");
}

// The kernel found a broken stack guard at a task switch; it stops the
// board when this returns.
void vApplicationStackOverflowHook(TaskHandle_t task, char* name) {
  (void)task;
  noteStackOverflow(name);
}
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
