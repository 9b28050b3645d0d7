// The clock image itself on the emulated core, with the device models on
// its pins.
#include <gtest/gtest.h>

#include <string>

#include "cpu/machine.h"
#include "max7219_model.h"

namespace {

TEST(ClockImage, StartsPrintsItsBannerAndDrivesTheLedDisplay) {
  sim::boardClock().reset();
  const cpu::ElfImage image = cpu::ElfImage::fromFile(CPU_TARGET_IMAGE);
  cpu::Machine machine;
  machine.load(image);
  const auto idle = image.symbol("_ZN6kernel4port8idleWaitEv");
  ASSERT_TRUE(idle.has_value());
  machine.setIdleHint(idle->address);
  std::string console;
  machine.setConsoleSink([&](std::uint8_t b) { console.push_back(static_cast<char>(b)); });
  std::vector<cpu::Violation> violations;
  machine.setViolationSink([&](const cpu::Violation& v) { violations.push_back(v); });
  sim::devices::Max7219Model led(machine.pin('B', 12), machine.pin('B', 14), machine.pin('B', 13));
  int frames = 0;
  led.tapFrames([&](std::uint8_t, std::uint8_t) { ++frames; });

  ASSERT_EQ(machine.runUntil(sim::msToCycles(8000)), cpu::Machine::Stop::Time)
      << machine.fault()->describe();
  EXPECT_NE(console.find("SC1602 + BME280 STM32F103C8T6 FreeRTOS"), std::string::npos) << console.substr(0, 200);
  EXPECT_NE(console.find("I2C Address scan start"), std::string::npos);
  EXPECT_GT(frames, 10);
  EXPECT_EQ(led.violations().count(), 0u);
  for (const auto& v : violations) ADD_FAILURE() << v.what;
  EXPECT_EQ(machine.hclkHz(), 72000000u);
}

}  // namespace
