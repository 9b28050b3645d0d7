// The clock board on the virtual bench: the simulated STM32F103 with the
// firmware, and the chips wired to its pins as on the real board (the
// table is vboard/wiring.h).
//
// One board per process: the firmware's statics live as long as the
// process, and the board clock, the kernel and the pins are global. The
// runner builds the board, starts it, runs it in slices of virtual time and
// reads the displays, the console, the heartbeat LED and the health
// figures in between.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_model.h"
#include "devices/gnss_receiver.h"
#include "hostport.h"
#include "engine/clock.h"
#include "engine/net.h"
#include "engine/vcd_writer.h"
#include "devices/nmea_log.h"
#include "render/board_view.h"
#include "vboard/wiring.h"
#include "vboard/firmware_image.h"
#include "vboard/scenario.h"
#include "vboard/timing.h"

namespace devices {
enum class SensorChip;
class Max7219Model;
class LcdBackpack;
class Bme280Model;
class ListenerGuard;
}  // namespace devices

namespace vboard {

class McuSide;
class TimingProbe;
class SerialSource;
class UartLine;

// The lower layers' types the board's API speaks in, under the board's own
// names: the tool reaches them only so (scripts/check_layers.py holds it).
// Virtual time, in cycles of the 72 MHz core.
using Cycles = engine::Cycles;
using engine::cyclesToNs;
using engine::kCyclesPerMs;
using engine::kCyclesPerUs;
using engine::msToCycles;
// How a run ended.
using RunResult = hostport::RunResult;
// A wire of the board.
using Net = engine::Net;
// The receiver model, its settings and its faults.
using GnssReceiver = devices::GnssReceiver;
using GnssConfig = devices::GnssConfig;
using GnssFix = devices::GnssFix;
using GnssDialect = devices::GnssDialect;
using GnssFaults = devices::GnssFaults;
using GnssCounters = devices::GnssCounters;
using SentenceDamage = devices::SentenceDamage;
// The other chips' models, and what the board needs of each.
using DeviceModel = devices::DeviceModel;
using Max7219Model = devices::Max7219Model;
using LcdBackpack = devices::LcdBackpack;
using Bme280Model = devices::Bme280Model;
using Bme280Chip = devices::SensorChip;
// Receivers say 23:59:60 only at the end of a month: whether `utc` falls on
// a month's last day, and that last day (its 00:00:00 UTC).
using devices::lastDayOfMonth;
using devices::monthEndOf;
// A recorded receiver log (GPSD format) to replay in place of the model's
// own sentences.
using NmeaLog = devices::NmeaLog;

GnssFix toGnssFix(FixState f);
GnssDialect toGnssDialect(Dialect dialect);
SentenceDamage toSentenceDamage(Damage d);
Bme280Chip toDeviceChip(SensorChip chip);

// Reads one; on failure returns nothing and sets `error` to the reader's
// one-line message.
std::optional<NmeaLog> readNmeaLog(const std::string& path, std::string& error);

struct SensorOptions {
  bool present = true;
  SensorChip chip = SensorChip::Bme280;
  double celsius = 23.5;
  double hPa = 1013.25;
  double percentRh = 45.0;
};

// The default scenario: a receiver with a 3D fix at 35.68539 N, 139.75 E
// using 8 satellites, every chip fitted, the sensor at room values, a
// debugger collecting the console.
struct BoardOptions {
  bool gnssPresent = true;
  GnssConfig gnss = defaultGnss();
  bool ledDisplay = true;
  bool lcd = true;
  SensorOptions sensor;
  bool console = true;  // ITM and stimulus port 0 enabled
  // The chip's image on the emulated core in place of the host build of
  // the firmware; nullptr: the host build.
  std::shared_ptr<const FirmwareImage> image;
  // The crystals and the PLL take their data-sheet start-up times (HSE
  // 2 ms, LSE 3 s, PLL 200 us) in either build, as on the chip; false:
  // ready as soon as switched on.
  bool dataSheetStartUp = false;
  // Power-on states that differ between modules: a MAX7219 that comes up
  // in display test, an LCD whose supply let the HD44780's reset run.
  bool max7219PowerOnTest = false;
  bool lcdInternalResetRan = false;
  // The HD44780's oscillator, 190 to 350 kHz (its execution times scale
  // with it).
  unsigned lcdOscillatorKHz = 270;

