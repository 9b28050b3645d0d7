#include "sim/clock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Clock, EventsRunInTimeThenSchedulingOrder) {
  sim::Clock clock;
  std::string log;
  clock.scheduleAt(20, [&] { log += "c"; });
  clock.scheduleAt(10, [&] { log += "a"; });
  clock.scheduleAt(10, [&] { log += "b"; });
  auto dropped = clock.scheduleAt(15, [&] { log += "x"; });
  clock.cancel(dropped);
  clock.advance(19);
  EXPECT_EQ(log, "ab");
  EXPECT_EQ(clock.now(), 19u);
  clock.advance(1);
  EXPECT_EQ(log, "abc");
  EXPECT_FALSE(clock.hasPendingEvents());
}

TEST(Clock, ActionSeesItsOwnCycleAndMayAdvanceAgain) {
  sim::Clock clock;
  std::vector<sim::Cycles> seen;
  clock.scheduleAt(100, [&] {
    seen.push_back(clock.now());
    clock.advance(50);  // a costed call inside an interrupt
    seen.push_back(clock.now());
  });
  clock.scheduleAt(120, [&] { seen.push_back(clock.now()); });
  clock.advance(1000);
  EXPECT_EQ(seen, (std::vector<sim::Cycles>{100, 120, 150}));
  EXPECT_EQ(clock.now(), 1000u);
}

TEST(Clock, IdleJumpGoesToNextEventAndCallsDispatchHook) {
  sim::Clock clock;
  int hooks = 0;
  clock.setDispatchHook([&] { ++hooks; });
  clock.scheduleIn(sim::msToCycles(3), [] {});
  EXPECT_TRUE(clock.advanceToNextEvent());
  EXPECT_EQ(clock.now(), 216000u);
  EXPECT_EQ(hooks, 1);
  EXPECT_FALSE(clock.advanceToNextEvent());
}

}  // namespace
