// Oscillator start-up (STM32F103x8 data sheet, 5.3.6 and 5.3.7): the HSE
// (8 MHz crystal) ready 2 ms after HSEON, the LSI within 85 us of LSION,
// the PLL locked within 200 us of PLLON; the clock switch takes effect
// once its source is ready. Times in core cycles at 8 MHz (HSI).
#include "stm32f1.h"

#define RCC_CR REG32(0x40021000u)
#define RCC_CFGR REG32(0x40021004u)
#define RCC_CSR REG32(0x40021024u)
#define FLASH_ACR REG32(0x40022000u)

static uint32_t cycles_until(volatile uint32_t* reg, uint32_t bit) {
  const uint32_t start = DWT_CYCCNT;
  while (!(*reg & bit)) {
  }
  return DWT_CYCCNT - start;
}

int main(void) {
  start_cycle_counter();
  RCC_CR |= 1u << 16;  // HSEON
  report("hse_ready_ms", cycles_until(&RCC_CR, 1u << 17) / 8000u);
  RCC_CSR |= 1u;  // LSION
  report("lsi_ready_10us", cycles_until(&RCC_CSR, 2u) / 80u);
  RCC_CFGR = (1u << 16) | (7u << 18) | (4u << 8);  // PLL from HSE, times 9: 72 MHz; APB1 halved
  RCC_CR |= 1u << 24;                  // PLLON
  report("pll_lock_100us", cycles_until(&RCC_CR, 1u << 25) / 800u);
  FLASH_ACR = (FLASH_ACR & ~7u) | 2u;  // two wait states for 72 MHz
  RCC_CFGR |= 2u;                      // SW: PLL
  report("sws", (RCC_CFGR >> 2) & 3u);
  return 0;
}
