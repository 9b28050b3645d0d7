// The virtual board's own parts without running the firmware: the
// receiver's line drawn as serial frames, and what the board wires up.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/bme280_model.h"
#include "devices/device_model.h"
#include "devices/listener_guard.h"
#include "devices/violation_log.h"
#include "board/devices.h"
#include "board/pins.h"
#include "hostport.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "vboard/clock_board.h"
#include "uart_line.h"
#include "vboard/wiring.h"

namespace {

// Checks the virtual board in three groups. The serial tests schedule sends on the shared virtual
// clock, advance it, then compare recorded level changes and delivered bytes with times worked out
// in bit lengths. The board tests build a ClockBoard on a reset microcontroller and look at its
// chips, wire names, pull-ups and trace file. The table tests build no board: they compare the
// wiring constants with the firmware's pin macros and with its global bus drivers. Clock and pins
// are reached through free functions, so the fixtures reset them before each test.
constexpr engine::Cycles kBit = engine::kUartBitCycles9600;

class UartLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::boardClock().reset();
    // Members are constructed before SetUp runs, so a level the line sets while being built is not
    // recorded: changes_ begins empty with the line idle.
    net_.addListener([this](bool level, engine::Cycles at) { changes_.push_back({at, level}); });
  }

  struct Change {
    engine::Cycles at;
    bool level;
  };
  struct Delivery {
    engine::Cycles at;
    std::uint8_t byte;
  };

  // Must stay declared before line_, which takes this net in its initializer; members are
  // initialized in declaration order.
  engine::Net net_{"RX"};
  std::vector<Change> changes_;
  std::vector<Delivery> delivered_;
  // The callback gets just the byte, so the arrival time is read from the clock at the moment of
  // delivery.
  vboard::UartLine line_{net_, [this](std::uint8_t b) { delivered_.push_back({engine::boardClock().now(), b}); }};
};

TEST_F(UartLineTest, DrawsAnEightN1FrameLsbFirstAndDeliversTheByteWhenItsStopBitEnds) {
  const engine::Cycles start = 1000;
  // Sending from a scheduled event puts the start bit exactly at `start`. 0x4B goes out lowest bit
  // first as 1 1 0 1 0 0 1 0, between a low start bit and a high stop bit.
  engine::boardClock().scheduleAt(start, [this] { line_.send(0x4B); });  // 0100 1011
  engine::boardClock().advance(start + 12 * kBit);

  // Sample the middle of each bit: start, d0..d7, stop.
  std::vector<bool> bits;
  for (int i = 0; i < 10; ++i) {
    const engine::Cycles mid = start + i * kBit + kBit / 2;
    bool level = true;
    // Replays the changes from the idle level; the last one at or before the sample point wins,
    // which relies on changes_ being in time order.
    for (const Change& c : changes_) {
      if (c.at <= mid) level = c.level;
    }
    bits.push_back(level);
  }
  EXPECT_EQ(bits, (std::vector<bool>{false, true, true, false, true, false, false, true, false, true}));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].byte, 0x4B);
  EXPECT_EQ(delivered_[0].at, start + 10 * kBit);
  EXPECT_TRUE(net_.level());
}

// Runs of equal bits leave the line alone: it changes exactly where the
// frame's level changes, and the byte still arrives at the stop bit's end.
TEST_F(UartLineTest, LineChangesOnlyWhereTheFrameDoes) {
  // The bytes range from few changes to the most possible: 0x00 falls at the start bit and rises
  // at the stop bit, 0x80 rises one bit earlier, and 0x55 alternates, giving ten changes.
  for (std::uint8_t byte : {0x00, 0xFF, 0x55, 0x80, 0x01, 0x0F, 0xF0}) {
    SCOPED_TRACE(static_cast<int>(byte));
    changes_.clear();
    delivered_.clear();
    const engine::Cycles start = engine::boardClock().now() + 100;
    engine::boardClock().scheduleAt(start, [this, byte] { line_.send(byte); });
    // The clock runs on from byte to byte and advance() takes a duration, so the current time is
    // subtracted from the absolute end. The two bit times past the ten-bit frame let the delivery
    // happen and would expose a late change.
    engine::boardClock().advance(start + 12 * kBit - engine::boardClock().now());
    std::vector<Change> expected;
    bool level = true;  // idle mark
    for (int i = 0; i < 10; ++i) {
      // Bit 0 is the start and bit 9 the stop; i from 1 to 8 maps to data bits 0 to 7.
      bool bit = i == 0 ? false : i == 9 ? true : ((byte >> (i - 1)) & 1) != 0;
      if (bit != level) expected.push_back({start + i * kBit, bit});
      level = bit;
    }
    ASSERT_EQ(changes_.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(changes_[k].at, expected[k].at) << "change " << k;
      EXPECT_EQ(changes_[k].level, expected[k].level) << "change " << k;
    }
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0].byte, byte);
    EXPECT_EQ(delivered_[0].at, start + 10 * kBit);
  }
}

