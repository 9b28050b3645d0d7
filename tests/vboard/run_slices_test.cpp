// Running the board in slices of virtual time, as the simulator's runner
// does between frames.
#include <gtest/gtest.h>

#include "isolated_run.h"
#include "vboard/clock_board.h"

namespace vboardtest {
namespace {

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
  stopAtMs = GetParam().stopAtMs;
  const Record r = runIsolated([](Record& record) {
    vboard::ClockBoard b;
    b.start();
    const hostport::RunResult result =
        b.runUntil(engine::msToCycles(450), engine::msToCycles(100), [&](engine::Cycles now) {
          record.add("slice", {static_cast<std::int64_t>(now / engine::kCyclesPerMs)});
          return stopAtMs == 0 || now < engine::msToCycles(stopAtMs);
        });
    record.add("end", {static_cast<std::int64_t>(result.now / engine::kCyclesPerMs),
                       result.reason == hostport::RunResult::Reason::kReachedTime});
  });
  std::vector<std::int64_t> slices;
  for (const auto& row : r.rows("slice")) slices.push_back(row[0]);
  EXPECT_EQ(slices, GetParam().slicesMs);
  EXPECT_EQ(r.rows("end").at(0), (Record::Row{GetParam().endMs, 1}));
}

INSTANTIATE_TEST_SUITE_P(Board, RunInSlices,
                         ::testing::Values(SliceCase{"ToTheEnd", 0, {100, 200, 300, 400}, 450},
                                           SliceCase{"StoppedByTheRunner", 200, {100, 200}, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboardtest
