// Helpers of the programs that try the STM32F103's peripherals (RM0008).
#ifndef STM32F1_H
#define STM32F1_H

#include "conformance.h"

#define RCC_APB1ENR REG32(0x4002101Cu)
#define RCC_BDCR REG32(0x40021020u)
#define RCC_CSR REG32(0x40021024u)
#define PWR_CR REG32(0x40007000u)
#define RTC_CRH REG32(0x40002800u)
#define RTC_CRL REG32(0x40002804u)
#define RTC_PRLH REG32(0x40002808u)
#define RTC_PRLL REG32(0x4000280Cu)
#define RTC_CNTH REG32(0x40002818u)
#define RTC_CNTL REG32(0x4000281Cu)
#define RTC_ALRH REG32(0x40002820u)
#define RTC_ALRL REG32(0x40002824u)
#define RTC_CRL_SECF (1u << 0)
#define RTC_CRL_ALRF (1u << 1)
#define RTC_CRL_RSF (1u << 3)
#define RTC_CRL_CNF (1u << 4)
#define RTC_CRL_RTOFF (1u << 5)

// The core's cycle counter on (DWT), and a wait of n core cycles by it.
static inline void start_cycle_counter(void) {
  DEMCR |= 1u << 24;  // TRCENA
  DWT_CTRL |= 1u;     // CYCCNTENA
}
static inline void wait_cycles(uint32_t n) {
  const uint32_t start = DWT_CYCCNT;
  while (DWT_CYCCNT - start < n) {
  }
}

// Until the last write to the RTC has reached its clock domain.
static inline void rtc_wait_write(void) {
  while (!(RTC_CRL & RTC_CRL_RTOFF)) {
  }
}

// The RTC on the LSI (40 kHz): backup-domain access, the APB side
// resynchronised, then PRL as given and the counter at 0.
static inline void rtc_start_on_lsi(uint32_t prl) {
  RCC_CSR |= 1u;  // LSION
  while (!(RCC_CSR & 2u)) {
  }
  RCC_APB1ENR |= (1u << 28) | (1u << 27);  // PWR, BKP
  PWR_CR |= 1u << 8;                       // DBP
  RCC_BDCR = (2u << 8) | (1u << 15);       // RTCSEL LSI, RTCEN
  RTC_CRL &= ~RTC_CRL_RSF;
  while (!(RTC_CRL & RTC_CRL_RSF)) {
  }
  rtc_wait_write();
  RTC_CRL |= RTC_CRL_CNF;
  RTC_PRLH = prl >> 16;
  RTC_PRLL = prl & 0xFFFFu;
  RTC_CNTH = 0;
  RTC_CNTL = 0;
  RTC_CRL &= ~RTC_CRL_CNF;
  rtc_wait_write();
}

// The RTC alarm at counter value `alarm`, written in configuration mode.
static inline void rtc_set_alarm(uint32_t alarm) {
  RTC_CRL |= RTC_CRL_CNF;
  RTC_ALRH = alarm >> 16;
  RTC_ALRL = alarm & 0xFFFFu;
  RTC_CRL &= ~RTC_CRL_CNF;
  rtc_wait_write();
}

#endif
