// Output and exit through the debugger's semihosting calls (QEMU's
// -semihosting), for the self-test image only.
#pragma once

#include <cstdint>

namespace semihosting {

// The decimal digits of value, written into the end of buffer.
const char* decimal(std::uint32_t value, char (&buffer)[11]);

void write(const char* text);
[[noreturn]] void exit(bool passed);

}  // namespace semihosting
