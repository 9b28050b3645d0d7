// Faults the simulator can raise in the processor on request.
#pragma once

namespace gpsclock_sim {

// Pends the hard fault exception; its handler runs at the next dispatch.
void raiseHardFault();

}  // namespace gpsclock_sim
