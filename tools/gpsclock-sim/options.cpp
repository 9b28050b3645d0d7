#include "options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "vboard/clock_board.h"
#include "vboard/input_file.h"

namespace gpsclock_sim {

namespace {

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(trim(part));
  if (!s.empty() && s.back() == sep) parts.push_back("");
  return parts;
}

std::optional<double> parseRate(const std::string& text) {
  auto v = parseNumber(text);
  if (!v || !limits::kRate.holds(*v)) return std::nullopt;
  return v;
}

// A whole number within `range`, in decimal digits only ("010" is ten).
template <typename T>
std::optional<T> parseWhole(const std::string& text, T low, T high) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < static_cast<unsigned long long>(low) || v > static_cast<unsigned long long>(high))
    return std::nullopt;
  return static_cast<T>(v);
}

std::string numberText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::optional<Span> parseSpan(const std::string& text) {
  std::size_t plus = text.find('+');
  if (plus == std::string::npos) return std::nullopt;
  auto from = parseDurationMs(text.substr(0, plus));
  auto length = parseDurationMs(text.substr(plus + 1));
  if (!from || !length) return std::nullopt;
  return Span{*from, *length};
}

// Throws CLI::ValidationError with a message naming the option and value.
[[noreturn]] void bad(const std::string& option, const std::string& value, const std::string& expected) {
  throw CLI::ValidationError(option + ": bad value '" + value + "' (expected " + expected + ")");
}

Faults parseFaults(const std::string& text) {
  Faults f;
  for (const std::string& item : split(text, ',')) {
    std::size_t eq = item.find('=');
    std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    auto rate = [&](double& out) {
      auto r = parseRate(value);
      if (!r) bad("--faults " + key, value, "a rate from 0 to 1");
      out = *r;
    };
    if (key == "corrupt") rate(f.corruptRate);
    else if (key == "drop") rate(f.dropRate);
    else if (key == "checksum") rate(f.checksumRate);
    else if (key == "overlong") rate(f.overlongRate);
    else if (key == "silence" || key == "nopps") {
      auto span = parseSpan(value);
      if (!span) bad("--faults " + key, value, "FROM+LENGTH, e.g. 10s+5s");
      (key == "silence" ? f.silence : f.noPps).push_back(*span);
    } else if (key == "burst") {
      auto at = parseDurationMs(value);
      if (!at) bad("--faults burst", value, "a virtual time, e.g. 12s");
      f.burstAtMs.push_back(*at);
    } else if ((key == "hse" || key == "lse") && value == "dead") {
      (key == "hse" ? f.hseDead : f.lseDead) = true;
    } else {
      bad("--faults", item,
          "corrupt=RATE, drop=RATE, checksum=RATE, overlong=RATE, silence=FROM+LENGTH, nopps=FROM+LENGTH, burst=T, "
          "hse=dead or lse=dead");
    }
  }
  return f;
}

}  // namespace

std::string Range::text() const { return "from " + numberText(low) + " to " + numberText(high); }

std::optional<double> parseNumber(const std::string& text) {
  // strtod alone would take hex ("0x10"), "inf", "nan" and leading blanks.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) ++digits;
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) ++digits;
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    if (++i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  const double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

bool parseSpeed(const std::string& text, Speed& speed, double& factor, std::string& why) {
  if (text == "realtime") {
    speed = Speed::Realtime;
  } else if (text == "max") {
    speed = Speed::Max;
  } else {
    auto f = parseNumber(text);
    if (!f || !limits::kSpeed.holds(*f)) {
      why = "realtime, max or a factor " + limits::kSpeed.text();
      return false;
    }
    speed = Speed::Factor;
    factor = *f;
  }
  return true;
}

std::optional<std::uint64_t> parseDurationMs(const std::string& textIn) {
  std::string text = trim(textIn);
  if (text.empty()) return std::nullopt;
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    if (start == i) return std::nullopt;
    auto value = parseNumber(text.substr(start, i - start));
    if (!value) return std::nullopt;
    std::size_t unitStart = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string unit = text.substr(unitStart, i - unitStart);
    double scale;
    if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1000;
    else if (unit == "m" || unit == "min") scale = 60'000;
    else if (unit == "h") scale = 3'600'000;
    else if (unit == "d") scale = 86'400'000;
    else return std::nullopt;
    double ms = *value * scale;
    if (ms > static_cast<double>(limits::kMaxVirtualMs)) return std::nullopt;
    // Virtual times are whole milliseconds: "0.5ms" is no time of them.
    const double whole = std::round(ms);
    if (std::fabs(ms - whole) > 1e-6 * std::max(1.0, whole)) return std::nullopt;
    total += static_cast<std::uint64_t>(whole);
    if (total > limits::kMaxVirtualMs) return std::nullopt;
  }
  return total;
}

