// The Q (saturation) flag is part of the stacked xPSR: an exception
// return restores it, whatever the handler did to it.
#include "conformance.h"

static uint32_t apsr(void) {
  uint32_t v;
  __asm volatile("mrs %0, apsr" : "=r"(v));
  return v;
}
#define Q (1u << 27)

static volatile uint32_t set_q_in_handler;
void exception_11(void) {
  if (set_q_in_handler) {
    int32_t big = 100000;
    __asm volatile("ssat %0, #8, %0" : "+r"(big));  // saturates: Q set
  } else {
    __asm volatile("msr apsr_nzcvq, %0" ::"r"(0u));
  }
}

int main(void) {
  int32_t big = 100000;
  __asm volatile("ssat %0, #8, %0" : "+r"(big));
  report("q_after_saturation", (apsr() & Q) ? 1 : 0);
  __asm volatile("svc #0" ::: "memory");  // the handler clears Q
  report("q_after_return_handler_cleared", (apsr() & Q) ? 1 : 0);
  __asm volatile("msr apsr_nzcvq, %0" ::"r"(0u));
  set_q_in_handler = 1;
  __asm volatile("svc #0" ::: "memory");  // the handler sets Q
  report("q_after_return_handler_set", (apsr() & Q) ? 1 : 0);
  return 0;
}
