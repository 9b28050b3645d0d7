// Instruments of the scenario tests: a PPS source the test controls, logs
// of pin changes and of PPS interrupts, and a watch on the start-up.
// All of it lives in the scenario's child process.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/clock.h"
#include "engine/net.h"
#include "support/pin_log.h"
#include "task.h"

namespace vboardtest {

constexpr engine::Cycles ms(std::uint64_t n) { return engine::msToCycles(n); }

// Drives the PPS line from the test: rising edges where the test wants them.
class PulseSource {
 public:
  PulseSource();
  // A high pulse from `at` for `width` cycles.
  void pulse(engine::Cycles at, engine::Cycles width = ms(100));
  void rise(engine::Cycles at);
  void fall(engine::Cycles at);

 private:
  engine::Net& net_;
  int driver_;
};

// Every level change of a pin from now on.
using support::PinLog;
using Change = support::PinChange;

// One run of the PPS interrupt handler, seen from around it.
struct PpsInterrupt {
  engine::Cycles at;
  bool schedulerStarted;
  std::size_t tasksCreated;
  std::uint32_t clockTaskNotifications;    // after the handler; 0 without the task
  std::uint32_t defaultTaskNotifications;
};

// Wraps the EXTI4 vector so every PPS interrupt is logged. Call after the
// board has filled the vector table.
void logPpsInterrupts();
const std::vector<PpsInterrupt>& ppsInterrupts();

// The cycle the scheduler hands the processor to the first task (0 until
// it has).
engine::Cycles schedulerStart();
// Calls `probe` at the first cycle from which `condition` holds, checking
// every `period` cycles while the firmware spends time; gives up at
// `giveUpAt`.
void when(std::function<bool()> condition, std::function<void()> probe, engine::Cycles period = 10,
          engine::Cycles giveUpAt = ms(50));
// Starts the watch behind schedulerStart(); `atStart` runs there, in the
// firmware's context just before the first task.
void watchSchedulerStart(std::function<void(engine::Cycles)> atStart = {});

}  // namespace vboardtest
