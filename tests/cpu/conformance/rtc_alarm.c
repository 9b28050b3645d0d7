// RTC interrupts (RM0008 18.3.4): SECF with SECIE raises the RTC interrupt
// at each prescaler period; the counter reaching RTC_ALR raises ALRF and,
// through EXTI line 17 (a rising edge), the RTC alarm interrupt. Both come
// at the third period: the RTC interrupt (number 3) is taken first.
#include "stm32f1.h"

#define EXTI_IMR REG32(0x40010400u)
#define EXTI_RTSR REG32(0x40010408u)
#define EXTI_PR REG32(0x40010414u)

static volatile uint32_t seconds, alarms, seconds_at_alarm;

void exception_19(void) {  // RTC
  if (RTC_CRL & RTC_CRL_SECF) ++seconds;
  RTC_CRL &= ~RTC_CRL_SECF;
}

void exception_57(void) {  // RTC alarm, EXTI line 17
  ++alarms;
  seconds_at_alarm = seconds;
  EXTI_PR = 1u << 17;
  RTC_CRL &= ~RTC_CRL_ALRF;
}

int main(void) {
  start_cycle_counter();
  rtc_start_on_lsi(39);  // 1 ms periods from 0
  rtc_set_alarm(3);
  EXTI_IMR |= 1u << 17;
  EXTI_RTSR |= 1u << 17;
  NVIC_ISER(0) = 1u << 3;
  NVIC_ISER(1) = 1u << (41 - 32);
  RTC_CRH = 1u;  // SECIE
  const uint32_t start = DWT_CYCCNT;
  while (alarms == 0 && DWT_CYCCNT - start < 10u * 8000u) {
  }
  report("alarms", alarms);
  report("seconds_at_alarm", seconds_at_alarm);
  while (DWT_CYCCNT - start < 8u * 8000u) {
  }
  report("alarms_later", alarms);
  report("seconds_went_on", seconds >= 7);
  return 0;
}
