// Task order, pre-emption, time slicing, delays and the runner interface.
#include "kernel_fixture.h"

namespace kerneltest {
namespace {

using Reason = hostport::RunResult::Reason;

class SchedulingTest : public KernelTest {};

TEST_F(SchedulingTest, FirstRunsFollowPriorityThenCreationOrder) {
  std::vector<std::string> order;
  auto record = [&order](const char* name) {
    return [&order, name] { order.push_back(name); };
  };
  bootTasks({{"idleA", osPriorityIdle, record("idleA")},
             {"idleB", osPriorityIdle, record("idleB")},
             {"normal", osPriorityNormal, record("normal")},
             {"below", osPriorityBelowNormal, record("below")},
             {"idleC", osPriorityIdle, record("idleC")}});
  SwitchTrace trace;
  trace.attach();
  ASSERT_EQ(runMs(3).reason, Reason::kReachedTime);
  EXPECT_EQ(order, (std::vector<std::string>{"normal", "below", "idleA", "idleB", "idleC"}));
  // The timer service task shares priority 2 and, created at start, runs after
  // "below"; the idle task comes last among priority 0.
  std::vector<std::string> expected{"normal", "below", "Tmr Svc", "idleA", "idleB", "idleC", "IDLE"};
  std::vector<std::string> names = trace.names();
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7), expected);
}

TEST_F(SchedulingTest, EqualPrioritiesTakeTurnsAtEveryTick) {
  auto spin = [] {
    for (;;) mcu::charge(500);
  };
  bootTasks({{"A", osPriorityIdle, spin}, {"B", osPriorityIdle, spin}, {"C", osPriorityIdle, spin}});
  SwitchTrace trace;
  trace.attach();
  ASSERT_EQ(runMs(7).reason, Reason::kReachedTime);
  // The timer service task runs once and blocks; then each tick moves the
  // turn on, and the idle task, when its turn comes, gives it away at once.
  std::vector<std::string> names = trace.names();
  std::vector<std::string> expected{"Tmr Svc", "A", "B", "C", "IDLE", "A", "B", "C", "IDLE", "A"};
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 10), expected);
  for (std::size_t i = 2; i < 10; ++i) {
    bool idleHandOver = trace.entries[i - 1].second == "IDLE";
    TickType_t tick = tickOf(trace.entries[i].first);
    TickType_t before = tickOf(trace.entries[i - 1].first);
    EXPECT_EQ(tick, idleHandOver ? before : before + 1) << "switch " << i << " to " << names[i];
  }
}

TEST_F(SchedulingTest, WokenHigherPriorityTaskPreemptsAtItsTick) {
  std::uint64_t lowProgress = 0;
  std::uint64_t lowProgressAtWake = 0;
  engine::Cycles wokeAt = 0;
  bootTasks({{"low", osPriorityIdle,
              [&] {
                for (;;) {
                  mcu::charge(100);
                  ++lowProgress;
                }
              }},
             {"high", osPriorityHigh, [&] {
                osDelay(5);
                wokeAt = now();
                lowProgressAtWake = lowProgress;
              }}});
  ASSERT_EQ(runMs(10).reason, Reason::kReachedTime);
  EXPECT_EQ(tickOf(wokeAt), 5u);
  // The tick interrupt, kernel work and one switch: well under a twentieth of a tick.
  EXPECT_LT(wokeAt - engine::msToCycles(5), engine::kCyclesPerMs / 20) << "woken task must run right after the tick";
  // The low task ran meanwhile and then stopped at the tick.
  EXPECT_GT(lowProgressAtWake, 0u);
  EXPECT_LE(lowProgressAtWake * 100, engine::msToCycles(5));
}

TEST_F(SchedulingTest, TaskCreatedFromATaskRunsAtOnceOnlyIfItOutranksTheCreator) {
  std::vector<std::string> log;
  bootTasks({{"creator", osPriorityBelowNormal, [&] {
                create({"lower", osPriorityIdle, [&] { log.push_back("lower runs"); }});
                log.push_back("after lower");
                create({"higher", osPriorityNormal, [&] { log.push_back("higher runs"); }});
                log.push_back("after higher");
              }}});
  ASSERT_EQ(runMs(2).reason, Reason::kReachedTime);
  EXPECT_EQ(log, (std::vector<std::string>{"after lower", "higher runs", "after higher", "lower runs"}));
}

