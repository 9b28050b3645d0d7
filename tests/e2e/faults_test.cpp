// The clock under a faulty receiver or with chips missing: pulses lost and
// back, a silent receiver, damaged bytes, no sensor, no LCD, dead crystals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

const char* const kStart = "2019-12-31T14:59:50Z";

std::uint64_t tOf(const nlohmann::json& s) { return s["t_ms"].get<std::uint64_t>(); }
int pc13(const nlohmann::json& s) { return s["pc13"].get<int>(); }

std::size_t countLines(const std::string& console, const std::string& line) {
  std::vector<std::string> lines = consoleLines(console);
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

void expectNoFault(const SimRun& run) {
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.summary["halted"], false);
  EXPECT_EQ(run.summary["violations"], kNoViolations);
}

TEST(PpsLost, HeartbeatBlinksAfterFourSecondsAndTheClockRunsOnItsOwnCount) {
  const std::int64_t start = unixFromIso(kStart);
  TempDir dir;
  std::string scenario = dir.write("pps.txt", "# the pulses stop after the one at 9 s\n10s pps off\n30s pps on\n");
  SimRun run = runSim({"--duration", "36s", "--start", kStart, "--scenario", scenario, "--snapshot-every", "5ms"});
  expectNoFault(run);
  ASSERT_EQ(run.snapshots.size(), 7201u);  // 0 to 36 s
  auto snap = [&](std::uint64_t tMs) { return run.snapshots[tMs / 5]; };

  // With pulses: low from the edge for 100 ms, high for the rest.
  for (std::uint64_t k : {5, 6, 7, 8, 9, 31, 32, 33, 34, 35}) {
    EXPECT_EQ(pc13(snap(k * 1000 + 50)), 0) << k;
    EXPECT_EQ(pc13(snap(k * 1000 + 500)), 1) << k;
  }
  // Without: high until about four seconds after the last pulse, then a
  // change of state about once a second until the pulses return.
  std::vector<std::uint64_t> changes;
  for (std::uint64_t t = 9200; t < 30000; t += 5) {
    if (pc13(snap(t)) != pc13(snap(t - 5))) changes.push_back(t);
  }
  ASSERT_GE(changes.size(), 2u);
  EXPECT_GE(changes.front(), 13000u);
  EXPECT_LE(changes.front(), 13300u);
  for (std::size_t i = 1; i < changes.size(); ++i) {
    EXPECT_GE(changes[i] - changes[i - 1], 990u) << changes[i];
    EXPECT_LE(changes[i] - changes[i - 1], 1020u) << changes[i];
  }
  EXPECT_GE(changes.size(), 16u);  // from about 13 s to 30 s

  // The count keeps its one-second shape without pulses and the second
  // starts at the pulse again once they are back: each second begins with
  // its .00 text and the hundredths run on.
  for (std::uint64_t k = 3; k < 36; ++k) {
    for (std::uint64_t ms : {5, 255, 505, 975}) {
      ASSERT_EQ(ledShown(snap(k * 1000 + ms)), defaultLedAt(start, k * 1000 + ms)) << k * 1000 + ms;
    }
    if (k >= 8) {
      ASSERT_EQ(screenOf(snap(k * 1000 + 505)), defaultScreenAt(start, k * 1000 + 505)) << k;
    }
  }
}