std::optional<std::int64_t> parseUtc(const std::string& text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ: no sign, space or trailing text.
  static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof kShape - 1) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  int y, mo, d, h, mi, s;
  std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < limits::kFirstYear || y > limits::kLastYear || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap) || h > 23 ||
      mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
    return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  int yy = mo <= 2 ? y - 1 : y;
  int era = yy / 400;
  int yoe = yy - era * 400;
  int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s;
}

std::optional<std::vector<double>> parseNumberList(const std::string& text, std::size_t count) {
  std::vector<std::string> parts = split(text, ',');
  if (parts.size() != count) return std::nullopt;
  std::vector<double> values;
  for (const std::string& p : parts) {
    auto v = parseNumber(p);
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  return values;
}

std::optional<Faults> parseFaultsText(const std::string& text, std::string& error) {
  try {
    return parseFaults(text);
  } catch (const CLI::ValidationError& e) {
    error = e.what();
    return std::nullopt;
  }
}

bool sensorValuesValid(double t, double p, double h) {
  return limits::kCelsius.holds(t) && limits::kHpa.holds(p) && limits::kPercentRh.holds(h);
}

namespace {
// "T,P,H within -40..85 C, 300..1100 hPa, 0..100 %RH", from the limits.
std::string sensorRangesText() {
  auto r = [](const Range& range) { return numberText(range.low) + ".." + numberText(range.high); };
  return r(limits::kCelsius) + " C, " + r(limits::kHpa) + " hPa, " + r(limits::kPercentRh) + " %RH";
}
}  // namespace

namespace {

// "+300ms" or "-300ms": one PPS edge moved by less than a second.
bool readPpsShift(const std::string& arg, ScenarioEvent& ev) {
  if (arg.size() < 2 || (arg[0] != '+' && arg[0] != '-')) return false;
  auto ms = parseDurationMs(arg.substr(1));
  if (!ms || *ms == 0 || *ms > limits::kMaxPpsShiftMs) return false;
  ev.kind = ScenarioEvent::Kind::PpsShift;
  ev.shiftMs = arg[0] == '-' ? -static_cast<std::int64_t>(*ms) : static_cast<std::int64_t>(*ms);
  return true;
}

std::optional<vboard::SensorChip> readSensorChip(const std::string& word) {
  if (word == "bme280") return vboard::SensorChip::Bme280;
  if (word == "bmp280") return vboard::SensorChip::Bmp280;
  return std::nullopt;
}

bool readDamage(const std::string& arg, ScenarioEvent& ev) {
  static const std::pair<const char*, vboard::Damage> kWords[] = {
      {"drop", vboard::Damage::Drop},         {"corrupt", vboard::Damage::Corrupt},
      {"trailing", vboard::Damage::Trailing}, {"short", vboard::Damage::Short},
      {"letters", vboard::Damage::Letters},
  };
  for (const auto& [word, damage] : kWords) {
    if (arg == word) {
      ev.kind = ScenarioEvent::Kind::Damage;
      ev.damage = damage;
      return true;
    }
  }
  return false;
}

// One scenario line's event words into `ev`; what is wrong with them, or
// nothing.
std::optional<std::string> readEvent(const std::string& what, const std::string& arg, ScenarioEvent& ev) {
  if (what == "fix") {
    ev.kind = ScenarioEvent::Kind::Fix;
    if (arg == "on") ev.fix = FixState::Fix;
    else if (arg == "off") ev.fix = FixState::TimeOnly;
    else if (arg == "none") ev.fix = FixState::NoTime;
    else return "fix takes on, off (time without fix) or none (no time)";
  } else if (what == "pps") {
    if (arg == "on") ev.kind = ScenarioEvent::Kind::PpsOn;
    else if (arg == "off") ev.kind = ScenarioEvent::Kind::PpsOff;
    else if (!readPpsShift(arg, ev)) return "pps takes on, off, or a shift of the next edge such as +300ms or -300ms";
  } else if (what == "rmc" || what == "gga") {
    if (!readDamage(arg, ev)) return what + " takes drop, corrupt, trailing, short or letters";
    ev.gga = what == "gga";
  } else if (what == "leap") {
    if (!arg.empty()) return "leap takes no value";
    ev.kind = ScenarioEvent::Kind::Leap;
  } else if (what == "silence") {
    if (arg == "on") ev.kind = ScenarioEvent::Kind::SilenceOn;
    else if (arg == "off") ev.kind = ScenarioEvent::Kind::SilenceOff;
    else return "silence takes on or off";
  } else if (what == "fault") {
    // Raises the processor's hard fault, to see the firmware's fault path.
    if (arg != "hard") return "fault takes hard";
    ev.kind = ScenarioEvent::Kind::HardFault;
  } else if (what == "sensor") {
    if (arg == "off") ev.kind = ScenarioEvent::Kind::SensorOff;
    else if (arg == "on") ev.kind = ScenarioEvent::Kind::SensorOn;
    else if (auto chip = readSensorChip(arg)) {
      ev.kind = ScenarioEvent::Kind::SensorChip;
      ev.chip = *chip;
    } else {
      auto v = parseNumberList(arg, 3);
      if (!v) return "sensor takes T,P,H (degrees C, hPa, %RH), on, off, bme280 or bmp280";
      if (!sensorValuesValid((*v)[0], (*v)[1], (*v)[2]))
        return "sensor values outside " + sensorRangesText();
      ev.kind = ScenarioEvent::Kind::Sensor;
      ev.t = (*v)[0], ev.p = (*v)[1], ev.h = (*v)[2];
    }
  } else {
    return "unknown event (fix, pps, rmc, gga, leap, silence, sensor or fault)";
  }
  return std::nullopt;
}

}  // namespace

std::optional<ScenarioEvent> parseScenarioAction(const std::string& what, const std::string& arg, std::string& why) {
  ScenarioEvent ev;
  if (auto wrong = readEvent(what, arg, ev)) {
    why = *wrong;
    return std::nullopt;
  }
  return ev;
}

std::optional<std::vector<ScenarioEvent>> readScenario(const std::string& path, std::string& error) {
  if (std::string why = vboard::inputFileProblem(path, limits::kMaxScenarioBytes); !why.empty()) {
    error = "--scenario: " + why;
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "--scenario: cannot read '" + path + "'";
    return std::nullopt;
  }
  // No more than the bound, even of a file that grew since it was looked at.
  std::string text(limits::kMaxScenarioBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > limits::kMaxScenarioBytes) {
    error = "--scenario: '" + path + "' is larger than " + std::to_string(limits::kMaxScenarioBytes >> 20) + " MiB";
    return std::nullopt;
  }
  std::istringstream in(text);
  std::vector<ScenarioEvent> events;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::string text = trim(line.substr(0, line.find('#')));
    if (text.empty()) continue;
    std::istringstream words(text);
    std::string at, what, arg, extra;
    words >> at >> what >> arg >> extra;
    auto fail = [&](const std::string& why) {
      error = path + ":" + std::to_string(lineNo) + ": " + why + ": '" + text + "'";
      return std::nullopt;
    };
    auto atMs = parseDurationMs(at);
    if (!atMs) return fail("bad time (expected e.g. 10s, up to 400d)");
    if (!extra.empty()) return fail("too many words");
    ScenarioEvent ev;
    ev.atMs = *atMs;
    if (auto why = readEvent(what, arg, ev)) return fail(*why);
    events.push_back(ev);
  }
  if (file.bad()) {
    error = "--scenario: error reading '" + path + "'";
    return std::nullopt;
  }
  return events;
}

