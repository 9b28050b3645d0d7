// The true local time (UTC+9) in every second, or visibly none, whatever
// the receiver does: each case is a receiver's behaviour on the whole
// virtual board and what both displays must show at chosen instants.
//
// The runs start at 2019-12-31T14:59:50Z unless a case says otherwise, so
// second k after power-on shows 23:59:50 + k local, 2020/01/01 00:00:00 at
// k = 10. A PPS edge falls on each whole second; its RMC arrives about
// 113 ms later; the status line is written at count 555. The LED reads
// HHMMSShh with a point after the hours in even seconds, "--" for the
// hundredths while the time is not confirmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

// What must show at `tMs`; an empty field is not checked.
struct Shown {
  std::uint64_t tMs;
  const char* led;
  const char* time = "";
  const char* date = "";
  const char* weekday = "";
  const char* satellites = "";
  const char* position = "";
};

struct Case {
  const char* name;
  std::vector<std::string> args;  // beyond --start (or in place of it, with --nmea)
  const char* scenario;           // scenario file lines, or ""
  std::vector<Shown> shown;
};

const char* const kStart = "2019-12-31T14:59:50Z";

std::vector<Case> cases() {
  return {
      // The seconds digits belong to the second counted up to its very end,
      // and the minute does not fall back in its last 50 ms.
      {"hundredths", {}, "",
       {{8985, "23.595898"}, {9975, "23595997", "23:59:59"}, {10975, "00.000097", "00:00:00", "2020/01/01  "}}},
      // South and west where the receiver says so, in the same cells.
      {"south and east", {"--position", "-33.85,151.2"}, "", {{6505, "23.595650", "", "", "", "S08,F1,A",
                                                               "33.85000S,151.20000E"}}},
      {"north and west", {"--position", "40.7,-74.0"}, "", {{6505, "23.595650", "", "", "", "", "40.70000N, 74.00000W"}}},
      // No time at all until 12 s: dashes, no made-up date; then the
      // receiver's time at its first RMC.
      {"no time until the first fix", {}, "0s fix none\n12s fix on\n",
       {{6605, "------.--", "--:--:--", "----/--/--  ", "[---]", "S00,F0,v", " 0.00000N,  0.00000E"},
        {13505, "00000350", "00:00:03", "2020/01/01  ", "[Wed]"},
        {14605, "00.000460", "00:00:04", "", "", "S08,F1,A"}}},
      // The time lost from 5 s (no PPS either): held over on the clock's own
      // count, marked, across the new year; retaken at 16 s.
      {"time lost and regained", {}, "5s fix none\n15s fix on\n",
       {{8605, "23.5958.--", "23:59:58", "2019/12/31  ", "[Tue]", "S00,F0,v"},
        {10605, "00.0000.--", "00:00:00", "2020/01/01  ", "[Wed]", "S00,F0,v"},
        {14605, "00.0004.--", "00:00:04"},
        {16505, "00.000650", "00:00:06"},
        {17605, "00000760", "00:00:07", "", "", "S08,F1,A"}}},
      // One lost RMC costs nothing: the clock counted the second itself.
      {"one RMC dropped", {}, "11500ms rmc drop\n",
       {{12505, "00.000250", "00:00:02", "", "", "S08,F1,A"}, {13505, "00000350", "00:00:03"}}},
      // Two lost in a row (a corrupt one, then a dropped one): the second
      // edge after them shows the count as held over until an RMC comes.
      {"two RMCs lost", {}, "11500ms rmc corrupt\n12500ms rmc drop\n",
       {{12505, "00.000250", "00:00:02"}, {13505, "00000350", "00:00:03"},
        {14025, "00.0004.--", "00:00:04"}, {14505, "00.000450", "00:00:04", "", "", "S08,F1,A"}}},
      // A late edge re-aligns the count within its second; an early one
      // starts the next second early. No second is shown twice or skipped.
      {"PPS edge 300 ms late", {}, "13500ms pps +300ms\n",
       {{14205, "00.000420", "00:00:04"}, {14505, "00.000420", "00:00:04"}, {15505, "00000550", "00:00:05"}}},
      {"PPS edge 300 ms early", {}, "14500ms pps -300ms\n",
       {{14605, "00.000460", "00:00:04"}, {14855, "00000515"}, {15505, "00000580", "00:00:05"},
        {16505, "00.000650", "00:00:06"}}},
      // 23:59:60 UTC is 08:59:60 local, on the new local date; 09:00:00
      // follows it once.
      {"leap second", {"--start", "2016-12-31T23:59:50Z", "--leap-second"}, "",
       {{10025, "085959.--", "08:59:59"},
        {10505, "08.596050", "08:59:60", "2017/01/01  ", "[Sun]"},
        {11505, "09.000050", "09:00:00", "2017/01/01  ", "[Sun]"},
        {12505, "09000150", "09:00:01"}}},
      {"leap second replayed from a log", {"--nmea", GPSCLOCK_NMEA_DIR "/leap-second.log"}, "",
       {{10505, "08595950", "08:59:59"}, {11505, "08.596050", "08:59:60", "2017/01/01  ", "[Sun]", "S09,F1,A"},
        {12505, "09.000050", "09:00:00"}, {13505, "09000150", "09:00:01"}}},
      // The RMC after a month's last second lost: the clock cannot tell
      // whether a leap second came, takes it that none did (the next second
      // is 09:00:01; 09:00:00 was the held one) and marks it until an RMC
      // agrees.
      {"month end, its RMC lost", {"--start", "2019-12-31T23:59:50Z"}, "9500ms rmc drop\n",
       {{10605, "085959.--", "08:59:59"}, {11025, "090001.--", "09:00:01"},
        {11625, "09000162", "09:00:01", "2020/01/01  ", "[Wed]", "S08,F1,A"}}},
      // A month's end without one: the new month after 23:59:59 as usual.
      {"month end, no leap second", {"--start", "2016-11-30T23:59:50Z"}, "",
       {{10025, "085959.--", "08:59:59"}, {10505, "09.000050", "09:00:00", "2016/12/01  ", "[Thu]"}}},
      // Bytes after the checksum are refused with their sentence: the time
      // stays true, and fields after a short GGA's checksum set no fix or
      // satellite figures.
      {"bytes after the checksum", {}, "11500ms rmc trailing\n12500ms gga short\n12500ms gga trailing\n",
       {{12605, "00.000260", "00:00:02", "", "", "S08,F1,A"}, {13605, "00000360", "00:00:03", "", "", "S08,F1,A"}}},
      // A short RMC (no date field) at the start of a UTC day: yesterday's
      // date must not come back.
      {"short sentences", {"--start", "2020-01-01T23:59:50Z"}, "9500ms rmc short\n11500ms gga short\n",
       {{10605, "09.000060", "09:00:00", "2020/01/02  ", "[Thu]"},
        {12605, "09.000260", "09:00:02", "2020/01/02  ", "[Thu]", "S08,F1,A"}}},
      // Hex letters in digit fields (GGA fix "F" and satellites "FF", RMC
      // seconds "5F") are not numbers: refused, every text in its cells.
      {"letters in digit fields", {}, "11500ms gga letters\n12500ms rmc letters\n",
       {{12605, "00.000260", "00:00:02", "", "", "S08,F1,A", "35.68539N,139.75000E"},
        {13605, "00000360", "00:00:03", "", "", "S08,F1,A"}}},
  };
}

