// The same scenario run twice switches tasks at the same cycles.
#include "kernel_fixture.h"

namespace kerneltest {
namespace {

// The scenario resets the board, sets up a periodic interrupt and four tasks, runs 50 ms and
// returns each task switch as a pair of cycle and task name. Running it twice must give equal
// lists, so state left over from the first run or taken from the host would show up as a
// difference. The static handles link the interrupt to the clock task and the clock task to the
// display's mail queue.
class DeterminismTest : public KernelTest {
 protected:
  static inline osThreadId clockTask = nullptr;
  static inline osMailQId box = nullptr;

  // Interrupts every 1.3 ms wake a clock task that mails a display task;
  // two spinners share the idle priority with uneven work.
  std::vector<std::pair<engine::Cycles, std::string>> runScenario() {
    hostport::resetForTests();
    // Handles from the previous run are stale after the reset, and the handler tests this one for
    // null before it gives.
    clockTask = nullptr;
    box = nullptr;
    TestInterrupt::install([] {
      BaseType_t woken = pdFALSE;
      if (clockTask != nullptr) vTaskNotifyGiveFromISR(clockTask, &woken);
      portYIELD_FROM_ISR(woken);
    });
    // A step of 93600 cycles is 1.3 ms, so the interrupts drift through the tick instead of always
    // hitting the same point.
    for (engine::Cycles at = 50000; at < engine::msToCycles(50); at += 93600) TestInterrupt::pendAt(at);
    auto spinner = [](std::uint32_t step) {
      return [step] {
        // The extra work cycles through 0 to 600, so spinA charges 700 to 1300 at a time.
        for (std::uint32_t i = 0;; ++i) mcu::charge(step + i % 7 * 100);
      };
    };
    boot([spinner] {
      create({"display", osPriorityBelowNormal, [] {
                osMailQDef(mail, 4, std::uint32_t);
                box = osMailCreate(osMailQ(mail), nullptr);
                for (;;) {
                  osEvent e = osMailGet(box, osWaitForever);
                  mcu::charge(*static_cast<std::uint32_t*>(e.value.p));
                  osMailFree(box, e.value.p);
                }
              }});
      clockTask = create({"clock", osPriorityNormal, [] {
                            for (std::uint32_t n = 0;; ++n) {
                              // The wait ends after one tick even without an interrupt, and the
                              // result is ignored, so mail is tried either way.
                              ulTaskNotifyTake(pdTRUE, 1);
                              // With all four blocks taken this gives null and the round is
                              // skipped.
                              if (auto* item = static_cast<std::uint32_t*>(osMailAlloc(box, 0))) {
                                *item = 3000 + n % 5 * 1000;
                                osMailPut(box, item);
                              }
                            }
                          }});
      create({"spinA", osPriorityIdle, spinner(700)});
      create({"spinB", osPriorityIdle, spinner(1100)});
    });
    SwitchTrace trace;
    trace.attach();
    EXPECT_EQ(runMs(50).reason, hostport::RunResult::Reason::kReachedTime) << hostport::haltMessage();
    // The observer points at the local trace, so it is removed before that goes out of scope.
    hostport::setSwitchObserver(nullptr);
    return trace.entries;
  }
};

TEST_F(DeterminismTest, SameRunSameSwitches) {
  auto first = runScenario();
  auto second = runScenario();
  EXPECT_GT(first.size(), 200u) << "the scenario must switch a lot to mean anything";
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace kerneltest
