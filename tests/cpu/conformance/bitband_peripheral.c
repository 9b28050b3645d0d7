// Bit-banding of the peripherals (ARMv7-M A3.7): a write to the alias at
// 0x42000000 is a read-modify-write of the register, a read reads it. So
// one bit of a register cleared by writing 1 (EXTI_PR) clears every bit
// that read 1.
#include "conformance.h"

#define ALIAS(address, bit) REG32(0x42000000u + ((address) - 0x40000000u) * 32u + (bit) * 4u)
#define RCC_APB2ENR_AT 0x40021018u
#define GPIOB_ODR_AT 0x40010C0Cu
#define EXTI_PR_AT 0x40010414u
#define EXTI_IMR REG32(0x40010400u)
#define EXTI_SWIER REG32(0x40010410u)

int main(void) {
  ALIAS(RCC_APB2ENR_AT, 3) = 1;  // IOPBEN
  report_hex("apb2enr_iopben", REG32(RCC_APB2ENR_AT) & (1u << 3));
  ALIAS(GPIOB_ODR_AT, 12) = 1;
  report_hex("odr", REG32(GPIOB_ODR_AT));
  report("odr_bit12", ALIAS(GPIOB_ODR_AT, 12));
  report("odr_bit11", ALIAS(GPIOB_ODR_AT, 11));
  EXTI_IMR = (1u << 4) | (1u << 7);
  EXTI_SWIER = (1u << 4) | (1u << 7);
  report_hex("pr", REG32(EXTI_PR_AT));
  ALIAS(EXTI_PR_AT, 4) = 1;
  report_hex("pr_after_one_bit", REG32(EXTI_PR_AT));
  NVIC_ICPR(0) = (1u << 10) | (1u << 23);
  return 0;
}
