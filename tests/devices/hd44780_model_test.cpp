#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <set>
#include <string>
#include <vector>

#include "devices/lcd_backpack.h"
#include "wire_master.h"

namespace {

using devices::Hd44780Model;
using devices::LcdBackpack;

constexpr std::uint8_t kRs = 0x01, kRw = 0x02, kE = 0x04, kBl = 0x08;

// A 20x4 module on its backpack, driven through the expander's port byte;
// the HD44780's internal reset ran at power-on or not; its oscillator the
// typical one, or the test's parameter (kHz).
template <bool kInternalResetRan, class Base = ::testing::Test>
struct LcdModuleFixture : devtest::FreshClock, Base {
  static unsigned oscillatorKHz() {
    if constexpr (std::is_base_of_v<::testing::WithParamInterface<unsigned>, Base>)
      return Base::GetParam();
    else
      return Hd44780Model::kTypicalOscillatorKHz;
  }
  engine::Net scl{"SCL", true}, sda{"SDA", true};
  LcdBackpack module{scl, sda, 0x27, kInternalResetRan, oscillatorKHz()};
  Hd44780Model& lcd = module.lcd();
  devtest::I2cMaster cpu{scl, sda};

  void port(const std::vector<std::uint8_t>& bytes) { ASSERT_TRUE(cpu.write(0x27, bytes)); }
  // One nibble while the controller still takes 8-bit instructions.
  void nibble8(std::uint8_t n) { port({kBl, static_cast<std::uint8_t>(n << 4 | kBl | kE), static_cast<std::uint8_t>(n << 4 | kBl)}); }
  // A byte as two nibbles, each set up, strobed and dropped in one transfer.
  void send(std::uint8_t byte, bool rs) {
    std::uint8_t f = kBl | (rs ? kRs : 0);
    std::uint8_t hi = (byte & 0xF0) | f, lo = static_cast<std::uint8_t>(byte << 4) | f;
    port({hi, static_cast<std::uint8_t>(hi | kE), hi, lo, static_cast<std::uint8_t>(lo | kE), lo});
  }
  void instr(std::uint8_t i) { send(i, false); }
  void text(const std::string& s) {
    for (char c : s) send(static_cast<std::uint8_t>(c), true);
  }
  // 4-bit read: two E pulses with D7..D4 released, the port read while E is high.
  std::uint8_t read4(bool rs) {
    std::uint8_t f = 0xF0 | kBl | kRw | (rs ? kRs : 0);
    std::uint8_t nibbles[2];
    for (std::uint8_t& n : nibbles) {
      port({f, static_cast<std::uint8_t>(f | kE)});
      std::vector<std::uint8_t> got;
      EXPECT_TRUE(cpu.read(0x27, got, 1));
      n = got.empty() ? 0 : got[0] >> 4;
      port({f});
    }
    return static_cast<std::uint8_t>(nibbles[0] << 4 | nibbles[1]);
  }
  void initFourBits(bool entryMode = true) {
    devtest::wait(engine::msToCycles(20));
    nibble8(0x3);
    devtest::wait(engine::usToCycles(4200));
    nibble8(0x3);
    devtest::wait(engine::usToCycles(150));
    nibble8(0x3);
    nibble8(0x2);
    instr(0x28);  // 4 bits, 2 lines
    instr(0x0C);  // display on
    instr(0x01);
    devtest::wait(engine::usToCycles(2200));  // the clear: 1.52 ms, 2.16 ms at the slowest oscillator
    if (entryMode) instr(0x06);  // increment, no shift
  }
  std::uint64_t violations() const { return devices::violationCount(module); }
};
using LcdModuleTest = LcdModuleFixture<false>;
using LcdResetModuleTest = LcdModuleFixture<true>;
using LcdOscillatorTest = LcdModuleFixture<false, ::testing::TestWithParam<unsigned>>;

TEST_F(LcdResetModuleTest, PowersUpInEightBitModeClearedOffAndBusyForItsReset) {
  EXPECT_FALSE(lcd.fourBitMode());
  EXPECT_FALSE(lcd.twoLines());
  EXPECT_FALSE(lcd.displayOn());
  EXPECT_TRUE(lcd.increment());
  EXPECT_EQ(lcd.rowText(0), std::string(20, ' '));
  EXPECT_TRUE(module.backlight()) << "expander pins come up high";
  // In 8-bit mode one E pulse reads BF and AC6..4 on DB7..DB4.
  auto readBf8 = [&] {
    port({0xF0 | kBl | kRw, 0xF0 | kBl | kRw | kE});
    std::vector<std::uint8_t> got;
    cpu.read(0x27, got, 1);
    port({0xF0 | kBl | kRw});
    return got.at(0) & 0x80;
  };
  EXPECT_EQ(readBf8(), 0x80);
  devtest::wait(engine::msToCycles(10));
  EXPECT_EQ(readBf8(), 0x00);
  EXPECT_EQ(violations(), 0u);
}

// Without the internal reset the controller is idle in 8-bit mode, and the
// expander's pins, high at power-on, hold E and R/W high: the controller
// drives BF and AC6..4 (all 0) onto D7..D4 from the start.
TEST_F(LcdModuleTest, AtPowerOnItDrivesItsDataLinesSoAnAddressOnlyReadProbeHoldsSda) {
  EXPECT_FALSE(lcd.busy());
  EXPECT_FALSE(lcd.displayOn());
  // RS is high as well: a data read of DDRAM 0, a space (0x20).
  EXPECT_EQ(module.expander().pinLevels(), 0x2F) << "D7..D4 driven while E and R/W are high";
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(cpu.read(0x27, got, 1));
  EXPECT_EQ(got, std::vector<std::uint8_t>{0x2F}) << "a byte read and NACKed leaves the bus free";
  EXPECT_TRUE(sda.level());
  cpu.start();
  ASSERT_TRUE(cpu.writeByte(0x4F));
  cpu.stop();
  EXPECT_FALSE(sda.level()) << "the expander drives P7 = 0 as its first bit: no STOP";
  EXPECT_EQ(module.expander().violations().count(), 0u) << "the chip never saw a STOP";
}

TEST_F(LcdModuleTest, DataLinesFollowEAndRwAsLevels) {
  devtest::wait(engine::msToCycles(20));
  port({0xF0 | kBl});  // E and R/W low: released
  EXPECT_EQ(module.expander().pinLevels() & 0xF0, 0xF0);
  struct Case {
    std::uint8_t portByte;
    std::uint8_t d7d4;  // as read back on P7..P4
  } cases[] = {{0xF0 | kBl | kE, 0xF0},       {0xF0 | kBl | kE | kRw, 0x00}, {0xF0 | kBl | kRw, 0xF0},
               {0xF0 | kBl | kE | kRw, 0x00}, {0xF0 | kBl | kE, 0xF0},       {0xF0 | kBl, 0xF0}};
  for (const Case& c : cases) {
    port({c.portByte});
    EXPECT_EQ(module.expander().pinLevels() & 0xF0, c.d7d4) << std::hex << int(c.portByte);
  }
  EXPECT_EQ(lcd.violations().count("timing"), 2u) << "R/W moving while E is high is still a breach";
}

// Entry mode and display control only become defined by instructions that
// follow initialisation by instruction; until then every character counts.
TEST_F(LcdModuleTest, WithoutInternalResetEntryModeAndDisplayNeedInitialisationByInstruction) {
  devtest::wait(engine::msToCycles(20));
  nibble8(0x2);  // straight to 4 bits, no 8-bit function sets
  instr(0x28);
  instr(0x0C);
  instr(0x06);
  EXPECT_FALSE(lcd.displayOn()) << "display control before initialisation by instruction does not count";
  instr(0x80);
  text("ab");
  EXPECT_EQ(lcd.violations().count("no-entry-mode"), 2u);
  EXPECT_EQ(lcd.rowText(0).substr(0, 2), "ab") << "stored all the same";

  struct Case {
    bool entryMode;
    std::uint64_t counted;
  } cases[] = {{false, 1}, {true, 0}};
  for (const Case& c : cases) {
    lcd.powerOn();
    std::uint64_t before = lcd.violations().count("no-entry-mode");
    initFourBits(c.entryMode);
    EXPECT_TRUE(lcd.displayOn());
    instr(0x80);
    text("x");
    EXPECT_EQ(lcd.violations().count("no-entry-mode") - before, c.counted) << c.entryMode;
    EXPECT_EQ(lcd.entryModeDefined(), c.entryMode);
  }
  EXPECT_EQ(lcd.violations().count(), lcd.violations().count("no-entry-mode"));
}

TEST_F(LcdModuleTest, FourBitInitialisationThenTextOnTheFoldedRows) {
  initFourBits();
  EXPECT_TRUE(lcd.fourBitMode());
  EXPECT_TRUE(lcd.twoLines());
  EXPECT_TRUE(lcd.displayOn());
  EXPECT_FALSE(lcd.cursorOn());
  // Set-address instructions of the four rows; text running past column 19
  // of row 0 goes on in row 2, the end of row 2 (0x27) wraps to row 1.
  struct Case {
    std::uint8_t setAddress;
    const char* text;
  } cases[] = {{0x80, "row zero"}, {0xC0, "row one"}, {0x94, "row two"}, {0xD4, "row three"}};
  for (const Case& c : cases) {
    instr(c.setAddress);
    text(c.text);
  }
  EXPECT_EQ(lcd.rowText(0), "row zero            ");
  EXPECT_EQ(lcd.rowText(1), "row one             ");
  EXPECT_EQ(lcd.rowText(2), "row two             ");
  EXPECT_EQ(lcd.rowText(3), "row three           ");
  instr(0x80 | 0x12);
  text("ABCD");
  EXPECT_EQ(lcd.rowText(0).substr(18), "AB");
  EXPECT_EQ(lcd.rowText(2).substr(0, 2), "CD");
  instr(0x80 | 0x26);
  text("xyz");
  EXPECT_EQ(lcd.rowText(2).substr(18), "xy");
  EXPECT_EQ(lcd.rowText(1)[0], 'z');
  EXPECT_EQ(lcd.addressCounter(), 0x41);
  EXPECT_EQ(lcd.cursorCell(), std::make_pair(1, 1));
  EXPECT_EQ(violations(), 0u);
}

// The execution times at the typical oscillator (clear and home 1.52 ms,
// other instructions 37 us, a character 41 us), longer at a slower one and
// shorter at a faster one, by 270 kHz over it.
TEST_P(LcdOscillatorTest, BusyFlagFollowsTheExecutionTimesOfItsOscillator) {
  initFourBits();
  engine::Cycles lastLatch = 0;
  module.portNet(2).addListener([&](bool level, engine::Cycles at) {
    if (!level) lastLatch = at;
  });
  struct Case {
    std::uint8_t byte;
    bool rs;
    std::uint64_t typicalUs;
  } cases[] = {{0x01, false, 1520}, {0x02, false, 1520}, {0x06, false, 37}, {'A', true, 41}};
  for (const Case& c : cases) {
    send(c.byte, c.rs);
    const engine::Cycles lasts = (c.typicalUs * 270 * engine::kCyclesPerUs + GetParam() - 1) / GetParam();
    engine::Cycles end = lastLatch + lasts;
    ASSERT_LT(engine::boardClock().now(), end);
    devtest::wait(end - 1 - engine::boardClock().now());
    EXPECT_TRUE(lcd.busy()) << std::hex << int(c.byte);
    devtest::wait(1);
    EXPECT_FALSE(lcd.busy()) << std::hex << int(c.byte);
  }

  // On the wire: BF and the address counter through the 4-bit read.
  instr(0x80 | 0x05);
  EXPECT_EQ(read4(false), 0x05);
  instr(0x01);
  EXPECT_EQ(read4(false) & 0x80, 0x80);
  EXPECT_EQ(violations(), 0u) << "reading the busy flag is what a busy controller takes";
}

INSTANTIATE_TEST_SUITE_P(Oscillators, LcdOscillatorTest, ::testing::Values(190u, 270u, 350u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return std::to_string(info.param) + "kHz";
                         });

TEST(LcdOscillator, ARangeOf190To350KhzIsTaken) {
  engine::boardClock().reset();
  engine::Net scl{"SCL", true}, sda{"SDA", true};
  for (unsigned khz : {189u, 351u, 0u}) EXPECT_THROW(LcdBackpack(scl, sda, 0x27, false, khz), std::out_of_range) << khz;
  for (unsigned khz : {190u, 350u}) EXPECT_NO_THROW(LcdBackpack(scl, sda, 0x27, false, khz)) << khz;
}

// While busy the controller takes no written nibble: each one is counted
// and dropped, and in 4-bit mode the pairing stays where it was, so a
// byte whose first nibble was refused is taken out of step.
TEST_F(LcdModuleTest, WhileBusyEveryWrittenNibbleIsRefused) {
  const std::uint8_t f = kBl | kRs;
  auto nibble = [&](std::uint8_t n) {
    const std::uint8_t b = static_cast<std::uint8_t>(n << 4 | f);
    port({b, static_cast<std::uint8_t>(b | kE), b});
  };
  auto duringAClear = [&](const std::function<void()> during, const std::function<void()> after) {
    instr(0x01);
    during();
    devtest::wait(engine::usToCycles(1520) + 1);
    after();
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    std::uint64_t refused;
    const char* row0;  // its first four cells afterwards
  } cases[] = {
      {"a character during a clear: both nibbles", [&] { duringAClear([&] { text("X"); }, [&] { text("OK"); }); },
       2, "OK  "},
      // 'A' is 0x41: its 4 is refused, so its 1 and the next 4 make 0x14.
      {"only the high nibble during a clear",
       [&] { duringAClear([&] { nibble(0x4); }, [&] { nibble(0x1), nibble(0x4); }); }, 1, "\x14   "},
      {"a byte after the clear's end", [&] { duringAClear([] {}, [&] { text("A"); }); }, 0, "A   "},
  };
  initFourBits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = lcd.violations().count("busy");
    c.write();
    EXPECT_EQ(lcd.violations().count("busy") - before, c.refused);
    EXPECT_EQ(lcd.violations().count(), lcd.violations().count("busy"));
    EXPECT_EQ(lcd.rowText(0).substr(0, 4), c.row0);
    devtest::wait(engine::msToCycles(2));
  }
}

