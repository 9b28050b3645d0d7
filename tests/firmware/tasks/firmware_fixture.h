// Pieces of the clock firmware on the support board, and what they send:
// display mail as the display tasks would receive it, console bytes, the
// timing output and the heartbeat LED.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/pin_log.h"

namespace timekeeping {

using support::ConsoleByte;
using support::msOf;
using support::now;
using Edge = support::PinChange;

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

class FirmwareTest : public support::BoardFixture {
  support::PinLog timing_, heartbeat_;  // behind pb5 and pc13
  int ppsDriver_ = -1;

 protected:
  void SetUp() override;
  // The parts of the board set-up the clock task relies on: the timing
  // output (low), the heartbeat LED (high here, so the callback's low
  // shows) and the PPS interrupt at priority 5.
  void setUpPins() override;

  // Creates the clock task and stores its handle where the PPS callback
  // looks for it.
  static void createClockTask();
  // Consumer tasks: take every item of a queue as the display tasks would,
  // record it and free it. The LCD consumer starts taking at startAtMs,
  // with the LCD task's own step (takeSc1602Mail).
  void createLedConsumer();
  void createLcdConsumer(std::uint64_t startAtMs = 0);

  void runUntilMs(double ms);
  // A PPS pulse: the PPS line rises at `ms` and falls 100 ms later.
  void ppsAt(double ms);

  // Console text as sent.
  std::string consoleText() const;
  const std::vector<ConsoleByte>& console = consoleLog;
  // Level changes of the timing output and of the heartbeat LED.
  const std::vector<Edge>& pb5 = timing_.changes();
  const std::vector<Edge>& pc13 = heartbeat_.changes();
  std::vector<LedMail> led;
  std::vector<LcdMail> lcd;
};

}  // namespace timekeeping
