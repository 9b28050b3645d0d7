#include "tasks/task_uart.h"

#include "board/main.h"
#include "cmsis_os.h"
#include "gps/uart.h"

void TaskUart(void const* argument) {
  (void)argument;
  initUartRxBuffer(&huart2);
  // Starting the reception enabled the parity and error interrupts; with
  // them off a damaged byte simply reaches the ring and fails its checksum.
  USART2->CR1 &= ~USART_CR1_PEIE;
  USART2->CR3 &= ~USART_CR3_EIE;
  for (;;) {
    checkUartRxData();
    osDelay(1);
  }
}