TEST_F(LcdModuleTest, ShortInitialisationWaitsAreCounted) {
  devtest::wait(engine::msToCycles(20));
  nibble8(0x3);
  devtest::wait(engine::msToCycles(1));  // needs more than 4.1 ms
  nibble8(0x3);
  // The next needs more than 100 us, which two E falls through a 100 kHz
  // expander always are apart.
  nibble8(0x3);
  nibble8(0x2);
  EXPECT_EQ(lcd.violations().count("init-wait"), 1u);
  EXPECT_TRUE(lcd.fourBitMode()) << "the instructions still run";
}

TEST_F(LcdModuleTest, CgramGlyphsAreShownByCodesZeroToFifteen) {
  initFourBits();
  const std::uint8_t glyph1[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x00};
  instr(0x40 | 8);  // glyph 1, first row
  for (std::uint8_t row : glyph1) send(row, true);
  EXPECT_TRUE(lcd.addressInCgram());
  EXPECT_EQ(lcd.addressCounter(), 16);
  instr(0x80);
  send(0x01, true);
  send(0x09, true);  // bit 3 of the code is ignored
  send('A', true);
  Hd44780Model::Glyph want{};
  std::copy(std::begin(glyph1), std::end(glyph1), want.begin());
  EXPECT_EQ(lcd.cellGlyph(0, 0), want);
  EXPECT_EQ(lcd.cellGlyph(0, 1), want);
  EXPECT_EQ(lcd.cellGlyph(0, 2), Hd44780Model::romGlyph('A'));
  EXPECT_EQ(lcd.cgram(8 + 5), 0x1F);
  // CGRAM data reads back through the 4-bit read.
  instr(0x40 | 13);
  EXPECT_EQ(read4(true), 0x1F);
  EXPECT_EQ(lcd.addressCounter(), 14);
  EXPECT_EQ(violations(), 0u);
}

