// Both builds of the firmware on the same board: the host build and the
// chip's image on the emulated core run each scenario once, and every
// snapshot's displays must agree: the LCD rows exactly, the LED digits but
// the hundredths (the two builds' cycle counts differ, so the 10 ms count
// may stand a step apart at the same instant).
//
// Known difference, measured here: the chip's screen after the splash
// lands up to 0.3 s later (its buses run slower than the host's cost model
// has them: see --timing-report), so which fields each build has written
// on the cleared screen at one instant depends on whether its clear was
// done before a field's moment in the second. Only the LED is compared
// until every field has been written in both builds: two seconds (the
// clear's pause and a second of updates) after the later one left the
// splash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

struct Agreement {
  const char* name;
  std::vector<std::string> args;
  std::string scenario;  // a scenario file's text, or empty
};

void PrintTo(const Agreement& a, std::ostream* os) { *os << a.name; }

const std::string kNmea = GPSCLOCK_NMEA_DIR;

// Snapshots at x75 ms: clear of the LCD's writes after counts 0, 405, 555
// and 945 in both builds.
const std::vector<std::string> kEverySecond = {"--snapshot-every", "1s", "--snapshot-phase", "775ms"};

std::vector<Agreement> scenarios() {
  return {
      {"DefaultAcrossTheNewYear", {"--start", "2019-12-31T14:59:50Z", "--duration", "30s"}, ""},
      {"NoFixAndNoSensor", {"--start", "2020-02-28T14:59:55Z", "--no-fix", "--no-sensor", "--duration", "20s"}, ""},
      {"Bmp280Sensor", {"--start", "2020-02-28T14:59:55Z", "--sensor-chip", "bmp280", "--duration", "20s"}, ""},
      {"PpsLostSilenceAndSensorChanges",
       {"--start", "2021-06-30T23:59:40Z", "--duration", "40s"},
       "10s pps off\n16s pps on\n20s silence on\n24s silence off\n28s sensor 30,1000,60\n32s fix off\n"},
      {"DeadWatchCrystal", {"--start", "2019-12-31T14:59:50Z", "--faults", "lse=dead", "--duration", "20s"}, ""},
      {"DeadMainCrystal", {"--start", "2019-12-31T14:59:50Z", "--faults", "hse=dead", "--duration", "20s"}, ""},
      {"DamagedStream",
       {"--start", "2019-12-31T14:59:50Z", "--faults", "corrupt=0.002,checksum=0.05", "--seed", "7", "--duration", "30s"},
       ""},
      {"ReplayNeoM8n", {"--nmea", kNmea + "/neo-m8n.log", "--duration", "30s"}, ""},
      {"ReplayMaxM8q", {"--nmea", kNmea + "/max-m8q.log", "--duration", "30s"}, ""},
  };
}

class BothBuilds : public ::testing::TestWithParam<Agreement> {};

SimRun runBuild(const Agreement& a, const TempDir& dir, bool image) {
  std::vector<std::string> args = a.args;
  args.insert(args.end(), kEverySecond.begin(), kEverySecond.end());
  args.insert(args.end(), {"--oscillators", "datasheet"});
  if (!a.scenario.empty()) args.insert(args.end(), {"--scenario", dir.write("events.txt", a.scenario)});
  if (image) args.insert(args.end(), {"--image", GPSCLOCK_TARGET_IMAGE});
  return runSim(args);
}

TEST_P(BothBuilds, ShowTheSameOnEveryDisplayAtEverySnapshot) {
  const Agreement& a = GetParam();
  TempDir dir;
  const SimRun host = runBuild(a, dir, false);
  const SimRun chip = runBuild(a, dir, true);
  ASSERT_EQ(host.exitCode, 0) << host.err;
  ASSERT_EQ(chip.exitCode, 0) << chip.err;
  ASSERT_EQ(host.snapshots.size(), chip.snapshots.size());
  ASSERT_FALSE(host.snapshots.empty());
  const std::size_t cleared = std::max(afterSplash(host), afterSplash(chip));
  ASSERT_LT(cleared, host.snapshots.size()) << "a build never left the splash";
  const std::uint64_t lcdFromMs = host.snapshots[cleared]["t_ms"].get<std::uint64_t>() + 2000;
  int timeShown = 0;
  for (std::size_t i = 0; i < host.snapshots.size(); ++i) {
    const nlohmann::json& h = host.snapshots[i];
    const nlohmann::json& c = chip.snapshots[i];
    const std::uint64_t t = h["t_ms"];
    ASSERT_EQ(c["t_ms"], h["t_ms"]);
    for (int r = 0; r < 4 && t >= lcdFromMs; ++r)
      EXPECT_EQ(lcdRow(c, r), lcdRow(h, r)) << "row " << r << " at " << t << " ms";
    const std::string hostLed = ledShown(h), chipLed = ledShown(c);
    // The hundredths are the last two digits and their points.
    auto withoutHundredths = [](const nlohmann::json& s) {
      std::vector<int> seg = s["led_segments"];
      seg.resize(6);
      return seg;
    };
    EXPECT_EQ(withoutHundredths(c), withoutHundredths(h)) << "LED at " << t << " ms: chip " << chipLed
                                                           << ", host " << hostLed;
    if (lcdRow(h, 0).find(':') != std::string::npos) ++timeShown;
  }
  // The scenario reached the clock's own screen, not only the splash.
  EXPECT_GT(timeShown, 0);
  EXPECT_EQ(chip.summary["violations"], host.summary["violations"]);
  EXPECT_EQ(chip.summary["violations"], kNoViolations);
}

// Each build alone, with the crystals taking their start-up times: after
// the splash every LCD field is blank until its true text comes, the time
// is the LED's, and the screen is full within the clear's pause, a second
// of updates and a snapshot's step (2.6 s) of the splash's end.
TEST(EachBuild, ShowsOnlyTrueFieldsOnTheClearedScreen) {
  const char* const start = "2024-01-01T00:00:00Z";
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "chip image" : "host build");
    std::vector<std::string> args = {"--start", start, "--duration", "12s", "--snapshot-every", "500ms",
                                     "--snapshot-phase", "275ms", "--oscillators", "datasheet"};
    if (image) args.insert(args.end(), {"--image", GPSCLOCK_TARGET_IMAGE});
    const SimRun run = runSim(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(staleScreenFaults(run, unixFromIso(start), 2600), std::vector<std::string>{});
  }
}

// An LCD module's HD44780 may run as slowly as 190 kHz, which makes every
// execution time 42 % longer than at the typical 270 kHz: the firmware's
// waits cover that, in either build.
TEST(EachBuild, RunsWithoutAViolationAtTheSlowestLcdOscillator) {
  const char* const start = "2024-01-01T00:00:00Z";
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "chip image" : "host build");
    std::vector<std::string> args = {"--start", start, "--duration", "20s", "--snapshot-every", "500ms",
                                     "--snapshot-phase", "275ms", "--oscillators", "datasheet",
                                     "--lcd-oscillator", "190"};
    if (image) args.insert(args.end(), {"--image", GPSCLOCK_TARGET_IMAGE});
    const SimRun run = runSim(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.summary["violations"], kNoViolations) << run.err;
    EXPECT_EQ(staleScreenFaults(run, unixFromIso(start), 2600), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BothBuilds, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Agreement>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
