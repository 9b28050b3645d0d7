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
// Bounds of --speed N: slower runs show nothing for too long, and faster
// ones are what "max" is for.
constexpr double kMinSpeed = 0.01, kMaxSpeed = 100'000;
// The longest virtual time a duration, snapshot or event may name (400
// days): far inside what the board's cycle counter holds.
constexpr std::uint64_t kMaxVirtualMs = 400ull * 86'400'000;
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

// One scenario event from its words after the time ("fix", "off"); on
// failure returns nothing and sets `why`.
std::optional<ScenarioEvent> parseScenarioAction(const std::string& what, const std::string& arg, std::string& why);
// A --faults list; on failure returns nothing and sets `error`.
std::optional<Faults> parseFaultsText(const std::string& text, std::string& error);
// Sensor values the BME280 can read: -40..85 C, 300..1100 hPa, 0..100 %RH.
bool sensorValuesValid(double t, double p, double h);
// "[ADDR:]PORT" with a dotted IPv4 address; empty text gives the default.
std::optional<WebAddress> parseWebAddress(const std::string& text);

// Reads a scenario file; on failure returns nothing and sets `error` to one
// line naming the file and line.
std::optional<std::vector<ScenarioEvent>> readScenario(const std::string& path, std::string& error);

}  // namespace gpsclock_sim
