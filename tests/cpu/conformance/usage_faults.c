// UsageFaults (enabled in SHCSR), each recorded by its handler: an
// undefined instruction; a divide by 0, which gives 0 unless CCR.DIV_0_TRP
// traps it; an unaligned word load, which works unless CCR.UNALIGN_TRP
// traps it (the load then does not happen), and so does an LDRD; a branch
// to an even address (EPSR.T clear: INVSTATE).
#include "conformance.h"

FAULT_RECORDER(6)

extern char at_udf[], at_div[], at_ldr[], at_ldrd[];
__attribute__((noinline)) static void undefined(void) { __asm volatile(".global at_udf\n at_udf: udf #0" ::: "memory"); }
__attribute__((noinline)) static uint32_t divide(uint32_t a, uint32_t b) {
  uint32_t q;
  __asm volatile(".global at_div\n at_div: udiv %0, %1, %2" : "=r"(q) : "r"(a), "r"(b));
  return q;
}
__attribute__((noinline)) static uint32_t load(const uint8_t* p) {
  uint32_t v = 0x5A5A5A5Au;
  __asm volatile(".global at_ldr\n at_ldr: ldr %0, [%1]" : "+l"(v) : "l"(p) : "memory");
  return v;
}
__attribute__((noinline)) static uint32_t load_double(const uint8_t* p) {
  uint32_t lo = 0x5A5A5A5Au, hi = 0;
  __asm volatile(".global at_ldrd\n at_ldrd: ldrd %0, %1, [%2]" : "+r"(lo), "+r"(hi) : "r"(p) : "memory");
  return lo;
}
__attribute__((aligned(4))) static void arm_state(void) {}

static uint8_t bytes[12] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};

int main(void) {
  SCB_SHCSR = 1u << 18;  // USGFAULTENA
  undefined();
  report_fault("udf", (uint32_t)at_udf);

  report("quotient_untrapped", divide(7, 0));
  report_fault("div_untrapped", 0);
  SCB_CCR |= 1u << 4;  // DIV_0_TRP
  barrier();
  report("quotient_trapped", divide(7, 0));
  report_fault("div_trapped", (uint32_t)at_div);
  report("quotient_by_3", divide(7, 3));
  SCB_CCR &= ~(1u << 4);

  report_hex("load_untrapped", load(bytes + 1));
  report_fault("ldr_untrapped", 0);
  SCB_CCR |= 1u << 3;  // UNALIGN_TRP
  barrier();
  report_hex("load_trapped", load(bytes + 1));
  report_fault("ldr_trapped", (uint32_t)at_ldr);
  report_hex("load_aligned", load(bytes + 4));
  report_hex("ldrd_unaligned", load_double(bytes + 2));
  report_fault("ldrd", (uint32_t)at_ldrd);
  SCB_CCR &= ~(1u << 3);

  extern char after_even_call[];
  fault_resume = (uint32_t)after_even_call;
  void (*even)(void) = (void (*)(void))((uint32_t)arm_state & ~1u);
  __asm volatile("blx %0\n .global after_even_call\n after_even_call:" ::"r"(even) : "lr", "memory");
  report("stacked_t_bit", (fault_seen.xpsr >> 24) & 1u);
  report_fault("invstate", (uint32_t)arm_state);
  return 0;
}
