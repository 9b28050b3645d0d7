/*
 * Performs one firmware run in a child process and turns its record into an Outcome. Inside the
 * child, run() builds the board, hooks the logs, calls the scenario's callbacks around the run and
 * adds rows under fixed tags; the parent then reads the same tags back. The column order of the
 * "pc13" and "pps" rows is a contract between the two halves of run().
 */
#include "scenario.h"

namespace vboardtest {

vboard::BoardOptions Scenario::bareBoard() {
  vboard::BoardOptions options;
  options.gnssPresent = false;
  options.ledDisplay = false;
  options.lcd = false;
  options.sensor.present = false;
  return options;
}

Outcome run(const Scenario& scenario) {
  Outcome outcome;
  outcome.record = runIsolated([&](Record& record) {
    vboard::ClockBoard board(scenario.options);
    // Created before start(), as is the scheduler hook, so neither can miss what happens from the
    // first instruction on.
    PinLog pc13('C', 13);
    watchSchedulerStart([&](engine::Cycles) {
      if (scenario.atSchedulerStart) {
        scenario.atSchedulerStart(record);
      }
    });
    board.start();
    logPpsInterrupts();
    if (scenario.setup) {
      scenario.setup(board);
    }
    board.runUntil(scenario.until);

    record.add("start", {static_cast<std::int64_t>(schedulerStart())});
    for (const Change& c : pc13.changes()) {
      record.add("pc13", {static_cast<std::int64_t>(c.at), c.level});
    }
    for (const PpsInterrupt& p : ppsInterrupts()) {
      record.add("pps", {static_cast<std::int64_t>(p.at), p.schedulerStarted,
                         static_cast<std::int64_t>(p.tasksCreated), p.clockTaskNotifications,
                         p.defaultTaskNotifications});
    }
    record.add("halted", {board.halted()});
    record.addText("haltMessage", board.haltMessage());
    if (scenario.collect) {
      scenario.collect(board, record);
    }
  });
  const Record& r = outcome.record;
  // A child that finishes has added a "start" row, so without one there is nothing to read;
  // returning here avoids a further failure from each value() call.
  if (r.rows("start").empty()) {
    return outcome;  // the child failed; runIsolated has said so
  }
  outcome.schedulerStart = static_cast<engine::Cycles>(r.value("start"));
  for (const auto& row : r.rows("pc13")) {
    outcome.pc13.push_back({static_cast<engine::Cycles>(row[0]), row[1] != 0});
  }
  for (const auto& row : r.rows("pps")) {
    outcome.ppsInterrupts.push_back({static_cast<engine::Cycles>(row[0]), row[1] != 0,
                                     static_cast<std::size_t>(row[2]), static_cast<std::uint32_t>(row[3]),
                                     static_cast<std::uint32_t>(row[4])});
  }
  outcome.halted = r.value("halted") != 0;
  outcome.haltMessage = r.text("haltMessage");
  return outcome;
}

}  // namespace vboardtest