TEST_F(UartLineTest, BackToBackBytesAreEachDrawnAndDeliveredAFrameApart) {
  const std::uint8_t bytes[] = {'$', 'G', 'N'};
  for (int i = 0; i < 3; ++i) {
    // Sends fall at 0, 10 and 20 bit times, the very cycle in which the previous stop bit ends, so
    // a frame counted as still busy then would fail this test. The byte is captured by value
    // because the event runs after the loop has ended.
    engine::boardClock().scheduleAt(i * 10 * kBit, [this, b = bytes[i]] { line_.send(b); });
  }
  engine::boardClock().advance(40 * kBit);
  ASSERT_EQ(delivered_.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(delivered_[i].byte, bytes[i]);
    EXPECT_EQ(delivered_[i].at, (i + 1) * 10 * kBit);
  }
  EXPECT_EQ(line_.framesDrawn(), 3u);
  EXPECT_EQ(line_.bytesUndrawn(), 0u);
}

TEST_F(UartLineTest, ABurstFasterThanTheLineArrivesAtOnceAndInOrder) {
  // All five sends share cycle 500, so bytes 2 to 5 each find the line busy with the one before.
  // That earlier byte is then delivered without waiting for its frame, which leaves byte 5 as the
  // one still being drawn.
  engine::boardClock().scheduleAt(500, [this] {
    for (std::uint8_t b = 1; b <= 5; ++b) line_.send(b);
  });
  engine::boardClock().advance(500);
  // The last byte of the burst still goes out as a frame.
  ASSERT_EQ(delivered_.size(), 4u);
  for (std::size_t i = 0; i < delivered_.size(); ++i) {
    EXPECT_EQ(delivered_[i].byte, i + 1);
    EXPECT_EQ(delivered_[i].at, 500u);
  }
  engine::boardClock().advance(12 * kBit);
  ASSERT_EQ(delivered_.size(), 5u);
  EXPECT_EQ(delivered_[4].byte, 5);
  EXPECT_TRUE(net_.level());
}

// ------------------------------------------------------------------ board

class BoardWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    hostport::resetForTests();
    mcu::resetMcu();
  }
};

std::vector<std::string> wireNames(const vboard::ClockBoard& b) {
  std::vector<std::string> names;
  for (const vboard::Wire& w : b.wires()) names.push_back(w.name);
  return names;
}

// Order counts: the name lists are compared position by position, and this one is both the full
// list of a board without chips and the head of the default board's list.
const std::vector<std::string> kMcuWires = {
    "PA2_GPS_TX",   "PA3_GPS_RX",   "PB4_PPS",       "PB5_TIMING",    "PB6_BME_SDA",
    "PB7_BME_SCL",  "PB8_LCD_SDA",  "PB9_LCD_SCL",   "PB12_LED_DIN",  "PB13_LED_LOAD",
    "PB14_LED_CLK", "PB15_SPARE",   "PC13_HEARTBEAT"};

