// SysTick's counter runs LOAD, LOAD-1, ... 1, 0, then reloads: VAL reads 0
// for one tick, with COUNTFLAG set by the step to 0 (a tick of HCLK/8 is
// longer than the polling loop, so the poll sees it).
#include "conformance.h"

#define COUNTFLAG (1u << 16)

int main(void) {
  SYST_RVR = 99;
  SYST_CVR = 0;
  SYST_CSR = 1;  // enable, HCLK/8, no interrupt
  (void)SYST_CSR;
  // From 0 the first tick loads LOAD; then the count down to 0.
  uint32_t guard = 0, v;
  while (SYST_CVR == 0 && ++guard < 300000u) {
  }
  (void)SYST_CSR;
  while ((v = SYST_CVR) != 0 && ++guard < 300000u) {
  }
  const uint32_t flag = SYST_CSR & COUNTFLAG;
  uint32_t after;
  while ((after = SYST_CVR) == 0 && ++guard < 300000u) {
  }
  report("val_zero_seen", v == 0);
  report("countflag_at_zero", flag ? 1 : 0);
  report("val_after_zero", after);
  return 0;
}
