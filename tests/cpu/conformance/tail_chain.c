// Exceptions pending together are taken one after the other without a
// return to thread mode between them: the most urgent first, of equal
// priority the lowest number first; each handler sees the same frame and
// the same EXC_RETURN. One pended by a handler at a lower priority waits
// for it to end, then chains on.
#include "conformance.h"

static volatile uint32_t frame_sp[4];
static volatile uint32_t exc_return[4];

// Each handler passes its stack pointer and LR at entry on to on_entry.
void on_entry(uint32_t sp, uint32_t lr, uint32_t i) {
  frame_sp[i] = sp;
  exc_return[i] = lr;
  log_event(16 + i);
  if (i == 0) {
    NVIC_ISPR(0) = 1u << 3;
    barrier();
    log_event(116);
  }
}
#define HANDLER(n, i) \
  __attribute__((naked)) void exception_##n(void) { __asm volatile("mov r0, sp\n mov r1, lr\n movs r2, #" #i "\n b on_entry"); }
HANDLER(16, 0)
HANDLER(17, 1)
HANDLER(18, 2)
HANDLER(19, 3)

int main(void) {
  NVIC_IPR8(0) = 0x40;
  NVIC_IPR8(1) = 0x80;
  NVIC_IPR8(2) = 0x80;
  NVIC_IPR8(3) = 0xC0;
  NVIC_ISER(0) = 0xF;
  disable_irqs();
  NVIC_ISPR(0) = 0x7;  // IRQ2 and IRQ1 of equal priority, IRQ0 the most urgent
  enable_irqs();
  barrier();
  report_log("order");
  for (int i = 0; i < 4; ++i) {
    if (exc_return[i] != 0xFFFFFFF9u) report_hex("exc_return_differs", exc_return[i]);
    if (frame_sp[i] != frame_sp[0]) report("frame_differs", (uint32_t)i);
  }
  return 0;
}
