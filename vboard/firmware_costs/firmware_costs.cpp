// The chip's time for the firmware's two heavy pure functions, which run
// natively here and would otherwise cost nothing: each call is charged the
// cycles the Cortex-M3 model counts for it on the chip image (figures and
// their source in engine/cost_model.h). The linker sends the firmware's
// calls here (--wrap, set on the vboard target); the real functions follow.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "engine/cost_model.h"
#include "mcu/charge.h"

extern "C" {

std::int64_t __real__Z6mkTimeP2tm(tm* t);
int __real__ZN3lib15vsprintfBoundedEPcmPKcP13__va_list_tag(char* buf, std::size_t size, const char* format,
                                                            va_list args);

std::int64_t __wrap__Z6mkTimeP2tm(tm* t) {
  mcu::charge(engine::costModel().mkTime);
  return __real__Z6mkTimeP2tm(t);
}

int __wrap__ZN3lib15vsprintfBoundedEPcmPKcP13__va_list_tag(char* buf, std::size_t size, const char* format,
                                                            va_list args) {
  mcu::charge(engine::costModel().printer);
  return __real__ZN3lib15vsprintfBoundedEPcmPKcP13__va_list_tag(buf, size, format, args);
}

}  // extern "C"
