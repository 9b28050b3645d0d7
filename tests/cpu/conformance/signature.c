// The electronic signature (RM0008 30.1, 30.2): the flash size in KB at
// 0x1FFFF7E0 and the 96-bit unique ID from 0x1FFFF7E8, the same read by
// byte, halfword or word; the option bytes as a new chip has them; and
// DBGMCU_IDCODE (RM0008 31.6.1) with the medium density's DEV_ID 0x410,
// readable while a debugger is attached.
#include "conformance.h"

#define UID 0x1FFFF7E8u
#define DBGMCU_IDCODE REG32(0xE0042000u)
#define DBGMCU_CR REG32(0xE0042004u)

int main(void) {
  report("flash_kb", REG16(0x1FFFF7E0u));
  const uint32_t w0 = REG32(UID), w1 = REG32(UID + 4), w2 = REG32(UID + 8);
  const int agree = (REG16(UID) | (uint32_t)REG16(UID + 2) << 16) == w0 && REG8(UID + 4) == (w1 & 0xFFu) &&
                    REG8(UID + 7) == (w1 >> 24) && REG16(UID + 10) == (w2 >> 16);
  report("uid_reads_agree", agree);
  report("uid_set", (w0 | w1 | w2) != 0);
  report_hex("option_rdp", REG16(0x1FFFF800u));
  report_hex("option_user", REG16(0x1FFFF802u));
  report_hex("dev_id", DBGMCU_IDCODE & 0xFFFu);
  DBGMCU_CR = (1u << 11) | 7u;  // TIM2 stopped in debug, low-power debug
  report_hex("dbgmcu_cr", DBGMCU_CR);
  return 0;
}
