// The clock image itself on the emulated core, on the test board.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>

#include "image_board.h"

namespace {

using cputest::ImageBoard;

// The LED module's digits left to right as characters ('?' for a shape
// that is not a digit); the decimal points are left out.
std::string ledDigits(const devices::Max7219Model& led) {
  static const std::array<std::uint8_t, 10> kShapes = {0x7E, 0x30, 0x6D, 0x79, 0x33, 0x5B, 0x5F, 0x70, 0x7F, 0x7B};
  std::string text;
  for (std::uint8_t shape : led.shownLeftToRight()) {
    char c = '?';
    for (int d = 0; d < 10; ++d)
      if ((shape & 0x7F) == kShapes[d]) c = static_cast<char>('0' + d);
    text.push_back(c);
  }
  return text;
}

TEST(ClockImage, ShowsTheReceiversTimeAndTheSensorOnBothDisplays) {
  ImageBoard board(CPU_TARGET_IMAGE);
  // The receiver starts at 2019-02-01 12:34:56 UTC; its first pulse, a
  // second later, is 12:34:57. Local time is UTC+9.
  // Reception starts once the clock tree runs, after the watch crystal's
  // 3 s start-up: the epochs before are lost; none after.
  ASSERT_EQ(board.run(4.0), cpu::Machine::Stop::Time) << board.machine->fault()->describe();
  const std::uint64_t lostAtStart = board.machine->usart2LostBytes();
  ASSERT_EQ(board.run(12.5), cpu::Machine::Stop::Time) << board.machine->fault()->describe();
  EXPECT_NE(board.console.find("SC1602 + BME280 STM32F103C8T6 FreeRTOS"), std::string::npos);
  EXPECT_EQ(board.lcdRow(0), "2019/02/01  21:35:08");
  const std::string row1 = board.lcdRow(1);
  EXPECT_EQ(row1.substr(0, 6), " 24.50") << row1;
  EXPECT_NE(row1.find("45.00% [Fri]"), std::string::npos) << row1;
  EXPECT_EQ(board.lcdRow(2), "1013.20hPa  S08,F1,A");
  EXPECT_EQ(board.lcdRow(3), "35.68539N,139.75000E");
  EXPECT_EQ(ledDigits(*board.led).substr(0, 6), "213508") << ledDigits(*board.led);
  EXPECT_EQ(board.machine->hclkHz(), 72000000u);
  EXPECT_EQ(board.led->violations().count(), 0u);
  EXPECT_EQ(devices::violationCount(*board.lcd), 0u);
  EXPECT_EQ(board.sensor->violations().count(), 0u);
  EXPECT_EQ(board.machine->usart2LostBytes(), lostAtStart);
  for (const auto& v : board.violations) ADD_FAILURE() << v.what;
}

TEST(ClockImage, TheSameInputsGiveTheSameRun) {
  auto trace = [](ImageBoard& b) {
    EXPECT_EQ(b.run(6.0), cpu::Machine::Stop::Time);
    return std::make_tuple(b.console, b.frames, b.lcdRow(0) + b.lcdRow(1) + b.lcdRow(2) + b.lcdRow(3),
                           b.machine->stats().instructions);
  };
  std::unique_ptr<ImageBoard> first = std::make_unique<ImageBoard>(CPU_TARGET_IMAGE);
  const auto a = trace(*first);
  first.reset();
  ImageBoard second(CPU_TARGET_IMAGE);
  const auto b = trace(second);
  EXPECT_FALSE(std::get<1>(a).empty());
  EXPECT_TRUE(a == b);
}

// Wait loops run at once (countdowns, waits on the cycle counter, the
// HAL's polls of a ready flag) take the cycles they take turn by turn: the
// start-up, with its 3 s wait for the watch crystal, gives the same frames
// at the same cycles and the same console either way.
TEST(ClockImage, SkippedWaitLoopsGiveTheSameRun) {
  auto trace = [](bool skip) {
    cpu::Options options;
    options.skipWaitLoops = skip;
    ImageBoard b(CPU_TARGET_IMAGE, true, options);
    EXPECT_EQ(b.run(3.6), cpu::Machine::Stop::Time);
    return std::make_tuple(b.console, b.frames, b.machine->stats().waitLoopSkips);
  };
  const auto skipped = trace(true);
  const auto run = trace(false);
  EXPECT_GT(std::get<2>(skipped), 0u);
  EXPECT_FALSE(std::get<1>(run).empty());
  EXPECT_EQ(std::get<0>(skipped), std::get<0>(run));
  EXPECT_TRUE(std::get<1>(skipped) == std::get<1>(run));
  if (!std::get<1>(run).empty() && !std::get<1>(skipped).empty()) {
    EXPECT_EQ(std::get<1>(skipped).front().at, std::get<1>(run).front().at);
  }
}

// The clock set-up falls back to the PLL on HSI/2 (64 MHz) and says so.
TEST(ClockImage, WithTheCrystalDeadTheCoreRunsThePllFromTheInternalOscillator) {
  ImageBoard board(CPU_TARGET_IMAGE, false);
  board.machine->setOscillatorDead(cpu::Oscillator::Hse, true);
  ASSERT_EQ(board.run(2.0), cpu::Machine::Stop::Time);
  EXPECT_EQ(board.machine->hclkHz(), 64000000u);
  EXPECT_NE(board.console.find("clock: no HSE crystal, running at 64 MHz from HSI"), std::string::npos)
      << board.console;
}

}  // namespace
