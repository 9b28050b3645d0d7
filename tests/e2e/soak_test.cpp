// A day of virtual time across local midnight and a month end: the heap
// returns to the same level every hour, no wire is misused, the displays
// keep the right time and the console stays quiet after start-up.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace e2e {
namespace {

TEST(Soak, TwentyFourHoursAcrossTheEndOfALeapFebruary) {
  // 12:00 UTC on 29 February 2020: local midnight into 1 March after 3 h.
  const char* startText = "2020-02-29T12:00:00Z";
  const std::int64_t start = unixFromIso(startText);
  SimRun day = runSim({"--duration", "24h", "--start", startText, "--snapshot-every", "1h", "--snapshot-phase", "825ms"});
  ASSERT_EQ(day.exitCode, 0) << day.err;
  ASSERT_EQ(day.snapshots.size(), 24u);

  // Hour 0 is still start-up; every later hour must look alike.
  const nlohmann::json heapAfterStartUp = day.snapshots[1]["heap_free"];
  for (std::size_t h = 1; h < day.snapshots.size(); ++h) {
    const nlohmann::json& s = day.snapshots[h];
    std::uint64_t t = s["t_ms"].get<std::uint64_t>();
    EXPECT_EQ(s["heap_free"], heapAfterStartUp) << "hour " << h;
    EXPECT_EQ(s["violations"], 0) << "hour " << h;
    EXPECT_EQ(ledShown(s), defaultLedAt(start, t)) << "hour " << h;
    EXPECT_EQ(screenOf(s), defaultScreenAt(start, t)) << "hour " << h;
  }
  EXPECT_EQ(lcdRow(day.snapshots[3], 0), "2020/03/01  00:00:00");
  EXPECT_EQ(day.summary["violations"], kNoViolations);
  EXPECT_EQ(day.summary["uart_lost_bytes"], 0);
  EXPECT_EQ(day.summary["heap_free"], heapAfterStartUp);
  EXPECT_EQ(day.summary["halted"], false);

  // Everything the console got in the day it got in the first minute.
  SimRun minute = runSim({"--duration", "60s", "--start", startText});
  ASSERT_EQ(minute.exitCode, 0) << minute.err;
  EXPECT_EQ(consoleLines(day.console), consoleLines(minute.console));
  EXPECT_EQ(day.summary["min_heap_free"], minute.summary["min_heap_free"]);
}

}  // namespace
}  // namespace e2e
