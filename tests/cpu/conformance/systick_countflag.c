// SysTick's COUNTFLAG: set when the counter reaches 0, cleared by the read
// of the control register that returns it and by any write to the current
// value register.
#include "conformance.h"

#define COUNTFLAG (1u << 16)

int main(void) {
  SYST_RVR = 999;
  SYST_CVR = 0;
  SYST_CSR = 5;  // enable, processor clock, no interrupt
  report("flag_at_start", (SYST_CSR & COUNTFLAG) ? 1 : 0);
  uint32_t guard = 0;
  while (!(SYST_CSR & COUNTFLAG) && ++guard < 300000u) {
  }
  report("flag_seen", guard < 300000u);
  report("flag_after_read", (SYST_CSR & COUNTFLAG) ? 1 : 0);
  // A wrap seen in VAL alone (no read of CSR), then a write of VAL.
  uint32_t last = SYST_CVR, now;
  guard = 0;
  while ((now = SYST_CVR) <= last && ++guard < 300000u) last = now;
  SYST_CVR = 123;
  report("flag_after_val_write", (SYST_CSR & COUNTFLAG) ? 1 : 0);
  report("reload", SYST_RVR);
  return 0;
}
