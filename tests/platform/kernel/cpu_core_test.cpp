// The simulated core's exception model, without the kernel: handlers run on
// the caller's stack, nested by priority, held back by BASEPRI.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcu/charge.h"
#include "mcu/cpu_core.h"
#include "engine/clock.h"
#include "engine/cost_model.h"

namespace {

// The tests drive the core directly: they install handlers, schedule clock events that set pending
// bits, and call mcu::charge to move virtual time so that due interrupts run inside that call.
// Handlers append to this shared trace, and its order is what gets checked. Core, clock and trace
// are global, so the fixture resets them before each test. Some tests also change the mask, enable
// bit or priority by hand and expect a waiting interrupt to run before that call returns.
std::vector<std::string> trace;

class CpuCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mcu::cpuCore().reset();
    engine::boardClock().reset();
    trace.clear();
  }
  void TearDown() override {
    mcu::cpuCore().reset();
    engine::boardClock().reset();
  }
  static void install(IRQn_Type irq, std::uint8_t priority, mcu::Handler handler) {
    mcu::cpuCore().setHandler(irq, handler);
    mcu::cpuCore().setPriority(irq, priority);
    // Enabling comes last, since an interrupt already pending runs at once and needs its handler
    // and priority by then.
    mcu::cpuCore().enable(irq);
  }
  static void pendAt(engine::Cycles at, IRQn_Type irq) {
    // The number is captured by value, because the event fires after this function has returned.
    engine::boardClock().scheduleAt(at, [irq] { mcu::cpuCore().setPending(irq); });
  }
};

TEST_F(CpuCoreTest, MoreUrgentInterruptsNestAndLessUrgentOnesWait) {
  // A priority-10 handler works for 1000 cycles; meanwhile a priority-3
  // interrupt arrives (nests at once) and a priority-12 one (waits).
  install(TIM4_IRQn, 10, [] {
    trace.push_back("10 in");
    mcu::charge(1000);
    trace.push_back("10 out");
  });
  install(EXTI4_IRQn, 3, [] { trace.push_back("3 at " + std::to_string(engine::boardClock().now())); });
  install(USART2_IRQn, 12, [] { trace.push_back("12"); });
  pendAt(100, TIM4_IRQn);
  pendAt(400, USART2_IRQn);
  pendAt(500, EXTI4_IRQn);
  // With no entry cost the nested handler starts in the very cycle it is pended, which makes "3 at
  // 500" exact. The costs are global and this fixture does not reset them, so they are restored
  // after the run.
  engine::costModel().interruptEntry = 0;
  mcu::charge(5000);
  engine::costModel() = engine::CostModel{};
  EXPECT_EQ(trace, (std::vector<std::string>{"10 in", "3 at 500", "10 out", "12"}));
  EXPECT_FALSE(mcu::cpuCore().inHandler());
}

TEST_F(CpuCoreTest, EqualPrioritiesGoByExceptionNumber) {
  install(USART2_IRQn, 5, [] { trace.push_back("USART2"); });
  install(EXTI4_IRQn, 5, [] { trace.push_back("EXTI4"); });
  engine::boardClock().scheduleAt(10, [] {
    // USART2 is pended first within one event, yet EXTI4 runs first: at equal priority the lower
    // number wins, 10 against 38.
    mcu::cpuCore().setPending(USART2_IRQn);
    mcu::cpuCore().setPending(EXTI4_IRQn);
  });
  mcu::charge(100);
  EXPECT_EQ(trace, (std::vector<std::string>{"EXTI4", "USART2"}));
}

TEST_F(CpuCoreTest, BasepriHoldsBackItsLevelAndBelowUntilLowered) {
  install(EXTI4_IRQn, 5, [] { trace.push_back("5"); });
  install(TIM4_IRQn, 4, [] { trace.push_back("4"); });
  // A mask of 5 holds back priority 5 and all numerically higher ones; 4 still gets through.
  mcu::cpuCore().setBasepri(5);
  pendAt(10, EXTI4_IRQn);
  pendAt(20, TIM4_IRQn);
  mcu::charge(100);
  EXPECT_EQ(trace, (std::vector<std::string>{"4"}));
  EXPECT_TRUE(mcu::cpuCore().pending(EXTI4_IRQn));
  // Zero means no mask. The held interrupt runs inside this call, with no charge needed.
  mcu::cpuCore().setBasepri(0);
  EXPECT_EQ(trace, (std::vector<std::string>{"4", "5"}));
}

