// Priority grouping (AIRCR.PRIGROUP 5: group bits 7:6, sub-priority 5:4):
// an interrupt of the same group never pre-empts, whatever its
// sub-priority; one of a more urgent group does at once; of two pending
// in one group the better sub-priority goes first.
#include "conformance.h"

void exception_16(void) {
  log_event(16);
  NVIC_ISPR(0) = (1u << 1) | (1u << 2) | (1u << 3);  // IRQ1, IRQ2 and IRQ3
  barrier();
  log_event(116);
}
void exception_17(void) { log_event(17); }
void exception_18(void) { log_event(18); }
void exception_19(void) { log_event(19); }

int main(void) {
  SCB_AIRCR = AIRCR_KEY | (5u << 8);
  report("prigroup", (SCB_AIRCR >> 8) & 7u);
  NVIC_IPR8(0) = 0x50;  // group 1, sub 1
  NVIC_IPR8(1) = 0x60;  // group 1, sub 2
  NVIC_IPR8(2) = 0x00;  // group 0
  NVIC_IPR8(3) = 0x40;  // group 1, sub 0
  NVIC_ISER(0) = 0xF;
  NVIC_ISPR(0) = 1u << 0;
  barrier();
  report_log("order");
  return 0;
}
