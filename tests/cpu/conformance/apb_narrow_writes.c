// A byte or halfword written to a register behind an APB bridge reaches it
// as a word, the data repeated over all four byte lanes (RM0008 3.1): a
// byte 0x01 to GPIOB_ODR sets pins 0 and 8, a halfword to the register's
// upper half writes its lower half too. A narrow read takes its lanes.
#include "conformance.h"

#define RCC_APB2ENR REG32(0x40021018u)
#define GPIOB_ODR_AT 0x40010C0Cu

int main(void) {
  RCC_APB2ENR |= 1u << 3;  // IOPBEN
  REG8(GPIOB_ODR_AT) = 0x01;
  report_hex("odr_after_byte", REG32(GPIOB_ODR_AT));
  REG16(GPIOB_ODR_AT + 2) = 0x0003;
  report_hex("odr_after_upper_halfword", REG32(GPIOB_ODR_AT));
  REG32(GPIOB_ODR_AT) = 0xA55Au;
  report_hex("byte1", REG8(GPIOB_ODR_AT + 1));
  report_hex("halfword0", REG16(GPIOB_ODR_AT));
  return 0;
}
