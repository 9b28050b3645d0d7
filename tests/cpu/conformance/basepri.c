// BASEPRI masks every exception whose group priority is not more urgent
// than it; clearing it lets a pending one in at once; BASEPRI_MAX only
// ever raises the mask.
#include "conformance.h"

static volatile uint32_t pendsv_entries;
void exception_14(void) { ++pendsv_entries; }
void exception_16(void) { log_event(16); }
void exception_17(void) { log_event(17); }

int main(void) {
  SCB_SHPR8(14) = 0xF0;
  NVIC_IPR8(0) = 0x40;
  NVIC_IPR8(1) = 0x50;
  NVIC_ISER(0) = 3;
  set_basepri(0x50);
  SCB_ICSR = ICSR_PENDSVSET;
  NVIC_ISPR(0) = 3;  // IRQ0 (0x40) is more urgent than the mask, IRQ1 (0x50) is not
  barrier();
  report("pendsv_masked", pendsv_entries);
  report_log("taken_under_mask");
  uint32_t v = 0x80;
  __asm volatile("msr basepri_max, %0" ::"r"(v));
  __asm volatile("mrs %0, basepri" : "=r"(v));
  report_hex("after_basepri_max_0x80", v);
  v = 0x30;
  __asm volatile("msr basepri_max, %0" ::"r"(v));
  __asm volatile("mrs %0, basepri" : "=r"(v));
  report_hex("after_basepri_max_0x30", v);
  set_basepri(0);
  report("pendsv_unmasked", pendsv_entries);
  report_log("taken_after");
  return 0;
}