TEST_F(BoardWiring, FitsEveryChipByDefaultAndNamesEveryWire) {
  vboard::ClockBoard b;
  EXPECT_NE(b.gnss(), nullptr);
  EXPECT_NE(b.ledDisplay(), nullptr);
  EXPECT_NE(b.lcd(), nullptr);
  EXPECT_NE(b.sensor(), nullptr);
  std::vector<std::string> expected = kMcuWires;
  for (const char* n : {"LCD_RS", "LCD_RW", "LCD_E", "LCD_BACKLIGHT", "LCD_D4", "LCD_D5", "LCD_D6", "LCD_D7"}) {
    expected.push_back(n);
  }
  EXPECT_EQ(wireNames(b), expected);
  // The I2C lines idle high through the board's pull-ups; the receiver's
  // line idles at mark.
  EXPECT_TRUE(mcu::pin('B', 6).pullUp());
  EXPECT_TRUE(mcu::pin('B', 8).pullUp());
  EXPECT_TRUE(mcu::pin('B', 9).pullUp());
  // Compares against the table's flag in both directions, so a pull-up on a wire that should have
  // none fails too.
  for (const vboard::wiring::McuWire& w : vboard::wiring::kMcuWires) {
    EXPECT_EQ(mcu::pin(w.pin.port, w.pin.index).pullUp(), w.pullUp) << w.name;
  }
  EXPECT_TRUE(mcu::pin('A', 3).level());
}

GPIO_TypeDef* portOf(char port) {
  switch (port) {
    case 'A': return GPIOA;
    case 'B': return GPIOB;
    case 'C': return GPIOC;
    default: return GPIOD;
  }
}

// The board's table and the firmware's pin map must name the same pins:
// a wire moved in one and not the other leaves a model listening on a pin
// the firmware never drives.
TEST(WiringTable, MatchesTheFirmwarePinMap) {
  struct Case {
    const char* wire;
    GPIO_TypeDef* firmwarePort;
    std::uint32_t firmwarePin;
    vboard::wiring::Pin board;
  };
  namespace w = vboard::wiring;
  const Case cases[] = {
      {"GPS_TX", GPS_TX_GPIO_Port, GPS_TX_Pin, w::kGpsTx},       {"GPS_RX", GPS_RX_GPIO_Port, GPS_RX_Pin, w::kGpsRx},
      {"GPS_PPS", GPS_PPS_GPIO_Port, GPS_PPS_Pin, w::kPps},      {"TIMING", TIMING_GPIO_Port, TIMING_Pin, w::kTiming},
      {"BME_SDA", BME_SDA_GPIO_Port, BME_SDA_Pin, w::kBmeSda},   {"BME_SCL", BME_SCL_GPIO_Port, BME_SCL_Pin, w::kBmeScl},
      {"LCD_SDA", LCD_SDA_GPIO_Port, LCD_SDA_Pin, w::kLcdSda},   {"LCD_SCL", LCD_SCL_GPIO_Port, LCD_SCL_Pin, w::kLcdScl},
      {"LED_DIN", LED_DIN_GPIO_Port, LED_DIN_Pin, w::kLedDin},   {"LED_LOAD", LED_LOAD_GPIO_Port, LED_LOAD_Pin, w::kLedLoad},
      {"LED_CLK", LED_CLK_GPIO_Port, LED_CLK_Pin, w::kLedClk},   {"SPARE", SPARE_GPIO_Port, SPARE_Pin, w::kSpare},
      {"HEARTBEAT", HEARTBEAT_GPIO_Port, HEARTBEAT_Pin, w::kHeartbeat},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.firmwarePort, portOf(c.board.port)) << c.wire;
    // The firmware names a pin by bit mask, the board by number: index 5 must match 0x20.
    EXPECT_EQ(c.firmwarePin, 1u << c.board.index) << c.wire;
  }
  // Every wire of the table is one of the firmware's pins, once.
  ASSERT_EQ(std::size(w::kMcuWires), std::size(cases));
  // Rows are matched by position, so `cases` must keep the order of the board's table. The size
  // assertion above keeps the indexing within both arrays.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(w::kMcuWires[i].pin.port, cases[i].board.port) << w::kMcuWires[i].name;
    EXPECT_EQ(w::kMcuWires[i].pin.index, cases[i].board.index) << w::kMcuWires[i].name;
  }
}