TEST_F(LcdModuleTest, EntryModeShiftsHomeAndDisplayControl) {
  initFourBits();
  instr(0x80 | 0x05);
  instr(0x04);  // decrement
  text("abc");
  EXPECT_EQ(lcd.rowText(0).substr(0, 6), "   cba");
  instr(0x06);
  instr(0x18);  // display shift left: row 0 now starts at address 1
  EXPECT_EQ(lcd.displayShift(), 1);
  EXPECT_EQ(lcd.rowText(0).substr(0, 5), "  cba");
  instr(0x14);  // cursor right
  EXPECT_EQ(lcd.addressCounter(), 0x03);
  instr(0x02);  // home: address 0, shift undone, text kept
  devtest::wait(engine::usToCycles(1520));
  EXPECT_EQ(lcd.displayShift(), 0);
  EXPECT_EQ(lcd.addressCounter(), 0);
  EXPECT_EQ(lcd.rowText(0).substr(0, 6), "   cba");
  instr(0x0F);
  EXPECT_TRUE(lcd.displayOn() && lcd.cursorOn() && lcd.blinkOn());
  instr(0x08);
  EXPECT_FALSE(lcd.displayOn() || lcd.cursorOn() || lcd.blinkOn());
  instr(0x80 | 0x30);  // between the two lines: no such address
  EXPECT_EQ(lcd.violations().count("ddram-address"), 1u);
  EXPECT_EQ(violations(), 1u);
}

