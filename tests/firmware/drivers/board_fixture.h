// The virtual board for driver tests: a fresh kernel, microcontroller and
// clock per test, the bus pins set up as the board does, firmware code run
// in main or in tasks, and the console collected.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "cmsis_os.h"
#include "hostport.h"
#include "mcu/gpio.h"
#include "engine/clock.h"
#include "vboard/wiring.h"

namespace drivertest {

namespace wiring = vboard::wiring;

struct TaskSpec {
  const char* name;
  osPriority priority;
  std::function<void()> body;  // a body that returns blocks for ever after
  std::uint32_t stackWords = 256;
};

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static engine::Net& pin(char port, int index) { return mcu::pin(port, index); }
  static engine::Net& pin(wiring::Pin p) { return mcu::pin(p.port, p.index); }
  static double nowMs() { return static_cast<double>(engine::boardClock().now()) / engine::kCyclesPerMs; }

  // main sets up the pins, then runs `inMain` (creating tasks with create());
  // the kernel starts after it.
  void boot(std::function<void()> inMain);
  static osThreadId create(const TaskSpec& spec);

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

  std::string console;  // bytes sent to ITM stimulus port 0
  bool expectMisuse = false;

 private:
  bool runWhile(const bool& done, double maxMs);
  std::uint64_t misusesAtStart_ = 0;
};

// Configures PB6..PB9 and PB12..PB14 as the board does: levels first, then
// the modes (the sensor clock push-pull, both data lines and the LCD clock
// open-drain, the LED lines push-pull).
void setUpBusPins();

}  // namespace drivertest
