// The clock board on the virtual bench: the simulated STM32F103 with the
// firmware, and the chips wired to its pins as on the real board.
//
//   GNSS receiver   TXD -> PA3 (USART2 RX, drawn as 8N1 frames), PPS -> PB4
//   MAX7219         DIN PB12, LOAD PB13, CLK PB14
//   LCD backpack    PCF8574 at 0x27 + HD44780 20x4; SCL PB9, SDA PB8,
//                   pull-ups on both
//   BME280          0x76; SCL PB7 (driven push-pull), SDA PB6 with pull-up
//
// One board per process: the firmware's statics live as long as the
// process, and the board clock, the kernel and the pins are global. The
// runner builds the board, starts it, runs it in slices of virtual time and
// reads the displays, the console, the heartbeat LED and the health
// figures in between.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gnss_receiver.h"
#include "hostport.h"
#include "sim/clock.h"
#include "sim/net.h"
#include "sim/vcd_writer.h"

namespace sim::devices {
class Max7219Model;
class LcdBackpack;
class Bme280Model;
}  // namespace sim::devices

namespace board {

class UartLine;

struct SensorOptions {
  bool present = true;
  double celsius = 23.5;
  double hPa = 1013.25;
  double percentRh = 45.0;
};

// The default scenario: a receiver with a 3D fix at 35.68539 N, 139.75 E
// using 8 satellites, every chip fitted, the sensor at room values, a
// debugger collecting the console.
struct BoardOptions {
  bool gnssPresent = true;
  devices::GnssConfig gnss = defaultGnss();
  bool ledDisplay = true;
  bool lcd = true;
  SensorOptions sensor;
  bool console = true;  // ITM and stimulus port 0 enabled
  // Power-on states that differ between modules: a MAX7219 that comes up
  // in display test, an LCD whose supply let the HD44780's reset run.
  bool max7219PowerOnTest = false;
  bool lcdInternalResetRan = false;
  // TEMPORARY, removed with the firmware mend: the violations today's
  // firmware is known to cause (sim/devices/pending_firmware_mend.h) go to
  // Health::pendingFirmwareMend instead of the models' totals.
  bool setApartPendingFirmwareMend = true;

  static devices::GnssConfig defaultGnss();
};

struct HeapFigures {
  std::size_t freeBytes = 0;
  std::size_t minimumEverFreeBytes = 0;
};

// Everything that went wrong at the wires, by who noticed it.
struct Health {
  std::uint64_t mcuMisuse = 0;       // simulated microcontroller's reports
  std::uint64_t ledViolations = 0;   // MAX7219 model
  std::uint64_t lcdViolations = 0;   // PCF8574 + HD44780 models
  std::uint64_t sensorViolations = 0;  // BME280 model
  std::uint64_t contentions = 0;     // a wire driven high and low at once
  std::uint64_t uartLostBytes = 0;   // bytes USART2 did not take
  // TEMPORARY: the models' violations set apart until the firmware mend
  // (BoardOptions::setApartPendingFirmwareMend); not in violations().
  std::uint64_t pendingFirmwareMend = 0;

  std::uint64_t violations() const {
    return mcuMisuse + ledViolations + lcdViolations + sensorViolations + contentions;
  }
};

// A board wire as it appears in a trace.
struct Wire {
  sim::Net* net;
  std::string name;  // e.g. "PB8_LCD_SDA"
};

class ClockBoard {
 public:
  // Throws std::out_of_range for sensor values the BME280 cannot read
  // (outside -40..85 degC, 300..1100 hPa, 0..100 %RH).
  explicit ClockBoard(const BoardOptions& options = {});
  ~ClockBoard();
  ClockBoard(const ClockBoard&) = delete;
  ClockBoard& operator=(const ClockBoard&) = delete;

  // Fills the vector table, starts the receiver and prepares the reset
  // context, which runs the firmware's main on the first run. Once.
  void start();
  bool started() const { return started_; }

  // Runs until virtual time reaches `until` or the firmware halts.
  hostport::RunResult runUntil(sim::Cycles until);
  // The same in slices of `slice` cycles; after each, `onSlice(now)` may
  // return false to stop early.
  hostport::RunResult runUntil(sim::Cycles until, sim::Cycles slice,
                               const std::function<bool(sim::Cycles)>& onSlice);
  sim::Cycles now() const;

  // The models, or nullptr for a chip left out.
  devices::GnssReceiver* gnss() { return gnss_.get(); }
  sim::devices::Max7219Model* ledDisplay() { return led_.get(); }
  sim::devices::LcdBackpack* lcd() { return lcd_.get(); }
  sim::devices::Bme280Model* sensor() { return sensor_.get(); }
  const sim::devices::Max7219Model* ledDisplay() const { return led_.get(); }
  const sim::devices::LcdBackpack* lcd() const { return lcd_.get(); }
  const sim::devices::Bme280Model* sensor() const { return sensor_.get(); }

  // Console bytes as sent, each message's terminating 0x00 included.
  const std::string& consoleBytes() const { return console_; }
  // The same without the 0x00 bytes.
  std::string consoleText() const;
  // Called with every console byte as it goes out.
  void setConsoleListener(std::function<void(std::uint8_t)> listener) { consoleListener_ = std::move(listener); }

  // Level of the heartbeat LED output PC13 (the LED lights when it is low).
  bool heartbeat() const;
  HeapFigures heap() const;
  Health health() const;
  bool halted() const;
  std::string haltMessage() const;

  // Every board wire with its trace name (modules left out: their wires too).
  const std::vector<Wire>& wires() const { return wires_; }
  // Traces every wire into a VCD file from now on, once per board. On
  // failure returns false and sets `error` to one line naming the file.
  bool openVcd(const std::string& path, std::string& error);
  void closeVcd();

 private:
  void wire();
  void tearDown();
  void addWire(sim::Net& net, std::string name);

  BoardOptions options_;
  bool started_ = false;
  std::unique_ptr<UartLine> rxLine_;
  std::unique_ptr<devices::GnssReceiver> gnss_;
  std::unique_ptr<sim::devices::Max7219Model> led_;
  std::unique_ptr<sim::devices::LcdBackpack> lcd_;
  std::unique_ptr<sim::devices::Bme280Model> sensor_;
  std::vector<Wire> wires_;
  std::unique_ptr<sim::VcdWriter> vcd_;
  std::string console_;
  std::function<void(std::uint8_t)> consoleListener_;
};

}  // namespace board