TEST(SilentReceiver, TheClockHoldsTheTimeOverOnThePulses) {
  const std::int64_t start = unixFromIso(kStart);
  SimRun run = runSim({"--duration", "24s", "--start", kStart, "--faults", "silence=10s+10s", "--snapshot-every", "1s",
                       "--snapshot-phase", "505ms"});
  expectNoFault(run);
  ASSERT_EQ(run.snapshots.size(), 24u);
  for (std::uint64_t k = 8; k < 24; ++k) {
    // The last epoch before the silence is that of 9 s; the one at 20 s
    // is the first after it. The edges of 10 s and 11 s still count as
    // confirmed (one RMC may be lost); from 12 s on the time shows as held
    // over, and the status line of count 555 follows a second later.
    const nlohmann::json& s = run.snapshots[k];
    Screen expected = defaultScreenAt(start, k * 1000 + 505);
    if (k >= 12 && k <= 19) {
      EXPECT_EQ(ledShown(s), ledAt(localOf(start + static_cast<std::int64_t>(k)), 505, false)) << k;
    } else {
      EXPECT_EQ(ledShown(s), defaultLedAt(start, k * 1000 + 505)) << k;
    }
    if (k >= 13 && k <= 20) expected.satellites = "S08,F1,v";
    EXPECT_EQ(screenOf(s), expected) << k;
  }
}

TEST(DamagedStream, EveryDisplayShowsTheRightTime) {
  const std::int64_t start = unixFromIso(kStart);
  // Byte damage at rates where no sentence takes two hits in these runs:
  // two hits can cancel in the XOR sum (two equal bytes dropped, the same
  // bit flipped twice), which no checksum of this kind catches.
  struct Case {
    const char* faults;
    const char* note;  // the console line the damage must cause, or ""
  } cases[] = {
      {"corrupt=0.002", "check sum ng"},
      {"drop=0.0005", "check sum ng"},
      {"checksum=0.2", "check sum ng"},
      {"overlong=0.2", ""},
      {"burst=20s,burst=50s", ""},  // more than the ring holds at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    SimRun run = runSim({"--duration", "90s", "--start", kStart, "--faults", c.faults, "--seed", "7",
                         "--snapshot-every", "1s", "--snapshot-phase", "505ms"});
    expectNoFault(run);
    ASSERT_EQ(run.snapshots.size(), 90u);
    if (*c.note) {
      EXPECT_GT(countLines(run.console, c.note), 10u);
    }

    // Every second shows its own time: a lost RMC costs no second. Two
    // lost in a row show the time as held over (hundredths "--", status
    // "v") until the next one comes.
    int heldOver = 0;
    for (std::uint64_t k = 8; k < 90; ++k) {
      const nlohmann::json& s = run.snapshots[k];
      Screen shown = screenOf(s);
      Screen expected = defaultScreenAt(start, k * 1000 + 505);
      const bool valid = ledShown(s) == defaultLedAt(start, k * 1000 + 505);
      if (!valid) {
        ++heldOver;
        ASSERT_EQ(ledShown(s), ledAt(localOf(start + static_cast<std::int64_t>(k)), 505, false)) << "t=" << k << " s";
      }
      if (shown.satellites == "S08,F1,v") expected.satellites = shown.satellites;
      ASSERT_EQ(shown, expected) << "t=" << k << " s";
    }
    EXPECT_LT(heldOver, 20);
  }
}

