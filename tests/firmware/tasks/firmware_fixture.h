// Runs pieces of the clock firmware on the host kernel and the simulated
// microcontroller, in virtual time, and records what they send: display
// mail as the display tasks would receive it, console bytes, the PB5 and
// PC13 levels.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cmsis_os.h"
#include "hostport.h"
#include "engine/clock.h"

namespace timekeeping {

inline engine::Cycles now() { return engine::boardClock().now(); }
inline double msOf(engine::Cycles c) { return static_cast<double>(c) / engine::kCyclesPerMs; }

struct LedMail {
  engine::Cycles at;  // when the consumer received it
  std::uint8_t pos;
  std::string text;
};

struct LcdMail {
  engine::Cycles at;
  std::uint8_t row, col, cmd;
  std::string text;
};

struct ConsoleByte {
  engine::Cycles at;
  char byte;
};

struct Edge {
  engine::Cycles at;
  bool level;
};

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Boots: the board's pins and the PPS interrupt are set up, then `main`
  // runs in the reset context (create queues and tasks there), then the
  // kernel starts.
  void boot(std::function<void()> main);
  // Creates a task running body (from the reset context or a task).
  static osThreadId createTask(const char* name, osPriority priority, std::function<void()> body);
  // Creates the clock task and stores its handle where the PPS callback
  // looks for it.
  static void createClockTask();
  // Consumer tasks: take every item of a queue as the display tasks would,
  // record it and free it. The LCD consumer starts taking at startLcdAtMs.
  void createLedConsumer();
  void createLcdConsumer(std::uint64_t startAtMs = 0);

  void runUntilMs(double ms);
  // A PPS pulse: PB4 rises at `ms` and falls 100 ms later.
  void ppsAt(double ms);
  // Runs action at `ms` on the board clock (between firmware steps).
  void at(double ms, std::function<void()> action);

  // Console text with the 0x00 byte after each message shown as '|'.
  std::string consoleText() const;
  std::vector<Edge> pb5, pc13;
  std::vector<ConsoleByte> console;
  std::vector<LedMail> led;
  std::vector<LcdMail> lcd;

 private:
  static void runBody(const void* argument);
  static std::deque<std::function<void()>>& bodies();
  static std::function<void()>& mainBody();
  int ppsDriver_ = -1;
};

}  // namespace timekeeping