namespace {

// The command line as typed, before its values are read.
struct Typed {
  std::string speed, duration, start, position, satellites, seed, sensor, calibration, raw, faults, snapEvery,
      snapPhase, snapAt, format, web, oscillators, vcdWires, vcdWindow, max7219PowerOn, receiver, nmeaStart,
      sensorChip, lcdOscillator;
  bool noFix = false, noPps = false, noSensor = false, noLcd = false, noLed = false;
};

void declareOptions(CLI::App& app, Options& o, Typed& t) {
  app.add_flag("--headless", o.headless, "No terminal display; print snapshots and a summary");
  app.add_option("--speed", t.speed, "realtime, a factor N, or max (default: realtime on the terminal, max headless)");
  app.add_option("--duration", t.duration, "Virtual time to run, e.g. 90s, 10m, 24h (default: until q or Ctrl-C)");
  app.add_option("--start", t.start, "Receiver UTC at power-on, e.g. 2019-12-31T14:59:50Z (default: host clock)");
  app.add_option("--position", t.position, "LAT,LON in decimal degrees, negative for S and W");
  app.add_option("--satellites", t.satellites, "Satellites in use (" + limits::kSatellites.text() + ")");
  app.add_flag("--no-fix", t.noFix, "Receiver has time but no fix");
  app.add_flag("--no-pps", t.noPps, "No PPS pulses");
  app.add_flag("--leap-second", o.leapSecond, "A leap second 23:59:60 at the end of the first UTC day, a month's last");
  app.add_option("--receiver", t.receiver, "How the receiver talks: " + vboard::dialectNames() + " (default m8)");
  app.add_option("--nmea", o.nmeaFile, "Replay a GPSD-format NMEA log");
  app.add_option("--nmea-start", t.nmeaStart, "Virtual time of the log's first epoch (default 1s)");
  app.add_option("--serial", o.serialDevice, "Take NMEA from a serial device or pty at 9600 8N1");
  app.add_option("--sensor", t.sensor, "BME280 values T,P,H (degrees C, hPa, %RH)");
  app.add_flag("--no-sensor", t.noSensor, "No BME280 on the bus");
  app.add_option("--sensor-chip", t.sensorChip, "The sensor module's chip: bme280 or bmp280 (no humidity)");
  app.add_option("--bme280-calibration", t.calibration, "33 calibration bytes (0x88..0xA1, 0xE1..0xE7) as 66 hex digits");
  app.add_option("--bme280-raw", t.raw, "Raw ADC_T,ADC_P,ADC_H the sensor returns");
  app.add_flag("--no-lcd", t.noLcd, "No LCD on the bus");
  app.add_option("--lcd-oscillator", t.lcdOscillator, "The HD44780's oscillator in kHz, 190..350 (default 270)");
  app.add_flag("--no-led", t.noLed, "No LED display");
  app.add_option("--max7219-power-on", t.max7219PowerOn, "The MAX7219's power-on state: normal (shutdown, blank) or test (display test, as on some modules)");
  app.add_option("--faults", t.faults, "corrupt=RATE,drop=RATE,checksum=RATE,overlong=RATE,silence=FROM+LENGTH,nopps=FROM+LENGTH,burst=T,hse=dead,lse=dead");
  app.add_option("--scenario", o.scenarioFile, "File of timed events (fix, pps, rmc, gga, leap, silence, sensor, fault)");
  app.add_option("--seed", t.seed, "Seed of the fault generator, an unsigned 64-bit integer");
  app.add_option("--vcd", o.vcdFile, "Write every board pin to a VCD file");
  app.add_option("--vcd-wires", t.vcdWires, "Trace only these wires, by pin or role: PB8_LCD_SDA, PB8 or LCD_SDA,...");
  app.add_option("--vcd-window", t.vcdWindow, "Trace only FROM+LENGTH of virtual time, e.g. 30m+1m");
  app.add_option("--bus-log", o.busLogFile, "Write every byte the LCD expander and the BME280 take and every MAX7219 frame to a file");
  app.add_option("--console", o.consoleFile, "Write the ITM console bytes to a file");
  app.add_option("--picture", o.pictureFile, "Write an SVG of both displays at the end (or at each snapshot)");
  app.add_option("--snapshot-every", t.snapEvery, "Snapshot period of virtual time");
  app.add_option("--snapshot-phase", t.snapPhase, "Offset of the periodic snapshots");
  app.add_option("--snapshot-at", t.snapAt, "Snapshot times T1,T2,...");
  app.add_option("--format", t.format, "Snapshot format: text or json");
  app.add_option("--image", o.imageFile, "Run the chip's image (gpsclock.elf) on the emulated Cortex-M3");
  app.add_flag("--timing-report", o.timingReport, "At the end, print the bus, latch and task timing measured");
  app.add_option("--oscillators", t.oscillators,
                 "datasheet: the crystals and the PLL take their start-up times (LSE 3 s; default); instant: ready at once");
  app.add_option("--web", t.web, "Serve the board to a browser at [ADDR:]PORT (default 127.0.0.1:8080)")->expected(0, 1);
}

// Which wires and what window --vcd traces.
void readTrace(const Typed& t, Options& o) {
  if ((!t.vcdWires.empty() || !t.vcdWindow.empty()) && o.vcdFile.empty())
    throw CLI::ValidationError(std::string(t.vcdWires.empty() ? "--vcd-window" : "--vcd-wires") + ": needs --vcd");
  if (!t.vcdWires.empty()) {
    for (const std::string& name : split(t.vcdWires, ',')) {
      if (!vboard::wiringHasWire(name)) bad("--vcd-wires", name, "a wire by pin or role, e.g. PB8_LCD_SDA, PB8 or LCD_SDA");
      o.vcdWires.push_back(name);
    }
  }
  if (!t.vcdWindow.empty()) {
    auto span = parseSpan(t.vcdWindow);
    if (!span || span->lengthMs == 0) bad("--vcd-window", t.vcdWindow, "FROM+LENGTH of virtual time, e.g. 30m+1m");
    if (o.durationMs && span->fromMs >= *o.durationMs)
      throw CLI::ValidationError("--vcd-window: starts at or after the end of --duration: the trace would hold nothing");
    o.vcdWindowMs = *span;
  }
}

// Where --web listens, when it is given.
void readWeb(const CLI::App& app, const Typed& t, Options& o) {
  if (!app.count("--web")) return;
  auto address = parseWebAddress(t.web);
  if (!address) bad("--web", t.web, "[ADDR:]PORT with an IPv4 address and a port from 1 to 65535");
  o.web = *address;
}

// Speed, duration and the receiver's time, place, fix and PPS.
void readTimeAndReceiver(const Typed& t, Options& o) {
  if (!t.speed.empty()) {
    o.speedGiven = true;
    std::string why;
    if (!parseSpeed(t.speed, o.speed, o.speedFactor, why)) bad("--speed", t.speed, why);
    // A real receiver's bytes and pulses come at the wall's pace.
    if (!o.serialDevice.empty() && o.speed != Speed::Realtime)
      throw CLI::ValidationError("--speed: a --serial receiver runs in real time (give realtime, or no --speed)");
  } else {
    o.speed = o.headless && o.serialDevice.empty() ? Speed::Max : Speed::Realtime;
  }
  if (!t.duration.empty()) {
    o.durationMs = parseDurationMs(t.duration);
    if (!o.durationMs || *o.durationMs == 0) bad("--duration", t.duration, "a virtual time such as 90s, 10m or 24h, up to 400d");
  }
  if (!t.start.empty()) {
    o.startUtc = parseUtc(t.start);
    if (!o.startUtc) bad("--start", t.start,
                         "a UTC time such as 2019-12-31T14:59:50Z, years " + std::to_string(limits::kFirstYear) + "-" +
                             std::to_string(limits::kLastYear) + " as the clock shows");
  }
  if (!t.position.empty()) {
    auto v = parseNumberList(t.position, 2);
    if (!v || !limits::kLatitude.holds((*v)[0]) || !limits::kLongitude.holds((*v)[1]))
      bad("--position", t.position, "LAT,LON with LAT " + limits::kLatitude.text() + ", LON " + limits::kLongitude.text());
    o.lat = (*v)[0];
    o.lon = (*v)[1];
  }
  if (!t.satellites.empty()) {
    auto n = parseWhole<int>(t.satellites, static_cast<int>(limits::kSatellites.low),
                             static_cast<int>(limits::kSatellites.high));
    if (!n) bad("--satellites", t.satellites, "a whole number " + limits::kSatellites.text());
    o.satellites = *n;
  }
  if (t.noFix) o.fix = FixState::TimeOnly;
  if (t.oscillators == "instant") o.dataSheetStartUp = false;
  else if (!t.oscillators.empty() && t.oscillators != "datasheet")
    bad("--oscillators", t.oscillators, "datasheet or instant");
  o.pps = !t.noPps;
}

std::array<std::uint8_t, 33> readCalibration(const std::string& calibration) {
  if (calibration.size() != 66) bad("--bme280-calibration", calibration, "66 hex digits");
  std::array<std::uint8_t, 33> bytes{};
  for (std::size_t i = 0; i < 33; ++i) {
    std::string pair = calibration.substr(2 * i, 2);
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      bad("--bme280-calibration", calibration, "66 hex digits");
    bytes[i] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), nullptr, 16));
  }
  return bytes;
}

