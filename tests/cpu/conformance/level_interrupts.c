// Peripheral interrupts are levels: a handler that returns with its flag
// still up is entered again at once (a tail-chain: no thread instruction
// between), and clearing the pending state in the NVIC does not hold while
// the line is high. TIM4's UIF, EXTI's PR, USART2's RXNE and DMA1 channel
// 6's TCIF, each left up for the first entries. The test feeds "AB" at
// 9600 baud from 1 ms on.
#include "conformance.h"

#define RCC_AHBENR REG32(0x40021014u)
#define RCC_APB1ENR REG32(0x4002101Cu)
#define TIM4_CR1 REG32(0x40000800u)
#define TIM4_DIER REG32(0x4000080Cu)
#define TIM4_SR REG32(0x40000810u)
#define TIM4_EGR REG32(0x40000814u)
#define EXTI_IMR REG32(0x40010400u)
#define EXTI_SWIER REG32(0x40010410u)
#define EXTI_PR REG32(0x40010414u)
#define USART2_DR REG32(0x40004404u)
#define USART2_BRR REG32(0x40004408u)
#define USART2_CR1 REG32(0x4000440Cu)
#define USART2_CR3 REG32(0x40004414u)
#define DMA1_IFCR REG32(0x40020004u)
#define DMA1_CCR6 REG32(0x4002006Cu)
#define DMA1_CNDTR6 REG32(0x40020070u)
#define DMA1_CPAR6 REG32(0x40020074u)
#define DMA1_CMAR6 REG32(0x40020078u)
enum { kIrqExti0 = 6, kIrqDma1Ch6 = 16, kIrqTim4 = 30, kIrqUsart2 = 38 };

static volatile uint32_t thread_steps;
static volatile uint32_t entries, first_steps, steps_between;
static volatile uint32_t received;
static volatile uint8_t dma_byte;

// An entry of the handler under test: counts, and notes whether the
// thread ran between this entry and the first.
static uint32_t entered(void) {
  if (entries == 0) first_steps = thread_steps;
  else if (thread_steps != first_steps) steps_between = 1;
  return ++entries;
}

void exception_46(void) {  // TIM4
  if (entered() == 4) TIM4_SR = 0;
}
void exception_22(void) {  // EXTI0
  if (entered() == 3) EXTI_PR = 1u;
}
void exception_54(void) {  // USART2
  if (entered() == 3) received = USART2_DR;
}
void exception_32(void) {  // DMA1 channel 6
  if (entered() == 3) DMA1_IFCR = 1u << 20;
}

static void wait_for(uint32_t count) {
  for (uint32_t guard = 0; entries < count && guard < 300000u; ++guard) ++thread_steps;
}

static void report_run(const char* entries_name, const char* between_name) {
  report(entries_name, entries);
  report(between_name, steps_between);
  entries = steps_between = 0;
}

int main(void) {
  RCC_AHBENR |= 1u;                      // DMA1
  RCC_APB1ENR |= (1u << 2) | (1u << 17);  // TIM4, USART2
  USART2_BRR = 0x341;                    // 9600 baud from 8 MHz
  USART2_CR1 = (1u << 13) | (1u << 5) | (1u << 2);  // UE, RXNEIE, RE
  NVIC_ISER(1) = 1u << (kIrqUsart2 - 32);

  // The update flag held, the NVIC's pending state cannot be cleared.
  TIM4_DIER = 1;
  TIM4_EGR = 1;
  NVIC_ICPR(0) = 1u << kIrqTim4;
  report("tim4_pending_after_icpr_flag_up", (NVIC_ISPR(0) >> kIrqTim4) & 1u);
  TIM4_SR = 0;
  NVIC_ICPR(0) = 1u << kIrqTim4;
  report("tim4_pending_after_icpr_flag_down", (NVIC_ISPR(0) >> kIrqTim4) & 1u);

  NVIC_ISER(0) = 1u << kIrqTim4;
  TIM4_EGR = 1;
  wait_for(4);
  report_run("tim4_entries", "tim4_thread_between");

  EXTI_IMR = 1u;
  NVIC_ISER(0) = 1u << kIrqExti0;
  EXTI_SWIER = 1u;
  wait_for(3);
  report_run("exti0_entries", "exti0_thread_between");

  wait_for(3);  // the first byte, at 1 ms
  report_run("usart2_entries", "usart2_thread_between");
  report_hex("usart2_byte", received);

  USART2_CR1 = (1u << 13) | (1u << 2);  // no RXNEIE: the DMA takes the next byte
  DMA1_CPAR6 = 0x40004404u;
  DMA1_CMAR6 = (uint32_t)&dma_byte;
  DMA1_CNDTR6 = 1;
  DMA1_CCR6 = (1u << 7) | (1u << 1) | 1u;  // MINC, TCIE, EN
  USART2_CR3 = 1u << 6;                    // DMAR
  NVIC_ISER(0) = 1u << kIrqDma1Ch6;
  wait_for(3);
  report_run("dma_entries", "dma_thread_between");
  report_hex("dma_byte", dma_byte);
  return 0;
}