TEST_F(CpuCoreTest, DisabledInterruptStaysPendingUntilEnabled) {
  install(EXTI4_IRQn, 5, [] { trace.push_back("EXTI4"); });
  mcu::cpuCore().disable(EXTI4_IRQn);
  pendAt(10, EXTI4_IRQn);
  mcu::charge(100);
  EXPECT_TRUE(trace.empty());
  mcu::cpuCore().enable(EXTI4_IRQn);
  EXPECT_EQ(trace, (std::vector<std::string>{"EXTI4"}));
  EXPECT_FALSE(mcu::cpuCore().pending(EXTI4_IRQn));
}

// The core keeps its choice of the next handler as bits and priorities
// change under a mask: each change must show in what runs once it lifts.
TEST_F(CpuCoreTest, NextHandlerFollowsChangesMadeWhileMasked) {
  struct Case {
    const char* name;
    void (*change)();
    std::vector<std::string> expected;
  };
  // EXTI4 starts at 5 and TIM4 at 6. Moving EXTI4 to 6 makes a tie that its lower number still
  // wins, while 7 puts it behind TIM4.
  const Case cases[] = {
      {"nothing", [] {}, {"EXTI4", "TIM4"}},
      {"TIM4 raised", [] { mcu::cpuCore().setPriority(TIM4_IRQn, 2); }, {"TIM4", "EXTI4"}},
      {"EXTI4 lowered to TIM4's", [] { mcu::cpuCore().setPriority(EXTI4_IRQn, 6); }, {"EXTI4", "TIM4"}},
      {"EXTI4 lowered below", [] { mcu::cpuCore().setPriority(EXTI4_IRQn, 7); }, {"TIM4", "EXTI4"}},
      {"EXTI4 cleared", [] { mcu::cpuCore().clearPending(EXTI4_IRQn); }, {"TIM4"}},
      {"EXTI4 disabled", [] { mcu::cpuCore().disable(EXTI4_IRQn); }, {"TIM4"}},
      {"both cleared", [] {
         mcu::cpuCore().clearPending(EXTI4_IRQn);
         mcu::cpuCore().clearPending(TIM4_IRQn);
       }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture object, so the reset is called by hand to drop the last case's
    // pending bits, priorities and trace.
    SetUp();
    install(EXTI4_IRQn, 5, [] { trace.push_back("EXTI4"); });
    install(TIM4_IRQn, 6, [] { trace.push_back("TIM4"); });
    // Mask 1 lets only priority 0 through, so even TIM4 raised to 2 waits until the mask lifts.
    mcu::cpuCore().setBasepri(1);
    mcu::cpuCore().setPending(TIM4_IRQn);
    mcu::cpuCore().setPending(EXTI4_IRQn);
    c.change();
    EXPECT_TRUE(trace.empty());
    mcu::cpuCore().setBasepri(0);
    EXPECT_EQ(trace, c.expected);
  }
}

TEST_F(CpuCoreTest, InterruptWithoutHandlerIsReportedAndDropped) {
  mcu::cpuCore().setPriority(DMA1_Channel6_IRQn, 5);
  mcu::cpuCore().enable(DMA1_Channel6_IRQn);
  // The count may already be above zero from earlier tests, so only its growth is compared.
  std::uint64_t before = mcu::misuseCount();
  pendAt(10, DMA1_Channel6_IRQn);
  mcu::charge(100);
  EXPECT_EQ(mcu::misuseCount(), before + 1);
  EXPECT_FALSE(mcu::cpuCore().pending(DMA1_Channel6_IRQn));
}

TEST_F(CpuCoreTest, ChargeSpendsExactlyItsCyclesAroundInterrupts) {
  install(EXTI4_IRQn, 5, [] { mcu::charge(300); });
  pendAt(50, EXTI4_IRQn);
  // The handler breaks in at cycle 50 and spends its entry cost plus 300; the caller then still
  // has 150 of its 200 cycles to spend, ending at 500 plus the entry cost.
  mcu::charge(200);
  // The handler's 300 cycles and its entry come on top of the caller's 200.
  EXPECT_EQ(engine::boardClock().now(), 200u + 300u + engine::costModel().interruptEntry);
}

}  // namespace
