// The vector table of the virtual board, as the chip's start-up code lays
// it out: the firmware's own handlers where it has them, a halting default
// everywhere else. SVCall, PendSV and SysTick are left to the kernel port,
// which installs its handlers when the scheduler starts.
#pragma once

#include "stm32f1xx_hal.h"

namespace vboard {

// The handler name of a vector ("TIM4_IRQHandler"), or nullptr for a
// reserved or unknown exception number.
const char* vectorName(IRQn_Type irq);

// Fills the CPU core's vector table. Call before the reset context runs.
void installVectors();

// The board's default handler: stops the run with a message naming the
// vector that was taken.
void unhandledVector();

}  // namespace vboard
