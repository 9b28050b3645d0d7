// Late arrival: a more urgent exception that pends while the core stacks
// the frame of a less urgent one is taken first, on that frame, and the
// other chains on after it; it never pre-empts the first before that one's
// first instruction. A sweep moves SysTick (priority 0) across the entry
// of IRQ0 (priority 0x80) cycle by cycle and sorts what SysTick's handler
// finds: IRQ0 not pended yet, pending (arrived late, or pended together),
// active before or after its handler began, or done.
#include "conformance.h"

enum { kNone, kBefore, kPending, kActiveNotStarted, kActiveStarted, kDone, kKinds };
static volatile uint32_t outcome, irq0_started, irq0_done;

void exception_15(void) {  // SysTick
  SYST_CSR = 0;
  const uint32_t active = NVIC_IABR(0) & 1u, pending = NVIC_ISPR(0) & 1u;
  outcome = active ? (irq0_started ? kActiveStarted : kActiveNotStarted)
                   : pending ? kPending : irq0_done ? kDone : kBefore;
}

void exception_16(void) {
  irq0_started = 1;
  for (volatile int i = 0; i < 20; ++i) {
  }
  irq0_done = 1;
}

int main(void) {
  SCB_SHPR8(15) = 0x00;
  NVIC_IPR8(0) = 0x80;
  NVIC_ISER(0) = 1;
  uint32_t seen[kKinds] = {0};
  for (uint32_t reload = 1; reload < 200; ++reload) {
    outcome = kNone;
    irq0_started = irq0_done = 0;
    SYST_RVR = reload;
    SYST_CVR = 0;
    SYST_CSR = 7;  // enable, interrupt, processor clock: 0 after reload + 1 cycles
    barrier();
    NVIC_ISPR(0) = 1;
    barrier();
    for (uint32_t guard = 0; (outcome == kNone || !irq0_done) && guard < 10000u; ++guard) {
    }
    ++seen[outcome];
  }
  report("systick_first_seen", seen[kBefore] > 0);
  report("late_or_together_seen", seen[kPending] > 0);
  report("preempted_before_first_instruction", seen[kActiveNotStarted]);
  report("preempted_or_after_seen", seen[kActiveStarted] + seen[kDone] > 0);
  report("lost", seen[kNone]);
  return 0;
}
