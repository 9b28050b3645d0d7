// Interrupts and the kernel: notifications from a handler, the switch on
// the way out of it, and the mask held from the first kernel call until the
// first task runs.
#include "kernel_fixture.h"

namespace kerneltest {
namespace {

using Reason = hostport::RunResult::Reason;

// A test interrupt is pended at a chosen cycle while small task sets run, and its handler usually
// gives a notification and asks for a switch through the woken flag. The tests record when tasks
// wake, how many gives a take returns and in which order things are logged. Handlers and task
// bodies share locals and static handles with the test, which stay valid because the run happens
// inside the test function. A handle must be set before its interrupt comes, or be checked for
// null.
class InterruptTest : public KernelTest {};

TEST_F(InterruptTest, NotificationWakesAHigherTaskBeforeTheInterruptedOneGoesOn) {
  // Without costs the whole path (handler, notify, switch) takes no time, so
  // the woken task must run in the very cycle of the interrupt.
  engine::costModel() = engine::CostModel{0, 0, 0, 0, 0, 0, 0, 0, 0};
  static osThreadId high;
  static std::uint64_t lowSteps;
  std::uint64_t lowStepsAtInterrupt = 0;
  std::uint64_t lowStepsAtWake = 0;
  engine::Cycles wokeAt = 0;
  BaseType_t woken = pdFALSE;
  lowSteps = 0;
  // Well inside a tick, so a wake-up at this cycle can only come from the interrupt and not from
  // the tick.
  const engine::Cycles kAt = engine::msToCycles(2) + 12345;
  TestInterrupt::install([&] {
    lowStepsAtInterrupt = lowSteps;
    vTaskNotifyGiveFromISR(high, &woken);
    portYIELD_FROM_ISR(woken);
  });
  TestInterrupt::pendAt(kAt);
  bootTasks({{"low", osPriorityIdle,
              [] {
                for (;;) {
                  // One cycle per step: if the low task ran at all between interrupt and wake-up,
                  // its count would differ.
                  mcu::charge(1);
                  ++lowSteps;
                }
              }},
             {"high", osPriorityNormal, [&] {
                // The high task runs first and stores its handle here, long before the interrupt
                // at 2 ms uses it.
                high = osThreadGetId();
                EXPECT_EQ(ulTaskNotifyTake(pdTRUE, portMAX_DELAY), 1u);
                wokeAt = now();
                lowStepsAtWake = lowSteps;
              }}});
  ASSERT_EQ(runMs(4).reason, Reason::kReachedTime);
  EXPECT_EQ(woken, pdTRUE);
  EXPECT_EQ(wokeAt, kAt);
  // Shows that the low task really was running when the interrupt came.
  EXPECT_GT(lowStepsAtInterrupt, 0u);
  EXPECT_EQ(lowStepsAtWake, lowStepsAtInterrupt);
}

struct GiveCase {
  const char* name;
  osPriority target;
  bool targetWaits;  // in ulTaskNotifyTake, else in osDelay(6)
  // Expected flag after both gives, and below it the tick at which the target gets its count.
  BaseType_t woken;
  TickType_t takenAt;
};

class GiveTest : public KernelTest, public ::testing::WithParamInterface<GiveCase> {};

// The interrupted task runs at priority Low until tick 5; two gives arrive
// together at tick 3.
TEST_P(GiveTest, WokenFlagAndCount) {
  const GiveCase& c = GetParam();
  static osThreadId target;
  BaseType_t woken = pdFALSE;
  std::uint32_t taken = 0;
  TickType_t takenAt = 0;
  TestInterrupt::install([&] {
    vTaskNotifyGiveFromISR(target, &woken);
    // By now the target is already awake in the waiting cases. This second give must leave a
    // pdTRUE from the first one standing.
    vTaskNotifyGiveFromISR(target, &woken);
    portYIELD_FROM_ISR(woken);
  });
  TestInterrupt::pendAt(engine::msToCycles(3) + 100);
  bool waits = c.targetWaits;
  target = nullptr;
  boot([&, waits] {
    create({"busy", osPriorityLow, [] {
              while (xTaskGetTickCount() < 5) mcu::charge(1000);
            }});
    target = create({"target", c.target, [&, waits] {
                       // Sleeping until tick 6, the target is not waiting for a notification at
                       // tick 3. The gives are kept, and the take without a wait finds them later.
                       if (!waits) osDelay(6);
                       taken = ulTaskNotifyTake(pdTRUE, waits ? portMAX_DELAY : 0);
                       takenAt = xTaskGetTickCount();
                     }});
  });
  ASSERT_EQ(runMs(10).reason, Reason::kReachedTime);
  EXPECT_EQ(woken, c.woken);
  EXPECT_EQ(taken, 2u) << "gives before the take count together";
  EXPECT_EQ(takenAt, c.takenAt);
}

// A waiting target above the busy task runs at once, at tick 3. A lower one has to wait until the
// busy task ends at tick 5. A delayed one sleeps on to its own tick 6, so nothing is woken and the
// flag stays pdFALSE.
INSTANTIATE_TEST_SUITE_P(Gives, GiveTest,
                         ::testing::Values(GiveCase{"outrankingWaiter", osPriorityNormal, true, pdTRUE, 3},
                                           GiveCase{"lowerWaiter", osPriorityIdle, true, pdFALSE, 5},
                                           GiveCase{"outrankingButDelayed", osPriorityNormal, false, pdFALSE, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterruptTest, TakeWithoutClearingCountsDown) {
  std::vector<std::uint32_t> takes;
  static osThreadId self;
  TestInterrupt::install([] {
    BaseType_t woken = pdFALSE;
    // No switch is requested, since the only receiver is asleep in osDelay.
    for (int i = 0; i < 3; ++i) vTaskNotifyGiveFromISR(self, &woken);
  });
  TestInterrupt::pendAt(engine::msToCycles(1) + 10);
  bootTasks({{"t", osPriorityNormal, [&] {
                self = osThreadGetId();
                // Sleeps past the interrupt at 1 ms, so all three gives are in before the first
                // take.
                osDelay(2);
                // With pdFALSE a take removes one and returns the count from before: 3, 2, 1, then
                // 0.
                for (int i = 0; i < 4; ++i) takes.push_back(ulTaskNotifyTake(pdFALSE, 0));
                TickType_t before = xTaskGetTickCount();
                takes.push_back(ulTaskNotifyTake(pdTRUE, 3));  // nothing comes: times out
                takes.push_back(xTaskGetTickCount() - before);
              }}});
  ASSERT_EQ(runMs(10).reason, Reason::kReachedTime);
  EXPECT_EQ(takes, (std::vector<std::uint32_t>{3, 2, 1, 0, 0, 3}));
}

TEST_F(InterruptTest, InterruptPendedAfterTheFirstKernelCallWaitsForTheFirstTask) {
  std::vector<std::string> log;
  static osThreadId task;
  task = nullptr;
  TestInterrupt::install([&] {
    log.push_back(osKernelRunning() ? "isr, kernel running" : "isr, kernel not running");
    BaseType_t woken = pdFALSE;
    // Still null at the first interrupt, so only the second one gives.
    if (task != nullptr) vTaskNotifyGiveFromISR(task, &woken);
    portYIELD_FROM_ISR(woken);
  });
  TestInterrupt::pendAt(1000);
  TestInterrupt::pendAt(5000);
  boot([&] {
    mcu::charge(2000);  // the first pend is taken here: no kernel call yet
    task = create({"t", osPriorityNormal, [&] {
                     log.push_back("task took " + std::to_string(ulTaskNotifyTake(pdTRUE, 0)));
                   }});
    mcu::charge(10000);  // the second pend falls in here, masked
    log.push_back("main done");
  });
  ASSERT_EQ(runMs(2).reason, Reason::kReachedTime);
  // The second interrupt runs once the kernel is up but before the task's first line, which is why
  // a take with no wait already finds 1.
  EXPECT_EQ(log, (std::vector<std::string>{"isr, kernel not running", "main done", "isr, kernel running",
                                           "task took 1"}));
}

TEST_F(InterruptTest, InterruptsAboveTheCeilingStayLiveInCriticalSections) {
  std::vector<std::string> log;
  // Priority 2 is more urgent than the mask of 5 set below, so the mask does not hold it back.
  TestInterrupt::install([&] { log.push_back("urgent isr"); }, 2);
  TestInterrupt::pendAt(engine::msToCycles(1) + 500);
  bootTasks({{"t", osPriorityNormal, [&] {
                osDelay(1);
                vTaskSuspendAll();
                mcu::cpuCore().setBasepri(5);  // as inside a kernel critical section
                // The section starts at about tick 1 and lasts 1000 cycles, so the interrupt 500
                // cycles after that tick falls inside it.
                mcu::charge(1000);
                log.push_back("masked section done");
                mcu::cpuCore().setBasepri(0);
                xTaskResumeAll();
              }}});
  ASSERT_EQ(runMs(3).reason, Reason::kReachedTime);
  EXPECT_EQ(log, (std::vector<std::string>{"urgent isr", "masked section done"}));
}

}  // namespace
}  // namespace kerneltest
