// The board's HAL call-backs and the TIM4 handler, called directly on a
// powered-on simulated microcontroller (no firmware run, no scheduler).
#include <gtest/gtest.h>

#include "board/main.h"
#include "board/stm32f1xx_it.h"
#include "hostport.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "vectors.h"

namespace {

class BoardCallBacks : public ::testing::Test {
 protected:
  void SetUp() override {
    hostport::resetForTests();
    mcu::resetMcu();
    vboard::installVectors();  // as the start-up code does before main
    huart2 = {};
    hdma_usart2_rx = {};
    hrtc = {};
    htim4 = {};
    misuses_ = mcu::misuseCount();
  }
  std::uint64_t newMisuses() const { return mcu::misuseCount() - misuses_; }

 private:
  std::uint64_t misuses_ = 0;
};

// ------------------------------------------------------------------ TIM4

struct Tim4Case {
  const char* name;
  std::uint32_t status;  // SR before the interrupt
  std::uint32_t enable;  // DIER
  bool ticks;
};

void PrintTo(const Tim4Case& c, std::ostream* os) { *os << c.name; }

class Tim4Handler : public BoardCallBacks, public ::testing::WithParamInterface<Tim4Case> {};

constexpr std::uint32_t kCc1 = 1u << 1;  // capture/compare 1: flag and enable, never used here

TEST_P(Tim4Handler, CountsTheHalTickOnlyForAnEnabledUpdateAndClearsOnlyItsFlag) {
  const Tim4Case& c = GetParam();
  htim4.Instance = TIM4;
  hostTim4.SR = c.status;
  hostTim4.DIER = c.enable;
  const std::uint32_t before = HAL_GetTick();

  TIM4_IRQHandler();

  if (c.ticks) {
    EXPECT_EQ(HAL_GetTick(), before + 1);
    // Status bits clear on a written 0: every bit but the update flag is 1.
    EXPECT_EQ(hostTim4.SR, ~TIM_SR_UIF);
  } else {
    EXPECT_EQ(HAL_GetTick(), before);
    EXPECT_EQ(hostTim4.SR, c.status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Board, Tim4Handler,
    ::testing::Values(Tim4Case{"UpdateFlagAndInterruptOn", TIM_SR_UIF | kCc1, TIM_DIER_UIE, true},
                      Tim4Case{"UpdateFlagClear", kCc1, TIM_DIER_UIE | kCc1, false},
                      Tim4Case{"UpdateInterruptDisabled", TIM_SR_UIF, kCc1, false},
                      Tim4Case{"NothingPending", 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- low-level set-up

// What the rest of the set-up needs from HAL_MspInit: PB4 freed from JTAG
// and routable to EXTI line 4 (AFIO clock), the backup domain reachable
// (PWR clock), and PendSV at the lowest priority.
TEST_F(BoardCallBacks, MspInitFreesPb4ForThePpsInterruptAndClocksAfioAndPwr) {
  HAL_MspInit();
  __HAL_RCC_GPIOB_CLK_ENABLE();
  GPIO_InitTypeDef pps{};
  pps.Pin = GPIO_PIN_4;
  pps.Mode = GPIO_MODE_IT_RISING;
  HAL_GPIO_Init(GPIOB, &pps);
  HAL_PWR_EnableBkUpAccess();

  EXPECT_EQ(newMisuses(), 0u);
  EXPECT_EQ(mcu::pinMode('B', 4), mcu::PinMode::Input);
  EXPECT_EQ(mcu::cpuCore().priority(PendSV_IRQn), 15);
}

TEST_F(BoardCallBacks, UartMspInitSetsUpUsart2PinsItsReceiveDmaAndItsInterrupt) {
  __HAL_RCC_DMA1_CLK_ENABLE();  // as the DMA set-up before it does
  UART_HandleTypeDef uart{};
  uart.Instance = USART2;

  HAL_UART_MspInit(&uart);

  EXPECT_EQ(mcu::pinMode('A', 2), mcu::PinMode::AltPushPull);
  EXPECT_EQ(mcu::pinMode('A', 3), mcu::PinMode::Input);
  EXPECT_EQ(uart.hdmarx, &hdma_usart2_rx);
  EXPECT_EQ(hdma_usart2_rx.Parent, &uart);
  EXPECT_EQ(hdma_usart2_rx.Instance, DMA1_Channel6);
  EXPECT_EQ(hdma_usart2_rx.Init.Mode, DMA_CIRCULAR);
  EXPECT_TRUE(mcu::cpuCore().enabled(USART2_IRQn));
  EXPECT_EQ(mcu::cpuCore().priority(USART2_IRQn), 5);
  EXPECT_EQ(newMisuses(), 0u);
}

TEST_F(BoardCallBacks, UartMspInitLeavesAnotherUartAlone) {
  USART_TypeDef other{};
  UART_HandleTypeDef uart{};
  uart.Instance = &other;

  HAL_UART_MspInit(&uart);

  EXPECT_EQ(mcu::pinMode('A', 2), mcu::PinMode::Reset);
  EXPECT_EQ(mcu::pinMode('A', 3), mcu::PinMode::Reset);
  EXPECT_EQ(uart.hdmarx, nullptr);
  EXPECT_EQ(hdma_usart2_rx.Instance, nullptr);
  EXPECT_EQ(hdma_usart2_rx.Parent, nullptr);
  EXPECT_FALSE(mcu::cpuCore().enabled(USART2_IRQn));
  EXPECT_EQ(newMisuses(), 0u);
}

struct RtcCase {
  const char* name;
  bool ownInstance;
};

void PrintTo(const RtcCase& c, std::ostream* os) { *os << c.name; }

class RtcMspInit : public BoardCallBacks, public ::testing::WithParamInterface<RtcCase> {};

// The RTC only starts once its low-level set-up has clocked it, so a later
// HAL_RTC_Init that skips the call-back shows whether it acted.
TEST_P(RtcMspInit, ClocksTheRtcOnlyForTheRtcInstance) {
  __HAL_RCC_PWR_CLK_ENABLE();
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_LSE;
  osc.LSEState = RCC_LSE_ON;
  ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
  RCC_PeriphCLKInitTypeDef periph{};
  periph.PeriphClockSelection = RCC_PERIPHCLK_RTC;
  periph.RTCClockSelection = RCC_RTCCLKSOURCE_LSE;
  ASSERT_EQ(HAL_RCCEx_PeriphCLKConfig(&periph), HAL_OK);

  RTC_TypeDef other{};
  RTC_HandleTypeDef handle{};
  handle.Instance = GetParam().ownInstance ? RTC : &other;
  HAL_RTC_MspInit(&handle);

  RTC_HandleTypeDef probe{};
  probe.Instance = RTC;
  probe.Init.AsynchPrediv = RTC_AUTO_1_SECOND;
  probe.State = 1;  // ready: HAL_RTC_Init does not call the set-up again
  const std::uint64_t misusesBefore = newMisuses();
  const HAL_StatusTypeDef started = HAL_RTC_Init(&probe);
  if (GetParam().ownInstance) {
    EXPECT_EQ(started, HAL_OK);
    EXPECT_EQ(newMisuses(), misusesBefore);
  } else {
    EXPECT_EQ(started, HAL_ERROR);
    EXPECT_EQ(newMisuses(), misusesBefore + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Board, RtcMspInit,
                         ::testing::Values(RtcCase{"Rtc", true}, RtcCase{"AnotherInstance", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------- time base

struct InitTickCase {
  const char* name;
  bool at72MHz;  // after SystemClock_Config; otherwise the reset clocks
  std::uint32_t priority;
  // timer clock / 1 MHz - 1; the timer clock is PCLK1 while APB1 is
  // undivided (8 MHz out of reset), else 2 x PCLK1 (72 MHz)
  std::uint32_t prescaler;
};

void PrintTo(const InitTickCase& c, std::ostream* os) { *os << c.name; }

class InitTick : public BoardCallBacks, public ::testing::WithParamInterface<InitTickCase> {};

TEST_P(InitTick, StartsTim4WithItsUpdateInterruptAtTheGivenPriority) {
  const InitTickCase& c = GetParam();
  HAL_MspInit();
  if (c.at72MHz) {
    SystemClock_Config();
  }

  EXPECT_EQ(HAL_InitTick(c.priority), HAL_OK);

  EXPECT_EQ(hostTim4.PSC, c.prescaler);
  EXPECT_EQ(hostTim4.ARR, 999u);
  EXPECT_NE(hostTim4.DIER & TIM_DIER_UIE, 0u);
  EXPECT_TRUE(mcu::cpuCore().enabled(TIM4_IRQn));
  EXPECT_EQ(mcu::cpuCore().priority(TIM4_IRQn), c.priority);
  EXPECT_EQ(newMisuses(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Board, InitTick,
                         ::testing::Values(InitTickCase{"ResetClocks", false, 0, 7},
                                           InitTickCase{"At72MHz", true, 0, 71},
                                           InitTickCase{"At72MHzLowerPriority", true, 6, 71}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The start-up code fills every vector, but an entry left to its catch-all
// is still no handler of the firmware's: enabling it is reported.
TEST_F(BoardCallBacks, EnablingAnInterruptLeftToTheCatchAllIsReported) {
  std::uint64_t before = newMisuses();
  HAL_NVIC_EnableIRQ(EXTI4_IRQn);  // the firmware's own handler
  EXPECT_EQ(newMisuses(), before);
  HAL_NVIC_EnableIRQ(WWDG_IRQn);  // nobody's
  EXPECT_EQ(newMisuses(), before + 1);
}

}  // namespace
