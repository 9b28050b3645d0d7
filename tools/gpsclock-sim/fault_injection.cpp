// Kept apart from the terminal code: <termios.h> defines names (CR1, CR3)
// that the register blocks of the microcontroller header use.
#include "fault_injection.h"

#include "mcu/cpu_core.h"

namespace gpsclock_sim {

void raiseHardFault() { mcu::cpuCore().setPending(HardFault_IRQn); }

}  // namespace gpsclock_sim
