// USART2 reception into a 4-byte ring by DMA1 channel 6 in circular mode
// (RM0008 13.3): CNDTR counts down and reloads at 0, the half and full
// transfer flags rise at 2 and 0 left, each raising the channel's
// interrupt. The test feeds "ABCDEFGHIJ" at 9600 baud from 1 ms on.
#include "conformance.h"

#define RCC_AHBENR REG32(0x40021014u)
#define RCC_APB1ENR REG32(0x4002101Cu)
#define USART2_BRR REG32(0x40004408u)
#define USART2_CR1 REG32(0x4000440Cu)
#define USART2_CR3 REG32(0x40004414u)
#define DMA1_ISR REG32(0x40020000u)
#define DMA1_IFCR REG32(0x40020004u)
#define DMA1_CCR6 REG32(0x4002006Cu)
#define DMA1_CNDTR6 REG32(0x40020070u)
#define DMA1_CPAR6 REG32(0x40020074u)
#define DMA1_CMAR6 REG32(0x40020078u)
#define IRQ_DMA1_CH6 16u

static volatile uint8_t ring[4];
static volatile uint32_t half, full;

void exception_32(void) {  // DMA1 channel 6
  const uint32_t flags = DMA1_ISR >> 20;
  if (flags & 4u) ++half;
  if (flags & 2u) ++full;
  DMA1_IFCR = 1u << 20;  // the channel's global flag clears all four
}

int main(void) {
  RCC_AHBENR |= 1u;           // DMA1
  RCC_APB1ENR |= 1u << 17;    // USART2
  USART2_BRR = 0x341;         // 9600 baud from 8 MHz
  DMA1_CPAR6 = 0x40004404u;   // USART2_DR
  DMA1_CMAR6 = (uint32_t)ring;
  DMA1_CNDTR6 = 4;
  DMA1_CCR6 = (1u << 7) | (1u << 5) | (1u << 2) | (1u << 1) | 1u;  // MINC, CIRC, HTIE, TCIE, EN
  NVIC_ISER(0) = 1u << IRQ_DMA1_CH6;
  USART2_CR3 = 1u << 6;       // DMAR
  USART2_CR1 = (1u << 13) | (1u << 2);  // UE, RE
  for (uint32_t guard = 0; (half < 3 || full < 2) && guard < 300000u; ++guard) {
  }
  report("half_transfers", half);
  report("full_transfers", full);
  report("cndtr", DMA1_CNDTR6);
  report_hex("ring", ring[0] | ring[1] << 8 | ring[2] << 16 | (uint32_t)ring[3] << 24);
  return 0;
}
