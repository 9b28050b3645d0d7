// USART IDLE (RM0008 27.6.1): set once the line has rested for a whole
// frame after a byte; not between bytes sent back to back, once after the
// last, and not again until a new byte has come.
#include "stm32f1.h"

#define USART2_SR REG32(0x40004400u)
#define USART2_DR REG32(0x40004404u)
#define USART2_BRR REG32(0x40004408u)
#define USART2_CR1 REG32(0x4000440Cu)
#define SR_IDLE (1u << 4)
#define SR_RXNE (1u << 5)

int main(void) {
  start_cycle_counter();
  RCC_APB1ENR |= 1u << 17;
  USART2_BRR = 0x341;
  USART2_CR1 = (1u << 13) | (1u << 2);
  uint32_t received = 0, idle_between = 0, idle_after_last = 0;
  const uint32_t start = DWT_CYCCNT;
  while (DWT_CYCCNT - start < 20u * 8000u) {
    const uint32_t sr = USART2_SR;
    if (received >= 1 && received < 4 && (sr & SR_IDLE)) idle_between = 1;
    if (received == 4 && (sr & SR_IDLE)) {
      idle_after_last = 1;
      (void)USART2_DR;  // SR then DR: IDLE cleared
      break;
    }
    if (sr & SR_RXNE) {
      (void)USART2_DR;
      ++received;
    }
  }
  report("received", received);
  report("idle_between", idle_between);
  report("idle_after_last", idle_after_last);
  wait_cycles(5u * 8000u);
  report("idle_again", (USART2_SR & SR_IDLE) != 0);
  return 0;
}
