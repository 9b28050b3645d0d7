// The heartbeat LED on PC13 against PPS pulses, and the PPS interrupt
// around start-up, on the whole firmware in virtual time.
#include <gtest/gtest.h>

#include <vector>

#include "kernel.h"
#include "mcu/cpu_core.h"
#include "scenario.h"

namespace vboardtest {
namespace {

double msBetween(engine::Cycles from, engine::Cycles to) {
  return (static_cast<double>(to) - static_cast<double>(from)) / engine::kCyclesPerMs;
}

// Edges off the tick grid, as a receiver's are.
constexpr engine::Cycles kEdgeOffset = engine::usToCycles(300);

// Pulses of `width` from each of the given times (ms, off the tick grid).
void pulseEach(const std::vector<std::uint64_t>& atMs, engine::Cycles width) {
  static PulseSource pps;
  for (std::uint64_t at : atMs) pps.pulse(ms(at) + kEdgeOffset, width);
}

TEST(Heartbeat, WithoutPulsesStaysLowUntilThe2001stPassThenTogglesAboutOnceASecond) {
  Scenario s;
  s.until = ms(9500);
  const Outcome o = run(s);
  ASSERT_GE(o.pc13.size(), 5u);

  // The first change is the first toggle: PC13 was low from set-up on.
  // Each pass without a pulse takes two ticks; one pass more or less
  // moves the toggle by 2 ms.
  EXPECT_TRUE(o.pc13[0].level);
  const double first = msBetween(o.schedulerStart, o.pc13[0].at);
  EXPECT_GE(first, 4001.0);
  EXPECT_LT(first, 4004.0);
  for (std::size_t i = 1; i < o.pc13.size(); ++i) {
    EXPECT_NE(o.pc13[i].level, o.pc13[i - 1].level) << "change " << i;
    const double gap = msBetween(o.pc13[i - 1].at, o.pc13[i].at);
    EXPECT_GE(gap, 1001.0) << "change " << i;
    EXPECT_LE(gap, 1003.0) << "change " << i;
  }
}

TEST(Heartbeat, APulseEverySecondGivesALowPhaseOf100msAtEachEdge) {
  static std::vector<engine::Cycles> edges;
  Scenario s;
  s.until = ms(6500);
  s.setup = [](vboard::ClockBoard&) {
    const std::vector<std::uint64_t> seconds = {1000, 2000, 3000, 4000, 5000, 6000};
    for (std::uint64_t at : seconds) edges.push_back(ms(at) + kEdgeOffset);
    pulseEach(seconds, ms(100));
  };
  s.collect = [](vboard::ClockBoard&, Record& r) {
    for (engine::Cycles e : edges) r.add("edge", {static_cast<std::int64_t>(e)});
  };
  const Outcome o = run(s);
  const auto& edgeRows = o.record.rows("edge");
  ASSERT_EQ(edgeRows.size(), 6u);

  // PC13 is still low at the first edge, so that one shows only its end.
  std::size_t next = 0;
  for (std::size_t k = 0; k < edgeRows.size(); ++k) {
    const auto edge = static_cast<engine::Cycles>(edgeRows[k][0]);
    if (k > 0) {
      ASSERT_LT(next, o.pc13.size());
      EXPECT_FALSE(o.pc13[next].level) << "pulse " << k;
      EXPECT_LT(msBetween(edge, o.pc13[next].at), 0.05) << "pulse " << k;
      ++next;
    }
    ASSERT_LT(next, o.pc13.size());
    EXPECT_TRUE(o.pc13[next].level) << "pulse " << k;
    const double low = msBetween(edge, o.pc13[next].at);
    EXPECT_GE(low, 99.0) << "pulse " << k;
    EXPECT_LE(low, 102.0) << "pulse " << k;
    ++next;
  }
  EXPECT_EQ(next, o.pc13.size()) << "no blinking while the pulses come";
}

struct BlinkingCase {
  const char* name;
  std::vector<std::uint64_t> pulsesMs;  // all while the heartbeat sleeps between two toggles
};

void PrintTo(const BlinkingCase& c, std::ostream* os) { *os << c.name; }

class PulsesDuringBlinking : public ::testing::TestWithParam<BlinkingCase> {};

// Blinking toggles at about 4.0, 5.0 and 6.0 s after start-up and then
// sleeps for a second, so these pulses wait until that sleep is over.
TEST_P(PulsesDuringBlinking, GiveOneLowPhaseAndStopTheBlinkingFor2000Passes) {
  static std::vector<std::uint64_t> pulses;
  pulses = GetParam().pulsesMs;
  Scenario s;
  s.until = ms(11800);
  s.setup = [](vboard::ClockBoard&) { pulseEach(pulses, ms(20)); };
  const Outcome o = run(s);
  const engine::Cycles firstEdge = ms(pulses.front()) + kEdgeOffset;
  const engine::Cycles lastEdge = ms(pulses.back()) + kEdgeOffset;

  std::vector<Change> after;
  for (const Change& c : o.pc13) {
    if (c.at >= firstEdge) after.push_back(c);
  }
  ASSERT_GE(after.size(), 3u);
  EXPECT_FALSE(after[0].level);
  EXPECT_LT(msBetween(firstEdge, after[0].at), 0.05);
  // One low phase: PC13 comes back high 100 ms after the heartbeat takes
  // the pulses, at the end of its blinking sleep.
  EXPECT_TRUE(after[1].level);
  EXPECT_GE(msBetween(lastEdge, after[1].at), 100.0);
  EXPECT_LE(msBetween(firstEdge, after[1].at), 1200.0);
  // The pass counter started again from 0.
  const double quiet = msBetween(after[1].at, after[2].at);
  EXPECT_GE(quiet, 3999.0);
  EXPECT_LE(quiet, 4004.0);
}

INSTANTIATE_TEST_SUITE_P(Heartbeat, PulsesDuringBlinking,
                         ::testing::Values(BlinkingCase{"OnePulse", {6500}},
                                           BlinkingCase{"ThreePulsesTakenAsOne", {6100, 6300, 6500}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rises PB4 at the first cycle from which `condition` holds, and logs the
// timing output PB5, which the clock task raises when it takes a pulse.
PinLog* timingLog = nullptr;

void pulseWhen(std::function<bool()> condition) {
  static PulseSource pps;
  timingLog = new PinLog('B', 5);
  when(std::move(condition), [] { pps.pulse(engine::boardClock().now()); });
}

void collectTiming(vboard::ClockBoard&, Record& r) {
  for (const Change& c : timingLog->changes()) r.add("pb5", {static_cast<std::int64_t>(c.at), c.level});
}

TEST(PpsAtStartUp, APulseInTheMaskWindowIsServedWhenTheSchedulerStartsAndNotifiesBothTasksOnce) {
  Scenario s;
  s.until = ms(1500);
  s.setup = [](vboard::ClockBoard&) {
    pulseWhen([] { return kernel::taskCount() > 0 && !kernel::schedulerStarted(); });
  };
  s.collect = collectTiming;
  const Outcome o = run(s);
  ASSERT_EQ(o.ppsInterrupts.size(), 1u);
  const PpsInterrupt& p = o.ppsInterrupts[0];
  EXPECT_TRUE(p.schedulerStarted);
  EXPECT_GE(p.at, o.schedulerStart);
  EXPECT_LT(msBetween(o.schedulerStart, p.at), 0.05);
  EXPECT_EQ(p.clockTaskNotifications, 1u);
  EXPECT_EQ(p.defaultTaskNotifications, 1u);
  // The clock task took it on its first pass: PB5 up and down again there.
  const auto& pb5 = o.record.rows("pb5");
  ASSERT_GE(pb5.size(), 2u);
  EXPECT_EQ(pb5[0][1], 1);
  EXPECT_LT(msBetween(o.schedulerStart, static_cast<engine::Cycles>(pb5[1][0])), 1.0);
  // The heartbeat took it: low from start-up, high 100 ms later.
  ASSERT_EQ(o.pc13.size(), 1u);
  EXPECT_TRUE(o.pc13[0].level);
  EXPECT_GE(msBetween(o.schedulerStart, o.pc13[0].at), 99.0);
  EXPECT_LE(msBetween(o.schedulerStart, o.pc13[0].at), 102.0);
}

TEST(PpsAtStartUp, APulseBeforeTheFirstTaskExistsNotifiesNobody) {
  Scenario s;
  s.until = ms(3500);
  s.setup = [](vboard::ClockBoard&) {
    pulseWhen([] { return mcu::cpuCore().enabled(EXTI4_IRQn) && kernel::taskCount() == 0; });
  };
  s.collect = collectTiming;
  const Outcome o = run(s);
  ASSERT_EQ(o.ppsInterrupts.size(), 1u);
  const PpsInterrupt& p = o.ppsInterrupts[0];
  EXPECT_FALSE(p.schedulerStarted);
  EXPECT_EQ(p.tasksCreated, 0u);
  EXPECT_FALSE(o.halted) << o.haltMessage;
  // Neither task saw a pulse: the clock task raises PB5 first at its
  // count-945 work, and PC13 stays low (blinking would start at 4 s).
  const auto& pb5 = o.record.rows("pb5");
  ASSERT_FALSE(pb5.empty());
  EXPECT_GT(msBetween(o.schedulerStart, static_cast<engine::Cycles>(pb5[0][0])), 900.0);
  EXPECT_TRUE(o.pc13.empty());
}

TEST(PpsInput, OnlyRisingEdgesOfPb4RaiseTheInterrupt) {
  static const std::vector<std::uint64_t> kRisesMs = {600, 1300, 2100};
  Scenario s;
  s.until = ms(2500);
  s.setup = [](vboard::ClockBoard&) { pulseEach(kRisesMs, ms(300)); };
  const Outcome o = run(s);
  ASSERT_EQ(o.ppsInterrupts.size(), kRisesMs.size());
  for (std::size_t i = 0; i < kRisesMs.size(); ++i) {
    EXPECT_LT(msBetween(ms(kRisesMs[i]) + kEdgeOffset, o.ppsInterrupts[i].at), 0.01) << "rise " << i;
  }
}

}  // namespace
}  // namespace vboardtest
