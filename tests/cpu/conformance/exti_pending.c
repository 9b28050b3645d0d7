// EXTI pending bits (RM0008 10.3): a software trigger sets PR only on a
// line unmasked in IMR; PR pends the line's NVIC interrupt (lines 5-9
// share one) and stays set until 1 is written to it.
#include "conformance.h"

#define EXTI_IMR REG32(0x40010400u)
#define EXTI_SWIER REG32(0x40010410u)
#define EXTI_PR REG32(0x40010414u)
#define IRQ_EXTI4 10u
#define IRQ_EXTI9_5 23u

static volatile uint32_t exti4_entries;
void exception_26(void) {  // EXTI4
  ++exti4_entries;
  EXTI_PR = 1u << 4;
}

int main(void) {
  EXTI_SWIER = 1u << 4;
  report_hex("pr_masked_line", EXTI_PR);
  EXTI_IMR = (1u << 4) | (1u << 7);
  EXTI_SWIER = (1u << 4) | (1u << 7);
  report_hex("pr", EXTI_PR);
  report("nvic_exti4_pending", (NVIC_ISPR(0) >> IRQ_EXTI4) & 1u);
  report("nvic_exti9_5_pending", (NVIC_ISPR(0) >> IRQ_EXTI9_5) & 1u);
  EXTI_PR = 1u << 7;
  report_hex("pr_after_clear", EXTI_PR);
  NVIC_ICPR(0) = (1u << IRQ_EXTI4) | (1u << IRQ_EXTI9_5);
  EXTI_PR = 1u << 4;
  NVIC_ISER(0) = 1u << IRQ_EXTI4;
  EXTI_SWIER = 1u << 4;
  barrier();
  report("exti4_entries", exti4_entries);
  report_hex("pr_end", EXTI_PR);
  return 0;
}
