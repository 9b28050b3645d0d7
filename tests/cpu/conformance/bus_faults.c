// BusFaults (enabled in SHCSR) where nothing answers on the STM32F103C8
// (0x60000000, the FSMC's region, which the C8 does not have): a read is a
// precise BusFault with BFAR, a fetch an IBUSERR one that comes back to
// its caller.
#include "conformance.h"

FAULT_RECORDER(5)

extern char at_read[];
__attribute__((noinline)) static uint32_t read_at(uint32_t address) {
  uint32_t v = 0;
  __asm volatile(".global at_read\n at_read: ldr %0, [%1]" : "=r"(v) : "r"(address) : "memory");
  return v;
}

int main(void) {
  SCB_SHCSR = 1u << 17;  // BUSFAULTENA
  read_at(0x60000000u);
  report_hex("read_bfar", fault_seen.bfar);
  report_fault("read_nothing", (uint32_t)at_read);
  call_faulting(0x60000000u);
  report_fault("fetch_nothing", 0x60000000u);
  return 0;
}
