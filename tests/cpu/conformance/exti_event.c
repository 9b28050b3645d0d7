// EXTI event lines (RM0008 10.2.3): an edge or a software trigger on a line
// whose event is unmasked (EMR) raises an event for the core. Raised
// before a WFE, it lets the WFE go on at once; while the core sleeps in a
// WFE, the RTC alarm's event on line 17 wakes it. Masked in IMR, neither
// leaves a pending bit. A WFE left asleep would never finish.
#include "stm32f1.h"

#define EXTI_EMR REG32(0x40010404u)
#define EXTI_RTSR REG32(0x40010408u)
#define EXTI_SWIER REG32(0x40010410u)
#define EXTI_PR REG32(0x40010414u)

static void clear_event(void) { __asm volatile("sev\n wfe" ::: "memory"); }

int main(void) {
  clear_event();
  EXTI_EMR = 1u;  // line 0's event
  EXTI_SWIER = 1u;
  __asm volatile("wfe" ::: "memory");
  print("went_on_after_software_trigger\n");

  rtc_start_on_lsi(39);  // 1 ms periods from 0
  rtc_set_alarm(2);
  EXTI_EMR = 1u << 17;
  EXTI_RTSR = 1u << 17;
  clear_event();
  __asm volatile("wfe" ::: "memory");
  print("woken_by_rtc_alarm_event\n");
  report_hex("pr", EXTI_PR);
  return 0;
}
