/*
 * Assembles the simulated clock board and gives its user one handle on it. The constructor hooks
 * up the console and wires the chip models to the microcontroller's pins; start() installs the
 * vectors and prepares the reset, and runUntil() then moves virtual time. Between runs the getters
 * read the results, partly from this object and partly from process-wide state in mcu, kernel and
 * hostport. tearDown() undoes the wiring, both for the destructor and for a constructor that
 * fails.
 */
#include "sim/board/clock_board.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "bme280_model.h"
#include "kernel.h"
#include "lcd_backpack.h"
#include "max7219_model.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "pending_firmware_mend.h"
#include "sim/board/uart_line.h"
#include "sim/board/vectors.h"

// The firmware's main, renamed for the host build.
int firmwareMain();

namespace board {
namespace {

// Gives firmwareMain, which returns int, the void signature used for the reset entry; the return
// value is dropped.
void resetEntry() { firmwareMain(); }

// 7-bit bus addresses of the modules.
constexpr std::uint8_t kLcdAddress = 0x27;
constexpr std::uint8_t kSensorAddress = 0x76;

}  // namespace

devices::GnssConfig BoardOptions::defaultGnss() {
  devices::GnssConfig config;
  config.latitude = 35.68539;
  config.longitude = 139.75;
  config.satellites = 8;
  config.fix = devices::GnssFix::Fix;
  return config;
}

ClockBoard::ClockBoard(const BoardOptions& options) : options_(options) {
  mcu::Itm& itm = mcu::itm();
  itm.enabled = options_.console;
  itm.port0Enabled = options_.console;
  // The sink is global but captures this board, so tearDown() has to clear it before the board
  // goes away. A byte is stored before the listener is called, so a listener that reads
  // consoleBytes() already finds it there.
  itm.sink = [this](std::uint8_t byte) {
    console_.push_back(static_cast<char>(byte));
    if (consoleListener_) {
      consoleListener_(byte);
    }
  };
  // The destructor does not run for an object whose constructor throws, so the clean-up has to be
  // called by hand here.
  try {
    wire();
  } catch (...) {
    // A scenario value a model refuses (a sensor reading out of range):
    // leave the pins as they were found.
    tearDown();
    throw;
  }
}

ClockBoard::~ClockBoard() { tearDown(); }

// Takes the board apart in dependency order: the trace is closed first, the receiver is stopped
// and destroyed before the line its callback sends through, and the microcontroller is reset last,
// once the models are gone. It also runs after a partial wire(), so any model may still be null.
void ClockBoard::tearDown() {
  closeVcd();
  if (gnss_) {
    gnss_->stop();
  }
  mcu::itm().sink = nullptr;
  // The models listen on the pins; drop the pins with them.
  gnss_.reset();
  rxLine_.reset();
  led_.reset();
  lcd_.reset();
  sensor_.reset();
  mcu::resetMcuForTests();
}

void ClockBoard::wire() {
  // Board resistors: both I2C data lines and the open-drain LCD clock.
  // The sensor clock is driven push-pull and needs none.
  mcu::pin('B', 6).setPullUp(true);
  mcu::pin('B', 8).setPullUp(true);
  mcu::pin('B', 9).setPullUp(true);

  if (options_.gnssPresent) {
    // The line is built before the receiver, whose callback dereferences rxLine_ for every byte it
    // sends.
    rxLine_ = std::make_unique<UartLine>(mcu::pin('A', 3), [](std::uint8_t byte) { mcu::usart2Receive(byte); });
    gnss_ = std::make_unique<devices::GnssReceiver>([this](std::uint8_t byte) { rxLine_->send(byte); },
                                                    mcu::pin('B', 4), options_.gnss);
  }
  if (options_.ledDisplay) {
    // The pins go in as DIN, CLK, LOAD, which is not their numeric order: PB14 comes before PB13.
    led_ = std::make_unique<sim::devices::Max7219Model>(mcu::pin('B', 12), mcu::pin('B', 14), mcu::pin('B', 13),
                                                        "MAX7219", options_.max7219PowerOnTest);
  }
  if (options_.lcd) {
    lcd_ = std::make_unique<sim::devices::LcdBackpack>(mcu::pin('B', 9), mcu::pin('B', 8), kLcdAddress,
                                                       options_.lcdInternalResetRan);
  }
  if (options_.sensor.present) {
    sensor_ = std::make_unique<sim::devices::Bme280Model>(mcu::pin('B', 7), mcu::pin('B', 6), kSensorAddress);
    sensor_->setEnvironment(options_.sensor.celsius, options_.sensor.hPa, options_.sensor.percentRh);
  }

  struct McuWire {
    char port;
    int index;
    const char* name;
  };
  static constexpr McuWire kMcuWires[] = {
      {'A', 2, "PA2_GPS_TX"},     {'A', 3, "PA3_GPS_RX"},      {'B', 4, "PB4_PPS"},
      {'B', 5, "PB5_TIMING"},     {'B', 6, "PB6_BME_SDA"},     {'B', 7, "PB7_BME_SCL"},
      {'B', 8, "PB8_LCD_SDA"},    {'B', 9, "PB9_LCD_SCL"},     {'B', 12, "PB12_LED_DIN"},
      {'B', 13, "PB13_LED_LOAD"}, {'B', 14, "PB14_LED_CLK"},   {'B', 15, "PB15_SPARE"},
      {'C', 13, "PC13_HEARTBEAT"},
  };
  for (const McuWire& w : kMcuWires) {
    addWire(mcu::pin(w.port, w.index), w.name);
  }
  // These eight nets belong to the LCD module rather than to the microcontroller, so they exist
  // only when the module is fitted.
  if (lcd_) {
    static constexpr const char* kPortWires[8] = {"LCD_RS", "LCD_RW", "LCD_E",  "LCD_BACKLIGHT",
                                                  "LCD_D4", "LCD_D5", "LCD_D6", "LCD_D7"};
    for (int n = 0; n < 8; ++n) {
      addWire(lcd_->portNet(n), kPortWires[n]);
    }
  }
}

// Keeps the net's address, not a copy: health() and openVcd() go through it later, so the net must
// still exist then.
void ClockBoard::addWire(sim::Net& net, std::string name) { wires_.push_back(Wire{&net, std::move(name)}); }

void ClockBoard::start() {
  if (started_) {
    return;
  }
  // Set before anything is started, so a second call does nothing and the firmware is not reset
  // again.
  started_ = true;
  installVectors();
  if (gnss_) {
    gnss_->start();
  }
  hostport::startReset(resetEntry);
}

hostport::RunResult ClockBoard::runUntil(sim::Cycles until) { return hostport::runUntil(until); }

// Runs slice by slice, cutting the last slice short at until. From 100 to 250 with a slice of 100
// it stops at 200, calls onSlice(200), then runs to 250 and returns. The end is tested before the
// callback, so onSlice is not called for the slice that reaches until, nor for one that ended for
// a reason other than time.
hostport::RunResult ClockBoard::runUntil(sim::Cycles until, sim::Cycles slice,
                                         const std::function<bool(sim::Cycles)>& onSlice) {
  // A slice of 0 would make next equal to current and the loop would never get ahead.
  if (slice == 0) {
    slice = 1;
  }
  for (;;) {
    const sim::Cycles current = now();
    const sim::Cycles next = until - current > slice ? current + slice : until;
    const hostport::RunResult result = hostport::runUntil(next);
    if (result.reason != hostport::RunResult::Reason::kReachedTime || result.now >= until) {
      return result;
    }
    if (onSlice && !onSlice(result.now)) {
      return result;
    }
  }
}

sim::Cycles ClockBoard::now() const { return sim::boardClock().now(); }

std::string ClockBoard::consoleText() const {
  std::string text;
  text.reserve(console_.size());
  for (char c : console_) {
    if (c != '\0') {
      text.push_back(c);
    }
  }
  return text;
}

bool ClockBoard::heartbeat() const { return mcu::pin('C', 13).level(); }

HeapFigures ClockBoard::heap() const {
  HeapFigures figures;
  figures.freeBytes = kernel::heapFreeBytes();
  figures.minimumEverFreeBytes = kernel::heapMinimumEverFreeBytes();
  return figures;
}

// Gathers the counts afresh on each call from the models, the wires and the microcontroller, so
// the figures are running totals, not changes since the last call. A chip left out contributes 0.
Health ClockBoard::health() const {
  Health h;
  h.mcuMisuse = mcu::misuseCount();
  // Returns the part of a log that counts as violations and, as a side effect, adds the rest to
  // h.pendingFirmwareMend. A log of 5 with 2 of the pending kinds returns 3 and adds 2; with the
  // option off it returns 5 and adds nothing.
  auto count = [&](const sim::devices::ViolationLog& log) {
    if (!options_.setApartPendingFirmwareMend) return log.count();
    h.pendingFirmwareMend += sim::devices::pendingFirmwareMendCount(log);
    return sim::devices::countOutsidePendingFirmwareMend(log);
  };
  if (led_) {
    h.ledViolations = count(led_->violations());
  }
  if (lcd_) {
    h.lcdViolations = count(lcd_->expander().violations()) + count(lcd_->lcd().violations());
  }
  if (sensor_) {
    h.sensorViolations = count(sensor_->violations());
  }
  for (const Wire& w : wires_) {
    h.contentions += w.net->contentions();
  }
  h.uartLostBytes = mcu::usart2LostBytes();
  return h;
}

bool ClockBoard::halted() const { return hostport::halted(); }

std::string ClockBoard::haltMessage() const { return hostport::haltMessage(); }

bool ClockBoard::openVcd(const std::string& path, std::string& error) {
  // The writer listens on the wires for as long as the board lives, so
  // there is one trace per run.
  if (vcd_) {
    error = "a trace file is already being written; cannot also write " + path;
    return false;
  }
  auto vcd = std::make_unique<sim::VcdWriter>();
  for (const Wire& w : wires_) {
    vcd->addNet(*w.net, w.name);
  }
  if (!vcd->open(path)) {
    // The reason is taken from errno, so VcdWriter::open has to leave it set when it fails.
    error = "cannot write the trace file " + path + ": " + std::strerror(errno);
    return false;
  }
  vcd_ = std::move(vcd);
  return true;
}

// Keeps vcd_ after closing, so openVcd() goes on refusing a second trace. tearDown() calls this
// again after an explicit close.
void ClockBoard::closeVcd() {
  if (vcd_) {
    vcd_->close();
  }
}

}  // namespace board
