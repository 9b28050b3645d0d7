// FAULTMASK raises the execution priority to -1: every exception but NMI
// waits until it is cleared; any exception return but NMI's clears it.
#include "conformance.h"

#define ICSR_NMIPENDSET (1u << 31)

void exception_2(void) { log_event(2); }
void exception_14(void) { log_event(14); }
void exception_16(void) { log_event(16); }
void exception_11(void) { __asm volatile("cpsid f"); }  // set inside the handler, cleared by its return

static uint32_t faultmask(void) {
  uint32_t v;
  __asm volatile("mrs %0, faultmask" : "=r"(v));
  return v;
}

int main(void) {
  NVIC_IPR8(0) = 0x00;
  NVIC_ISER(0) = 1;
  __asm volatile("cpsid f" ::: "memory");
  report("faultmask", faultmask());
  NVIC_ISPR(0) = 1;
  SCB_ICSR = ICSR_PENDSVSET;
  SCB_ICSR = ICSR_NMIPENDSET;
  barrier();
  report_log("taken_under_faultmask");
  __asm volatile("cpsie f" ::: "memory");
  barrier();
  report_log("taken_after");
  __asm volatile("svc #0" ::: "memory");
  report("faultmask_after_svc_return", faultmask());
  return 0;
}