TEST_F(SchedulingTest, PreemptedWorkIsFinishedAfterResuming) {
  engine::costModel() = engine::CostModel{0, 0, 0, 0, 0, 0, 0, 0, 0};
  engine::Cycles spent = 0;
  bootTasks({{"low", osPriorityIdle,
              [&] {
                engine::Cycles start = now();
                mcu::charge(100000);  // the tick at 72000 falls inside
                spent = now() - start;
              }},
             {"high", osPriorityNormal, [] {
                osDelay(1);
                mcu::charge(5000);
              }}});
  ASSERT_EQ(runMs(3).reason, Reason::kReachedTime);
  EXPECT_EQ(spent, 105000u) << "the low task's own 100000 cycles plus the 5000 it was pre-empted for";
}

struct DelayCase {
  const char* name;
  std::uint32_t busyCycles;  // spent before the call, inside the tick
  std::uint32_t ms;
  TickType_t wakeTick;  // tick count seen after the delay, call made in tick 0
};

class DelayTest : public KernelTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(DelayTest, EndsAtTheExpectedTick) {
  const DelayCase& c = GetParam();
  TickType_t before = 99;
  TickType_t after = 0;
  engine::Cycles wokeAt = 0;
  bootTasks({{"t", osPriorityNormal, [&] {
                mcu::charge(c.busyCycles);
                before = xTaskGetTickCount();
                osDelay(c.ms);
                after = xTaskGetTickCount();
                wokeAt = now();
              }}});
  ASSERT_EQ(runMs(20).reason, Reason::kReachedTime);
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(after, c.wakeTick);
  EXPECT_EQ(tickOf(wokeAt), c.wakeTick);
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayTest,
                         ::testing::Values(DelayCase{"zeroCountsAsOne", 0, 0, 1},
                                           DelayCase{"oneEndsAtNextTick", 0, 1, 1},
                                           DelayCase{"oneLateInTheTick", 70000, 1, 1},
                                           DelayCase{"several", 30000, 7, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// Tasks go to sleep in creation order with delays that make each one land
// at the end of the waiting tasks, before some, or among equals: they wake
// by tick, and those of one tick in the order they went to sleep.
TEST_F(SchedulingTest, SleepersWakeByTickThenInTheOrderTheySlept) {
  std::vector<std::pair<TickType_t, std::string>> woke;
  auto sleeper = [&woke](const char* name, std::uint32_t ms) {
    return [&woke, name, ms] {
      osDelay(ms);
      woke.push_back({xTaskGetTickCount(), name});
    };
  };
  bootTasks({{"A", osPriorityIdle, sleeper("A", 5)},
             {"B", osPriorityIdle, sleeper("B", 3)},
             {"C", osPriorityIdle, sleeper("C", 5)},
             {"D", osPriorityIdle, sleeper("D", 3)},
             {"E", osPriorityIdle, sleeper("E", 4)},
             {"F", osPriorityIdle, sleeper("F", 6)}});
  ASSERT_EQ(runMs(8).reason, Reason::kReachedTime);
  std::vector<std::pair<TickType_t, std::string>> expected{{3, "B"}, {3, "D"}, {4, "E"},
                                                           {5, "A"}, {5, "C"}, {6, "F"}};
  EXPECT_EQ(woke, expected);
}

TEST_F(SchedulingTest, DelayUntilKeepsThePeriodAndSkipsPassedTimes) {
  std::vector<TickType_t> wakes;
  TickType_t finalPrevious = 0;
  bootTasks({{"periodic", osPriorityNormal, [&] {
                TickType_t previous = xTaskGetTickCount();
                for (int i = 0; i < 4; ++i) {
                  // Work of 1.5 ms does not disturb a 3 ms period.
                  mcu::charge(108000);
                  osDelayUntil(&previous, 3);
                  wakes.push_back(xTaskGetTickCount());
                }
                // Work past the next wake time: no wait at all.
                mcu::charge(engine::msToCycles(5));
                TickType_t late = xTaskGetTickCount();
                osDelayUntil(&previous, 3);
                wakes.push_back(late == xTaskGetTickCount() ? 1000 : 0);
                finalPrevious = previous;
              }}});
  ASSERT_EQ(runMs(30).reason, Reason::kReachedTime);
  EXPECT_EQ(wakes, (std::vector<TickType_t>{3, 6, 9, 12, 1000}));
  EXPECT_EQ(finalPrevious, 15u);
}

TEST_F(SchedulingTest, RunUntilStopsAtTheRequestedCycleAndResumes) {
  std::vector<TickType_t> seen;
  bootTasks({{"t", osPriorityNormal, [&] {
                for (;;) {
                  osDelay(1);
                  seen.push_back(xTaskGetTickCount());
                }
              }}});
  auto first = hostport::runUntil(engine::msToCycles(3) + 5000);
  EXPECT_EQ(first.reason, Reason::kReachedTime);
  EXPECT_EQ(first.now, engine::msToCycles(3) + 5000);
  EXPECT_EQ(seen, (std::vector<TickType_t>{1, 2, 3}));
  auto second = hostport::runUntil(engine::msToCycles(5) + 5000);
  EXPECT_EQ(second.now, engine::msToCycles(5) + 5000);
  EXPECT_EQ(seen, (std::vector<TickType_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(hostport::runUntil(10).reason, Reason::kReachedTime) << "a past time returns at once";
  EXPECT_EQ(engine::boardClock().now(), engine::msToCycles(5) + 5000);
}

TEST_F(SchedulingTest, RunnerReportsMissingStartAndReturningMain) {
  EXPECT_EQ(hostport::runUntil(1000).reason, Reason::kNotStarted);
  boot([] {});
  hostport::resetForTests();
  hostport::startReset([] {});
  auto result = hostport::runUntil(engine::msToCycles(1));
  EXPECT_EQ(result.reason, Reason::kHalted);
  EXPECT_NE(hostport::haltMessage().find("main"), std::string::npos) << hostport::haltMessage();
  EXPECT_EQ(hostport::runUntil(engine::msToCycles(2)).reason, Reason::kHalted);
}

TEST_F(SchedulingTest, SuspendedSchedulerHoldsSwitchesUntilResumed) {
  std::vector<std::string> log;
  BaseType_t yielded = pdFALSE;
  bootTasks({{"low", osPriorityIdle,
              [&] {
                vTaskSuspendAll();
                mcu::charge(engine::msToCycles(3));  // the high task's wake time passes
                log.push_back("low still running");
                yielded = xTaskResumeAll();
                log.push_back("low resumed");
              }},
             {"high", osPriorityHigh, [&] {
                osDelay(2);
                log.push_back("high at " + std::to_string(xTaskGetTickCount()));
              }}});
  ASSERT_EQ(runMs(6).reason, Reason::kReachedTime);
  EXPECT_EQ(yielded, pdTRUE);
  // The held ticks are counted when the scheduler resumes, so the high task
  // sees the full count.
  EXPECT_EQ(log, (std::vector<std::string>{"low still running", "high at 3", "low resumed"}));
}

}  // namespace
}  // namespace kerneltest

namespace kerneltest {
namespace {

volatile int recursionLimit = 1 << 30;  // far deeper than any stack

int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth > recursionLimit) return 0;
  return recurse(depth + 1) + frame[0];
}

TEST_F(SchedulingTest, RunningOffAHostStackIsReportedByName) {
  bootTasks({{"deep", osPriorityNormal, [] { recurse(0); }}});
  EXPECT_EXIT(runMs(1), ::testing::ExitedWithCode(70), "task \"deep\" ran off its host stack");
}

}  // namespace
}  // namespace kerneltest
