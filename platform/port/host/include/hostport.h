// The virtual board's runner interface to the firmware.
//
// The firmware runs in fibers on the runner's thread: its reset context
// (main up to osKernelStart) and one fiber per task. runUntil() hands the
// processor to the firmware until virtual time reaches a given cycle or the
// firmware halts; then control comes back to the caller. Everything is
// deterministic: the same inputs give the same run.
#pragma once

#include <functional>
#include <string>

#include "engine/clock.h"
#include "task.h"

namespace hostport {

struct RunResult {
  enum class Reason {
    kReachedTime,  // virtual time is at the requested cycle
    kHalted,       // the firmware stopped (fault, bad kernel use); see haltMessage()
    kNotStarted,   // startReset() has not been called
  };
  Reason reason;
  engine::Cycles now;
};

// Prepares the reset context to run entry (the firmware's main) on the first
// runUntil(). Call once after power-on or resetForTests().
void startReset(void (*entry)());

// Runs the firmware until virtual time reaches `until` (at once if it is not
// in the future) or the firmware halts.
RunResult runUntil(engine::Cycles until);

// Stops the board: records the message (the first one wins) and, if called
// from firmware, returns control to the runner for good. Called from the
// runner's side it only marks the board halted.
void halt(const char* message);
bool halted();
std::string haltMessage();

// Called whenever another task's context is switched in, with the cycle and
// the task (nullptr clears).
using SwitchObserver = std::function<void(engine::Cycles at, TaskHandle_t task)>;
void setSwitchObserver(SwitchObserver observer);

// True while firmware code (a task, the reset context or a handler) runs.
bool inFirmware();

// Power-on again: kernel, heap, CPU core and clock, and every context
// dropped. Firmware statics are not reset. Call from the runner's side.
void resetForTests();

}  // namespace hostport
