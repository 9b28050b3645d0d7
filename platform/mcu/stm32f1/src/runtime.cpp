// The few C++ run-time hooks the image needs without the full support
// library. Every object is static and the program never ends, so
// destructors are never registered or run.
#include <cstddef>

#include "stm32f1xx_hal.h"

extern "C" {

void* __dso_handle = nullptr;

int __aeabi_atexit(void*, void (*)(void*), void*) { return 0; }
int __cxa_atexit(void (*)(void*), void*, void*) { return 0; }

void __cxa_pure_virtual() { platformHalt("__cxa_pure_virtual"); }

}  // extern "C"

// Objects live for ever; a deleting destructor can be emitted for a class
// with a virtual destructor but is never called.
void operator delete(void*) noexcept { platformHalt("operator delete"); }
void operator delete(void*, std::size_t) noexcept { platformHalt("operator delete"); }
