// Faults the simulator can raise in the processor on request.
#pragma once

namespace gpsclock_sim {

// Pends the hard fault exception; its handler runs at the next dispatch.
void raiseHardFault();

// Crystals that never start: the clock set-up finds their oscillators
// never ready. Call before the firmware starts.
void killOscillators(bool hse, bool lse);

}  // namespace gpsclock_sim
