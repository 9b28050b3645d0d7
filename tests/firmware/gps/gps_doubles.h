// Stand-ins for the platform calls the GPS intake makes, for running the
// framer and the parser without the kernel or the simulated microcontroller
// (unit tests and the fuzz target).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stm32f1xx_hal.h"

namespace gpsdouble {

// pvPortMalloc/vPortFree on the host allocator, so AddressSanitizer sees
// every read past a sentence copy. Counts what is outstanding.
struct Heap {
  std::size_t outstanding = 0;  // blocks not yet freed
  std::size_t allocations = 0;
  int failAfter = -1;  // the allocation after this many more fails (-1: never)
  bool recordFreed = false;
  // Each block as it was when freed, its first size - 2 bytes with the NULs
  // that the parser cut at commas turned back into ',': the sentence the
  // framer handed on.
  std::vector<std::string> freed;
};
Heap& heap();

// Everything printed with tiny_printf.
std::string& console();
bool& consoleEnabled();  // false: printing goes nowhere

// Scheduler lock calls; the depth must be 0 whenever the parser is idle.
int suspendDepth();

// Watches gns from now on: counts the times it was found changed outside
// the scheduler lock (at each lock taken, and when asked).
void watchRecord();
int recordChangesOutsideLock();

// A UART handle whose receive DMA is DMA1 channel 6.
UART_HandleTypeDef& uart();

// Puts bytes into the ring as the DMA would: at the write position, counting
// the channel's counter down from 256 to 1 and reloading 256.
void dmaReceive(const std::string& bytes);

// The kernel's tick count as the intake reads it; tests move it on.
uint32_t& ticks();

// Back to an empty ring and an idle heap record (the framer's own state is
// not reachable; callers resynchronise it with a line end).
void reset();

}  // namespace gpsdouble
