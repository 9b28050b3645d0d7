// A vector with bit 0 clear: the table moved to SRAM (VTOR), its SVCall
// entry 0. The SVC enters with EPSR.T clear, so the first instruction of
// the "handler" is an INVSTATE UsageFault, which escalates to HardFault
// (UsageFault disabled); the HardFault handler reports and ends the run.
#include "conformance.h"

extern const uint32_t vectors[59];
static uint32_t table[64] __attribute__((aligned(256)));

void exception_3(void) {
  report_hex("cfsr", SCB_CFSR);
  report_hex("hfsr", SCB_HFSR);
  uint32_t* frame;
  __asm volatile("mrs %0, msp" : "=r"(frame));
  // The frame the HardFault pushed over the SVC's: its stacked PC and T.
  for (int i = 0; i < 16; ++i) {
    if (frame[i] == 0u && (frame[i + 1] & 0x1FFu) == 11u) {
      report("stacked_pc_is_the_bad_vector", 1);
      report("stacked_t_bit", (frame[i + 1] >> 24) & 1u);
      break;
    }
  }
  finish();
}

int main(void) {
  for (int i = 0; i < 59; ++i) table[i] = vectors[i];
  table[11] = 0;
  SCB_VTOR = (uint32_t)table;
  barrier();
  __asm volatile("svc #0" ::: "memory");
  print("not reached\n");
  return 0;
}
