// Bit-banding of SRAM (ARMv7-M A3.7, Cortex-M3 TRM 4.2): each bit of
// 0x20000000.. has a word at 0x22000000 + offset * 32 + bit * 4; a write
// sets or clears the bit by bit 0 of the data, a read returns the bit.
#include "conformance.h"

#define ALIAS(address, bit) REG32(0x22000000u + ((uint32_t)(address) - 0x20000000u) * 32u + (bit) * 4u)

static volatile uint32_t word;

int main(void) {
  word = 0x12340000u;
  ALIAS(&word, 5) = 1;
  report_hex("after_set_bit5", word);
  ALIAS(&word, 18) = 0xFFFFFFFEu;  // bit 0 clear: the bit is cleared
  report_hex("after_clear_bit18", word);
  report("read_bit5", ALIAS(&word, 5));
  report("read_bit4", ALIAS(&word, 4));
  report("read_bit28", ALIAS(&word, 28));
  return 0;
}
