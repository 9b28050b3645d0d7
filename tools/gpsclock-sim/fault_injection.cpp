// Kept apart from the terminal code: <termios.h> defines names (CR1, CR3)
// that the register blocks of the microcontroller header use.
#include "fault_injection.h"

#include "mcu/cpu_core.h"
#include "mcu/peripherals.h"

namespace gpsclock_sim {

void raiseHardFault() { mcu::cpuCore().setPending(HardFault_IRQn); }

void killOscillators(bool hse, bool lse) {
  mcu::setOscillatorDead(mcu::Oscillator::Hse, hse);
  mcu::setOscillatorDead(mcu::Oscillator::Lse, lse);
}

}  // namespace gpsclock_sim
