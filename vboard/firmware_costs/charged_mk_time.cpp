// mkTime at the chip's cost. Firmware code runs natively on the host and
// costs nothing by itself; this heavy pure function is charged the cycles
// the Cortex-M3 model counts for it on the chip image (the figure and its
// source in engine/cost_model.h) at each call from the rest of the
// firmware. Compiled into the host's firmware_tasks, whose own definition
// is named firmwareMkTime there (vboard/CMakeLists.txt).
#include <cstdint>
#include <ctime>

#include "engine/cost_model.h"
#include "mcu/charge.h"
#include "tasks/mk_time.h"

int64_t firmwareMkTime(tm* t);

int64_t mkTime(tm* t) {
  mcu::charge(engine::costModel().mkTime);
  return firmwareMkTime(t);
}
