#include "engine/violation_tally.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using engine::ViolationTally;

// A program breaking a rule at ever new addresses makes ever new kinds: the
// total stays exact while the kinds stop growing at the bound.
TEST(ViolationTally, CountsEveryOneWithinABoundOfKinds) {
  ViolationTally t;
  const std::uint64_t n = 10 * ViolationTally::kMaxKinds;
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(t.add("kind " + std::to_string(i % (2 * ViolationTally::kMaxKinds))), i);
  EXPECT_EQ(t.total(), n);
  EXPECT_EQ(t.byKind().size(), ViolationTally::kMaxKinds);
  std::uint64_t sum = 0;
  for (const auto& [kind, count] : t.byKind()) sum += count;
  EXPECT_EQ(sum, n);
  EXPECT_EQ(t.count("kind 0"), 10u / 2);
  EXPECT_EQ(t.count("kind " + std::to_string(2 * ViolationTally::kMaxKinds - 1)), 0u) << "counted with the others";
  EXPECT_EQ(t.count(ViolationTally::kOtherKinds), n - (ViolationTally::kMaxKinds - 1) * 5);
}

}  // namespace
