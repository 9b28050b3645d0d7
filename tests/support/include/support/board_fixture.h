// The one fixture of the firmware tests: the clock firmware's own code on
// the host kernel and the simulated microcontroller, in virtual time, with
// the board's pull-ups as the wiring table has them. Each SetUp (a test
// that loops over cases may call it again) powers up a fresh kernel,
// microcontroller, clock and cost model and puts the firmware's statics
// back as they were before main; the console is collected; tasks run
// std::function bodies. TearDown fails a test whose run misused the
// microcontroller or halted the firmware.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cmsis_os.h"
#include "drivers/gpio.h"
#include "engine/clock.h"
#include "engine/net.h"
#include "hostport.h"
#include "vboard/wiring.h"

namespace support {

namespace wiring = vboard::wiring;

inline engine::Cycles now() { return engine::boardClock().now(); }
inline double msOf(engine::Cycles c) { return static_cast<double>(c) / engine::kCyclesPerMs; }

// The firmware's name of a board pin: its HAL port and pin mask.
gpio gpioOf(wiring::Pin p);

struct TaskSpec {
  const char* name;
  osPriority priority;
  std::function<void()> body;  // a body that returns blocks for ever after
  std::uint32_t stackWords = 256;
};

struct ConsoleByte {
  engine::Cycles at;  // when the core wrote it to ITM stimulus port 0
  char byte;
};

class BoardFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static engine::Net& pin(char port, int index);
  static engine::Net& pin(wiring::Pin p);
  static double nowMs() { return msOf(now()); }

  // Powers up: in the reset context setUpPins(), then `inMain` (create
  // queues and tasks there), then the kernel starts.
  void boot(std::function<void()> inMain);
  // The pins the code under test relies on, set up as the board's start-up
  // does; runs in the reset context before the body of boot().
  virtual void setUpPins() {}

  // A task running `body`, from the reset context or a task.
  static osThreadId createTask(const TaskSpec& spec);
  static osThreadId createTask(const char* name, osPriority priority, std::function<void()> body) {
    return createTask({name, priority, std::move(body)});
  }

  hostport::RunResult runMs(double ms);
  // Runs until virtual time is `ms` after power-on.
  hostport::RunResult runToMs(double ms);
  // Runs `body` in main, before the kernel starts (no tick, no task, so
  // only the body and the devices spend time); true when it returned
  // within `maxMs`.
  bool runInMain(std::function<void()> body, double maxMs = 100);
  // Runs `body` in one task of normal priority; true when it returned
  // within `maxMs`.
  bool runInTask(std::function<void()> body, double maxMs);
  // Runs `action` at `ms` after power-on (between firmware steps).
  static void at(double ms, std::function<void()> action);

  std::string console;                  // bytes sent to ITM stimulus port 0
  std::vector<ConsoleByte> consoleLog;  // the same bytes, each with its time
  bool expectMisuse = false;            // the test provokes a misuse itself

 private:
  bool runWhile(const bool& done, double maxMs);
  std::uint64_t misusesAtStart_ = 0;
};

// The board's bus lines as its start-up leaves them (the levels first, then
// the modes): the lines with a pull-up on the board open-drain, the sensor
// clock and the LED lines push-pull; and the cycle counter the bus drivers
// time their phases with.
void setUpBusPins();

}  // namespace support
