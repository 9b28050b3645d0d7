// TIM4's update interrupt is a level (RM0008 15.3, 15.4.5): UIF stays set
// until software clears it, so a handler that leaves it set is entered
// again as soon as it returns. This one clears it from its third entry on:
// three entries for the first update, one for each after.
#include "stm32f1.h"

#define TIM4_CR1 REG32(0x40000800u)
#define TIM4_DIER REG32(0x4000080Cu)
#define TIM4_SR REG32(0x40000810u)
#define TIM4_EGR REG32(0x40000814u)
#define TIM4_PSC REG32(0x40000828u)
#define TIM4_ARR REG32(0x4000082Cu)

static volatile uint32_t entries;

void exception_46(void) {  // TIM4
  if (++entries >= 3) TIM4_SR = ~1u;
}

int main(void) {
  start_cycle_counter();
  RCC_APB1ENR |= 1u << 2;
  TIM4_PSC = 7;    // 1 MHz
  TIM4_ARR = 999;  // an update each millisecond
  TIM4_EGR = 1;    // UG: load the prescaler
  TIM4_SR = 0;
  TIM4_DIER = 1;  // UIE
  NVIC_ISER(0) = 1u << 30;
  TIM4_CR1 = 1;  // CEN
  wait_cycles(1500u * 8u);
  report("entries_after_first_update", entries);
  wait_cycles(2000u * 8u);
  report("entries_after_third_update", entries);
  TIM4_CR1 = 0;
  return 0;
}