// The BME280 and which modules are fitted.
void readSensorAndModules(const Typed& t, Options& o) {
  if (!t.sensor.empty()) {
    auto v = parseNumberList(t.sensor, 3);
    if (!v || !sensorValuesValid((*v)[0], (*v)[1], (*v)[2])) bad("--sensor", t.sensor, "T,P,H within " + sensorRangesText());
    o.sensorT = (*v)[0], o.sensorP = (*v)[1], o.sensorH = (*v)[2];
  }
  if (t.noSensor && (!t.sensor.empty() || !t.calibration.empty() || !t.raw.empty() || !t.sensorChip.empty()))
    throw CLI::ValidationError(
        "--no-sensor: cannot be combined with --sensor, --sensor-chip, --bme280-calibration or --bme280-raw");
  o.sensor = !t.noSensor;
  if (!t.sensorChip.empty()) {
    auto chip = readSensorChip(t.sensorChip);
    if (!chip) bad("--sensor-chip", t.sensorChip, "bme280 or bmp280");
    o.sensorChip = *chip;
  }
  if (!t.calibration.empty()) o.bme280Calibration = readCalibration(t.calibration);
  if (!t.raw.empty()) {
    auto v = parseNumberList(t.raw, 3);
    bool ok = v.has_value();
    for (std::size_t i = 0; ok && i < 3; ++i)
      ok = (*v)[i] >= 0 && (*v)[i] == std::floor((*v)[i]) && (*v)[i] <= (i < 2 ? 0xFFFFF : 0xFFFF);
    if (!ok) bad("--bme280-raw", t.raw, "ADC_T,ADC_P,ADC_H as integers (20, 20 and 16 bits)");
    o.bme280Raw = std::array<std::uint32_t, 3>{static_cast<std::uint32_t>((*v)[0]),
                                               static_cast<std::uint32_t>((*v)[1]),
                                               static_cast<std::uint32_t>((*v)[2])};
  }
  o.lcd = !t.noLcd;
  if (!t.lcdOscillator.empty()) {
    auto v = parseNumberList(t.lcdOscillator, 1);
    if (!v || (*v)[0] != std::floor((*v)[0]) || (*v)[0] < 190 || (*v)[0] > 350)
      bad("--lcd-oscillator", t.lcdOscillator, "a whole number of kHz from 190 to 350");
    o.lcdOscillatorKHz = static_cast<unsigned>((*v)[0]);
  }
  o.led = !t.noLed;
  if (t.max7219PowerOn.empty() || t.max7219PowerOn == "normal") o.max7219PowerOnTest = false;
  else if (t.max7219PowerOn == "test") o.max7219PowerOnTest = true;
  else bad("--max7219-power-on", t.max7219PowerOn, "normal or test");
}

