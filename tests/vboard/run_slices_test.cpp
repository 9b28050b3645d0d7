// Running the board in slices of virtual time, as the simulator's runner
// does between frames.
#include <gtest/gtest.h>

#include "isolated_run.h"
#include "mcu/peripherals.h"
#include "vboard/clock_board.h"

namespace vboardtest {
namespace {

// One run to 450 ms in slices of 100 ms: when the callback asks to stop, the slice ends it should
// report, and the time the run should end at.
struct SliceCase {
  const char* name;
  std::uint64_t stopAtMs;  // onSlice says stop from here on; 0: never
  std::vector<std::int64_t> slicesMs;
  std::int64_t endMs;
};

void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }

class RunInSlices : public ::testing::TestWithParam<SliceCase> {};

TEST_P(RunInSlices, ReportsEachSliceEndAndStopsAtTheEndOrWhenAsked) {
  static std::uint64_t stopAtMs;
  // Set before the fork, so the child's copy of the static holds the case's value and the scenario
  // lambda needs no capture for it.
  stopAtMs = GetParam().stopAtMs;
  const Record r = runIsolated([](Record& record) {
    vboard::ClockBoard b;
    b.start();
    const hostport::RunResult result =
        b.runUntil(engine::msToCycles(450), engine::msToCycles(100), [&](engine::Cycles now) {
          record.add("slice", {static_cast<std::int64_t>(now / engine::kCyclesPerMs)});
          // Returning false ends the run. With stopAtMs 200 the call at 100 returns true and the
          // call at 200 returns false, so 200 is both the last slice and the end.
          return stopAtMs == 0 || now < engine::msToCycles(stopAtMs);
        });
    record.add("end", {static_cast<std::int64_t>(result.now / engine::kCyclesPerMs),
                       result.reason == hostport::RunResult::Reason::kReachedTime});
  });
  std::vector<std::int64_t> slices;
  for (const auto& row : r.rows("slice")) slices.push_back(row[0]);
  EXPECT_EQ(slices, GetParam().slicesMs);
  // The 1 is the kReachedTime flag, expected in both cases: a stop asked for by the callback is
  // reported like reaching the end. With stopAtMs 0 the end at 450 gets no slice call of its own.
  EXPECT_EQ(r.rows("end").at(0), (Record::Row{GetParam().endMs, 1}));
}

INSTANTIATE_TEST_SUITE_P(Board, RunInSlices,
                         ::testing::Values(SliceCase{"ToTheEnd", 0, {100, 200, 300, 400}, 450},
                                           SliceCase{"StoppedByTheRunner", 200, {100, 200}, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

// A firmware that talks without end cannot grow a long run's memory: the
// board keeps a bounded tail of its console, the listener sees every byte.
TEST(Console, KeepsABoundedTailAndPassesEveryByteOn) {
  const Record r = runIsolated([](Record& record) {
    vboard::ClockBoard b;
    std::int64_t heard = 0;
    b.setConsoleListener([&](std::uint8_t) { ++heard; });
    const std::int64_t sent = 3 * vboard::ClockBoard::kConsoleKeptBytes;
    // The bytes go straight into the ITM sink; the board is never started, so no firmware output
    // mixes with the pattern.
    for (std::int64_t i = 0; i < sent; ++i) mcu::itm().sink(static_cast<std::uint8_t>('a' + i % 26));
    record.add("sizes", {static_cast<std::int64_t>(b.consoleBytes().size()), heard, sent});
    record.addText("last", b.consoleBytes().substr(b.consoleBytes().size() - 3));
    // The alphabet repeats every 26 bytes, so the last three letters follow from sent alone.
    // Matching them shows that the oldest bytes were dropped and the newest kept.
    record.addText("expected", {static_cast<char>('a' + (sent - 3) % 26), static_cast<char>('a' + (sent - 2) % 26),
                                static_cast<char>('a' + (sent - 1) % 26)});
  });
  const Record::Row sizes = r.rows("sizes").at(0);
  EXPECT_LE(sizes[0], static_cast<std::int64_t>(vboard::ClockBoard::kConsoleKeptBytes));
  // The lower bound lets the board trim in large steps, down to half the limit, but not throw the
  // whole tail away.
  EXPECT_GE(sizes[0], static_cast<std::int64_t>(vboard::ClockBoard::kConsoleKeptBytes / 2));
  EXPECT_EQ(sizes[1], sizes[2]);
  EXPECT_EQ(r.text("last"), r.text("expected"));
}

}  // namespace
}  // namespace vboardtest
