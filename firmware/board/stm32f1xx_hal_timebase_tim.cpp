// The HAL's 1 ms time base on TIM4 (SysTick belongs to the kernel).
#include "board/main.h"

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  HAL_NVIC_SetPriority(TIM4_IRQn, TickPriority, 0);
  HAL_NVIC_EnableIRQ(TIM4_IRQn);
  __HAL_RCC_TIM4_CLK_ENABLE();

  // APB1 timers run at PCLK1 while APB1 is undivided (as out of reset) and
  // at twice PCLK1 while it is divided; count at 1 MHz and update every
  // 1000 counts.
  RCC_ClkInitTypeDef clocks;
  uint32_t flashLatency;
  HAL_RCC_GetClockConfig(&clocks, &flashLatency);
  const uint32_t pclk1 = HAL_RCC_GetPCLK1Freq();
  const uint32_t timerClock = clocks.APB1CLKDivider == RCC_HCLK_DIV1 ? pclk1 : 2u * pclk1;
  const uint32_t prescaler = timerClock / 1000000u - 1u;

  htim4.Instance = TIM4;
  htim4.Init.Period = 1000000u / 1000u - 1u;
  htim4.Init.Prescaler = prescaler;
  htim4.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  htim4.Init.CounterMode = TIM_COUNTERMODE_UP;
  if (HAL_TIM_Base_Init(&htim4) != HAL_OK) {
    return HAL_ERROR;
  }
  return HAL_TIM_Base_Start_IT(&htim4);
}