TEST(MissingChips, TheClockGoesOnWithoutSensorOrLcd) {
  const std::int64_t start = unixFromIso(kStart);
  struct Case {
    const char* flag;
    bool lcd, sensor;
  } cases[] = {{"--no-sensor", true, false}, {"--no-lcd", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    SimRun run = runSim({"--duration", "12s", "--start", kStart, c.flag, "--snapshot-every", "1s", "--snapshot-phase",
                         "505ms"});
    expectNoFault(run);
    ASSERT_EQ(run.snapshots.size(), 12u);
    for (std::uint64_t k = 3; k < 12; ++k) EXPECT_EQ(ledShown(run.snapshots[k]), defaultLedAt(start, k * 1000 + 505));
    const nlohmann::json& last = run.snapshots.back();
    if (c.lcd) {
      Screen expected = defaultScreenAt(start, tOf(last));
      // No reading is made up: dashes in the readings' cells.
      expected.climate = " --.--\x08,--.--%";
      expected.pressure = "----.--hPa";
      EXPECT_EQ(screenOf(last), expected);
      EXPECT_EQ(countLines(run.console, "sensor: no BME280 or BMP280 answers"), 1u);
    } else {
      EXPECT_EQ(last["lcd"], (nlohmann::json{"", "", "", ""}));
    }
    EXPECT_EQ(countLines(run.console, "address found -> 0x27,  Please use slave address 0x4E for the SW_I2C class."),
              c.lcd ? 1u : 0u);
    EXPECT_EQ(countLines(run.console, "-- I2C Address scan end --"), 1u);
  }
}

// Modules sold as BME280 often carry a BMP280: the clock shows its
// temperature and pressure with dashes for the humidity, and touches none
// of the humidity registers the chip lacks (its model would count each).
// A BME280 swapped for a BMP280 while the clock runs is read as the BME280
// it was set up for, and the model counts those reads.
TEST(SensorChips, ABmp280ShowsDashesForHumidityAndItsMissingRegistersAreLeftAlone) {
  const std::int64_t start = unixFromIso(kStart);
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool dashes;
    bool violations;
  } cases[] = {
      {"a BMP280 from power-on", {"--sensor-chip", "bmp280"}, true, false},
      {"a BME280 from power-on", {"--sensor-chip", "bme280"}, false, false},
      {"a BME280 swapped for a BMP280 at 10 s", {"--scenario", dir.write("swap.txt", "10s sensor bmp280\n")}, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--duration", "12s", "--start", kStart, "--snapshot-at", "9505ms"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SimRun run = runSim(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(run.snapshots.size(), 1u);
    Screen expected = defaultScreenAt(start, 9505);
    if (c.dashes) expected.climate = " 23.50\x08,--.--%";
    EXPECT_EQ(screenOf(run.snapshots[0]), expected);
    EXPECT_EQ(countLines(run.console, "sensor: BMP280, no humidity"), c.dashes ? 1u : 0u);
    if (c.violations) {
      EXPECT_GT(run.summary["violations"]["sensor"].get<int>(), 0);
      EXPECT_NE(run.err.find("no-register: read of 0xFD: a humidity register the BMP280 lacks"), std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(run.summary["violations"], kNoViolations) << run.err;
    }
  }
}

// A crystal that never starts: the system clock falls back to the internal
// oscillator (64 MHz through the PLL) without the 8 MHz one, the RTC to LSI
// without the watch crystal, each with a console note, and the clock keeps
// the right time either way. The LSE's start-up wait of 5 s delays the rest.
TEST(DeadCrystals, TheClockFallsBackSaysSoAndKeepsTheRightTime) {
  const std::int64_t start = unixFromIso(kStart);
  struct Case {
    const char* faults;
    std::vector<std::string> notes;
  } cases[] = {
      {"lse=dead", {"clock: no LSE crystal, RTC on LSI"}},
      {"hse=dead", {"clock: no HSE crystal, running at 64 MHz from HSI"}},
      {"hse=dead,lse=dead", {"clock: no HSE crystal, running at 64 MHz from HSI", "clock: no LSE crystal, RTC on LSI"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    SimRun run = runSim({"--duration", "16s", "--start", kStart, "--faults", c.faults, "--snapshot-every", "1s",
                         "--snapshot-phase", "505ms"});
    expectNoFault(run);
    ASSERT_EQ(run.snapshots.size(), 16u);
    const std::vector<std::string> lines = consoleLines(run.console);
    ASSERT_GE(lines.size(), c.notes.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.notes.size()), c.notes)
        << "the notes come first, from the clock set-up";
    EXPECT_EQ(countLines(run.console, "SC1602 + BME280 STM32F103C8T6 FreeRTOS"), 1u);
    // A tick of the wrong length would put the hundredths off at once.
    for (std::uint64_t k = 8; k < 16; ++k) EXPECT_EQ(ledShown(run.snapshots[k]), defaultLedAt(start, k * 1000 + 505)) << k;
    const nlohmann::json& last = run.snapshots.back();
    EXPECT_EQ(screenOf(last), defaultScreenAt(start, tOf(last)));
  }
}

}  // namespace
}  // namespace e2e
