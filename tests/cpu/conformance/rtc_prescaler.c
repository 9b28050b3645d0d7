// The RTC (RM0008 18.3, 18.4): its prescaler runs on across writes of
// RTC_CRL (only a new PRL or CNT reloads it), SECF rises at each of its
// periods, and a counter written in configuration mode takes effect when
// CNF is cleared. The LSI (40 kHz) over PRL 39: a period of 1 ms.
#include "stm32f1.h"

static uint32_t counter(void) { return RTC_CNTH << 16 | RTC_CNTL; }

int main(void) {
  start_cycle_counter();
  rtc_start_on_lsi(39);
  // 20 ms with RTC_CRL written every 0.25 ms, SECF counted and cleared.
  uint32_t seconds_seen = 0;
  const uint32_t from = counter();
  for (int i = 0; i < 80; ++i) {
    wait_cycles(2000u);
    if (RTC_CRL & RTC_CRL_SECF) ++seconds_seen;
    RTC_CRL &= ~RTC_CRL_SECF;
  }
  const uint32_t counted = counter() - from;
  report("counter_ran_on", counted >= 19 && counted <= 21);
  report("secf_each_period", seconds_seen + 1 >= counted && seconds_seen <= counted + 1);
  rtc_wait_write();
  RTC_CRL |= RTC_CRL_CNF;
  RTC_CNTH = 0;
  RTC_CNTL = 1000;
  report("counter_old_until_exit", counter() < 1000);
  RTC_CRL &= ~RTC_CRL_CNF;
  rtc_wait_write();
  report("counter_after_exit", counter());  // the divider reloaded: its first period still runs
  return 0;
}
