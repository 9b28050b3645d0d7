// RTC interrupts (RM0008 18.3.4): SECF with SECIE raises the RTC interrupt
// at each prescaler period; the counter reaching RTC_ALR raises ALRF and,
// through EXTI line 17 (a rising edge), the RTC alarm interrupt. Both come
// at the third period: the RTC interrupt (number 3) is taken first.
#include "conformance.h"

#define RCC_APB1ENR REG32(0x4002101Cu)
#define RCC_BDCR REG32(0x40021020u)
#define RCC_CSR REG32(0x40021024u)
#define PWR_CR REG32(0x40007000u)
#define RTC_CRH REG32(0x40002800u)
#define RTC_CRL REG32(0x40002804u)
#define RTC_PRLL REG32(0x4000280Cu)
#define RTC_CNTL REG32(0x4000281Cu)
#define RTC_ALRH REG32(0x40002820u)
#define RTC_ALRL REG32(0x40002824u)
#define EXTI_IMR REG32(0x40010400u)
#define EXTI_RTSR REG32(0x40010408u)
#define EXTI_PR REG32(0x40010414u)
#define CRL_SECF (1u << 0)
#define CRL_ALRF (1u << 1)
#define CRL_RSF (1u << 3)
#define CRL_CNF (1u << 4)
#define CRL_RTOFF (1u << 5)

static volatile uint32_t seconds, alarms, seconds_at_alarm;

void exception_19(void) {  // RTC
  if (RTC_CRL & CRL_SECF) ++seconds;
  RTC_CRL &= ~CRL_SECF;
}

void exception_57(void) {  // RTC alarm, EXTI line 17
  ++alarms;
  seconds_at_alarm = seconds;
  EXTI_PR = 1u << 17;
  RTC_CRL &= ~CRL_ALRF;
}

static void wait_rtoff(void) {
  while (!(RTC_CRL & CRL_RTOFF)) {
  }
}

int main(void) {
  DEMCR |= 1u << 24;
  DWT_CTRL |= 1u;
  RCC_CSR |= 1u;
  while (!(RCC_CSR & 2u)) {
  }
  RCC_APB1ENR |= (1u << 28) | (1u << 27);
  PWR_CR |= 1u << 8;
  RCC_BDCR = (2u << 8) | (1u << 15);
  RTC_CRL &= ~CRL_RSF;
  while (!(RTC_CRL & CRL_RSF)) {
  }
  wait_rtoff();
  RTC_CRL |= CRL_CNF;
  RTC_PRLL = 39;  // 1 ms periods
  RTC_CNTL = 0;
  RTC_ALRH = 0;
  RTC_ALRL = 3;
  RTC_CRL &= ~CRL_CNF;
  wait_rtoff();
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