std::string dayText(std::int64_t utc) {
  const std::time_t t = static_cast<std::time_t>(utc);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Receivers put 23:59:60 only at the end of a month: a leap second asked
// for on the UTC day of `utc` is refused on another day, naming the next.
void requireMonthEnd(const std::string& what, std::int64_t utc) {
  if (vboard::lastDayOfMonth(utc)) return;
  const std::string next = dayText(vboard::monthEndOf(utc));
  throw CLI::ValidationError(what + " " + dayText(utc) +
                             ", not the last day of a month, the only day a receiver ends with 23:59:60; the next is " +
                             next + " (e.g. --start " + next + "T23:59:50Z)");
}

// A leap second on the receiver model's time, at a month's end only.
void readLeapSeconds(Options& o) {
  bool asked = o.leapSecond;
  for (const ScenarioEvent& ev : o.scenario) asked = asked || ev.kind == ScenarioEvent::Kind::Leap;
  if (!asked) return;
  const std::string given = o.leapSecond ? "--leap-second" : "--scenario " + o.scenarioFile + ": leap";
  if (!o.nmeaFile.empty() || !o.serialDevice.empty())
    throw CLI::ValidationError(given + ": the receiver's own time comes from " +
                               (o.nmeaFile.empty() ? "--serial" : "--nmea") + ": cannot be combined");
  // The run's start is fixed now, so that the run uses the day checked.
  if (!o.startUtc) o.startUtc = static_cast<std::int64_t>(std::time(nullptr));
  if (o.leapSecond) requireMonthEnd("--leap-second: the run starts on", *o.startUtc);
  for (const ScenarioEvent& ev : o.scenario) {
    if (ev.kind != ScenarioEvent::Kind::Leap) continue;
    const std::int64_t utc = *o.startUtc + static_cast<std::int64_t>(ev.atMs / 1000);
    requireMonthEnd("--scenario " + o.scenarioFile + ": leap at " + std::to_string(ev.atMs) +
                        " ms: the receiver's UTC day then is",
                    utc);
  }
}

// The receiver's input, how it talks, its faults and the scenario file.
void readInputsAndFaults(const Typed& t, Options& o) {
  if (!o.nmeaFile.empty() && !o.serialDevice.empty())
    throw CLI::ValidationError("--nmea: cannot be combined with --serial");
  if (!t.receiver.empty()) {
    auto dialect = vboard::dialectNamed(t.receiver);
    if (!dialect) bad("--receiver", t.receiver, vboard::dialectNames());
    if (!o.nmeaFile.empty() || !o.serialDevice.empty())
      throw CLI::ValidationError(std::string("--receiver: cannot be combined with ") +
                                 (o.nmeaFile.empty() ? "--serial" : "--nmea") + ", whose receiver talks for itself");
    o.receiver = *dialect;
  }
  if (!t.nmeaStart.empty()) {
    if (o.nmeaFile.empty()) throw CLI::ValidationError("--nmea-start: needs --nmea");
    auto ms = parseDurationMs(t.nmeaStart);
    if (!ms || *ms < 1000) bad("--nmea-start", t.nmeaStart, "a virtual time of at least 1s, e.g. 10s");
    o.nmeaStartMs = *ms;
  }
  if (!t.faults.empty()) o.faults = parseFaults(t.faults);
  if (!t.seed.empty()) {
    auto seed = parseWhole<std::uint64_t>(t.seed, 0, ~std::uint64_t{0});
    if (!seed) bad("--seed", t.seed, "an unsigned 64-bit integer");
    o.seed = *seed;
  }
  if (!o.scenarioFile.empty()) {
    std::string error;
    auto events = readScenario(o.scenarioFile, error);
    if (!events) throw CLI::ValidationError(error);
    o.scenario = *events;
  }
  readLeapSeconds(o);
}

// When to take snapshots, and in which format.
void readSnapshots(const Typed& t, Options& o) {
  if (!t.snapEvery.empty()) {
    o.snapshotEveryMs = parseDurationMs(t.snapEvery);
    if (!o.snapshotEveryMs || *o.snapshotEveryMs == 0) bad("--snapshot-every", t.snapEvery, "a period such as 1s");
  }
  if (!t.snapPhase.empty()) {
    auto p = parseDurationMs(t.snapPhase);
    if (!p) bad("--snapshot-phase", t.snapPhase, "a time such as 500ms");
    if (!o.snapshotEveryMs) throw CLI::ValidationError("--snapshot-phase: needs --snapshot-every");
    o.snapshotPhaseMs = *p;
  }
  if (!t.snapAt.empty()) {
    for (const std::string& at : split(t.snapAt, ',')) {
      auto ms = parseDurationMs(at);
      if (!ms) bad("--snapshot-at", at, "times such as 4s,10.5s");
      o.snapshotAtMs.push_back(*ms);
    }
  }
  if (t.format.empty() || t.format == "text") o.format = OutputFormat::Text;
  else if (t.format == "json") o.format = OutputFormat::Json;
  else bad("--format", t.format, "text or json");
}

// An option given with an empty value ("--duration ''") would read as not
// given at all: refuse it for every option that takes a value.
void refuseEmptyValues(const CLI::App& app) {
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_items_expected_min() == 0 || opt->count() == 0) continue;
    for (const std::string& value : opt->results())
      if (trim(value).empty()) throw CLI::ValidationError(opt->get_name() + ": empty value");
  }
}

}  // namespace

ParseResult parseOptions(int argc, const char* const* argv) {
  ParseResult result;
  Options& o = result.options;
  CLI::App app{"gpsclock-sim: the GPS desk clock firmware on its virtual board", "gpsclock-sim"};
  Typed typed;
  declareOptions(app, o, typed);
  try {
    app.parse(argc, argv);
    refuseEmptyValues(app);
    readTimeAndReceiver(typed, o);
    readSensorAndModules(typed, o);
    readInputsAndFaults(typed, o);
    readSnapshots(typed, o);
    readTrace(typed, o);
    readWeb(app, typed, o);
  } catch (const CLI::CallForHelp&) {
    result.status = ParseResult::Status::Exit;
    result.exitCode = 0;
    result.message = app.help();
  } catch (const CLI::Error& e) {
    result.status = ParseResult::Status::Exit;
    result.exitCode = 2;
    std::string what = e.what();
    result.message = "gpsclock-sim: " + what.substr(0, what.find('\n'));
  }
  return result;
}

}  // namespace gpsclock_sim
