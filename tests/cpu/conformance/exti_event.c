// EXTI event lines (RM0008 10.2.3): an edge or a software trigger on a line
// whose event is unmasked (EMR) raises an event for the core. Raised
// before a WFE, it lets the WFE go on at once; while the core sleeps in a
// WFE, the RTC alarm's event on line 17 wakes it. Masked in IMR, neither
// leaves a pending bit. A WFE left asleep would never finish.
#include "conformance.h"

#define RCC_APB1ENR REG32(0x4002101Cu)
#define RCC_BDCR REG32(0x40021020u)
#define RCC_CSR REG32(0x40021024u)
#define PWR_CR REG32(0x40007000u)
#define RTC_CRL REG32(0x40002804u)
#define RTC_PRLL REG32(0x4000280Cu)
#define RTC_CNTL REG32(0x4000281Cu)
#define RTC_ALRH REG32(0x40002820u)
#define RTC_ALRL REG32(0x40002824u)
#define EXTI_EMR REG32(0x40010404u)
#define EXTI_RTSR REG32(0x40010408u)
#define EXTI_SWIER REG32(0x40010410u)
#define EXTI_PR REG32(0x40010414u)
#define CRL_RSF (1u << 3)
#define CRL_CNF (1u << 4)
#define CRL_RTOFF (1u << 5)

static void clear_event(void) { __asm volatile("sev\n wfe" ::: "memory"); }

static void wait_rtoff(void) {
  while (!(RTC_CRL & CRL_RTOFF)) {
  }
}

int main(void) {
  clear_event();
  EXTI_EMR = 1u;  // line 0's event
  EXTI_SWIER = 1u;
  __asm volatile("wfe" ::: "memory");
  print("went_on_after_software_trigger\n");

  RCC_CSR |= 1u;  // LSION
  while (!(RCC_CSR & 2u)) {
  }
  RCC_APB1ENR |= (1u << 28) | (1u << 27);
  PWR_CR |= 1u << 8;
  RCC_BDCR = (2u << 8) | (1u << 15);  // the RTC on the LSI
  RTC_CRL &= ~CRL_RSF;
  while (!(RTC_CRL & CRL_RSF)) {
  }
  wait_rtoff();
  RTC_CRL |= CRL_CNF;
  RTC_PRLL = 39;  // 1 ms periods
  RTC_CNTL = 0;
  RTC_ALRH = 0;
  RTC_ALRL = 2;
  RTC_CRL &= ~CRL_CNF;
  wait_rtoff();
  EXTI_EMR = 1u << 17;
  EXTI_RTSR = 1u << 17;
  clear_event();
  __asm volatile("wfe" ::: "memory");
  print("woken_by_rtc_alarm_event\n");
  report_hex("pr", EXTI_PR);
  return 0;
}
