// The LCD driver against the PCF8574 backpack and HD44780 models on the LCD
// bus (SCL PB9, SDA PB8).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "bus_monitor.h"
#include "drivers/sc1602_i2c.h"
#include "devices/lcd_backpack.h"
#include "devices/pcf8574_model.h"

namespace drivertest {
namespace {

using devices::LcdBackpack;

constexpr std::uint8_t kExpander8 = wiring::kLcdAddress << 1;

class Sc1602Test : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    backpack = std::make_unique<LcdBackpack>(pin(wiring::kLcdScl), pin(wiring::kLcdSda));
    monitor = std::make_unique<I2cMonitor>(pin(wiring::kLcdScl), pin(wiring::kLcdSda));
  }
  void TearDown() override {
    EXPECT_EQ(devices::violationCount(*backpack), 0u);
    DriverTest::TearDown();
  }

  const devices::Hd44780Model& lcd() const { return backpack->lcd(); }

  // Runs `body` in a task after the controller's power-up time; with
  // `initialised` the display is set up first and the traffic so far dropped.
  void runOnLcd(const std::function<void(SC1602_I2C&)>& body, bool initialised = true) {
    ASSERT_TRUE(runInTask(
        [&] {
          osDelay(50);
          if (initialised) {
            lcd_.initialize();
            monitor->clear();
          }
          body(lcd_);
        },
        2000));
  }

  // Each write transfer to the expander as "08 3C 38".
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& w : monitor->writesTo(kExpander8)) out.push_back(hex(w));
    return out;
  }
  // The instruction carried by an 8-byte instruction transfer.
  static int instructionOf(const std::vector<std::uint8_t>& t) {
    return t.size() == 8 ? (t[0] & 0xF0) | (t[4] >> 4) : -1;
  }
  int lastInstruction() const {
    const auto w = monitor->writesTo(kExpander8);
    return w.empty() ? -1 : instructionOf(w.back());
  }

  SC1602_I2C lcd_{kExpander8, support::gpioOf(wiring::kLcdScl), support::gpioOf(wiring::kLcdSda)};
  std::unique_ptr<LcdBackpack> backpack;
  std::unique_ptr<I2cMonitor> monitor;
};

struct InitCase {
  std::uint8_t backlight;
  std::vector<std::string> start;  // the transfers before the busy poll
  std::vector<std::string> poll;   // the writes of one busy-flag read
};

class Sc1602InitTest : public Sc1602Test, public ::testing::WithParamInterface<InitCase> {};

TEST_P(Sc1602InitTest, InitialisesInFourBitModeWithTheDisplayOnAndCleared) {
  const InitCase& c = GetParam();
  lcd_.backlight = c.backlight;
  runOnLcd([](SC1602_I2C& l) { l.initialize(); }, false);
  std::vector<std::string> w = writes();
  ASSERT_GE(w.size(), c.start.size() + c.poll.size());
  EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + c.start.size()), c.start);
  EXPECT_EQ(std::vector<std::string>(w.begin() + c.start.size(), w.begin() + c.start.size() + c.poll.size()), c.poll);
  EXPECT_EQ((w.size() - c.start.size()) % c.poll.size(), 0u) << "the task ends after whole busy-flag reads";

  EXPECT_TRUE(lcd().fourBitMode());
  EXPECT_TRUE(lcd().twoLines());
  EXPECT_TRUE(lcd().displayOn());
  EXPECT_TRUE(lcd().cursorOn());
  EXPECT_FALSE(lcd().blinkOn());
  EXPECT_TRUE(lcd().increment());
  EXPECT_FALSE(lcd().shiftOnEntry());
  EXPECT_FALSE(lcd().busy()) << "initialize waits for the clear";
  EXPECT_EQ(lcd().addressCounter(), 0);
  EXPECT_EQ(backpack->backlight(), c.backlight != 0);
}

INSTANTIATE_TEST_SUITE_P(Backlight, Sc1602InitTest,
                         ::testing::Values(InitCase{1,
                                                    {"08 3C 38", "08 3C 38", "08 3C 38", "08 2C 28",
                                                     "28 2C 28 28 88 8C 88 88", "08 0C 08 08 88 8C 88 88",
                                                     "08 0C 08 08 18 1C 18 18", "08 0C 08 08 68 6C 68 68",
                                                     "08 0C 08 08 E8 EC E8 E8"},
                                                    {"FA", "FE", "FE", "FA", "FE", "FE", "FA", "FA"}},
                                           InitCase{0,
                                                    {"00 34 30", "00 34 30", "00 34 30", "00 24 20",
                                                     "20 24 20 20 80 84 80 80", "00 04 00 00 80 84 80 80",
                                                     "00 04 00 00 10 14 10 10", "00 04 00 00 60 64 60 60",
                                                     "00 04 00 00 E0 E4 E0 E0"},
                                                    {"F2", "F6", "F6", "F2", "F6", "F6", "F2", "F2"}}),
                         [](const ::testing::TestParamInfo<InitCase>& info) {
                           return info.param.backlight ? std::string("On") : std::string("Off");
                         });

