// What happens to the board during a run besides the firmware's own work:
// receiver faults over time spans, and the timed events of a scenario file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

enum class FixState { NoTime, TimeOnly, Fix };

// How the receiver model talks (each as a kind of real receiver does).
enum class Dialect {
  M8,         // u-blox M8 default, multi-GNSS: talker GN, NMEA 4.0
  GpsOnly,    // GPS only: talker GP, NMEA 2.3
  Nmea21,     // NMEA 2.1: RMC of 11 fields, no mode indicator
  ColdStart,  // starts cold: status V with its 1980 default date until it has time
  Overfill,   // every NMEA 4.10 message on: more than a 9600-baud line carries
};
// Its name on the command line and the page ("m8", "gps", "nmea21",
// "coldstart", "overfill"), and back.
const char* dialectName(Dialect dialect);
std::optional<Dialect> dialectNamed(const std::string& name);
// Every name, comma-separated, for messages.
std::string dialectNames();

// The sensor chip on the module: a BME280, or the BMP280 (no humidity)
// that modules sold as BME280 often carry.
enum class SensorChip { Bme280, Bmp280 };

struct Span {
  std::uint64_t fromMs = 0;
  std::uint64_t lengthMs = 0;
};

struct Faults {
  double corruptRate = 0;   // per byte: one bit flipped
  double dropRate = 0;      // per byte: byte lost
  double checksumRate = 0;  // per sentence: wrong checksum sent
  double overlongRate = 0;  // per sentence: padded beyond 128 characters
  std::vector<Span> silence;  // receiver sends nothing (PPS goes on)
  std::vector<Span> noPps;    // PPS missing
  std::vector<std::uint64_t> burstAtMs;  // a burst of more than 256 bytes
  bool hseDead = false;  // the 8 MHz crystal never starts
  bool lseDead = false;  // the 32.768 kHz watch crystal never starts
};

// What one receiver sentence of the next epoch suffers (Damage events).
enum class Damage {
  Drop,      // not sent
  Corrupt,   // one character changed: a wrong checksum
  Trailing,  // bytes between "*hh" and the line end, checksum right
  Short,     // cut after its fifth field, checksum right
  Letters,   // hex letters in digit fields, checksum right
};

struct ScenarioEvent {
  enum class Kind {
    Fix, PpsOff, PpsOn, Sensor, SensorOff, SensorOn, SilenceOn, SilenceOff, HardFault,
    Damage,    // `damage` to the next epoch's RMC (or GGA with `gga`); several add up
    PpsShift,  // the next PPS edge `shiftMs` early (< 0) or late
    Leap,      // a leap second at the end of the receiver's UTC day (a month's last)
    SensorChip,  // a freshly powered `chip` in the sensor's place
  };
  std::uint64_t atMs = 0;
  Kind kind = Kind::Fix;
  FixState fix = FixState::Fix;
  double t = 0, p = 0, h = 0;
  Damage damage = Damage::Drop;
  bool gga = false;
  std::int64_t shiftMs = 0;
  vboard::SensorChip chip = vboard::SensorChip::Bme280;
};

// What the events have set so far, as they stand now.
struct BoardSettings {
  bool receiver = false;  // a receiver model (not a real one on a serial line)
  FixState fix = FixState::Fix;
  bool pps = true;
  bool silent = false;
  bool sensor = false;    // a BME280 on the board
  bool sensorPresent = false;  // and answering
  double t = 0, p = 0, h = 0;  // its environment, degC, hPa, %RH
};

}  // namespace vboard
