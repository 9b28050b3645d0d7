#include <gtest/gtest.h>

#include "devices/max7219_model.h"
#include "wire_master.h"

namespace {

using devices::Max7219Model;

struct Max7219ModelTest : devtest::FreshClock, ::testing::Test {
  engine::Net din{"DIN"}, clk{"CLK"}, load{"LOAD"};
  Max7219Model chip{din, clk, load};
  devtest::SerialMaster cpu{din, clk, load};

  void setUp8DigitsNoDecode() {
    cpu.write(Max7219Model::kScanLimit, 7);
    cpu.write(Max7219Model::kShutdown, 1);
  }
};

TEST_F(Max7219ModelTest, PowersUpShutDownAndShowsDigitsOnlyAfterLeavingShutdown) {
  EXPECT_TRUE(chip.shutdown());
  EXPECT_EQ(chip.scanLimit(), 0);
  EXPECT_EQ(chip.decodeMode(), 0);
  EXPECT_EQ(chip.intensity(), 0);
  EXPECT_FALSE(chip.displayTest());

  // Digit 7 is the leftmost position; bits 15..12 of a frame are ignored.
  cpu.frame(0xF800 | 0x30);  // Digit 7 = "1"
  cpu.write(Max7219Model::kDigit0, 0x81);  // Digit 0 = "-" with DP
  EXPECT_EQ(chip.reg(8), 0x30);
  EXPECT_EQ(chip.shownDigit(7), 0) << "blank in shutdown";

  setUp8DigitsNoDecode();
  std::array<std::uint8_t, 8> want{0x30, 0, 0, 0, 0, 0, 0, 0x81};
  EXPECT_EQ(chip.shownLeftToRight(), want);
  EXPECT_EQ(chip.frames(), 4u);
  EXPECT_EQ(chip.violations().count(), 0u);
}

// Modules whose chip powers up in display test light every segment until
// the set-up writes the display-test register 0; the other registers are
// at their power-on values all the same.
TEST(Max7219PowerOn, ModulesThatPowerUpInDisplayTestShowAllSegmentsUntilTestIsCleared) {
  engine::boardClock().reset();
  engine::Net din{"DIN"}, clk{"CLK"}, load{"LOAD"};
  Max7219Model chip{din, clk, load, "MAX7219", true};
  devtest::SerialMaster cpu{din, clk, load};
  EXPECT_TRUE(chip.displayTest());
  EXPECT_TRUE(chip.shutdown());
  EXPECT_EQ(chip.scanLimit(), 0);
  for (int d = 0; d < 8; ++d) EXPECT_EQ(chip.shownDigit(d), 0xFF);
  cpu.write(Max7219Model::kDisplayTest, 0);
  for (int d = 0; d < 8; ++d) EXPECT_EQ(chip.shownDigit(d), 0) << "blank: still in shutdown";
}

TEST_F(Max7219ModelTest, ScanLimitDisplayTestIntensityAndNoOp) {
  setUp8DigitsNoDecode();
  for (int d = 0; d < 8; ++d) cpu.write(static_cast<std::uint8_t>(Max7219Model::kDigit0 + d), 0x7F);
  cpu.write(Max7219Model::kScanLimit, 3);
  cpu.write(Max7219Model::kIntensity, 0xF1);
  cpu.write(Max7219Model::kNoOp, 0x55);
  EXPECT_EQ(chip.intensity(), 1);
  for (int d = 0; d < 8; ++d) EXPECT_EQ(chip.shownDigit(d), d <= 3 ? 0x7F : 0) << "digit " << d;

  // Test mode lights everything, even in shutdown, and changes no register.
  cpu.write(Max7219Model::kShutdown, 0);
  cpu.write(Max7219Model::kDisplayTest, 1);
  for (int d = 0; d < 8; ++d) EXPECT_EQ(chip.shownDigit(d), 0xFF);
  cpu.write(Max7219Model::kDisplayTest, 0);
  cpu.write(Max7219Model::kShutdown, 1);
  EXPECT_EQ(chip.shownDigit(0), 0x7F);
  EXPECT_EQ(chip.shownDigit(4), 0);
}

TEST_F(Max7219ModelTest, CodeBDecodeAppliesPerDigit) {
  setUp8DigitsNoDecode();
  cpu.write(Max7219Model::kDecodeMode, 0x0F);  // digits 0..3 decoded
  struct Case {
    std::uint8_t value, segments;
  } cases[] = {{0x00, 0x7E}, {0x85, 0xDB}, {0x0A, 0x01}, {0x7F, 0x00}};  // 0, 5., -, blank (bits 6..4 ignored)
  for (int d = 0; d < 4; ++d) cpu.write(static_cast<std::uint8_t>(Max7219Model::kDigit0 + d), cases[d].value);
  cpu.write(Max7219Model::kDigit0 + 4, 0x85);
  for (int d = 0; d < 4; ++d) EXPECT_EQ(chip.shownDigit(d), cases[d].segments) << "digit " << d;
  EXPECT_EQ(chip.shownDigit(4), 0x85) << "not decoded";
}

TEST_F(Max7219ModelTest, FramesOfWrongLengthAreCountedAndLatchTheLastSixteenBits) {
  setUp8DigitsNoDecode();
  struct Case {
    int bits;
    std::uint32_t value;
    std::uint8_t reg, data;
  } cases[] = {
      // After a frame whose data byte is 0x03, 8 new bits leave 0x03 in the
      // address nibble: Digit 2 gets the byte.
      {8, 0x5A, 3, 0x5A},
      {15, 0x0142, 1, 0x42},
      {17, 0x10277, 2, 0x77},  // the first bit falls out
  };
  std::uint64_t expected = 0;
  for (const Case& c : cases) {
    cpu.write(Max7219Model::kDigit0 + 7, 0x03);
    cpu.frame(c.value, c.bits);
    EXPECT_EQ(chip.reg(c.reg), c.data) << c.bits << " bits";
    EXPECT_EQ(chip.violations().count("frame-length"), ++expected) << c.bits << " bits";
  }
  // LOAD pulsed again without clocks re-latches the same frame: harmless.
  cpu.load(false);
  cpu.load(true);
  EXPECT_EQ(chip.violations().count(), expected);
  EXPECT_EQ(chip.reg(2), 0x77);
}

TEST_F(Max7219ModelTest, DinIsSampledAtTheClockRisingEdgeOnly) {
  setUp8DigitsNoDecode();
  // Frame 0x01FF, but DIN is pulled low again while CLK is still high after
  // every bit: the chip must keep what it sampled at the edge.
  cpu.load(false);
  for (int i = 15; i >= 0; --i) {
    cpu.clk(false);
    cpu.din((0x01FF >> i) & 1);
    cpu.clk(true);
    cpu.din(false);
  }
  cpu.load(true);
  EXPECT_EQ(chip.reg(1), 0xFF);
  EXPECT_EQ(chip.violations().count(), 0u);

  // DIN changing in the very cycle CLK rises: counted, the level before
  // the change (0) is shifted in.
  cpu.load(false);
  cpu.shift(0x0100 >> 1, 15);
  cpu.clockWithDin(true);
  cpu.load(true);
  EXPECT_EQ(chip.reg(1), 0x00);
  EXPECT_EQ(chip.violations().count("setup"), 1u);
}

// Each serial minimum at 72 MHz: met exactly it counts nothing, one cycle
// short it counts once under its own kind, at the cycle of the edge that
// ends it. The lines start quiet: CLK low, LOAD high, DIN low.
TEST(Max7219Timing, EachMinimumCountsOnlyWhenBroken) {
  struct Case {
    const char* kind;
    engine::Cycles minimum;  // whole cycles: 50 ns is 3.6, 25 ns 1.8
    // Works the lines with `gap` cycles where the minimum applies.
    void (*run)(engine::Net& din, engine::Net& clk, engine::Net& load, engine::Cycles gap);
  };
  using engine::Net;
  static const auto set = [](Net& n, bool v) { n.drive(0, v ? engine::Drive::High : engine::Drive::Low); };
  const Case cases[] = {
      {"t-ch", 4, [](Net&, Net& clk, Net&, engine::Cycles gap) {
         set(clk, true);
         devtest::wait(gap);
         set(clk, false);
       }},
      {"t-cl", 4, [](Net&, Net& clk, Net&, engine::Cycles gap) {
         set(clk, true);
         devtest::wait(100);
         set(clk, false);
         devtest::wait(gap);
         set(clk, true);
       }},
      {"setup", 2, [](Net& din, Net& clk, Net&, engine::Cycles gap) {
         set(din, true);
         devtest::wait(gap);
         set(clk, true);
       }},
      {"t-csw", 4, [](Net&, Net&, Net& load, engine::Cycles gap) {
         set(load, false);
         devtest::wait(100);
         set(load, true);
         devtest::wait(gap);
         set(load, false);
       }},
      {"t-ldck", 4, [](Net&, Net& clk, Net& load, engine::Cycles gap) {
         set(load, false);
         devtest::wait(100);
         set(load, true);
         devtest::wait(gap);
         set(clk, true);
       }},
  };
  for (const Case& c : cases) {
    for (engine::Cycles gap : {c.minimum, c.minimum - 1}) {
      engine::boardClock().reset();
      Net din{"DIN"}, clk{"CLK"}, load{"LOAD"};
      Max7219Model chip{din, clk, load};
      chip.violations().setEcho(false);
      for (Net* n : {&din, &clk, &load}) n->addDriver("cpu");
      set(load, true);
      devtest::wait(1000);
      c.run(din, clk, load, gap);
      const bool broken = gap < c.minimum;
      EXPECT_EQ(chip.violations().count(c.kind), broken ? 1u : 0u) << c.kind << " with " << gap << " cycles";
      EXPECT_EQ(chip.violations().count(), broken ? 1u : 0u) << c.kind << " with " << gap << " cycles";
      if (broken) {
        ASSERT_EQ(chip.violations().kept().size(), 1u) << c.kind;
        EXPECT_EQ(chip.violations().kept()[0].at, engine::boardClock().now()) << c.kind;
      }
    }
  }
}

}  // namespace
