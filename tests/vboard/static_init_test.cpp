// The driver objects are built before main and must not touch the chip:
// nothing is clocked or configured yet. Runs first thing in its own
// process, before anything else has used the simulated microcontroller.
#include <gtest/gtest.h>

#include "board/devices.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "engine/clock.h"

namespace {

TEST(StaticConstruction, LeavesTheChipUntouched) {
  // Every costed operation (a pin write or read, a wait) moves virtual time.
  EXPECT_EQ(engine::boardClock().now(), 0u);
  EXPECT_EQ(mcu::misuseCount(), 0u);
  for (char port : {'A', 'B', 'C', 'D'})
    for (int pin = 0; pin < 16; ++pin) EXPECT_EQ(mcu::pinMode(port, pin), mcu::PinMode::Reset) << port << pin;
  for (std::uint8_t pos = 0; pos < 8; ++pos) EXPECT_EQ(max7219.digit(pos), 0) << int(pos);
}

}  // namespace
