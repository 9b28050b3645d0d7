// The RTC (RM0008 18.3, 18.4): its prescaler runs on across writes of
// RTC_CRL (only a new PRL or CNT reloads it), SECF rises at each of its
// periods, and a counter written in configuration mode takes effect when
// CNF is cleared. The LSI (40 kHz) over PRL 39: a period of 1 ms.
#include "conformance.h"

#define RCC_APB1ENR REG32(0x4002101Cu)
#define RCC_BDCR REG32(0x40021020u)
#define RCC_CSR REG32(0x40021024u)
#define PWR_CR REG32(0x40007000u)
#define RTC_CRL REG32(0x40002804u)
#define RTC_PRLH REG32(0x40002808u)
#define RTC_PRLL REG32(0x4000280Cu)
#define RTC_CNTH REG32(0x40002818u)
#define RTC_CNTL REG32(0x4000281Cu)
#define CRL_SECF (1u << 0)
#define CRL_RSF (1u << 3)
#define CRL_CNF (1u << 4)
#define CRL_RTOFF (1u << 5)

static void wait_cycles(uint32_t n) {
  const uint32_t start = DWT_CYCCNT;
  while (DWT_CYCCNT - start < n) {
  }
}

static uint32_t counter(void) { return RTC_CNTH << 16 | RTC_CNTL; }

static void wait_rtoff(void) {
  while (!(RTC_CRL & CRL_RTOFF)) {
  }
}

int main(void) {
  DEMCR |= 1u << 24;
  DWT_CTRL |= 1u;
  RCC_CSR |= 1u;  // LSION
  while (!(RCC_CSR & 2u)) {
  }
  RCC_APB1ENR |= (1u << 28) | (1u << 27);  // PWR, BKP
  PWR_CR |= 1u << 8;                       // DBP
  RCC_BDCR = (2u << 8) | (1u << 15);       // RTCSEL LSI, RTCEN
  RTC_CRL &= ~CRL_RSF;
  while (!(RTC_CRL & CRL_RSF)) {
  }
  wait_rtoff();
  RTC_CRL |= CRL_CNF;
  RTC_PRLH = 0;
  RTC_PRLL = 39;
  RTC_CNTH = 0;
  RTC_CNTL = 0;
  RTC_CRL &= ~CRL_CNF;
  wait_rtoff();
  // 20 ms with RTC_CRL written every 0.25 ms, SECF counted and cleared.
  uint32_t seconds_seen = 0;
  const uint32_t from = counter();
  for (int i = 0; i < 80; ++i) {
    wait_cycles(2000u);
    if (RTC_CRL & CRL_SECF) ++seconds_seen;
    RTC_CRL &= ~CRL_SECF;
  }
  const uint32_t counted = counter() - from;
  report("counter_ran_on", counted >= 19 && counted <= 21);
  report("secf_each_period", seconds_seen + 1 >= counted && seconds_seen <= counted + 1);
  wait_rtoff();
  RTC_CRL |= CRL_CNF;
  RTC_CNTH = 0;
  RTC_CNTL = 1000;
  report("counter_old_until_exit", counter() < 1000);
  RTC_CRL &= ~CRL_CNF;
  wait_rtoff();
  report("counter_after_exit", counter());  // the divider reloaded: its first period still runs
  return 0;
}
