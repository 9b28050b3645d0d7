// The MAX7219 driver and the LED task against the chip model on PB12
// (DIN), PB13 (LOAD) and PB14 (CLK).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "board/devices.h"
#include "driver_fixture.h"
#include "drivers/max7219.h"
#include "devices/max7219_model.h"
#include "engine/cost_model.h"
#include "tasks/display_mail.h"
#include "tasks/task_max7219.h"

namespace drivertest {
namespace {

using devices::Max7219Model;

const gpio kLoad = support::gpioOf(wiring::kLedLoad);
const gpio kClock = support::gpioOf(wiring::kLedClk);
const gpio kData = support::gpioOf(wiring::kLedDin);

class Max7219Test : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    chip = std::make_unique<Max7219Model>(pin(wiring::kLedDin), pin(wiring::kLedClk), pin(wiring::kLedLoad));
  }
  void TearDown() override {
    EXPECT_EQ(chip->violations().count(), 0u);
    DriverTest::TearDown();
  }

  // The digit registers as the chip holds them, image position order
  // (position 0, the leftmost digit, is register 8).
  std::string digitRegisters() const {
    std::string out;
    char b[4];
    for (int i = 0; i < 8; ++i) {
      std::snprintf(b, sizeof b, i ? " %02X" : "%02X", chip->reg(static_cast<std::uint8_t>(8 - i)));
      out += b;
    }
    return out;
  }

  std::unique_ptr<Max7219Model> chip;
  // On the heap, so that a write beyond the image is caught by the sanitizer.
  std::unique_ptr<MAX7219> led = std::make_unique<MAX7219>(kLoad, kClock, kData);
};

