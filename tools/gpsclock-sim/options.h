// Command line of gpsclock-sim: what to run, and how to show it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vboard/scenario.h"

namespace gpsclock_sim {

enum class Speed { Realtime, Factor, Max };

// The range of a number the command line, the scenario file or the --web
// page's commands take, with the words that name it in a refusal.
struct Range {
  double low, high;
  constexpr bool holds(double v) const { return v >= low && v <= high; }
  std::string text() const;  // "from 0.01 to 100000"
};

// Every value's range, defined once: the options, the scenario file and
// the page's commands are all read against these.
namespace limits {
// A speed factor: slower runs show nothing for too long, and faster ones
// are what "max" is for.
inline constexpr Range kSpeed{0.01, 100'000};
inline constexpr Range kLatitude{-90, 90}, kLongitude{-180, 180};
inline constexpr Range kSatellites{0, 99};
// What the BME280 measures.
inline constexpr Range kCelsius{-40, 85}, kHpa{300, 1100}, kPercentRh{0, 100};
// A --faults rate.
inline constexpr Range kRate{0, 1};
// The longest virtual time a duration, snapshot or event may name (400
// days): far inside what the board's cycle counter holds. Every virtual
// time is a whole number of milliseconds.
inline constexpr std::uint64_t kMaxVirtualMs = 400ull * 86'400'000;
// A single step of the page's, at most a day.
inline constexpr std::uint64_t kMaxStepMs = 86'400'000;
// A shift of one PPS edge, less than a second either way.
inline constexpr std::uint64_t kMaxPpsShiftMs = 999;
// The receiver's years, of --start and the page's restart: those the
// clock shows (two digits of the year on the chip's side).
inline constexpr int kFirstYear = 2000, kLastYear = 2099;
// A scenario file: a few thousand events is a long one.
inline constexpr std::uint64_t kMaxScenarioBytes = 1 << 20;
}  // namespace limits

enum class OutputFormat { Text, Json };
// The board's own terms for what happens during a run.
using vboard::Dialect;
using vboard::Faults;
using vboard::FixState;
using vboard::ScenarioEvent;
using vboard::Span;

// Where --web listens.
struct WebAddress {
  std::string host = "127.0.0.1";
  int port = 8080;
};

struct Options {
  bool headless = false;
  Speed speed = Speed::Realtime;
  double speedFactor = 1;
  bool speedGiven = false;
  std::optional<std::uint64_t> durationMs;

  std::optional<std::int64_t> startUtc;  // seconds since 1970, 2000 to 2099; default: the host's clock
  double lat = 35.68539, lon = 139.75;
  int satellites = 8;
  FixState fix = FixState::Fix;
  bool pps = true;
  bool leapSecond = false;  // the receiver inserts 23:59:60 at the end of its first UTC day (a month's last)
  Dialect receiver = Dialect::M8;  // how the receiver model talks
  std::string nmeaFile;
  std::uint64_t nmeaStartMs = 1000;  // virtual time of the log's first epoch
  std::string serialDevice;

  bool sensor = true;
  vboard::SensorChip sensorChip = vboard::SensorChip::Bme280;
  double sensorT = 23.5, sensorP = 1013.25, sensorH = 45.0;
  std::optional<std::array<std::uint8_t, 33>> bme280Calibration;
  std::optional<std::array<std::uint32_t, 3>> bme280Raw;

  bool lcd = true;
  bool led = true;
  bool max7219PowerOnTest = false;  // the MAX7219 powers up in display test
  unsigned lcdOscillatorKHz = 270;  // the HD44780's clock
  Faults faults;
  std::string scenarioFile;
  std::vector<ScenarioEvent> scenario;
  std::uint64_t seed = 1;

  std::string vcdFile;
  std::vector<std::string> vcdWires;           // empty: every wire
  std::optional<Span> vcdWindowMs;              // FROM+LENGTH; none: the whole run
  std::string busLogFile;
  std::string consoleFile;
  std::string pictureFile;
  std::optional<std::uint64_t> snapshotEveryMs;
  std::uint64_t snapshotPhaseMs = 0;
  std::vector<std::uint64_t> snapshotAtMs;
  OutputFormat format = OutputFormat::Text;
  std::optional<WebAddress> web;

  std::string imageFile;  // empty: the host build of the firmware
  bool timingReport = false;
  bool dataSheetStartUp = true;  // --oscillators datasheet (default) or instant
};

struct ParseResult {
  enum class Status { Run, Exit };
  Status status = Status::Run;
  int exitCode = 0;     // for Exit: 0 after --help, 2 after a bad option
  std::string message;  // help text or the one-line error
  Options options;
};

ParseResult parseOptions(int argc, const char* const* argv);

// Value readers, shared with the scenario file reader. Each returns nothing
// for text that is not a valid value.
std::optional<std::uint64_t> parseDurationMs(const std::string& text);  // 90s, 10m, 24h, 250ms, 1h30m
std::optional<std::int64_t> parseUtc(const std::string& text);          // 2019-12-31T14:59:50Z, 2000 to 2099
std::optional<std::vector<double>> parseNumberList(const std::string& text, std::size_t count);
// A decimal number (digits, one point, an exponent; no hex, inf or nan).
std::optional<double> parseNumber(const std::string& text);
// --speed and the page's speed: realtime, max or a factor within
// limits::kSpeed; on failure returns false and sets `why`.
bool parseSpeed(const std::string& text, Speed& speed, double& factor, std::string& why);

// One scenario event from its words after the time ("fix", "off"); on
// failure returns nothing and sets `why`.
std::optional<ScenarioEvent> parseScenarioAction(const std::string& what, const std::string& arg, std::string& why);
// A --faults list; on failure returns nothing and sets `error`.
std::optional<Faults> parseFaultsText(const std::string& text, std::string& error);
// Sensor values the BME280 can read (limits::kCelsius, kHpa, kPercentRh).
bool sensorValuesValid(double t, double p, double h);
// "[ADDR:]PORT" with a dotted IPv4 address; empty text gives the default.
std::optional<WebAddress> parseWebAddress(const std::string& text);

// Reads a scenario file; on failure returns nothing and sets `error` to one
// line naming the file and line.
std::optional<std::vector<ScenarioEvent>> readScenario(const std::string& path, std::string& error);

}  // namespace gpsclock_sim
