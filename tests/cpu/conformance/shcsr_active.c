// SHCSR shows which system handlers are active (and SVCall pending):
// SVCALLACT inside the SVC handler, PENDSVACT inside PendSV, none in thread
// mode; the fault enable bits read back as written.
#include "conformance.h"

void exception_14(void) { report_hex("shcsr_in_pendsv", SCB_SHCSR); }
void exception_11(void) {
  report_hex("shcsr_in_svc", SCB_SHCSR);
  SCB_ICSR = ICSR_PENDSVSET;  // lower priority: runs after this handler
  barrier();
  report_hex("shcsr_in_svc_pendsv_pending", SCB_SHCSR);
}

int main(void) {
  SCB_SHPR8(14) = 0xF0;
  SCB_SHCSR = 1u << 18;  // USGFAULTENA
  report_hex("shcsr_thread", SCB_SHCSR);
  __asm volatile("svc #0" ::: "memory");
  report_hex("shcsr_thread_after", SCB_SHCSR);
  return 0;
}
