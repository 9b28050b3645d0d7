// Output and exit through the debugger's semihosting calls (QEMU's
// -semihosting), for the self-test image only.
#pragma once

namespace semihosting {

void write(const char* text);
[[noreturn]] void exit(bool passed);

}  // namespace semihosting
