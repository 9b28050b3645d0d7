// The printer at the chip's cost: lib::vsprintfBounded is charged the
// cycles the Cortex-M3 model counts for it on the chip image (the figure
// and its source in engine/cost_model.h) at each call from the rest of the
// firmware. Compiled into the host's firmware_lib, whose own definition is
// named lib::firmwareVsprintfBounded there (vboard/CMakeLists.txt).
#include <cstdarg>
#include <cstddef>

#include "engine/cost_model.h"
#include "lib/printf_stdarg.h"
#include "mcu/charge.h"

namespace lib {

int firmwareVsprintfBounded(char* buf, size_t size, const char* format, va_list args);

int vsprintfBounded(char* buf, size_t size, const char* format, va_list args) {
  mcu::charge(engine::costModel().printer);
  return firmwareVsprintfBounded(buf, size, format, args);
}

}  // namespace lib
