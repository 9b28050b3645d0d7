#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devices/pcf8574_model.h"
#include "wire_master.h"

namespace {

using devices::Pcf8574Model;

struct Pcf8574ModelTest : devtest::FreshClock, ::testing::Test {
  engine::Net scl{"SCL", true}, sda{"SDA", true};
  std::vector<std::unique_ptr<engine::Net>> pins = makePins();
  Pcf8574Model chip{scl, sda, netPointers(), 0x27};
  devtest::I2cMaster cpu{scl, sda};

  static std::vector<std::unique_ptr<engine::Net>> makePins() {
    std::vector<std::unique_ptr<engine::Net>> v;
    for (int i = 0; i < 8; ++i) v.push_back(std::make_unique<engine::Net>("P" + std::to_string(i)));
    return v;
  }
  std::array<engine::Net*, 8> netPointers() {
    std::array<engine::Net*, 8> a{};
    for (int i = 0; i < 8; ++i) a[i] = pins[i].get();
    return a;
  }
  std::uint8_t readPort() {
    std::vector<std::uint8_t> got;
    EXPECT_TRUE(cpu.read(0x27, got, 1));
    return got.empty() ? 0 : got[0];
  }
};

TEST_F(Pcf8574ModelTest, PortIsQuasiBidirectional) {
  EXPECT_EQ(chip.outputLatch(), 0xFF);
  EXPECT_EQ(chip.pinLevels(), 0xFF) << "weakly high at power-on";
  int outside = pins[5]->addDriver("outside");
  pins[5]->drive(outside, engine::Drive::Low);
  EXPECT_EQ(readPort(), 0xDF) << "a pin left high reads what the outside drives";

  pins[5]->drive(outside, engine::Drive::Release);
  ASSERT_TRUE(cpu.write(0x27, {0x0F}));
  EXPECT_EQ(readPort(), 0x0F);
  int outside7 = pins[7]->addDriver("outside");
  pins[7]->drive(outside7, engine::Drive::High);
  pins[0]->drive(pins[0]->addDriver("outside"), engine::Drive::Low);
  EXPECT_EQ(readPort(), 0x0E) << "a pin written 0 stays low against an outside high";
  EXPECT_GT(pins[7]->contentions(), 0u);
  EXPECT_EQ(chip.violations().count(), 0u);
}

TEST_F(Pcf8574ModelTest, EveryByteOfAWriteReachesThePort) {
  std::vector<bool> p2;
  pins[2]->addListener([&](bool level, engine::Cycles) { p2.push_back(level); });
  ASSERT_TRUE(cpu.write(0x27, {0x04, 0x00, 0x04, 0x00}));
  EXPECT_EQ(p2, (std::vector<bool>{false, true, false}));  // 0xFF -> 0x04 keeps P2 high
  EXPECT_EQ(chip.portWrites(), 4u);
  EXPECT_EQ(chip.outputLatch(), 0x00);
}

}  // namespace
