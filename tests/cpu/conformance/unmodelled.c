// Registers the model does not implement answer 0 and are reported, with
// the address and the instruction's PC; the program runs on: peripherals
// that are not modelled, a register a modelled one does not have, a
// reserved address, ST's boot loader, the TPIU.
#include "conformance.h"

#define RCC_APB1ENR REG32(0x4002101Cu)

int main(void) {
  report_hex("spi1_cr1", REG32(0x40013000u));
  REG32(0x40005400u) = 1;  // I2C1_CR1
  report_hex("reserved", REG32(0x40023400u));
  RCC_APB1ENR |= 1u << 17;
  report_hex("usart2_past_gtpr", REG32(0x4000441Cu));
  report_hex("boot_loader", REG32(0x1FFFF000u));
  report_hex("tpiu", REG32(0xE0040000u));
  report("ran_on", 1);
  return 0;
}