  static GnssConfig defaultGnss();
};

struct HeapFigures {
  std::size_t freeBytes = 0;
  std::size_t minimumEverFreeBytes = 0;
};

// Where a model's fitting finds the board's wires.
using PinLookup = std::function<Net&(wiring::Pin)>;

// One entry of a board's list of chip models: whether and how the options
// fit it on its pins. The board does the same for every entry: builds it
// in the list's order, counts its violations (in Health under `key`, and
// so in the run's summary, and by kind) and drops it before its pins.
struct ModelSlot {
  std::string key;  // "led"; entries of one key (chips in each other's place) are counted together
  // The model on its pins, or nullptr when the options leave it out.
  std::function<std::unique_ptr<DeviceModel>(const PinLookup& pin, const BoardOptions& options)> fit;
};
using ModelList = std::vector<ModelSlot>;
// The clock board's chips: the MAX7219, the LCD module, the BME280.
const ModelList& clockBoardModels();

// The violations counted under one key of the board's model list.
struct ModelHealth {
  std::string key;
  std::uint64_t violations = 0;
};

// Everything that went wrong at the wires, by who noticed it.
struct Health {
  std::vector<ModelHealth> models;  // each key of the model list, in order (0 for a chip left out)
  std::uint64_t mcuMisuse = 0;      // simulated microcontroller's reports
  std::uint64_t contentions = 0;    // a wire driven high and low at once
  std::uint64_t uartLostBytes = 0;  // bytes USART2 did not take

  std::uint64_t violations() const;
  // Those under one key of the model list ("led"); 0 for a key not in it.
  std::uint64_t modelViolations(const std::string& key) const;
};

// How often one model counted one kind of violation ("MAX7219",
// "frame-length", 3).
struct ViolationKind {
  std::string model;
  std::string kind;
  std::uint64_t count = 0;
};

// The identifier a --vcd trace gives wire number `index` of wires().
std::string vcdCode(std::size_t index);

// The header a --vcd trace writes, for the named wires coded by their place
// in `names`.
std::string vcdHeader(const std::vector<std::string>& names);

// A board wire as it appears in a trace.
struct Wire {
  Net* net;
  std::string name;  // e.g. "PB8_LCD_SDA"
};

// Whether `asked` names the wire `wireName`: the whole name, or for a
// microcontroller pin its pin or its role alone ("PB8_LCD_SDA", "PB8" or
// "LCD_SDA").
bool wireNamed(const std::string& wireName, const std::string& asked);
// Whether `asked` names any wire of the wiring table (a board without the
// LCD has fewer).
bool wiringHasWire(const std::string& asked);

// What a trace holds: the wires named (every wire if none) and the virtual
// window [from, until).
struct TraceChoice {
  std::vector<std::string> wires;
  Cycles from = 0;
  Cycles until = ~Cycles{0};
};

class ClockBoard {
 public:
  // Throws std::out_of_range for sensor values the BME280 cannot read
  // (outside -40..85 degC, 300..1100 hPa, 0..100 %RH), std::runtime_error
  // for an image this build cannot run.
  // `models`: the chips to fit (the clock board's by default).
  explicit ClockBoard(const BoardOptions& options = {}, const ModelList& models = clockBoardModels());
  ~ClockBoard();
  ClockBoard(const ClockBoard&) = delete;
  ClockBoard& operator=(const ClockBoard&) = delete;

  // Starts the receiver and the firmware (the host build: fills the vector
  // table and prepares the reset context, which runs main on the first
  // run; the image: comes out of reset). Once.
  void start();
  bool started() const { return started_; }

  // Runs until virtual time reaches `until` or the firmware halts.
  RunResult runUntil(Cycles until);
  // The same in slices of `slice` cycles; after each, `onSlice(now)` may
  // return false to stop early.
  RunResult runUntil(Cycles until, Cycles slice,
                               const std::function<bool(Cycles)>& onSlice);
  Cycles now() const;

  // The models, or nullptr for a chip left out.
  GnssReceiver* gnss() { return gnss_.get(); }
  Max7219Model* ledDisplay();
  LcdBackpack* lcd();
  Bme280Model* sensor();
  const Max7219Model* ledDisplay() const;
  const LcdBackpack* lcd() const;
  const Bme280Model* sensor() const;

  // Console bytes as sent: the last 512 KiB to 1 MiB of them (the
  // listener below sees every byte).
  static constexpr std::size_t kConsoleKeptBytes = 1 << 20;
  const std::string& consoleBytes() const { return console_; }
  // Called with every console byte as it goes out.
  void setConsoleListener(std::function<void(std::uint8_t)> listener) { consoleListener_ = std::move(listener); }

  // Level of the heartbeat LED output PC13 (the LED lights when it is low).
  bool heartbeat() const;
  HeapFigures heap() const;
  Health health() const;
  // The models' violations by model and kind, the kinds seen only.
  std::vector<ViolationKind> violationsByKind() const;
  bool halted() const;
  std::string haltMessage() const;

