// A fetch from the peripheral or the system region, execute-never in the
// default memory map, is a MemManage fault (IACCVIOL, enabled in SHCSR)
// whose stacked PC is the address; each comes back to its caller.
#include "conformance.h"

FAULT_RECORDER(4)

int main(void) {
  SCB_SHCSR = 1u << 16;  // MEMFAULTENA
  call_faulting(0x40000000u);
  report_fault("fetch_peripheral", 0x40000000u);
  call_faulting(0xE000E000u);
  report_fault("fetch_system", 0xE000E000u);
  return 0;
}
