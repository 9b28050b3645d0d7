#include <gtest/gtest.h>

#include "devices/violation_log.h"
#include "wire_master.h"

namespace {

using devices::ViolationLog;

struct ViolationLogTest : devtest::FreshClock, ::testing::Test {};

TEST_F(ViolationLogTest, CountsEveryViolationByKindAndKeepsTheFirstFew) {
  ViolationLog log("chip");
  log.setEcho(false);
  for (unsigned i = 0; i < ViolationLog::kKept + 3; ++i) {
    devtest::wait(10);
    log.report(i % 2 ? "odd" : "even", "number " + std::to_string(i));
  }
  EXPECT_EQ(log.count(), ViolationLog::kKept + 3);
  EXPECT_EQ(log.count("even") + log.count("odd"), log.count());
  EXPECT_EQ(log.count("odd"), (ViolationLog::kKept + 3) / 2);
  EXPECT_EQ(log.count("none"), 0u);
  ASSERT_EQ(log.kept().size(), ViolationLog::kKept);
  EXPECT_EQ(log.kept()[1].at, 20u) << "the cycle it happened at";
  EXPECT_EQ(log.descriptions()[1], "chip: odd: number 1 (cycle 20)");
}

}  // namespace
