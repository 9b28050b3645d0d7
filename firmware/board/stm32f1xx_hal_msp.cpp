// Low-level set-up hooks the HAL calls back from its init functions.
#include "board/main.h"

void HAL_MspInit(void) {
  __HAL_RCC_AFIO_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();

  HAL_NVIC_SetPriority(PendSV_IRQn, 15, 0);

  // JTAG off, serial-wire debug on: frees PA15, PB3 and PB4, and PB4
  // carries the PPS input.
  __HAL_AFIO_REMAP_SWJ_NOJTAG();
}

void HAL_RTC_MspInit(RTC_HandleTypeDef* rtc) {
  if (rtc->Instance != RTC) {
    return;
  }
  HAL_PWR_EnableBkUpAccess();
  __HAL_RCC_BKP_CLK_ENABLE();
  __HAL_RCC_RTC_ENABLE();
}

void HAL_UART_MspInit(UART_HandleTypeDef* uart) {
  if (uart->Instance != USART2) {
    return;
  }
  __HAL_RCC_USART2_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();

  initPins(GPS_TX_GPIO_Port, GPS_TX_Pin, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  initPins(GPS_RX_GPIO_Port, GPS_RX_Pin, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW);

  // Receive DMA: data register into the UART task's 256-byte ring, for ever.
  hdma_usart2_rx.Instance = DMA1_Channel6;
  hdma_usart2_rx.Init.Direction = DMA_PERIPH_TO_MEMORY;
  hdma_usart2_rx.Init.PeriphInc = DMA_PINC_DISABLE;
  hdma_usart2_rx.Init.MemInc = DMA_MINC_ENABLE;
  hdma_usart2_rx.Init.PeriphDataAlignment = DMA_PDATAALIGN_BYTE;
  hdma_usart2_rx.Init.MemDataAlignment = DMA_MDATAALIGN_BYTE;
  hdma_usart2_rx.Init.Mode = DMA_CIRCULAR;
  hdma_usart2_rx.Init.Priority = DMA_PRIORITY_LOW;
  if (HAL_DMA_Init(&hdma_usart2_rx) != HAL_OK) {
    Error_Handler();
  }
  __HAL_LINKDMA(uart, hdmarx, hdma_usart2_rx);

  HAL_NVIC_SetPriority(USART2_IRQn, 5, 0);
  HAL_NVIC_EnableIRQ(USART2_IRQn);
}
