// The time on both displays, second by second, against the local time
// (UTC + 9 h) worked out here from the receiver's start time.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

std::uint64_t tOf(const nlohmann::json& s) { return s["t_ms"].get<std::uint64_t>(); }

TEST(ClockWithFix, ThirtySecondsOnBothDisplays) {
  // Local 14:59:45 on 1 March 2021: the run crosses a full hour.
  const char* startText = "2021-03-01T05:59:45Z";
  const std::int64_t start = unixFromIso(startText);
  SimRun run = runSim({"--duration", "38s", "--start", startText, "--snapshot-every", "50ms", "--snapshot-phase", "25ms"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.snapshots.size(), 760u);
  for (const nlohmann::json& s : run.snapshots) {
    std::uint64_t t = tOf(s);
    // The LED is right from the third second, the LCD once every field has
    // been written after the splash and the clear (from 8 s: thirty seconds
    // up to 37.975 s).
    if (t >= 3000) {
      ASSERT_EQ(ledShown(s), defaultLedAt(start, t)) << "t=" << t;
    }
    if (t >= 8000) {
      ASSERT_EQ(screenOf(s), defaultScreenAt(start, t)) << "t=" << t;
    }
  }
  EXPECT_EQ(run.summary["violations"], kNoViolations);
  EXPECT_EQ(run.summary["uart_lost_bytes"], 0);
}

// A module whose MAX7219 powers up in display test (all segments on): the
// set-up clears display test with its first frame, programs and blanks the
// chip in shutdown and leaves shutdown last, so the module goes dark at once
// and then shows the time as any other.
TEST(ClockWithFix, AModuleThatPowersUpInDisplayTestGoesDarkAtOnceThenShowsTheTime) {
  const char* startText = "2021-03-01T05:59:45Z";
  const std::int64_t start = unixFromIso(startText);
  TempDir dir;
  SimRun run = runSim({"--duration", "5s", "--start", startText, "--max7219-power-on", "test", "--snapshot-at",
                       "0ms,100ms,3525ms,4525ms", "--bus-log", dir.file("bus.log")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.snapshots.size(), 4u);
  EXPECT_EQ(ledShown(run.snapshots[0]), "8.8.8.8.8.8.8.8.") << "in display test before the set-up";
  EXPECT_EQ(run.snapshots[1]["led_segments"], nlohmann::json::array({0, 0, 0, 0, 0, 0, 0, 0}))
      << "display test off, still in shutdown";
  for (std::size_t i = 2; i < run.snapshots.size(); ++i) {
    EXPECT_EQ(ledShown(run.snapshots[i]), defaultLedAt(start, tOf(run.snapshots[i]))) << "t=" << tOf(run.snapshots[i]);
  }
  EXPECT_EQ(run.summary["violations"], kNoViolations);

  // The set-up frames as the chip took them: "<ns> max7219 RR DD".
  std::istringstream log(slurp(dir.file("bus.log")));
  std::vector<std::string> frames;
  std::uint64_t firstNs = 0;
  for (std::string line; frames.size() < 13 && std::getline(log, line);) {
    std::istringstream fields(line);
    std::uint64_t ns = 0;
    std::string chip, reg, data;
    fields >> ns >> chip >> reg >> data;
    if (chip != "max7219") continue;
    if (frames.empty()) firstNs = ns;
    frames.push_back(reg + " " + data);
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"0F 00", "0B 07", "09 00", "0A 01", "08 00", "07 00", "06 00", "05 00",
                                              "04 00", "03 00", "02 00", "01 00", "0C 01"}));
  EXPECT_LT(firstNs, 1'000'000u) << "display test is cleared as the LED task starts";
}

