// WFI sleeps until an exception would pre-empt (were PRIMASK clear): the
// SysTick interrupt ends each wait after its handler ran; under PRIMASK
// it ends the wait with the handler not run, still pending.
#include "conformance.h"

static volatile uint32_t ticks;
void exception_15(void) { ++ticks; }

int main(void) {
  SYST_RVR = 9999;
  SYST_CVR = 0;
  SYST_CSR = 7;  // enable, interrupt, processor clock
  for (int i = 0; i < 3; ++i) __asm volatile("wfi" ::: "memory");
  report("ticks_after_three_wfi", ticks);
  disable_irqs();
  const uint32_t before = ticks;
  __asm volatile("wfi" ::: "memory");
  report("handler_runs_under_primask", ticks - before);
  report("systick_pending", (SCB_ICSR & ICSR_PENDSTSET) ? 1 : 0);
  enable_irqs();
  barrier();
  report("handler_runs_after_cpsie", ticks - before);
  SYST_CSR = 0;
  return 0;
}
