#include "engine/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(Clock, EventsRunInTimeThenSchedulingOrder) {
  engine::Clock clock;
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
  engine::Clock clock;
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

// A cancelled event holds nothing up: the next one is the next live one.
TEST(Clock, CancelledEventIsGoneAtOnce) {
  engine::Clock clock;
  auto soon = clock.scheduleAt(10, [] {});
  clock.scheduleAt(20, [] {});
  clock.cancel(soon);
  EXPECT_EQ(clock.nextEventAt(), 20u);
  EXPECT_TRUE(clock.advanceIfQuiet(15));
  EXPECT_FALSE(clock.advanceIfQuiet(5));
  EXPECT_EQ(clock.now(), 15u);
  EXPECT_TRUE(clock.hasPendingEvents());
}

// An action may cancel an event due in the same cycle, or schedule one there.
TEST(Clock, ActionsCancelAndScheduleWithinTheirCycle) {
  engine::Clock clock;
  std::string log;
  engine::Clock::EventId later = 0;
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

// Many events in scrambled order, many sharing a cycle, some cancelled, some
// scheduled from actions: delivered by cycle, then in scheduling order.
TEST(Clock, ManyEventsComeOutInTimeThenSchedulingOrder) {
  engine::Clock clock;
  struct Expected {
    engine::Cycles at;
    int order;  // scheduling order
  };
  std::vector<Expected> expected;
  std::vector<int> delivered;
  std::uint32_t random = 12345;
  auto next = [&] { return random = random * 1103515245u + 12345u; };
  int order = 0;
  std::vector<engine::Clock::EventId> ids;
  for (int i = 0; i < 500; ++i) {
    engine::Cycles at = 100 + (next() >> 16) % 40;  // few distinct cycles: many ties
    int n = order++;
    bool chained = i % 7 == 0;
    ids.push_back(clock.scheduleAt(at, [&, n, at, chained] {
      delivered.push_back(n);
      if (chained) {
        int m = order++;
        expected.push_back({at + 5, m});
        clock.scheduleAt(at + 5, [&, m] { delivered.push_back(m); });
      }
    }));
    expected.push_back({at, n});
  }
  for (std::size_t i = 0; i < ids.size(); i += 11) {
    clock.cancel(ids[i]);
    int cancelled = static_cast<int>(i);
    expected.erase(std::find_if(expected.begin(), expected.end(), [&](const Expected& e) { return e.order == cancelled; }));
  }
  clock.advance(1000);
  // Chained events join the list as they are made; sort everything the way
  // the clock must deliver it.
  std::stable_sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
    return a.at != b.at ? a.at < b.at : a.order < b.order;
  });
  std::vector<int> want;
  for (const Expected& e : expected) want.push_back(e.order);
  EXPECT_EQ(delivered, want);
  EXPECT_FALSE(clock.hasPendingEvents());
}

// Actions that own their state (a short string lives inside itself, a long
// one on the heap) stay whole while the queue grows and shifts around them.
TEST(Clock, ActionsOwningStateSurviveTheQueueGrowing) {
  engine::Clock clock;
  std::string log;
  std::string want;
  for (int i = 0; i < 100; ++i) {
    std::string text = std::to_string(i) + (i % 3 == 0 ? std::string(40, '+') : std::string()) + ";";
    clock.scheduleAt(static_cast<engine::Cycles>(1000 - 7 * i), [&log, text] { log += text; });
    if (i % 10 == 5) clock.cancel(clock.scheduleAt(500, [&log, text] { log += "cancelled " + text; }));
  }
  for (int i = 99; i >= 0; --i) want += std::to_string(i) + (i % 3 == 0 ? std::string(40, '+') : std::string()) + ";";
  clock.advance(1000);
  EXPECT_EQ(log, want);
}

// An action dropped unrun (cancelled, or by reset) may cancel events from
// its destructor, its own among them, as an owner tearing down its timers.
TEST(Clock, DroppedActionMayCancelFromItsDestructor) {
  struct CancelsOnDrop {
    engine::Clock* clock;
    const engine::Clock::EventId* ids;  // its own and another
    bool* ran;
    CancelsOnDrop(engine::Clock* c, const engine::Clock::EventId* i, bool* r) : clock(c), ids(i), ran(r) {}
    CancelsOnDrop(CancelsOnDrop&& from) noexcept : clock(from.clock), ids(from.ids), ran(from.ran) { from.clock = nullptr; }
    ~CancelsOnDrop() {
      if (clock == nullptr) return;
      clock->cancel(ids[0]);
      clock->cancel(ids[1]);
    }
    void operator()() { *ran = true; }
  };
  for (bool byReset : {false, true}) {
    SCOPED_TRACE(byReset ? "reset" : "cancel");
    engine::Clock clock;
    bool ran = false;
    std::string log;
    engine::Clock::EventId ids[2] = {0, 0};
    clock.scheduleAt(5, [&] { log += "a"; });
    ids[0] = clock.scheduleAt(10, CancelsOnDrop(&clock, ids, &ran));
    ids[1] = clock.scheduleAt(20, [&] { log += "x"; });
    clock.scheduleAt(30, [&] { log += "b"; });
    if (byReset) {
      clock.reset();
    } else {
      clock.cancel(ids[0]);
    }
    EXPECT_EQ(clock.hasPendingEvents(), !byReset);
    clock.advance(100);
    EXPECT_EQ(log, byReset ? "" : "ab");
    EXPECT_FALSE(ran);
  }
}

TEST(Clock, ActionSeesItsOwnCycleAndMayAdvanceAgain) {
  engine::Clock clock;
  std::vector<engine::Cycles> seen;
  clock.scheduleAt(100, [&] {
    seen.push_back(clock.now());
    clock.advance(50);  // a costed call inside an interrupt
    seen.push_back(clock.now());
  });
  clock.scheduleAt(120, [&] { seen.push_back(clock.now()); });
  clock.advance(1000);
  EXPECT_EQ(seen, (std::vector<engine::Cycles>{100, 120, 150}));
  EXPECT_EQ(clock.now(), 1000u);
}

TEST(Clock, IdleJumpGoesToNextEventAndCallsDispatchHook) {
  engine::Clock clock;
  int hooks = 0;
  clock.setDispatchHook([&] { ++hooks; });
  clock.scheduleIn(engine::msToCycles(3), [] {});
  EXPECT_TRUE(clock.advanceToNextEvent());
  EXPECT_EQ(clock.now(), 216000u);
  EXPECT_EQ(hooks, 1);
  EXPECT_FALSE(clock.advanceToNextEvent());
}

}  // namespace
