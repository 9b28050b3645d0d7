// A fetch from the peripheral or the system region, execute-never in the
// default memory map, is a MemManage fault (IACCVIOL, enabled in SHCSR)
// whose stacked PC is the address; each comes back to its caller.
#include "conformance.h"

FAULT_RECORDER(4)

extern char after_call[];
__attribute__((noinline)) static void call(uint32_t address) {
  fault_resume = (uint32_t)after_call;
  __asm volatile("blx %0\n .global after_call\n after_call:" ::"r"(address | 1u) : "r0", "r1", "r2", "r3", "r12", "lr",
                 "memory");
}

int main(void) {
  SCB_SHCSR = 1u << 16;  // MEMFAULTENA
  call(0x40000000u);
  report_fault("fetch_peripheral", 0x40000000u);
  call(0xE000E000u);
  report_fault("fetch_system", 0xE000E000u);
  return 0;
}
