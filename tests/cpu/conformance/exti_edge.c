// EXTI edges (RM0008 10.2.3): an edge a line is set to detect sets the
// line's pending bit only while the line is unmasked; lines 5-9 share one
// interrupt. The inputs are PB4 and PB6, outputs the program drives (a
// pin's input follows its output), routed to lines 4 and 6.
#include "conformance.h"

#define RCC_APB2ENR REG32(0x40021018u)
#define AFIO_MAPR REG32(0x40010004u)
#define AFIO_EXTICR2 REG32(0x4001000Cu)
#define GPIOB_CRL REG32(0x40010C00u)
#define GPIOB_BSRR REG32(0x40010C10u)
#define GPIOB_BRR REG32(0x40010C14u)
#define EXTI_IMR REG32(0x40010400u)
#define EXTI_RTSR REG32(0x40010408u)
#define EXTI_PR REG32(0x40010414u)
#define PINS ((1u << 4) | (1u << 6))

int main(void) {
  RCC_APB2ENR |= (1u << 0) | (1u << 3);  // AFIO, IOPB
  AFIO_MAPR = 2u << 24;                  // serial-wire debug only: PB4 is no longer NJTRST
  GPIOB_CRL = 0x42424444u;               // PB4, PB6 push-pull outputs
  AFIO_EXTICR2 = 0x0101u;                // lines 4 and 6 from port B
  EXTI_RTSR = PINS;
  GPIOB_BSRR = PINS;
  report_hex("pr_masked", EXTI_PR);
  GPIOB_BRR = PINS;
  EXTI_IMR = PINS;
  GPIOB_BSRR = PINS;
  report_hex("pr_unmasked", EXTI_PR);
  report("nvic_exti4", (NVIC_ISPR(0) >> 10) & 1u);
  report("nvic_exti9_5", (NVIC_ISPR(0) >> 23) & 1u);
  GPIOB_BRR = PINS;
  report_hex("pr_after_falling_edges", EXTI_PR);
  EXTI_PR = PINS;
  NVIC_ICPR(0) = (1u << 10) | (1u << 23);
  report_hex("pr_cleared", EXTI_PR);
  return 0;
}