TEST_F(Sc1602Test, ACharacterIsFourTransfersWithRegisterSelect) {
  runOnLcd([](SC1602_I2C& l) { l.displayString("A"); });
  EXPECT_EQ(writes(), (std::vector<std::string>{"49 4D 49", "49", "19 1D 19", "19"}));
  EXPECT_EQ(lcd().cellCode(0, 0), 'A');
  EXPECT_EQ(lcd().addressCounter(), 1);
}

TEST_F(Sc1602Test, ReadsTheBusyFlagAndAddressCounterInTwoNibbles) {
  std::uint8_t atText = 0, afterClear = 0, later = 0;
  std::string traffic;
  runOnLcd([&](SC1602_I2C& l) {
    l.setCursorPosition(1, 2);
    l.displayString("ABC");
    monitor->clear();
    atText = l.getAddressCounterAndBF();
    traffic = monitor->text();
    l.clearDisplay();
    afterClear = l.getAddressCounterAndBF();
    osDelay(3);
    later = l.getAddressCounterAndBF();
  });
  EXPECT_EQ(atText, 0x45);
  // Port bytes read back: the nibble in bits 7..4, then backlight, E and R/W high.
  EXPECT_EQ(traffic,
            "S 4E+ FA+ P S 4E+ FE+ P S 4E+ FE+ P S 4F+ 4E- P "
            "S 4E+ FA+ P S 4E+ FE+ P S 4E+ FE+ P S 4F+ 5E- P "
            "S 4E+ FA+ P S 4E+ FA+ P");
  EXPECT_EQ(afterClear & 0x80, 0x80) << "busy right after a clear";
  EXPECT_EQ(later, 0x00);
}

struct CursorCase {
  std::uint8_t row, col;
  int instruction;
};

TEST_F(Sc1602Test, CursorPositionsAreClampedToTheScreen) {
  const CursorCase cases[] = {{0, 0, 0x80},  {1, 0, 0xC0},  {2, 5, 0x99},  {3, 19, 0xE7},
                              {0, 20, 0x93}, {2, 25, 0xA7}, {4, 0, 0xD4},  {7, 3, 0xD7}, {255, 255, 0xE7}};
  std::vector<int> sent, counters;
  runOnLcd([&](SC1602_I2C& l) {
    for (const CursorCase& c : cases) {
      l.setCursorPosition(c.row, c.col);
      sent.push_back(lastInstruction());
      counters.push_back(lcd().addressCounter());
    }
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sent[i], cases[i].instruction) << "row " << int(cases[i].row) << " col " << int(cases[i].col);
    EXPECT_EQ(counters[i], cases[i].instruction & 0x7F);
  }
}

struct OnOffCase {
  bool display, cursor, blink;
  int instruction;
};

TEST_F(Sc1602Test, DisplayControlSetsItsThreeFlags) {
  const OnOffCase cases[] = {{false, false, false, 0x08}, {true, true, true, 0x0F}, {true, false, false, 0x0C},
                             {true, true, false, 0x0E},   {false, false, true, 0x09}};
  struct Seen {
    std::size_t transfers;
    int instruction;
    bool display, cursor, blink;
  };
  std::vector<Seen> seen;
  runOnLcd([&](SC1602_I2C& l) {
    for (const OnOffCase& c : cases) {
      monitor->clear();
      l.setDisplayOnOff(c.display, c.cursor, c.blink);
      seen.push_back({writes().size(), lastInstruction(), lcd().displayOn(), lcd().cursorOn(), lcd().blinkOn()});
    }
  });
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].instruction);
    EXPECT_EQ(seen[i].transfers, 1u);
    EXPECT_EQ(seen[i].instruction, cases[i].instruction);
    EXPECT_EQ(seen[i].display, cases[i].display);
    EXPECT_EQ(seen[i].cursor, cases[i].cursor);
    EXPECT_EQ(seen[i].blink, cases[i].blink);
  }
}

