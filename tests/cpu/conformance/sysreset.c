// AIRCR.SYSRESETREQ resets the core and the system: the program starts
// again from the reset vector with the core's registers (priorities, NVIC
// enables, BASEPRI, VTOR, SysTick) at their reset values; SRAM keeps what
// it held.
#include "conformance.h"

static uint32_t table[64] __attribute__((aligned(256)));
extern const uint32_t vectors[59];

int main(void) {
  const uint32_t boots = boot_count();
  if (boots == 1) {
    for (int i = 0; i < 59; ++i) table[i] = vectors[i];
    SCB_VTOR = (uint32_t)table;
    SCB_SHPR8(14) = 0x80;
    NVIC_IPR8(3) = 0x40;
    NVIC_ISER(0) = 1u << 3;
    set_basepri(0x20);
    SYST_RVR = 999;
    SYST_CSR = 5;
    barrier();
    SCB_AIRCR = AIRCR_KEY | (1u << 2);
    barrier();
    for (;;) {
    }
  }
  report("boots", boots);
  report_hex("vtor", SCB_VTOR);
  report_hex("pendsv_priority", SCB_SHPR8(14));
  report_hex("irq3_priority", NVIC_IPR8(3));
  report_hex("iser0", NVIC_ISER(0));
  uint32_t basepri;
  __asm volatile("mrs %0, basepri" : "=r"(basepri));
  report_hex("basepri", basepri);
  report_hex("systick_ctrl", SYST_CSR);
  return 0;
}