// The firmware's bus drivers must address the modules the board fits, on
// the lines they sit on: an address changed in one place and not the other
// leaves the driver talking to nobody (and the scan's advice wrong).
TEST(WiringTable, MatchesTheFirmwaresBusAddressesAndLines) {
  namespace w = vboard::wiring;
  struct Case {
    const char* bus;
    const SW_I2C& driver;
    std::uint8_t address7;
    w::Pin scl, sda;
  };
  const Case cases[] = {
      {"sensor", bme280, w::kSensorAddress, w::kBmeScl, w::kBmeSda},
      {"LCD", sc1602, w::kLcdAddress, w::kLcdScl, w::kLcdSda},
  };
  // Translates a board pin into the firmware's form, a port pointer and a bit mask, before
  // comparing.
  auto same = [](gpio g, w::Pin p) { return g.port == portOf(p.port) && g.pin == 1u << p.index; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus);
    // The shift leaves bit 0, the read/write bit, at zero: a 7-bit address of 0x50 would be kept
    // as 0xA0.
    EXPECT_EQ(static_cast<int>(c.driver.address), c.address7 << 1) << "the driver keeps the 8-bit write address";
    EXPECT_TRUE(same(c.driver.scl, c.scl));
    EXPECT_TRUE(same(c.driver.sda, c.sda));
  }
}

TEST_F(BoardWiring, LeavesOutTheChipsTheOptionsSay) {
  vboard::BoardOptions options;
  options.gnssPresent = false;
  options.ledDisplay = false;
  options.lcd = false;
  options.sensor.present = false;
  vboard::ClockBoard b(options);
  EXPECT_EQ(b.gnss(), nullptr);
  EXPECT_EQ(b.ledDisplay(), nullptr);
  EXPECT_EQ(b.lcd(), nullptr);
  EXPECT_EQ(b.sensor(), nullptr);
  EXPECT_EQ(wireNames(b), kMcuWires);
}

TEST_F(BoardWiring, TheDefaultScenarioIsAFixInTokyoWithEightSatellitesAndARoomSensor) {
  vboard::ClockBoard b;
  const devices::GnssConfig& gnss = b.gnss()->config();
  EXPECT_DOUBLE_EQ(gnss.latitude, 35.68539);
  EXPECT_DOUBLE_EQ(gnss.longitude, 139.75);
  EXPECT_EQ(gnss.satellites, 8);
  EXPECT_EQ(gnss.fix, devices::GnssFix::Fix);
  EXPECT_NEAR(b.sensor()->temperature(), 23.5, 1e-9);
  EXPECT_NEAR(b.sensor()->pressure(), 1013.25, 1e-9);
  EXPECT_NEAR(b.sensor()->humidity(), 45.0, 1e-9);
}

TEST_F(BoardWiring, RefusesASensorReadingOutOfRangeAndLeavesThePinsFree) {
  vboard::BoardOptions options;
  options.sensor.celsius = 120;
  // The braces are needed: with parentheses the statement inside the macro would declare a
  // default-built board named `options` and nothing would be thrown.
  EXPECT_THROW(vboard::ClockBoard{options}, std::out_of_range);
  // A constructor that throws gets no destructor call for its object, so the pull-up on this LCD
  // line must be undone by other means. The second board is then built without resetting the chip
  // in between.
  EXPECT_FALSE(mcu::pin('B', 8).pullUp());
  vboard::ClockBoard again;
  EXPECT_NE(again.sensor(), nullptr);
}