TEST(TrueTime, EveryReceiverCaseShowsTheTrueTimeOrNone) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"--duration", "18s"};
    const bool startGiven = std::find(c.args.begin(), c.args.end(), "--start") != c.args.end();
    const bool replay = std::find(c.args.begin(), c.args.end(), "--nmea") != c.args.end();
    if (!startGiven && !replay) args.insert(args.end(), {"--start", kStart});
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (*c.scenario) args.insert(args.end(), {"--scenario", dir.write("events.txt", c.scenario)});
    std::string at;
    for (const Shown& s : c.shown) at += (at.empty() ? "" : ",") + std::to_string(s.tMs) + "ms";
    args.insert(args.end(), {"--snapshot-at", at});

    SimRun run = runSim(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.summary["violations"], kNoViolations);
    for (const Shown& s : c.shown) {
      SCOPED_TRACE("t=" + std::to_string(s.tMs) + " ms");
      const nlohmann::json* snap = run.at(s.tMs);
      ASSERT_NE(snap, nullptr);
      EXPECT_EQ(ledShown(*snap), s.led);
      const Screen screen = screenOf(*snap);
      auto expect = [](const std::string& shown, const char* wanted) {
        if (*wanted) {
          EXPECT_EQ(shown, wanted);
        }
      };
      expect(screen.time, s.time);
      expect(screen.date, s.date);
      expect(screen.weekday, s.weekday);
      expect(screen.satellites, s.satellites);
      expect(screen.position, s.position);
    }
  }
}

}  // namespace
}  // namespace e2e
