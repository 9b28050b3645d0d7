// The clock tree, the HAL time base on TIM4 and the RTC.
#include <vector>

#include "mcu_fixture.h"

namespace {

TEST_F(McuTest, ClockTreeFromResetTo72MHz) {
  EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 8'000'000u);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 8'000'000u);
  EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 8'000'000u);
  clockTo72MHz();
  EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 72'000'000u);
  EXPECT_EQ(HAL_RCC_GetHCLKFreq(), 72'000'000u);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 36'000'000u);
  EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 72'000'000u);
  RCC_ClkInitTypeDef clk{};
  std::uint32_t latency = 0;
  HAL_RCC_GetClockConfig(&clk, &latency);
  EXPECT_EQ(clk.SYSCLKSource, RCC_SYSCLKSOURCE_PLLCLK);
  EXPECT_EQ(clk.APB1CLKDivider, RCC_HCLK_DIV2);
  EXPECT_EQ(latency, FLASH_LATENCY_2);
}

struct RefusedCase {
  const char* name;
  bool hseFirst;
  RCC_OscInitTypeDef osc;
  bool switchToPll;
  HAL_StatusTypeDef status;
};

TEST_F(McuTest, ClockChangesThatCannotWorkAreRefused) {
  const RefusedCase cases[] = {
      {"PLL on HSE that is off", false, {RCC_OSCILLATORTYPE_NONE, 0, 0, 0, 0, 0, 0, {RCC_PLL_ON, RCC_PLLSOURCE_HSE, RCC_PLL_MUL9}},
       false, HAL_TIMEOUT},
      {"SYSCLK from a PLL that is off", false, {RCC_OSCILLATORTYPE_NONE, 0, 0, 0, 0, 0, 0, {RCC_PLL_NONE, 0, 0}}, true,
       HAL_ERROR},
      {"HSE off while it feeds SYSCLK", true, {RCC_OSCILLATORTYPE_HSE, RCC_HSE_OFF, 0, 0, 0, 0, 0, {RCC_PLL_NONE, 0, 0}},
       false, HAL_ERROR},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.hseFirst) clockTo72MHz();
    std::uint32_t sysclkBefore = HAL_RCC_GetSysClockFreq();
    RCC_OscInitTypeDef osc = c.osc;
    HAL_StatusTypeDef status = HAL_RCC_OscConfig(&osc);
    if (c.switchToPll) {
      RCC_ClkInitTypeDef clk{RCC_CLOCKTYPE_SYSCLK, RCC_SYSCLKSOURCE_PLLCLK, 0, 0, 0};
      status = HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(HAL_RCC_GetSysClockFreq(), sysclkBefore);
  }
}

TEST_F(McuTest, HalInitAndEveryClockChangeRunTheTimeBaseSetUp) {
  EXPECT_EQ(HAL_Init(), HAL_OK);
  EXPECT_EQ(callbacks().mspInits, 1);
  EXPECT_EQ(callbacks().initTickPriorities, std::vector<std::uint32_t>{0});
  clockTo72MHz();
  EXPECT_EQ(callbacks().initTickPriorities, (std::vector<std::uint32_t>{0, 0}));
}

TIM_HandleTypeDef htim;
std::vector<engine::Cycles> timerIrqs;

void tim4Handler() {
  timerIrqs.push_back(engine::boardClock().now());
  if (__HAL_TIM_GET_FLAG(&htim, TIM_FLAG_UPDATE) && __HAL_TIM_GET_IT_SOURCE(&htim, TIM_IT_UPDATE) == SET) {
    __HAL_TIM_CLEAR_IT(&htim, TIM_IT_UPDATE);
    HAL_IncTick();
  }
}

// The board's time base: prescaler from the APB1 timer clock (PCLK1 while
// APB1 is undivided, twice PCLK1 while it is divided), period 1000 counts.
HAL_StatusTypeDef boardTimeBase(std::uint32_t priority) {
  HAL_NVIC_SetPriority(TIM4_IRQn, priority, 0);
  HAL_NVIC_EnableIRQ(TIM4_IRQn);
  HAL_RCC_GateEnable(RCC_GATE_TIM4);
  RCC_ClkInitTypeDef clocks;
  std::uint32_t latency;
  HAL_RCC_GetClockConfig(&clocks, &latency);
  const std::uint32_t timerHz = (clocks.APB1CLKDivider == RCC_HCLK_DIV1 ? 1 : 2) * HAL_RCC_GetPCLK1Freq();
  htim.Instance = TIM4;
  htim.Init = {timerHz / 1'000'000 - 1, TIM_COUNTERMODE_UP, 999, TIM_CLOCKDIVISION_DIV1, 0, 0};
  if (HAL_TIM_Base_Init(&htim) != HAL_OK) return HAL_ERROR;
  return HAL_TIM_Base_Start_IT(&htim);
}

