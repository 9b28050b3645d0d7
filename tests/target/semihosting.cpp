/*
 * Traps into the debugger with an operation number in r0 and its argument in r1; text output and
 * the final pass or fail report both take this path, and exit loops afterwards so it cannot
 * return.
 */
#include "semihosting.h"

#include <cstdint>

namespace {

constexpr std::uint32_t kSysWrite0 = 0x04;
constexpr std::uint32_t kSysExit = 0x18;
constexpr std::uint32_t kApplicationExit = 0x20026;
constexpr std::uint32_t kRunTimeErrorUnknown = 0x20023;

std::uint32_t call(std::uint32_t op, const void* argument) {
  register std::uint32_t r0 __asm("r0") = op;
  register const void* r1 __asm("r1") = argument;
  __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

}  // namespace

namespace semihosting {

// Digits are produced last first, so they fill from the back; 4294967295 needs ten plus the
// terminator, and do-while turns 0 into "0".
const char* decimal(std::uint32_t value, char (&buffer)[11]) {
  int i = 10;
  buffer[i] = '\0';
  do {
    buffer[--i] = static_cast<char>('0' + value % 10u);
    value /= 10u;
  } while (value != 0u);
  return buffer + i;
}

void write(const char* text) { call(kSysWrite0, text); }

void exit(bool passed) {
  // On a 32-bit target the reason code itself is the argument.
  call(kSysExit, reinterpret_cast<const void*>(passed ? kApplicationExit : kRunTimeErrorUnknown));
  for (;;) {
  }
}

}  // namespace semihosting
