// Each model's power-on reset, whatever its wires did before: the chip is
// back in its data sheet's power-on state, lets go of what it drove, takes
// the next transfer as a fresh chip does, and keeps what it counted.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "devices/bme280_model.h"
#include "devices/lcd_backpack.h"
#include "devices/max7219_model.h"
#include "devices/pcf8574_model.h"
#include "wire_master.h"

namespace {

using devices::Max7219Model;

struct Max7219ResetTest : devtest::FreshClock, ::testing::Test {
  engine::Net din{"DIN"}, clk{"CLK"}, load{"LOAD"};
  devtest::SerialMaster cpu{din, clk, load};
};

TEST_F(Max7219ResetTest, RegistersGoBackToPowerOnAndAHalfShiftedFrameIsDropped) {
  for (bool powerOnTest : {false, true}) {
    SCOPED_TRACE(powerOnTest ? "powers up in display test" : "powers up in shutdown");
    Max7219Model chip{din, clk, load, "MAX7219", powerOnTest};
    chip.violations().setEcho(false);
    cpu.write(Max7219Model::kShutdown, 1);
    cpu.write(Max7219Model::kIntensity, 7);
    cpu.write(Max7219Model::kScanLimit, 7);
    cpu.write(Max7219Model::kDecodeMode, 0xFF);
    cpu.write(Max7219Model::kDisplayTest, powerOnTest ? 0 : 1);
    cpu.write(Max7219Model::kDigit0, 5);
    cpu.frame(0x0A5, 12);  // a short frame: counted
    cpu.shift(0x0A, 8);    // half of the next one
    chip.reset();
    for (std::uint8_t r = 0; r < 16; ++r)
      EXPECT_EQ(chip.reg(r), r == Max7219Model::kDisplayTest && powerOnTest ? 1 : 0) << "register " << int(r);
    EXPECT_TRUE(chip.shutdown());
    cpu.write(Max7219Model::kIntensity, 3);
    EXPECT_EQ(chip.intensity(), 3);
    EXPECT_EQ(chip.violations().count("frame-length"), 1u) << "the half frame went with the reset";
  }
}

struct I2cResetTest : devtest::FreshClock, ::testing::Test {
  engine::Net scl{"SCL", true}, sda{"SDA", true};
  devtest::I2cMaster cpu{scl, sda};
};

TEST_F(I2cResetTest, Pcf8574LetsGoOfSdaAndItsPortAndTakesTheNextTransfer) {
  std::array<std::unique_ptr<engine::Net>, 8> port;
  std::array<engine::Net*, 8> nets{};
  for (int i = 0; i < 8; ++i) nets[i] = (port[i] = std::make_unique<engine::Net>("P" + std::to_string(i))).get();
  devices::Pcf8574Model chip{scl, sda, nets, 0x27};
  ASSERT_TRUE(cpu.write(0x27, {0x00}));
  EXPECT_EQ(chip.pinLevels(), 0x00);
  cpu.start();
  ASSERT_TRUE(cpu.writeByte(0x27 << 1 | 1));
  ASSERT_FALSE(sda.level()) << "the chip drives P7 = 0, the first bit of its byte";

  chip.reset();
  EXPECT_TRUE(sda.level());
  EXPECT_EQ(chip.outputLatch(), 0xFF);
  EXPECT_EQ(chip.pinLevels(), 0xFF) << "weakly high, as at power-on";
  cpu.stop();
  ASSERT_TRUE(cpu.write(0x27, {0x12}));
  EXPECT_EQ(chip.pinLevels(), 0x12);
  EXPECT_EQ(chip.violations().count(), 0u) << "the read cut by the reset is not the chip's to report";
  EXPECT_EQ(chip.portWrites(), 2u);
}

TEST_F(I2cResetTest, Bme280RegistersGoBackAndItsCalibrationAndEnvironmentStay) {
  devices::Bme280Model sensor{scl, sda};
  sensor.violations().setEcho(false);
  sensor.setEnvironment(30, 1000, 60);
  const devices::Bme280CalibrationBlock calibration = sensor.calibrationBlock();
  devtest::wait(devices::Bme280Model::kStartUp);  // the chip answers once started
  ASSERT_TRUE(cpu.write(0x76, {0xF2, 0x04, 0xF4, 0x93}));
  ASSERT_TRUE(cpu.write(0x76, {0xF5, 0x64}));  // config in normal mode: counted
  devtest::wait(engine::msToCycles(100));
  cpu.start();
  ASSERT_TRUE(cpu.writeByte(0x76 << 1));  // a write cut off after its address

  sensor.reset();
  EXPECT_EQ(sensor.mode(), 0);
  EXPECT_EQ(sensor.reg(0xF2), 0x00);
  EXPECT_EQ(sensor.reg(0xF4), 0x00);
  EXPECT_EQ(sensor.reg(0xF5), 0x00);
  EXPECT_EQ(sensor.reg(0xFA), 0x80) << "data registers as at power-on";
  EXPECT_EQ(sensor.calibrationBlock(), calibration);
  EXPECT_EQ(sensor.temperature(), 30);
  cpu.stop();
  EXPECT_FALSE(sensor.started()) << "a power-on reset starts the chip up again";
  devtest::wait(devices::Bme280Model::kStartUp);
  EXPECT_EQ(cpu.readRegisters(0x76, 0xD0, 1), std::vector<std::uint8_t>{0x60});
  EXPECT_EQ(sensor.violations().count(), 1u);
}

// The module as its supply brings it up: the expander's port high, so E
// and R/W high, and the controller in 8-bit mode driving D7..D4 at once.
TEST_F(I2cResetTest, LcdModuleComesBackAsAtPowerOnAndInitialisesAgain) {
  constexpr std::uint8_t kRs = 0x01, kE = 0x04, kBl = 0x08;
  devices::LcdBackpack module{scl, sda, 0x27, false};
  auto port = [&](const std::vector<std::uint8_t>& bytes) { ASSERT_TRUE(cpu.write(0x27, bytes)); };
  auto nibble8 = [&](std::uint8_t n) {
    port({kBl, static_cast<std::uint8_t>(n << 4 | kBl | kE), static_cast<std::uint8_t>(n << 4 | kBl)});
  };
  auto send = [&](std::uint8_t byte, bool rs) {
    std::uint8_t f = kBl | (rs ? kRs : 0);
    std::uint8_t hi = (byte & 0xF0) | f, lo = static_cast<std::uint8_t>(byte << 4) | f;
    port({hi, static_cast<std::uint8_t>(hi | kE), hi, lo, static_cast<std::uint8_t>(lo | kE), lo});
  };
  auto initAndWrite = [&](char c) {
    devtest::wait(engine::msToCycles(20));
    nibble8(0x3);
    devtest::wait(engine::usToCycles(4200));
    nibble8(0x3);
    devtest::wait(engine::usToCycles(150));
    nibble8(0x3);
    nibble8(0x2);
    for (std::uint8_t i : {0x28, 0x0C, 0x01}) send(i, false);
    devtest::wait(engine::usToCycles(1600));
    send(0x06, false);
    send(static_cast<std::uint8_t>(c), true);
  };
  initAndWrite('a');
  ASSERT_TRUE(module.lcd().fourBitMode());
  ASSERT_EQ(module.lcd().rowText(0)[0], 'a');
  port({0x00});  // backlight off

  module.reset();
  EXPECT_FALSE(module.lcd().fourBitMode());
  EXPECT_FALSE(module.lcd().displayOn());
  EXPECT_EQ(module.lcd().rowText(0), std::string(20, ' '));
  EXPECT_TRUE(module.backlight());
  EXPECT_EQ(module.expander().pinLevels(), 0x2F) << "D7..D4 driven while E and R/W are high";
  initAndWrite('b');
  EXPECT_EQ(module.lcd().rowText(0)[0], 'b');
  EXPECT_EQ(devices::violationCount(module), 0u) << "the power-on wait restarted with the reset";
}

}  // namespace