  // Every board wire with its trace name (modules left out: their wires too).
  const std::vector<Wire>& wires() const { return wires_; }
  // Their levels now, in the same order.
  std::vector<bool> wireLevels() const;
  // Called at every change of a wire (its index in wires()), after the
  // models have taken it; an empty function stops the calls. Nothing
  // listens until the first one is set.
  using WireListener = std::function<void(std::size_t wire, bool level, Cycles at)>;
  void setWireListener(WireListener listener);
  // Called whenever what view() shows may have changed: the MAX7219
  // latched a frame (LOAD rising), the HD44780 took a byte (E falling), the
  // backlight or PC13 changed. An empty function stops the calls.
  void setShownListener(std::function<void(Cycles at)> listener);
  // Traces every wire into a VCD file from now on, once per board. On
  // failure returns false and sets `error` to one line naming the file.
  bool openVcd(const std::string& path, std::string& error);
  // The same for the chosen wires and window only; each wire keeps the
  // code it has in the trace of all. A name no wire has is an error.
  bool openVcd(const std::string& path, const TraceChoice& choice, std::string& error);
  // Ends the trace; false with `error` naming the file if a write failed.
  bool closeVcd(std::string& error);
  void closeVcd() {
    std::string ignored;
    closeVcd(ignored);
  }

  // Writes one line per event as the models took it from now on: "<ns>
  // lcd|bme280 <byte>" or "<ns> max7219 <register> <data>", hexadecimal.
  // On failure returns false and sets `error` to one line naming the file.
  bool openBusLog(const std::string& path, std::string& error);
  // Flushes and closes it; false with `error` naming the file if a write failed.
  bool closeBusLog(std::string& error);
  // One line naming the first trace or bus log whose writes failed so far
  // (a full disk, a closed pipe), or empty: a run checks it as it goes.
  std::string outputError() const;

  // Measures the bus, latch and task timing from cycle `from` on (before
  // start); timing() reports it so far.
  void measureTiming(Cycles from);
  TimingReport timing() const;

  // What can be seen of the board now, for the renderers.
  render::BoardView view() const;

  // The receiver for a run: its random seed, the faults it starts with, PPS
  // sent or not, and a log to replay in place of its own sentences.
  void setUpReceiver(const Faults& faults, bool pps, std::uint64_t seed, std::optional<NmeaLog> log);
  // A BME280 calibration block (0x88..0xA1 then 0xE1..0xE7) and raw ADC
  // values in place of the ones made from the environment. On a block the
  // model refuses, returns false and sets `error` to its message.
  bool setUpSensor(const std::optional<std::array<std::uint8_t, 33>>& calibration,
                   const std::optional<std::array<std::uint32_t, 3>>& raw, std::string& error);
  // Puts the fault spans and the scenario's events on the board clock.
  // Call after setUpReceiver.
  void schedule(const Faults& faults, const std::vector<ScenarioEvent>& scenario);
  // The same during a run: the spans and bursts of `faults` counted from
  // `fromMs`; the receiver's error rates from now on; an event carried out
  // now, as the scenario file's would be at its time.
  void scheduleFaults(const Faults& faults, std::uint64_t fromMs);
  void setFaultRates(const Faults& faults);
  void applyNow(const ScenarioEvent& event);
  // The receiver's and the sensor's settings now.
  BoardSettings settings() const;
  // A real receiver in place of the model (the board built without one):
  // its bytes go to USART2, its PPS drives PB4.
  void connectSerial(SerialSource& source);

 private:
  using VcdWriter = engine::VcdWriter;
  using ListenerGuard = devices::ListenerGuard;

  void tapBuses();
  std::function<void()> actionFor(const ScenarioEvent& event);
  void listenToWires();

  void wire(const ModelList& models);
  void tearDown();
  // The fitted model of that type, or nullptr.
  template <class M>
  M* model() const;
  void addWire(Net& net, std::string name);
  Net& pin(wiring::Pin p) const;

  BoardOptions options_;
  // First in, last out: the models and traces on its pins go before it.
  std::unique_ptr<McuSide> mcu_;
  bool started_ = false;
  std::unique_ptr<UartLine> rxLine_;
  std::unique_ptr<GnssReceiver> gnss_;
  struct FittedModel {
    std::string key;
    std::unique_ptr<DeviceModel> model;  // nullptr: left out
  };
  std::vector<FittedModel> models_;
  std::vector<Wire> wires_;
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<TimingProbe> timing_;
  std::string console_;
  std::function<void(std::uint8_t)> consoleListener_;
  std::string vcdPath_;
  std::ofstream busLog_;
  std::string busLogPath_;
  int busLogError_ = 0;
  GnssFaults faults_;
  bool pps_ = true;
  int serialPpsDriver_ = -1;
  WireListener wireListener_;
  std::function<void(Cycles)> shownListener_;
  std::unique_ptr<ListenerGuard> watchGuard_;  // set once listening
};

}  // namespace vboard