class TimeBaseTest : public McuTest {
 protected:
  void SetUp() override {
    McuTest::SetUp();
    htim = TIM_HandleTypeDef{};
    timerIrqs.clear();
    mcu::cpuCore().setHandler(TIM4_IRQn, tim4Handler);
    callbacks().initTick = boardTimeBase;
  }
};

TEST_F(TimeBaseTest, UpdateRateAtResetClocksAndAt72MHz) {
  struct Case {
    const char* name;
    bool to72MHz;
    engine::Cycles period;
  };
  for (const Case& c : {Case{"reset clocks: 8 MHz timer clock, prescaler 8", false, 72'000},
                        Case{"72 MHz: 72 MHz timer clock, prescaler 72", true, 72'000}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    HAL_Init();
    if (c.to72MHz) clockTo72MHz();
    engine::Cycles started = now();
    engine::boardClock().advance(6 * c.period);
    ASSERT_GE(timerIrqs.size(), 5u);
    EXPECT_LE(timerIrqs[0] - started, c.period + engine::costModel().interruptEntry);
    for (std::size_t i = 1; i < timerIrqs.size(); ++i) EXPECT_EQ(timerIrqs[i] - timerIrqs[i - 1], c.period);
    EXPECT_EQ(HAL_GetTick(), timerIrqs.size());
    EXPECT_EQ(TIM4->SR & TIM_SR_UIF, 0u) << "the handler cleared the update flag";
  }
}

TEST_F(TimeBaseTest, UpdateFlagWithoutInterruptWhenUpdateInterruptIsOff) {
  HAL_Init();
  clockTo72MHz();
  TIM4->DIER &= ~TIM_DIER_UIE;
  engine::boardClock().advance(3 * 72'000);
  EXPECT_TRUE(timerIrqs.empty());
  EXPECT_EQ(TIM4->SR & TIM_SR_UIF, TIM_SR_UIF);
  EXPECT_FALSE(mcu::cpuCore().pending(TIM4_IRQn));
}

TEST_F(TimeBaseTest, NullHandleIsAnError) { EXPECT_EQ(HAL_TIM_Base_Init(nullptr), HAL_ERROR); }

// A crystal that never starts: the HAL waits its time-out out in HAL ticks
// and reports it; the core stays on its clock, and the fall-backs work.
TEST_F(TimeBaseTest, DeadOscillatorsTimeOutOnTheHalTickAndTheFallBacksStart) {
  HAL_Init();
  mcu::setOscillatorDead(mcu::Oscillator::Hse, true);
  mcu::setOscillatorDead(mcu::Oscillator::Lse, true);

  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  osc.HSEState = RCC_HSE_ON;
  osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSE, RCC_PLL_MUL9};
  engine::Cycles before = now();
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
  EXPECT_GE(now() - before, engine::msToCycles(100));
  EXPECT_LE(now() - before, engine::msToCycles(102));
  EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 8'000'000u);

  osc.HSEState = RCC_HSE_OFF;
  osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSI_DIV2, RCC_PLL_MUL16};
  ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
  RCC_ClkInitTypeDef clk{RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2,
                         RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1, RCC_HCLK_DIV2, RCC_HCLK_DIV1};
  ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_OK);
  EXPECT_EQ(SystemCoreClock, 64'000'000u);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 32'000'000u);

  RCC_OscInitTypeDef lse{};
  lse.OscillatorType = RCC_OSCILLATORTYPE_LSE;
  lse.LSEState = RCC_LSE_ON;
  before = now();
  EXPECT_EQ(HAL_RCC_OscConfig(&lse), HAL_TIMEOUT);
  EXPECT_GE(now() - before, engine::msToCycles(5000));
  EXPECT_LE(now() - before, engine::msToCycles(5002));
  RCC_OscInitTypeDef lsi{};
  lsi.OscillatorType = RCC_OSCILLATORTYPE_LSI;
  lsi.LSIState = RCC_LSI_ON;
  EXPECT_EQ(HAL_RCC_OscConfig(&lsi), HAL_OK);
}

// Without a time base the chip would wait for ever; the model gives up and
// reports it.
TEST_F(McuTest, ADeadOscillatorWithoutATimeBaseIsReported) {
  expectMisuse_ = true;
  mcu::setOscillatorDead(mcu::Oscillator::Lse, true);
  RCC_OscInitTypeDef lse{};
  lse.OscillatorType = RCC_OSCILLATORTYPE_LSE;
  lse.LSEState = RCC_LSE_ON;
  const std::uint64_t before = mcu::misuseCount();
  EXPECT_EQ(HAL_RCC_OscConfig(&lse), HAL_TIMEOUT);
  EXPECT_EQ(mcu::misuseCount(), before + 1);
}

