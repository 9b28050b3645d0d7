// USART status flags (RM0008 27.6.1): ORE and IDLE clear only by a read of
// SR followed by a read of DR; a read of DR alone takes the byte and leaves
// them. Three bytes arrive unread: the first stays in DR, the next two
// overrun it; then the line rests for a frame, which raises IDLE.
#include "stm32f1.h"

#define USART2_SR REG32(0x40004400u)
#define USART2_DR REG32(0x40004404u)
#define USART2_BRR REG32(0x40004408u)
#define USART2_CR1 REG32(0x4000440Cu)
#define SR_ORE_IDLE_RXNE 0x38u

int main(void) {
  start_cycle_counter();
  RCC_APB1ENR |= 1u << 17;
  USART2_BRR = 0x341;                   // 9600 baud from 8 MHz
  USART2_CR1 = (1u << 13) | (1u << 2);  // UE, RE
  wait_cycles(6u * 8000u);              // 6 ms: the bytes end by 3.1 ms, the idle frame by 4.2 ms
  report_hex("dr_alone", USART2_DR);
  report_hex("sr_after_dr_alone", USART2_SR & SR_ORE_IDLE_RXNE);
  (void)USART2_DR;
  report_hex("sr_after_sr_then_dr", USART2_SR & SR_ORE_IDLE_RXNE);
  return 0;
}