struct TextCase {
  const char* name;
  std::uint8_t row, col;
  std::string text;
  std::array<std::string, 4> rows;  // the screen afterwards, trailing blanks cut
  std::uint8_t counter;             // address counter afterwards
  std::size_t transfers;            // write transfers of displayString
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Sc1602TextTest : public Sc1602Test, public ::testing::WithParamInterface<TextCase> {};

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST_P(Sc1602TextTest, WritesFromTheCursorWithoutClipping) {
  const TextCase& c = GetParam();
  std::size_t transfers = 0;
  runOnLcd([&](SC1602_I2C& l) {
    l.setCursorPosition(c.row, c.col);
    monitor->clear();
    l.displayString(c.text.c_str());
    transfers = monitor->writesTo(kExpander8).size();
  });
  for (int r = 0; r < 4; ++r) EXPECT_EQ(trimmed(lcd().rowText(r)), c.rows[r]) << "row " << r;
  EXPECT_EQ(lcd().addressCounter(), c.counter);
  EXPECT_EQ(transfers, c.transfers);
}

// A newline costs 8 writes for reading the counter, plus one instruction
// when it moves to row 1.
INSTANTIATE_TEST_SUITE_P(
    Texts, Sc1602TextTest,
    ::testing::Values(TextCase{"Empty", 1, 3, "", {"", "", "", ""}, 0x43, 0},
                      TextCase{"NewlineAtTheStart", 0, 0, "\n", {"", "", "", ""}, 0x40, 9},
                      TextCase{"NewlineOnRowTwoIsIgnored", 2, 0, "\n", {"", "", "", ""}, 0x14, 8},
                      TextCase{"NewlineAtCell15MovesToRowOne", 0, 15, "\nX", {"", "X", "", ""}, 0x41, 13},
                      TextCase{"NewlinePastCell15IsIgnored", 0, 16, "\nX", {std::string(16, ' ') + "X", "", "", ""},
                               0x11, 12},
                      TextCase{"TwoLines", 0, 0, "AB\nCD", {"AB", "CD", "", ""}, 0x42, 25},
                      TextCase{"FullRow", 0, 0, "ABCDEFGHIJKLMNOPQRST", {"ABCDEFGHIJKLMNOPQRST", "", "", ""}, 0x14, 80},
                      TextCase{"RowZeroRunsIntoRowTwo", 0, 18, "abcde", {std::string(18, ' ') + "ab", "", "cde", ""},
                               0x17, 20},
                      TextCase{"RowOneRunsIntoRowThree", 1, 19, "xyz", {"", std::string(19, ' ') + "x", "", "yz"},
                               0x56, 12}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST_F(Sc1602Test, LoadsTheEightGlyphsAndShowsCode8AsTheDegreeSign) {
  runOnLcd([](SC1602_I2C& l) {
    l.setCustomFont();
    l.setCursorPosition(1, 6);
    l.displayString("\x08");
  });
  for (int i = 0; i < 64; ++i) EXPECT_EQ(lcd().cgram(static_cast<std::uint8_t>(i)), font[i]) << "CGRAM " << i;
  const devices::Hd44780Model::Glyph degreeC{0x18, 0x18, 0x07, 0x08, 0x08, 0x08, 0x07, 0x00};
  EXPECT_EQ(lcd().cellGlyph(1, 6), degreeC);
  const devices::Hd44780Model::Glyph blocks{0x1B, 0x1B, 0x1B, 0x00, 0x1B, 0x1B, 0x1B, 0x00};
  EXPECT_EQ(lcd().glyph(7), blocks);
}

// Without an answer on the bus the busy flag reads as clear, so the
// initialisation ends at the first poll.
TEST_F(Sc1602Test, InitialiseEndsWithTheExpanderAbsent) {
  backpack->expander().setPresent(false);
  double doneAt = 0;
  runOnLcd(
      [&](SC1602_I2C& l) {
        l.initialize();
        doneAt = nowMs();
      },
      false);
  EXPECT_LT(doneAt, 50 + 20);
  EXPECT_EQ(lcd().instructions(), 0u);
}

// An expander with no controller behind it reads its own idle port, busy
// flag set for ever; the poll gives up.
class Sc1602SilentTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    std::array<engine::Net*, 8> nets{};
    for (int i = 0; i < 8; ++i) {
      port[i] = std::make_unique<engine::Net>("P" + std::to_string(i));
      nets[i] = port[i].get();
    }
    expander = std::make_unique<devices::Pcf8574Model>(pin(wiring::kLcdScl), pin(wiring::kLcdSda), nets);
  }
  std::array<std::unique_ptr<engine::Net>, 8> port;
  std::unique_ptr<devices::Pcf8574Model> expander;
};

TEST_F(Sc1602SilentTest, InitialiseGivesUpOnABusyFlagThatNeverClears) {
  SC1602_I2C lcd(kExpander8, support::gpioOf(wiring::kLcdScl), support::gpioOf(wiring::kLcdSda));
  std::uint8_t flag = 0;
  EXPECT_TRUE(runInTask(
      [&] {
        lcd.initialize();
        flag = lcd.getAddressCounterAndBF();
      },
      1000));
  EXPECT_EQ(flag & 0x80, 0x80);
}

}  // namespace
}  // namespace drivertest
