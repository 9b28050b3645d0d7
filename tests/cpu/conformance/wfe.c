// WFE: with the event register set (SEV) it clears it and goes on at once;
// else it sleeps until an exception is taken or, with SCR.SEVONPEND, an
// interrupt becomes pending even under PRIMASK. A WFE that slept for good would never finish.
#include "conformance.h"

#define SCR_SEVONPEND (1u << 4)

static volatile uint32_t ticks;
void exception_15(void) {
  ++ticks;
  SYST_CSR = 0;
}
static void clear_event(void) { __asm volatile("sev\n wfe" ::: "memory"); }
static void start_systick(void) {
  SYST_RVR = 9999;
  SYST_CVR = 0;
  SYST_CSR = 7;
}

int main(void) {
  __asm volatile("sev\n wfe" ::: "memory");
  print("wfe_after_sev_went_on\n");

  clear_event();
  start_systick();
  __asm volatile("wfe" ::: "memory");
  report("ticks_after_wfe", ticks);

  clear_event();
  disable_irqs();
  SCB_SCR = SCR_SEVONPEND;
  start_systick();
  __asm volatile("wfe" ::: "memory");
  report("ticks_under_primask_sevonpend", ticks);
  report("systick_pending", (SCB_ICSR & ICSR_PENDSTSET) ? 1 : 0);
  SCB_SCR = 0;
  enable_irqs();
  barrier();
  report("ticks_after_cpsie", ticks);
  return 0;
}