// DWT_CYCCNT counts core cycles once enabled, at the core clock in force;
// a delay on it ends at the first cycle the count is reached, with time
// spent in interrupts counted in, as the chip's loop on the counter does.
TEST_F(TimeBaseTest, CycleCounterCountsCoreCyclesAndDelaysCountInterruptTime) {
  engine::costModel().pinRead = 0;  // reading the counter costs nothing here
  engine::costModel().halCall = 0;
  engine::costModel().delayCall = 0;
  engine::boardClock().advance(7200);
  EXPECT_EQ(DWT_GetCycleCount(), 0u) << "stopped until enabled";
  DWT_EnableCycleCounter();
  engine::boardClock().advance(72'000);
  EXPECT_EQ(DWT_GetCycleCount(), 8'000u) << "8 MHz out of reset";
  engine::Cycles before = now();
  DWT_DelayCycles(8);
  EXPECT_EQ(now() - before, 72u);

  HAL_Init();
  clockTo72MHz();
  const std::uint32_t count = DWT_GetCycleCount();
  engine::boardClock().advance(1000);
  EXPECT_EQ(DWT_GetCycleCount() - count, 1000u);

  timerIrqs.clear();
  before = now();
  DWT_DelayCycles(3 * 72'000);
  EXPECT_EQ(timerIrqs.size(), 3u);
  EXPECT_EQ(now() - before, 3u * 72'000) << "the interrupts' cycles are part of the wait";
}

TEST_F(McuTest, ADelayOnTheStoppedCycleCounterIsReported) {
  expectMisuse_ = true;
  const std::uint64_t before = mcu::misuseCount();
  DWT_DelayCycles(100);
  EXPECT_EQ(mcu::misuseCount(), before + 1);
}

class RtcTest : public McuTest {
 protected:
  void SetUp() override {
    McuTest::SetUp();
    clockTo72MHz();
    gatesOn({RCC_GATE_PWR});
    HAL_PWR_EnableBkUpAccess();
    gatesOn({RCC_GATE_BKP, RCC_GATE_RTC});
    hrtc_.Instance = RTC;
    hrtc_.Init = {RTC_AUTO_1_SECOND, RTC_OUTPUTSOURCE_NONE};
  }
  RTC_HandleTypeDef hrtc_{};
};

TEST_F(RtcTest, AutomaticPrescalerCountsSecondsOfTheWatchCrystal) {
  ASSERT_EQ(HAL_RTC_Init(&hrtc_), HAL_OK);
  EXPECT_EQ(callbacks().rtcMspInits, 1);
  EXPECT_EQ((RTC->PRLH << 16) | RTC->PRLL, 32767u);
  RTC_TimeTypeDef time{1, 2, 3};
  ASSERT_EQ(HAL_RTC_SetTime(&hrtc_, &time, RTC_FORMAT_BIN), HAL_OK);
  EXPECT_EQ(mcu::rtcCounter(), 3723u);
  engine::boardClock().advance(engine::msToCycles(2500));
  EXPECT_EQ(mcu::rtcCounter(), 3725u);
  EXPECT_EQ(RTC->CNTL, 3725u);
}

TEST_F(RtcTest, TimeAndDateValues) {
  ASSERT_EQ(HAL_RTC_Init(&hrtc_), HAL_OK);
  struct Case {
    const char* name;
    RTC_TimeTypeDef time;
    std::uint32_t format;
    HAL_StatusTypeDef status;
    std::uint32_t counter;
  };
  const Case cases[] = {
      {"plain", {23, 59, 58}, RTC_FORMAT_BIN, HAL_OK, 86398},
      {"BCD", {0x12, 0x34, 0x56}, RTC_FORMAT_BCD, HAL_OK, 12 * 3600 + 34 * 60 + 56},
      {"hour 24", {24, 0, 0}, RTC_FORMAT_BIN, HAL_ERROR, 0},
      {"bad BCD digit", {0x0A, 0, 0}, RTC_FORMAT_BCD, HAL_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTC_TimeTypeDef zero{0, 0, 0};
    ASSERT_EQ(HAL_RTC_SetTime(&hrtc_, &zero, RTC_FORMAT_BIN), HAL_OK);
    RTC_TimeTypeDef time = c.time;
    EXPECT_EQ(HAL_RTC_SetTime(&hrtc_, &time, c.format), c.status);
    EXPECT_EQ(mcu::rtcCounter(), c.counter);
  }
  RTC_DateTypeDef date{RTC_WEEKDAY_MONDAY, RTC_MONTH_JANUARY, 1, 0};
  EXPECT_EQ(HAL_RTC_SetDate(&hrtc_, &date, RTC_FORMAT_BIN), HAL_OK);
  EXPECT_EQ(hrtc_.DateToUpdate.Date, 1);
  RTC_DateTypeDef month13{RTC_WEEKDAY_MONDAY, 13, 1, 0};
  EXPECT_EQ(HAL_RTC_SetDate(&hrtc_, &month13, RTC_FORMAT_BIN), HAL_ERROR);
}

}  // namespace