struct TextCase {
  const char* name;
  std::uint8_t pos;
  const char* text;
  const char* digits;  // the eight digit registers after the write
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Max7219TextTest : public Max7219Test, public ::testing::WithParamInterface<TextCase> {};

// Every case starts from eight middle bars (01), so untouched digits show.
TEST_P(Max7219TextTest, ShowsTheTextFromItsPosition) {
  const TextCase& c = GetParam();
  ASSERT_TRUE(runInMain([&] {
    led->setAsciiStr(0, "--------");
    led->setAsciiStr(c.pos, c.text);
    led->updateDisplay();
  }));
  EXPECT_EQ(digitRegisters(), c.digits);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Max7219TextTest,
    ::testing::Values(
        TextCase{"DotLightsTheDigitBefore", 0, "12.34", "30 ED 79 33 01 01 01 01"},
        TextCase{"ClockTextOfEightDigits", 0, "12.3456.--", "30 ED 79 33 5B DF 01 01"},
        TextCase{"SecondsAndHundredths", 4, "56.78", "01 01 01 01 5B DF 72 7F"},
        TextCase{"EmptyTextChangesNothing", 0, "", "01 01 01 01 01 01 01 01"},
        TextCase{"LeadingDotKeepsTheSegments", 0, ".5", "81 5B 01 01 01 01 01 01"},
        TextCase{"DotAfterDotTakesItsOwnDigit", 0, "1..2", "B0 81 6D 01 01 01 01 01"},
        TextCase{"NinthDigitIgnored", 0, "123456789", "30 6D 79 33 5B 5F 72 7F"},
        TextCase{"TextRunsOffTheRight", 6, "1234", "01 01 01 01 01 01 30 6D"},
        TextCase{"CodesFrom0x80TakeNoDigit", 0, "1\x80\xFF" "2", "30 6D 01 01 01 01 01 01"},
        TextCase{"BangIsSegmentsBAndC", 0, "!", "30 01 01 01 01 01 01 01"},
        TextCase{"UnknownCharacterIsBlank", 1, "%", "01 00 01 01 01 01 01 01"},
        TextCase{"DotsOfADottedRowCount", 0, "1.2.3.4.5.6.7.8.9", "B0 ED F9 B3 DB DF F2 FF"},
        TextCase{"PositionBeyondTheDisplay", 8, "12", "01 01 01 01 01 01 01 01"},
        TextCase{"FarPosition", 255, "12.34", "01 01 01 01 01 01 01 01"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST_F(Max7219Test, ScanOfALongTextStopsAfterEightDigitsAndTheirDots) {
  // 300 characters: a digit then dots; only P + 8 characters are looked at and
  // the scan itself gives up after 255.
  std::string text = "8";
  text.append(299, '.');
  ASSERT_TRUE(runInMain([&] {
    led->setAsciiStr(0, "--------");
    led->setAsciiStr(0, text.c_str());
    led->updateDisplay();
  }));
  EXPECT_EQ(digitRegisters(), "FF 81 81 81 81 81 81 81");
}

struct NumeralCase {
  std::uint8_t pos, value, dp;
  std::uint8_t expected;  // image byte at pos
};

TEST_F(Max7219Test, SetDigitShowsHexNumeralsAndTheErrorGlyph) {
  const NumeralCase cases[] = {
      {0, 0, 0, 0x7E}, {1, 7, 0, 0x70},  // the numeral 7 has three segments
      {2, 0xA, 1, 0xF7}, {3, 0xB, 0, 0x1F}, {4, 0xF, 3, 0xC7}, {5, 16, 0, 0x6F}, {6, 200, 2, 0x6F},
  };
  for (const NumeralCase& c : cases) {
    led->setDigit(c.pos, c.value, c.dp);
    EXPECT_EQ(led->digit(c.pos), c.expected) << "value " << int(c.value) << " dp " << int(c.dp);
  }
  led->setDigit(8, 1, 1);
  for (const NumeralCase& c : cases) EXPECT_EQ(led->digit(c.pos), c.expected) << "after a write at position 8";
}

struct StepCase {
  const char* name;
  std::function<int(MAX7219&)> step;
  int result;
  std::uint64_t frames;
  std::function<void(const Max7219Model&)> check;
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class Max7219StepTest : public Max7219Test, public ::testing::WithParamInterface<StepCase> {};

TEST_P(Max7219StepTest, WritesTheseRegistersAndAsksForThisWait) {
  const StepCase& c = GetParam();
  int result = -1;
  ASSERT_TRUE(runInMain([&] {
    led->setAsciiStr(0, "88888888");
    result = c.step(*led);
  }));
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(chip->frames(), c.frames);
  c.check(*chip);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Max7219StepTest,
    ::testing::Values(
        StepCase{"Update", [](MAX7219& m) { return m.updateDisplay(); }, 2, 8,
                 [](const Max7219Model& chip) {
                   for (int r = 1; r <= 8; ++r) EXPECT_EQ(chip.reg(static_cast<std::uint8_t>(r)), 0x7F) << r;
                 }},
        StepCase{"Clear",
                 [](MAX7219& m) {
                   m.updateDisplay();
                   return m.clearDevice();
                 },
                 100, 16,
                 [](const Max7219Model& chip) {
                   for (int r = 1; r <= 8; ++r) EXPECT_EQ(chip.reg(static_cast<std::uint8_t>(r)), 0) << r;
                 }},
        StepCase{"Enable", [](MAX7219& m) { return m.enableDevice(); }, 50, 1,
                 [](const Max7219Model& chip) { EXPECT_FALSE(chip.shutdown()); }},
        StepCase{"Init", [](MAX7219& m) { return m.initDevice(); }, 50, 4,
                 [](const Max7219Model& chip) {
                   EXPECT_FALSE(chip.displayTest());
                   EXPECT_EQ(chip.scanLimit(), 7);
                   EXPECT_EQ(chip.decodeMode(), 0);
                   EXPECT_EQ(chip.intensity(), 1);
                   EXPECT_TRUE(chip.shutdown()) << "init does not leave shutdown";
                 }}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST_F(Max7219Test, AFrameIsFiftySixPinWritesWithoutWaits) {
  // Each write at the chip's shortest pulse (50 ns: 4 cycles), so any wait
  // would show in the time spent.
  engine::costModel().pinWrite = 4;
  engine::costModel().delayCall = 1000;
  engine::Cycles spent = 0;
  ASSERT_TRUE(runInMain([&] {
    const engine::Cycles before = engine::boardClock().now();
    led->enableDevice();
    spent = engine::boardClock().now() - before;
  }));
  EXPECT_EQ(spent, 56u * 4);
}

TEST_F(Max7219Test, SettingTextTouchesNoPin) {
  ASSERT_TRUE(runInMain([&] {
    led->setAsciiStr(0, "12.34");
    led->setDigit(5, 3, 1);
  }));
  EXPECT_EQ(chip->frames(), 0u);
  EXPECT_EQ(led->digit(1), 0xED);
  EXPECT_EQ(led->digit(5), 0xF9);
}

// The LED task with the board's object, on a module that powers up in
// display test: test off at once, then configured and blanked while still
// in shutdown, which it leaves last; then each mail item rewrites the
// whole display.
TEST_F(Max7219Test, TaskConfiguresTheChipBeforeLeavingShutdownThenShowsEachMailItem) {
  chip.reset();
  chip = std::make_unique<Max7219Model>(pin(wiring::kLedDin), pin(wiring::kLedClk), pin(wiring::kLedLoad), "MAX7219",
                                        true);
  struct Frame {
    double ms;
    unsigned word;
  };
  std::vector<Frame> frames;
  chip->tapFrames([&](std::uint8_t a, std::uint8_t d) { frames.push_back({nowMs(), (a & 0xFu) << 8 | d}); });
  boot([] {
    create({"max7219Task", osPriorityBelowNormal, [] { TaskMax7219(nullptr); }, 128});
    create({"producer", osPriorityNormal, [] {
              osDelay(210);
              auto* item = static_cast<MAX7219MailItem*>(osMailAlloc(MAX7219MailHandle, osWaitForever));
              if (item == nullptr) return;
              item->pos = 0;
              std::snprintf(item->str, sizeof item->str, "%s", "12.3456.--");
              osMailPut(MAX7219MailHandle, item);
            }});
  });
  runToMs(1);
  ASSERT_NE(MAX7219MailHandle, nullptr);
  EXPECT_FALSE(chip->displayTest()) << "display test is the first thing cleared";
  EXPECT_TRUE(chip->shutdown());
  runToMs(149);
  EXPECT_TRUE(chip->shutdown());
  EXPECT_EQ(digitRegisters(), "00 00 00 00 00 00 00 00");
  runToMs(199);
  EXPECT_FALSE(chip->shutdown());
  std::vector<unsigned> words;
  for (const Frame& f : frames) words.push_back(f.word);
  EXPECT_EQ(words, (std::vector<unsigned>{0xF00, 0xB07, 0x900, 0xA01, 0x800, 0x700, 0x600, 0x500, 0x400, 0x300,
                                          0x200, 0x100, 0xC01}));
  ASSERT_EQ(frames.size(), 13u);
  EXPECT_LT(frames[0].ms, 1.0);
  EXPECT_GE(frames[4].ms, 50.0) << "the blanking waits the set-up's 50 ms";
  EXPECT_GE(frames[12].ms, 150.0) << "shutdown is left after the blanking's 100 ms";
  EXPECT_EQ(chip->scanLimit(), 7);
  EXPECT_EQ(chip->intensity(), 1);
  EXPECT_EQ(chip->decodeMode(), 0);
  runToMs(215);
  EXPECT_EQ(chip->frames(), 21u);
  EXPECT_EQ(digitRegisters(), "30 ED 79 33 5B DF 01 01");
  EXPECT_EQ(chip->shownLeftToRight()[1], 0xED);
}

}  // namespace
}  // namespace drivertest