TEST(ClockWithFix, NewYearDateComesOnlyOnceTheMidnightSecondHasBegun) {
  // 14:59:47 UTC on 31 December 2019: local midnight thirteen seconds
  // later, with the crystals taking their data-sheet start-up times.
  const std::int64_t start = unixFromIso("2019-12-31T14:59:47Z");
  SimRun run = runSim({"--duration", "13100ms", "--start", "2019-12-31T14:59:47Z", "--oscillators", "datasheet",
                       "--snapshot-at", "12942ms,12965ms,12995ms,13019ms,13055ms"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  struct Moment {
    std::uint64_t tMs;
    const char* row0;
    const char* weekday;
  } moments[] = {
      {12942, "2019/12/31  23:59:59", "[Tue]"},  // count 940
      {12965, "2019/12/31  23:59:59", "[Tue]"},  // count 945 has sent this second's date, not the next's
      {12995, "2019/12/31  23:59:59", "[Tue]"},
      {13019, "2019/12/31  00:00:00", "[Tue]"},  // the new second's time first
      {13055, "2020/01/01  00:00:00", "[Wed]"},  // then its date and weekday
  };
  for (const Moment& m : moments) {
    const nlohmann::json* s = run.at(m.tMs);
    ASSERT_NE(s, nullptr) << m.tMs;
    EXPECT_EQ(lcdRow(*s, 0), m.row0) << m.tMs;
    EXPECT_EQ(lcdRow(*s, 1).substr(15), m.weekday) << m.tMs;
    EXPECT_EQ(ledShown(*s), defaultLedAt(start, m.tMs)) << m.tMs;
  }
  EXPECT_EQ(ledShown(*run.at(13055)), "00.0000.05");
}

TEST(ClockWithoutFix, DashesOnceASecondAndStatusV) {
  // The receiver has time but no position: RMC status V, no fix quality.
  // The crystals take their data-sheet start-up times (the watch crystal
  // 3 s), so the clock starts about 3 s later than with them ready at once.
  const char* startText = "2027-02-28T14:59:49Z";  // a receiver without a fix is believed from the release on
  const std::int64_t start = unixFromIso(startText);
  SimRun run = runSim({"--duration", "17s", "--start", startText, "--no-fix", "--snapshot-every", "50ms",
                       "--snapshot-phase", "25ms", "--oscillators", "datasheet"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const nlohmann::json& s : run.snapshots) {
    std::uint64_t t = tOf(s);
    Civil now = localOf(start + static_cast<std::int64_t>(t / 1000));
    if (t >= 6000) {
      ASSERT_EQ(ledShown(s), ledAt(now, static_cast<int>(t % 1000), false)) << "t=" << t;
    }
    if (t >= 11000 && t % 1000 >= 75) {
      Screen shown = screenOf(s);
      ASSERT_EQ(shown.time, lcdTime(now)) << "t=" << t;
      ASSERT_EQ(shown.date, lcdDate(now)) << "t=" << t;
      ASSERT_EQ(shown.weekday, lcdWeekday(now)) << "t=" << t;
      ASSERT_EQ(shown.satellites, "S08,F0,v") << "t=" << t;
      ASSERT_EQ(shown.position, " 0.00000N,  0.00000E") << "t=" << t;  // no position ever received
    }
  }
  // Local midnight into 1 March 2027 (not a leap year): the old date stands
  // until the new second has begun, and its time comes first.
  EXPECT_EQ(lcdRow(*run.at(10975), 0), "2027/02/28  23:59:59");
  EXPECT_EQ(lcdRow(*run.at(11075), 0), "2027/03/01  00:00:00");
}

TEST(ClockFixChanges, DashesWithoutFixHoldoverWithoutTimeAndBackOnFix) {
  // With the crystals taking their data-sheet start-up times.
  const std::int64_t start = unixFromIso("2019-12-31T14:59:47Z");
  TempDir dir;
  std::string scenario = dir.write("fix.txt", "15s fix off\n19s fix none\n23s fix on\n");
  SimRun run = runSim({"--duration", "28s", "--start", "2019-12-31T14:59:47Z", "--scenario", scenario,
                       "--snapshot-every", "1s", "--snapshot-phase", "505ms", "--oscillators", "datasheet"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.snapshots.size(), 28u);
  for (std::uint64_t k = 16; k < 28; ++k) {
    const nlohmann::json& s = run.snapshots[k];
    Screen shown = screenOf(s);
    Civil now = localOf(start + static_cast<std::int64_t>(k));
    if (k <= 22) {
      // Time without a fix (status V, fix quality 0), then no time at all
      // and no pulses: the clock holds the true time over on its own
      // count, with the not-valid marks.
      EXPECT_EQ(ledShown(s), ledAt(now, 505, false)) << k;
      EXPECT_EQ(shown.date + shown.time + shown.weekday, lcdDate(now) + lcdTime(now) + lcdWeekday(now)) << k;
      EXPECT_EQ(shown.satellites, k <= 19 ? "S08,F0,v" : "S00,F0,v") << k;
    } else if (k >= 24) {  // the fix is back
      EXPECT_EQ(screenOf(s), defaultScreenAt(start, k * 1000 + 505)) << k;
      EXPECT_EQ(ledShown(s), defaultLedAt(start, k * 1000 + 505)) << k;
    }
    EXPECT_EQ(shown.position, "35.68539N,139.75000E") << k;  // the last position stays
  }
}

}  // namespace
}  // namespace e2e