TEST_F(LcdModuleTest, WireFaultsAreCounted) {
  initFourBits();
  // RS dropped in the same port write that ends the E pulse.
  port({0x40 | kBl | kRs, 0x40 | kBl | kRs | kE, 0x40 | kBl});
  EXPECT_EQ(lcd.violations().count("timing"), 1u);
  // That nibble was a data nibble (RS is taken as E rises); an instruction
  // nibble cannot complete it.
  port({0x10 | kBl, 0x10 | kBl | kE, 0x10 | kBl});
  EXPECT_EQ(lcd.violations().count("nibble-pair"), 1u);
  EXPECT_EQ(lcd.dataWrites() + lcd.instructions(), 8u) << "the eight of the initialisation only";
  // A read whose DB6 is held low by a port bit written 0: the address 0x40
  // puts a 1 on DB6 in the first nibble.
  instr(0xC0);
  port({0xB0 | kBl | kRw, 0xB0 | kBl | kRw | kE, 0xB0 | kBl | kRw});
  EXPECT_EQ(lcd.violations().count("contention"), 1u);
}

// The byte forms of the usual backpack drivers: a read probe of one byte,
// NACKed, at power-on, 3-byte init nibbles, 4-byte instruction nibbles (set up,
// strobe, drop, hold), data nibbles as 3 + 1 byte transfers, and the busy
// read with E held high over two port writes.
TEST_F(LcdModuleTest, TheUsualBackpackByteFormsAreAcceptedWithoutViolations) {
  std::vector<std::uint8_t> probed;
  ASSERT_TRUE(cpu.read(0x27, probed, 1));
  EXPECT_TRUE(sda.level()) << "the probe leaves the bus free";

  devtest::wait(engine::msToCycles(50));
  auto instruction = [&](std::uint8_t i) {
    std::uint8_t h = (i & 0xF0) | kBl, l = static_cast<std::uint8_t>(i << 4) | kBl;
    port({h, static_cast<std::uint8_t>(h | kE), h, h, l, static_cast<std::uint8_t>(l | kE), l, l});
  };
  auto character = [&](std::uint8_t c) {
    for (std::uint8_t n : {static_cast<std::uint8_t>(c & 0xF0), static_cast<std::uint8_t>(c << 4)}) {
      std::uint8_t b = n | kBl | kRs;
      port({b, static_cast<std::uint8_t>(b | kE), b});
      port({b});
    }
  };
  auto busyAndAddress = [&] {
    std::uint8_t f = 0xF2 | kBl, fe = 0xF6 | kBl;
    std::uint8_t r[2];
    for (std::uint8_t& v : r) {
      port({f});
      port({fe});
      port({fe});
      std::vector<std::uint8_t> got;
      cpu.read(0x27, got, 1);
      v = got.at(0) >> 4;
    }
    port({f});
    port({f});
    return static_cast<std::uint8_t>(r[0] << 4 | r[1]);
  };
  port({0x08, 0x3C, 0x38});
  devtest::wait(engine::msToCycles(5));
  port({0x08, 0x3C, 0x38});
  devtest::wait(engine::msToCycles(1));
  port({0x08, 0x3C, 0x38});
  devtest::wait(engine::msToCycles(1));
  port({0x08, 0x2C, 0x28});
  instruction(0x28);
  instruction(0x0E);
  instruction(0x01);
  int polls = 1;
  while (busyAndAddress() & 0x80) ++polls;
  EXPECT_GT(polls, 1) << "clear takes longer than one poll";
  instruction(0x06);
  instruction(0xC0);
  character('A');
  character(0xDF);
  EXPECT_EQ(busyAndAddress(), 0x42);
  EXPECT_EQ(lcd.rowText(1).substr(0, 2), "A\xDF");
  EXPECT_TRUE(lcd.displayOn() && lcd.cursorOn() && !lcd.blinkOn());
  EXPECT_EQ(violations(), 0u);
}

