// One run of the whole firmware on a fresh virtual board, in a child
// process, with the records every heartbeat and start-up test reads.
#pragma once

#include <functional>
#include <vector>

#include "board_probe.h"
#include "isolated_run.h"
#include "vboard/clock_board.h"

namespace vboardtest {

struct Scenario {
  vboard::BoardOptions options = bareBoard();
  engine::Cycles until = ms(1000);
  // Runs after the board has started (vector table filled, reset context
  // ready) and before the firmware's first instruction.
  std::function<void(vboard::ClockBoard&)> setup;
  // Runs in the firmware's context just before the first task, to record
  // the start-up state.
  std::function<void(Record&)> atSchedulerStart;
  // Runs after the run, to add what the test needs to the record.
  std::function<void(vboard::ClockBoard&, Record&)> collect;

  // No chips fitted and no receiver: only the firmware and what the test
  // drives itself.
  static vboard::BoardOptions bareBoard();
};

// What every scenario brings back, read from the record.
struct Outcome {
  Record record;
  engine::Cycles schedulerStart = 0;
  std::vector<Change> pc13;
  std::vector<PpsInterrupt> ppsInterrupts;
  bool halted = false;
  std::string haltMessage;
};

Outcome run(const Scenario& scenario);

}  // namespace vboardtest
