// A system reset (AIRCR.SYSRESETREQ) on the STM32F103 (RM0008 7.1.2): the
// peripherals' registers go back to their reset values, but the backup
// domain (BKP data registers, RCC_BDCR) keeps its state, and RCC_CSR's
// flags tell a software reset (SFTRSTF, with PINRSTF) from power-on.
#include "conformance.h"

#define RCC_APB2ENR REG32(0x40021018u)
#define RCC_APB1ENR REG32(0x4002101Cu)
#define RCC_BDCR REG32(0x40021020u)
#define RCC_CSR REG32(0x40021024u)
#define PWR_CR REG32(0x40007000u)
#define BKP_DR1 REG32(0x40006C04u)
#define GPIOC_CRH REG32(0x40011004u)


int main(void) {
  const uint32_t boots = boot_count();
  if (boots == 1) {
    report_hex("csr_flags_at_power_on", RCC_CSR & 0xFC000000u);
    RCC_CSR = 1u << 24;                   // RMVF: clear the flags
    RCC_APB1ENR = (1u << 28) | (1u << 27);  // PWR, BKP
    RCC_APB2ENR = 1u << 4;                // GPIOC
    PWR_CR = 1u << 8;                     // DBP
    BKP_DR1 = 0x1234;
    RCC_BDCR = 1u << 0;                   // LSEON
    GPIOC_CRH = 0x44244444u;              // PC13 output
    SCB_AIRCR = AIRCR_KEY | (1u << 2);
    barrier();
    for (;;) {
    }
  }
  report("boots", boots);
  report_hex("csr_flags_after_sysreset", RCC_CSR & 0xFC000000u);
  report_hex("apb1enr", RCC_APB1ENR);
  report_hex("apb2enr", RCC_APB2ENR);
  RCC_APB1ENR = (1u << 28) | (1u << 27);
  RCC_APB2ENR = 1u << 4;
  report_hex("bkp_dr1", BKP_DR1);
  report_hex("bdcr_lseon", RCC_BDCR & 1u);
  report_hex("gpioc_crh", GPIOC_CRH);
  return 0;
}
