// Cycle costs of the platform operations the firmware calls.
//
// Firmware code runs natively and costs nothing by itself; these costs stand
// for the instructions a 72 MHz Cortex-M3 built with -Os spends in each call,
// so bit-banged buses and task schedules come out at the board's speed.
#pragma once

#include <cstdint>

namespace engine {

struct CostModel {
  std::uint32_t pinWrite = 14;       // HAL_GPIO_WritePin / TogglePin
  std::uint32_t pinRead = 12;        // HAL_GPIO_ReadPin
  std::uint32_t waitIteration = 8;   // one iteration of a counted busy-wait
  std::uint32_t waitCallOverhead = 6;
  std::uint32_t kernelCall = 60;     // a kernel service without a switch
  std::uint32_t contextSwitch = 120; // PendSV save/restore
  std::uint32_t interruptEntry = 24; // exception entry + exit
  std::uint32_t halCall = 40;        // other HAL and register operations
  std::uint32_t consoleByte = 20;    // one ITM stimulus write
};

// The cost model in force; tests and the simulator may change it before a run.
// Inline (and constant-initialised): every costed call reads it.
inline CostModel& costModel() {
  static CostModel model;
  return model;
}

}  // namespace engine
