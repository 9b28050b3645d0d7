#include "options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using gpsclock_sim::parseOptions;
using gpsclock_sim::ParseResult;

ParseResult parse(std::vector<std::string> args) {
  args.insert(args.begin(), "gpsclock-sim");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(Durations, ReadUnitsAndRejectTheRest) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  } cases[] = {{"90s", 90'000}, {"10m", 600'000}, {"24h", 86'400'000}, {"250ms", 250}, {"1h30m", 5'400'000},
               {"1.5s", 1500},  {"", std::nullopt}, {"10", std::nullopt}, {"s", std::nullopt}, {"5x", std::nullopt},
               {"-3s", std::nullopt}, {"0.5ms", std::nullopt}, {"1.0005s", std::nullopt}, {"0x10s", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(gpsclock_sim::parseDurationMs(c.text), c.ms) << c.text;
}

// The years the clock shows, 2000 to 2099, and no others.
TEST(Utc, ReadsIsoTimesAndRejectsImpossibleDates) {
  EXPECT_EQ(gpsclock_sim::parseUtc("2000-01-01T00:00:00Z"), 946684800);
  EXPECT_EQ(gpsclock_sim::parseUtc("2019-12-31T14:59:50Z"), 1577804390);
  EXPECT_EQ(gpsclock_sim::parseUtc("2020-02-29T00:00:00Z"), 1582934400);
  EXPECT_EQ(gpsclock_sim::parseUtc("2099-12-31T23:59:59Z"), 4102444799);
  for (const char* bad : {"2019-02-29T00:00:00Z", "2019-12-31T24:00:00Z", "2019-12-31 14:59:50Z", "2019-12-31T14:59:50",
                          "yesterday", "1999-12-31T23:59:59Z", "1970-01-01T00:00:00Z", "2100-01-01T00:00:00Z"})
    EXPECT_FALSE(gpsclock_sim::parseUtc(bad)) << bad;
}

TEST(Options, DefaultsFollowTheRunMode) {
  ParseResult r = parse({});
  ASSERT_EQ(r.status, ParseResult::Status::Run);
  EXPECT_EQ(r.options.speed, gpsclock_sim::Speed::Realtime);
  EXPECT_DOUBLE_EQ(r.options.lat, 35.68539);
  EXPECT_EQ(r.options.satellites, 8);
  EXPECT_FALSE(r.options.max7219PowerOnTest);
  EXPECT_EQ(r.options.sensorChip, vboard::SensorChip::Bme280);
  r = parse({"--headless", "--duration", "90s", "--format", "json"});
  ASSERT_EQ(r.status, ParseResult::Status::Run);
  EXPECT_EQ(r.options.speed, gpsclock_sim::Speed::Max);
  EXPECT_EQ(r.options.durationMs, 90'000u);
  EXPECT_EQ(r.options.format, gpsclock_sim::OutputFormat::Json);
}

TEST(Options, ReadsValuesOfEveryKind) {
  ParseResult r = parse({"--speed", "10", "--start", "2019-12-31T14:59:50Z", "--position", "-33.5,-70.25",
                         "--sensor", "-5,990.5,30", "--bme280-raw", "519888,415148,30000", "--faults",
                         "corrupt=0.001,silence=10s+5s,burst=20s", "--snapshot-every", "1s", "--snapshot-phase",
                         "500ms", "--snapshot-at", "4s,10.5s", "--bme280-calibration", std::string(66, 'a'),
                         "--max7219-power-on", "test", "--sensor-chip", "bmp280", "--lcd-oscillator", "190"});
  ASSERT_EQ(r.status, ParseResult::Status::Run) << r.message;
  const auto& o = r.options;
  EXPECT_EQ(o.speed, gpsclock_sim::Speed::Factor);
  EXPECT_DOUBLE_EQ(o.speedFactor, 10);
  EXPECT_EQ(o.startUtc, 1577804390);
  EXPECT_DOUBLE_EQ(o.lon, -70.25);
  EXPECT_DOUBLE_EQ(o.sensorT, -5);
  EXPECT_EQ((*o.bme280Raw)[0], 519888u);
  EXPECT_DOUBLE_EQ(o.faults.corruptRate, 0.001);
  ASSERT_EQ(o.faults.silence.size(), 1u);
  EXPECT_EQ(o.faults.silence[0].fromMs, 10'000u);
  EXPECT_EQ(o.faults.silence[0].lengthMs, 5'000u);
  EXPECT_EQ(o.faults.burstAtMs, std::vector<std::uint64_t>{20'000});
  EXPECT_EQ(o.snapshotPhaseMs, 500u);
  EXPECT_EQ(o.snapshotAtMs, (std::vector<std::uint64_t>{4000, 10500}));
  EXPECT_EQ((*o.bme280Calibration)[32], 0xAA);
  EXPECT_TRUE(o.max7219PowerOnTest);
  EXPECT_EQ(o.receiver, gpsclock_sim::Dialect::M8);
  EXPECT_EQ(o.sensorChip, vboard::SensorChip::Bmp280);
  EXPECT_EQ(o.lcdOscillatorKHz, 190u);
  r = parse({"--receiver", "coldstart", "--leap-second", "--start", "2016-12-31T23:59:50Z"});
  ASSERT_EQ(r.status, ParseResult::Status::Run) << r.message;
  EXPECT_EQ(r.options.receiver, gpsclock_sim::Dialect::ColdStart);
  EXPECT_TRUE(r.options.leapSecond);
  r = parse({"--nmea", "x.log", "--nmea-start", "12.5s"});
  ASSERT_EQ(r.status, ParseResult::Status::Run) << r.message;
  EXPECT_EQ(r.options.nmeaStartMs, 12'500u);
}

// A scenario's leap second falls on the receiver's UTC day at its time:
// refused unless that is a month's last, naming the next one.
TEST(Scenario, LeapOnlyWhereTheReceiversDayEndsAMonth) {
  const std::string path = ::testing::TempDir() + "/leap.txt";
  std::ofstream(path) << "80s leap\n";
  struct Case {
    const char* start;
    const char* refusal;  // empty: taken
  } cases[] = {{"2019-06-30T23:58:00Z", ""},
               {"2019-06-29T23:58:00Z", "leap at 80000 ms: the receiver's UTC day then is 2019-06-29"},
               {"2019-06-30T23:59:00Z",
                "2019-07-01, not the last day of a month, the only day a receiver ends with 23:59:60; the next is 2019-07-31"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ParseResult r = parse({"--scenario", path, "--start", c.start});
    if (*c.refusal == 0) {
      EXPECT_EQ(r.status, ParseResult::Status::Run) << r.message;
    } else {
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_NE(r.message.find(c.refusal), std::string::npos) << r.message;
    }
  }
}

TEST(Options, BadInputGivesOneLineNamingItAndExitCode2) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"--duration", "soon"}, "--duration"},
      {{"--speed", "0"}, "--speed"},
      {{"--start", "2019-13-01T00:00:00Z"}, "--start"},
      {{"--position", "95,10"}, "--position"},
      {{"--sensor", "20,1000"}, "--sensor"},
      {{"--bme280-calibration", "abc"}, "--bme280-calibration"},
      {{"--bme280-raw", "1,2,70000"}, "--bme280-raw"},
      {{"--faults", "corrupt=2"}, "--faults corrupt"},
      {{"--faults", "melt=1"}, "--faults"},
      {{"--format", "xml"}, "--format"},
      {{"--max7219-power-on", "on"}, "--max7219-power-on"},
      {{"--snapshot-phase", "1s"}, "--snapshot-phase"},
      {{"--no-sensor", "--sensor", "20,1000,50"}, "--no-sensor"},
      {{"--sensor-chip", "bme680"}, "--sensor-chip"},
      {{"--lcd-oscillator", "189"}, "--lcd-oscillator"},
      {{"--lcd-oscillator", "351"}, "--lcd-oscillator"},
      {{"--lcd-oscillator", "270.5"}, "--lcd-oscillator"},
      {{"--lcd-oscillator", "270kHz"}, "--lcd-oscillator"},
      {{"--no-sensor", "--sensor-chip", "bmp280"}, "--no-sensor"},
      {{"--satellites", "many"}, "--satellites"},
      {{"--bogus"}, "--bogus"},
      {{"--scenario", "/nonexistent/events.txt"}, "/nonexistent/events.txt"},
      {{"--speed", "1e-10"}, "--speed"},
      {{"--speed", "1e-300"}, "--speed"},
      {{"--speed", "0.009"}, "--speed"},
      {{"--speed", "100001"}, "--speed"},
      {{"--duration", "256204779000s"}, "--duration"},
      {{"--duration", "401d"}, "--duration"},
      {{"--duration", "400d1ms"}, "--duration"},
      {{"--snapshot-at", "9999999999h"}, "--snapshot-at"},
      {{"--faults", "silence=10s+500d"}, "--faults silence"},
      {{"--start", "2019-12-31T14:59:50Zjunk"}, "--start"},
      {{"--start", "+019-12-31T14:59:50Z"}, "--start"},
      {{"--start", "2019-12-31T14:59: 5Z"}, "--start"},
      {{"--satellites", "5x"}, "--satellites"},
      {{"--seed", "12abc"}, "--seed"},
      {{"--start", "1999-12-31T14:59:50Z"}, "years 2000-2099"},
      {{"--receiver", "sirf"}, "coldstart"},
      {{"--receiver", "gps", "--nmea", "x.log"}, "--receiver: cannot be combined with --nmea"},
      {{"--nmea-start", "5s"}, "--nmea-start: needs --nmea"},
      {{"--nmea", "x.log", "--nmea-start", "500ms"}, "--nmea-start"},
      // A leap second comes at a month's end only: another day is refused,
      // naming the next month end.
      {{"--leap-second", "--start", "2019-06-15T10:00:00Z"}, "2019-06-15, not the last day of a month"},
      {{"--leap-second", "--start", "2020-02-28T23:59:50Z"}, "the next is 2020-02-29"},
      {{"--leap-second", "--nmea", "x.log"}, "--leap-second: the receiver's own time comes from --nmea"},
      {{"--seed", "0x10"}, "--seed"},
      {{"--satellites", "0x10"}, "--satellites"},
      {{"--satellites", "100"}, "--satellites"},
      {{"--speed", "0x10"}, "--speed"},
      {{"--speed", "inf"}, "--speed"},
      {{"--position", "1e999,0"}, "--position"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse(c.args);
    EXPECT_EQ(r.status, ParseResult::Status::Exit) << c.named;
    EXPECT_EQ(r.exitCode, 2) << c.named;
    EXPECT_NE(r.message.find(c.named), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
  }
}

// An empty value once read as "not given": --duration "" ran forever.
TEST(Options, EveryOptionRefusesAnEmptyValue) {
  for (const char* option : {"--speed", "--duration", "--start", "--position", "--satellites", "--nmea", "--serial",
                             "--sensor", "--sensor-chip", "--lcd-oscillator", "--bme280-calibration", "--bme280-raw", "--faults", "--scenario", "--seed",
                             "--vcd", "--bus-log", "--console", "--picture", "--snapshot-every", "--snapshot-phase",
                             "--snapshot-at", "--format", "--receiver", "--nmea-start"}) {
    for (const char* value : {"", " "}) {
      ParseResult r = parse({"--snapshot-every", "1s", option, value});
      EXPECT_EQ(r.status, ParseResult::Status::Exit) << option;
      EXPECT_EQ(r.exitCode, 2) << option;
      EXPECT_NE(r.message.find(option), std::string::npos) << r.message;
    }
  }
}

TEST(Options, LimitsAreInclusive) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--speed", "0.01"}, {"--speed", "100000"},
                                        {"--duration", "400d"}, {"--start", "2099-12-31T23:59:59Z"},
                                        {"--start", "2000-01-01T00:00:00Z"}, {"--nmea", "x.log", "--nmea-start", "1s"},
                                        {"--lcd-oscillator", "190"}, {"--lcd-oscillator", "350"}}) {
    ParseResult r = parse(args);
    EXPECT_EQ(r.status, ParseResult::Status::Run) << args[0] << " " << args[1] << ": " << r.message;
  }
}

TEST(Options, HelpExitsZeroWithUsage) {
  ParseResult r = parse({"--help"});
  EXPECT_EQ(r.status, ParseResult::Status::Exit);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.message.find("--snapshot-every"), std::string::npos);
}

TEST(Scenario, ReadsEventsAndNamesTheBadLine) {
  std::string path = ::testing::TempDir() + "/scenario.txt";
  {
    std::ofstream out(path);
    out << "# PPS lost and back\n10s pps off\n 20s pps on  # back\n30s fix none\n40s sensor 25,1000.5,40\n"
           "50s silence on\n52s rmc drop\n53s gga letters\n54s pps -300ms\n55s pps +250ms\n56s leap\n"
           "57s sensor bmp280\n";
  }
  using Kind = gpsclock_sim::ScenarioEvent::Kind;
  std::string error;
  auto events = gpsclock_sim::readScenario(path, error);
  ASSERT_TRUE(events) << error;
  ASSERT_EQ(events->size(), 11u);
  EXPECT_EQ((*events)[1].atMs, 20'000u);
  EXPECT_EQ((*events)[1].kind, Kind::PpsOn);
  EXPECT_EQ((*events)[2].fix, gpsclock_sim::FixState::NoTime);
  EXPECT_DOUBLE_EQ((*events)[3].p, 1000.5);
  EXPECT_EQ((*events)[5].kind, Kind::Damage);
  EXPECT_EQ((*events)[5].damage, vboard::Damage::Drop);
  EXPECT_FALSE((*events)[5].gga);
  EXPECT_EQ((*events)[6].damage, vboard::Damage::Letters);
  EXPECT_TRUE((*events)[6].gga);
  EXPECT_EQ((*events)[7].kind, Kind::PpsShift);
  EXPECT_EQ((*events)[7].shiftMs, -300);
  EXPECT_EQ((*events)[8].shiftMs, 250);
  EXPECT_EQ((*events)[9].kind, Kind::Leap);
  EXPECT_EQ((*events)[10].kind, Kind::SensorChip);
  EXPECT_EQ((*events)[10].chip, vboard::SensorChip::Bmp280);
  for (const char* bad : {"12s pps sideways", "12s pps 300ms", "12s pps +0ms", "12s pps -1s", "12s pps +x",
                          "12s rmc lost", "12s vtg drop", "12s gga", "12s leap now", "12s sensor bme680"}) {
    {
      std::ofstream out(path);
      out << "10s pps off\n" << bad << "\n";
    }
    EXPECT_FALSE(gpsclock_sim::readScenario(path, error)) << bad;
    EXPECT_NE(error.find(path + ":2:"), std::string::npos) << error;
  }
}

// Values the board would refuse once running (an uncaught exception, exit
// 134, once) are refused at load, naming the file, the line and the value.
TEST(Scenario, RefusesValuesOutOfRangeAtLoad) {
  std::string path = ::testing::TempDir() + "/range.txt";
  for (const char* line : {"5s sensor -273,0,-5", "5s sensor 20,1000,101", "5s sensor nan,1000,50",
                           "500d pps off", "5s sensor 20,1000"}) {
    {
      std::ofstream out(path);
      out << "1s pps on\n" << line << "\n";
    }
    std::string error;
    EXPECT_FALSE(gpsclock_sim::readScenario(path, error)) << line;
    EXPECT_NE(error.find(path + ":2:"), std::string::npos) << error;
    EXPECT_NE(error.find(line), std::string::npos) << error;
  }
}

// --vcd-wires and --vcd-window: what each reads, and each refusal, which
// names the option or the unknown wire.
TEST(Options, TraceWiresAndWindow) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wires;  // read
    std::uint64_t fromMs, lengthMs;  // read (0, 0: no window)
    const char* refused;             // or the text the one-line error names
  } cases[] = {
      {{"--vcd", "t.vcd"}, {}, 0, 0, nullptr},
      {{"--vcd", "t.vcd", "--vcd-wires", "PB8_LCD_SDA,PB9,LCD_E,PB14_LED_CLK"},
       {"PB8_LCD_SDA", "PB9", "LCD_E", "PB14_LED_CLK"}, 0, 0, nullptr},
      {{"--vcd", "t.vcd", "--vcd-wires", "LCD_SDA"}, {"LCD_SDA"}, 0, 0, nullptr},
      {{"--vcd", "t.vcd", "--vcd-window", "30m+1m"}, {}, 1'800'000, 60'000, nullptr},
      {{"--vcd", "t.vcd", "--vcd-window", "0s+500ms", "--vcd-wires", "PPS"}, {"PPS"}, 0, 500, nullptr},
      {{"--vcd", "t.vcd", "--vcd-wires", "PB8,SDA_LCD"}, {}, 0, 0, "'SDA_LCD'"},
      {{"--vcd", "t.vcd", "--vcd-wires", "PB8_LCD"}, {}, 0, 0, "'PB8_LCD'"},
      {{"--vcd", "t.vcd", "--vcd-wires", "LCD"}, {}, 0, 0, "'LCD'"},
      {{"--vcd", "t.vcd", "--vcd-wires", "PA8"}, {}, 0, 0, "'PA8'"},
      {{"--vcd", "t.vcd", "--vcd-wires", "PB8,"}, {}, 0, 0, "--vcd-wires"},
      {{"--vcd", "t.vcd", "--vcd-window", "30m"}, {}, 0, 0, "--vcd-window"},
      {{"--vcd", "t.vcd", "--vcd-window", "30m+0s"}, {}, 0, 0, "--vcd-window"},
      {{"--vcd", "t.vcd", "--vcd-window", "later+1m"}, {}, 0, 0, "--vcd-window"},
      {{"--vcd-wires", "PB8"}, {}, 0, 0, "--vcd-wires: needs --vcd"},
      {{"--vcd-window", "1s+1s"}, {}, 0, 0, "--vcd-window: needs --vcd"},
      {{"--vcd", "t.vcd", "--duration", "10s", "--vcd-window", "9s+5s"}, {}, 9'000, 5'000, nullptr},
      {{"--vcd", "t.vcd", "--duration", "10s", "--vcd-window", "10s+1s"}, {}, 0, 0, "--vcd-window: starts at or after"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse(c.args);
    std::string shown = c.args.back();
    if (c.refused) {
      EXPECT_EQ(r.status, ParseResult::Status::Exit) << shown;
      EXPECT_EQ(r.exitCode, 2) << shown;
      EXPECT_NE(r.message.find(c.refused), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
      continue;
    }
    ASSERT_EQ(r.status, ParseResult::Status::Run) << r.message;
    EXPECT_EQ(r.options.vcdWires, c.wires) << shown;
    EXPECT_EQ(r.options.vcdWindowMs.has_value(), c.lengthMs != 0) << shown;
    if (r.options.vcdWindowMs) {
      EXPECT_EQ(r.options.vcdWindowMs->fromMs, c.fromMs) << shown;
      EXPECT_EQ(r.options.vcdWindowMs->lengthMs, c.lengthMs) << shown;
    }
  }
}

}  // namespace
