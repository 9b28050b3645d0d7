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

// An id stands for its own event only: once delivered or cancelled, it
// cancels nothing, not even a later event that took its place.
TEST(Clock, StaleIdsCancelNothing) {
  sim::Clock clock;
  std::string log;
  auto first = clock.scheduleAt(10, [&] { log += "a"; });
  clock.advance(10);
  auto second = clock.scheduleAt(20, [&] { log += "b"; });
  clock.cancel(first);
  auto third = clock.scheduleAt(30, [&] { log += "c"; });
  clock.cancel(third);
  clock.cancel(third);
  auto fourth = clock.scheduleAt(40, [&] { log += "d"; });
  clock.cancel(third);
  clock.cancel(0);
  clock.advance(100);
  EXPECT_EQ(log, "abd");
  (void)second;
  (void)fourth;

  clock.reset();
  auto beforeReset = clock.scheduleAt(5, [&] { log += "x"; });
  clock.reset();
  clock.scheduleAt(5, [&] { log += "y"; });
  clock.cancel(beforeReset);
  clock.advance(10);
  EXPECT_EQ(log, "abdy");
}

// An action may cancel an event due in the same cycle, or schedule one there.
TEST(Clock, ActionsCancelAndScheduleWithinTheirCycle) {
  sim::Clock clock;
  std::string log;
  sim::Clock::EventId later = 0;
  clock.scheduleAt(10, [&] {
    log += "a";
    clock.cancel(later);
    clock.scheduleAt(10, [&] { log += "c"; });
  });
  later = clock.scheduleAt(10, [&] { log += "b"; });
  clock.scheduleAt(10, [&] { log += "d"; });
  EXPECT_EQ(clock.nextEventAt(), 10u);
  clock.advance(10);
  EXPECT_EQ(log, "adc");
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