TEST_F(LcdModuleTest, RomHasDistinctPatternsForPrintableAsciiAndTheDegreeMark) {
  std::set<Hd44780Model::Glyph> seen;
  for (int c = 0x21; c <= 0x7F; ++c) {
    ASSERT_TRUE(Hd44780Model::hasRomGlyph(static_cast<std::uint8_t>(c)));
    Hd44780Model::Glyph g = Hd44780Model::romGlyph(static_cast<std::uint8_t>(c));
    EXPECT_NE(g, Hd44780Model::Glyph{}) << std::hex << c;
    EXPECT_EQ(g[7], 0) << "cursor row";
    for (std::uint8_t row : g) EXPECT_EQ(row & ~0x1F, 0);
    EXPECT_TRUE(seen.insert(g).second) << "pattern of 0x" << std::hex << c << " repeats another";
  }
  EXPECT_EQ(Hd44780Model::romGlyph(' '), Hd44780Model::Glyph{});
  EXPECT_EQ(Hd44780Model::romGlyph('A'), (Hd44780Model::Glyph{0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x00}));
  EXPECT_TRUE(seen.insert(Hd44780Model::romGlyph(0xDF)).second);
  EXPECT_FALSE(Hd44780Model::hasRomGlyph(0xA0));
}

// The bus minima of a 5 V module at 72 MHz, on the controller's own pins
// (behind the expander no two changes come closer than a port write):
// met exactly they count nothing, one cycle short once under their kind.
// Reads of the busy flag stand for pulses wherever the pulse's own effect
// does not matter; the set-up of data is a write's.
TEST(Hd44780Timing, EachBusMinimumCountsOnlyWhenBroken) {
  struct Pins {
    engine::Net rs{"RS"}, rw{"RW"}, e{"E"}, d4{"D4"};
    std::array<engine::Net, 3> high{engine::Net{"D5"}, engine::Net{"D6"}, engine::Net{"D7"}};
  };
  static const auto set = [](engine::Net& n, bool v) { n.drive(0, v ? engine::Drive::High : engine::Drive::Low); };
  static const auto pulse = [](Pins& p, engine::Cycles high) {
    set(p.e, true);
    devtest::wait(high);
    set(p.e, false);
  };
  struct Case {
    const char* kind;
    engine::Cycles minimum;  // 40 ns is 2.9 cycles, 230 ns 16.6, 500 ns 36, 80 ns 5.8
    void (*run)(Pins& p, engine::Cycles gap);
  };
  const Case cases[] = {
      {"t-as", 3, [](Pins& p, engine::Cycles gap) {
         set(p.rw, true);
         devtest::wait(gap);
         pulse(p, 100);
       }},
      {"pw-eh", 17, [](Pins& p, engine::Cycles gap) {
         set(p.rw, true);
         devtest::wait(100);
         pulse(p, gap);
       }},
      {"t-cyc-e", 36, [](Pins& p, engine::Cycles gap) {
         set(p.rw, true);
         devtest::wait(100);
         pulse(p, 20);
         devtest::wait(gap - 20);
         pulse(p, 20);
       }},
      {"t-dsw", 6, [](Pins& p, engine::Cycles gap) {
         set(p.e, true);
         devtest::wait(100);
         set(p.d4, true);  // 0x1F, a display shift: nothing else to count
         devtest::wait(gap);
         set(p.e, false);
       }},
  };
  for (const Case& c : cases) {
    for (engine::Cycles gap : {c.minimum, c.minimum - 1}) {
      engine::boardClock().reset();
      Pins p;
      devices::Hd44780Pins pins{&p.rs, &p.rw, &p.e, {nullptr, nullptr, nullptr, nullptr, &p.d4, &p.high[0], &p.high[1], &p.high[2]}};
      Hd44780Model lcd{pins, "HD44780", true};
      lcd.violations().setEcho(false);
      for (engine::Net* n : {&p.rs, &p.rw, &p.e, &p.d4, &p.high[0], &p.high[1], &p.high[2]}) n->addDriver("cpu");
      for (engine::Net* n : {&p.rs, &p.rw, &p.e, &p.d4, &p.high[0], &p.high[1], &p.high[2]}) set(*n, false);
      devtest::wait(engine::msToCycles(20));  // past the internal reset
      c.run(p, gap);
      const std::uint64_t want = gap < c.minimum ? 1 : 0;
      EXPECT_EQ(lcd.violations().count(c.kind), want) << c.kind << " with " << gap << " cycles";
      EXPECT_EQ(lcd.violations().count(), want) << c.kind << " with " << gap << " cycles";
    }
  }
}

}  // namespace
