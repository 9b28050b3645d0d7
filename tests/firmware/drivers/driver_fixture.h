// The driver tests' board: the support fixture with the bus lines set up
// as the board's start-up leaves them before main's body runs.
#pragma once

#include "support/board_fixture.h"

namespace drivertest {

namespace wiring = vboard::wiring;
using support::TaskSpec;

class DriverTest : public support::BoardFixture {
 protected:
  void setUpPins() override { support::setUpBusPins(); }
  static osThreadId create(const TaskSpec& spec) { return createTask(spec); }
};

}  // namespace drivertest