TEST_F(BoardWiring, WritesEveryWireIntoTheTraceAndNamesAFileItCannotWrite) {
  vboard::ClockBoard b;
  std::string error;
  // The failed open comes first on purpose: the later success on the same board shows that a
  // failure does not use up its single trace.
  EXPECT_FALSE(b.openVcd("/nonexistent-dir/trace.vcd", error));
  EXPECT_NE(error.find("/nonexistent-dir/trace.vcd"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);

  const std::string path = ::testing::TempDir() + "board_wiring_trace.vcd";
  ASSERT_TRUE(b.openVcd(path, error)) << error;
  EXPECT_FALSE(b.openVcd(path, error));  // one trace per board
  // Closed before reading, so that buffered text has reached the file.
  b.closeVcd();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  for (const vboard::Wire& w : b.wires()) {
    // The leading space and the closing ` $end` pin down the whole name as it ends a VCD variable
    // declaration, so a longer name that contains it does not count.
    EXPECT_NE(text.str().find(" " + w.name + " $end"), std::string::npos) << w.name;
  }
  std::remove(path.c_str());
}

// A chip the board has never heard of, planted in its model list and
// nowhere else: it counts a violation at each rise of the spare pin. The
// board counts it, reports it by kind and in its view, and drops it before
// the pins, as it does its own chips.
class SparePinWatcher : public devices::DeviceModel {
 public:
  SparePinWatcher(engine::Net& spare, int* alive) : log_("WATCHER"), spare_(spare), alive_(alive) {
    log_.setEcho(false);
    ++*alive_;
    guard_.listen(spare, [this](bool level, engine::Cycles) {
      if (level) log_.report("rise", "the spare pin rose");
    });
  }
  ~SparePinWatcher() override {
    // Its pin must still be there: the board drops the models first.
    EXPECT_FALSE(spare_.level());
    --*alive_;
  }
  const std::string& name() const override { return log_.model(); }
  std::vector<const devices::ViolationLog*> violationLogs() const override { return {&log_}; }
  void reset() override {}

 private:
  devices::ViolationLog log_;
  engine::Net& spare_;
  int* alive_;
  devices::ListenerGuard guard_;
};

TEST_F(BoardWiring, APlantedModelInTheListIsCountedReportedAndDroppedLikeTheBoardsOwn) {
  int alive = 0;
  vboard::ModelList models = vboard::clockBoardModels();
  models.push_back({"watcher", [&alive](const vboard::PinLookup& pin, const vboard::BoardOptions&) {
                      return std::make_unique<SparePinWatcher>(pin(vboard::wiring::kSpare), &alive);
                    }});
  {
    vboard::ClockBoard b(vboard::BoardOptions{}, models);
    EXPECT_EQ(alive, 1);
    EXPECT_NE(b.lcd(), nullptr) << "the board's own chips are all there";
    engine::Net& spare = mcu::pin(vboard::wiring::kSpare.port, vboard::wiring::kSpare.index);
    const int tester = spare.addDriver("tester");
    for (engine::Drive d : {engine::Drive::High, engine::Drive::Low, engine::Drive::High, engine::Drive::Low})
      spare.drive(tester, d);
    spare.drive(tester, engine::Drive::Release);

    const vboard::Health h = b.health();
    std::vector<std::string> keys;
    for (const vboard::ModelHealth& m : h.models) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"led", "lcd", "sensor", "watcher"}));
    EXPECT_EQ(h.modelViolations("watcher"), 2u);
    EXPECT_EQ(h.violations(), 2u);
    EXPECT_EQ(b.view().violations, 2u);
    const std::vector<vboard::ViolationKind> kinds = b.violationsByKind();
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_EQ(kinds[0].model, "WATCHER");
    EXPECT_EQ(kinds[0].kind, "rise");
    EXPECT_EQ(kinds[0].count, 2u);
  }
  EXPECT_EQ(alive, 0);
}

// Chips that stand in each other's place share a key: the board counts
// them together, and a chip left out still has its place, at 0.
TEST_F(BoardWiring, HealthKeepsEveryKeyOfTheListInOrderWhetherItsChipIsFittedOrNot) {
  vboard::BoardOptions options;
  options.lcd = false;
  vboard::ModelList models = vboard::clockBoardModels();
  models.insert(models.begin() + 1, {"sensor", [](const vboard::PinLookup&, const vboard::BoardOptions&) {
                                       return std::unique_ptr<vboard::DeviceModel>();
                                     }});
  vboard::ClockBoard b(options, models);
  std::vector<std::string> keys;
  for (const vboard::ModelHealth& m : b.health().models) keys.push_back(m.key + "=" + std::to_string(m.violations));
  EXPECT_EQ(keys, (std::vector<std::string>{"led=0", "sensor=0", "lcd=0"}));
  EXPECT_EQ(b.lcd(), nullptr);
  EXPECT_NE(b.sensor(), nullptr);
}

}  // namespace
