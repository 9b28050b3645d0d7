// A fault escalates to HardFault (HFSR.FORCED, its CFSR bit still set)
// when its handler is disabled in SHCSR, under PRIMASK, and when its
// priority does not pre-empt the handler it happens in; with a priority
// that does, it nests.
#include "conformance.h"

FAULT_RECORDER(3)
FAULT_RECORDER(6)

extern char at_udf[];
__attribute__((noinline)) static void undefined(void) { __asm volatile(".global at_udf\n at_udf: udf #0" ::: "memory"); }

static volatile uint32_t svc_ipsr_seen;
void exception_11(void) {
  undefined();
  svc_ipsr_seen = get_ipsr();
}

int main(void) {
  undefined();
  report_fault("disabled", (uint32_t)at_udf);
  SCB_SHCSR = 1u << 18;  // USGFAULTENA
  disable_irqs();
  undefined();
  enable_irqs();
  report_fault("under_primask", (uint32_t)at_udf);
  SCB_SHPR8(11) = 0x40;  // SVCall
  SCB_SHPR8(6) = 0x80;   // UsageFault less urgent than SVCall
  __asm volatile("svc #0" ::: "memory");
  report_fault("in_more_urgent_handler", (uint32_t)at_udf);
  SCB_SHPR8(6) = 0x00;
  __asm volatile("svc #0" ::: "memory");
  report_fault("in_less_urgent_handler", (uint32_t)at_udf);
  report("back_in_svc_ipsr", svc_ipsr_seen);
  return 0;
}
