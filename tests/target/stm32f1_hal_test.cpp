// The STM32F103 register layer on the host: its address ranges are plain
// memory here, and a small stand-in for the hardware answers the status
// bits the layer polls (ready flags follow their enables, the clock switch
// follows its request). Every expected value is the register content the
// reference manual prescribes for the board's settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "stm32f1/registers.h"
#include "stm32f1xx_hal.h"

using namespace stm32f1;

namespace {

// Spans 0x40000000 to 0x4002FFFF, which takes in the GPIO, USART, timer, RTC and DMA blocks used
// below. Register structs are laid over these bytes, hence the alignment.
alignas(8) std::uint8_t peripheralSpace[0x30000];  // 0x40000000..
alignas(8) std::uint8_t coreSpace[0xF000];         // 0xE0000000..

// What a test can vary about the hardware. pollTurn reads the switches on each turn, so a change
// takes effect at the next poll, and SetUp puts the defaults back.
struct Hardware {
  bool lseStarts = true;
  bool pllLocks = true;
  unsigned polls = 0;
  uint32_t cyclesPerPoll = 7;
} hardware;

// Calls recorded by the hooks further down. A test compares the whole vector, so an extra call
// fails it just as a missing one does.
std::vector<uint16_t> extiCallbacks;
std::vector<uint32_t> initTickPriorities;
unsigned mspInitCalls;
unsigned uartMspInitCalls;
unsigned dmaHalfCalls;

}  // namespace

namespace stm32f1 {

// Turns a chip address into the same offset in host memory: 0x40010800 becomes
// &peripheralSpace[0x10800]. The limits come from sizeof, so enlarging an array also widens the
// range that is accepted.
std::uintptr_t hostRegisterAddress(std::uintptr_t chipAddress) {
  if (chipAddress >= 0x40000000u && chipAddress < 0x40000000u + sizeof peripheralSpace) {
    return reinterpret_cast<std::uintptr_t>(&peripheralSpace[chipAddress - 0x40000000u]);
  }
  if (chipAddress >= 0xE0000000u && chipAddress < 0xE0000000u + sizeof coreSpace) {
    return reinterpret_cast<std::uintptr_t>(&coreSpace[chipAddress - 0xE0000000u]);
  }
  // Stopping here shows the wrong address at its source; a returned dummy would let the test go on
  // with a register nobody checks.
  std::abort();  // an address the layer has no business with
}

// One polling turn: a millisecond passes and the hardware catches up.
void pollTurn() {
  ++hardware.polls;
  // Time moves only through polling. A wait for a flag that stays clear therefore still reaches
  // its timeout after enough turns instead of hanging the test.
  HAL_IncTick();
  RccRegs& r = rccRegs();
  // The enables are read once, and the three ready flags are worked out from that one value.
  const uint32_t cr = r.CR;
  uint32_t ready = 0;
  ready |= (cr & rcc::kCrHsiOn) ? rcc::kCrHsiRdy : 0u;
  ready |= (cr & rcc::kCrHseOn) ? rcc::kCrHseRdy : 0u;
  // The condition is the whole && expression, since ?: binds more loosely: PLL ready needs both
  // the enable bit and pllLocks.
  ready |= (cr & rcc::kCrPllOn) && hardware.pllLocks ? rcc::kCrPllRdy : 0u;
  // Old ready flags are removed before the new ones go in, so an oscillator that was switched off
  // loses its flag too.
  r.CR = (cr & ~(rcc::kCrHsiRdy | rcc::kCrHseRdy | rcc::kCrPllRdy)) | ready;
  // Copies the requested clock into the status field, so a request of 2 (PLL) reads back as 2 in
  // bits 2 and 3. This happens whether or not that clock is ready; refusing an unlocked PLL is up
  // to the layer under test.
  r.CFGR = (r.CFGR & ~rcc::kCfgrSwsMask) | ((r.CFGR & rcc::kCfgrSwMask) << rcc::kCfgrSwsShift);
  const bool lse = (r.BDCR & rcc::kBdcrLseOn) && hardware.lseStarts;
  r.BDCR = (r.BDCR & ~rcc::kBdcrLseRdy) | (lse ? rcc::kBdcrLseRdy : 0u);
  r.CSR = (r.CSR & ~rcc::kCsrLsiRdy) | ((r.CSR & rcc::kCsrLsiOn) ? rcc::kCsrLsiRdy : 0u);
  RTC_TypeDef& rtcRegs = block<RTC_TypeDef>(0x40002800u);
  // Set on every turn, so waits for register synchronisation or for the end of an RTC write can
  // finish.
  rtcRegs.CRL |= rtc::kCrlRsf | rtc::kCrlRtoff;
  // The cycle counter runs only with trace and the counter enabled.
  if ((coreDebugRegs().DEMCR & coredebug::kDemcrTrcEna) && (dwtRegs().CTRL & dwt::kCtrlCycCntEna)) {
    // Unsigned addition wraps past 0xFFFFFFFF to 0 like the real counter, which the delay test
    // relies on.
    dwtRegs().CYCCNT += hardware.cyclesPerPoll;
  }
}

}  // namespace stm32f1

extern "C" {
// The hooks have C linkage, so these definitions are the functions the layer calls. They only
// record the call.
void HAL_GPIO_EXTI_Callback(uint16_t pin) { extiCallbacks.push_back(pin); }
// Programs no timer, because ticks come from pollTurn here. The recorded priority shows when the
// layer restarts the time base.
HAL_StatusTypeDef HAL_InitTick(uint32_t priority) {
  initTickPriorities.push_back(priority);
  return HAL_OK;
}
void HAL_MspInit(void) { ++mspInitCalls; }
void HAL_UART_MspInit(UART_HandleTypeDef*) { ++uartMspInitCalls; }
}

namespace {

constexpr std::uintptr_t kGpioA = 0x40010800u, kGpioB = 0x40010C00u, kGpioC = 0x40011000u;
GPIO_TypeDef& port(std::uintptr_t base) { return block<GPIO_TypeDef>(base); }
USART_TypeDef& usart2() { return block<USART_TypeDef>(0x40004400u); }
// Channel blocks start 8 bytes into DMA1 and are 20 bytes apart: 0x40020000 + 8 + 5 * 20 =
// 0x4002006C for channel 6.
DMA_Channel_TypeDef& dmaChannel6() { return block<DMA_Channel_TypeDef>(0x4002006Cu); }
TIM_TypeDef& tim4() { return block<TIM_TypeDef>(0x40000800u); }
RTC_TypeDef& rtcBlock() { return block<RTC_TypeDef>(0x40002800u); }

class Stm32f1HalTest : public ::testing::Test {
 protected:
  // Registers, switches, tick and records are globals shared by all tests, so each one has to be
  // put back here or the outcome would depend on test order.
  void SetUp() override {
    std::memset(peripheralSpace, 0, sizeof peripheralSpace);
    std::memset(coreSpace, 0, sizeof coreSpace);
    hardware = Hardware{};
    uwTick = 0;
    extiCallbacks.clear();
    initTickPriorities.clear();
    mspInitCalls = uartMspInitCalls = dmaHalfCalls = 0;
    // Reset values: internal oscillator running, every pin a floating input.
    rccRegs().CR = rcc::kCrHsiOn | rcc::kCrHsiRdy;
    for (std::uintptr_t base : {kGpioA, kGpioB, kGpioC}) {
      // Four bits describe one pin and 4 is the floating input. CRL holds pins 0 to 7, CRH pins 8
      // to 15.
      port(base).CRL = port(base).CRH = 0x44444444u;
    }
  }

  // The board's clock settings: 72 MHz from the crystal, APB1 at 36 MHz,
  // flash latency 2, the RTC on the watch crystal.
  static RCC_OscInitTypeDef boardOscillators() {
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSE;
    osc.HSEState = RCC_HSE_ON;
    osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
    osc.LSEState = RCC_LSE_ON;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    // 72 MHz / 9 means the undivided crystal counts as 8 MHz.
    osc.PLL.PLLMUL = RCC_PLL_MUL9;
    return osc;
  }

  static RCC_ClkInitTypeDef boardBusClocks() {
    RCC_ClkInitTypeDef clk = {};
    clk.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    // APB1 may not exceed 36 MHz on this chip, so 72 MHz has to be halved; APB2 can take the full
    // clock.
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    return clk;
  }

  // The order matters: the PLL must be locked before the system clock moves to it, and the watch
  // crystal must run before the RTC selects it. A failing ASSERT leaves only this helper, so the
  // calling test still runs its own checks.
  static void configureBoardClocks() {
    RCC_OscInitTypeDef osc = boardOscillators();
    ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
    RCC_ClkInitTypeDef clk = boardBusClocks();
    ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_OK);
    RCC_PeriphCLKInitTypeDef periph = {};
    periph.PeriphClockSelection = RCC_PERIPHCLK_RTC;
    periph.RTCClockSelection = RCC_RTCCLKSOURCE_LSE;
    ASSERT_EQ(HAL_RCCEx_PeriphCLKConfig(&periph), HAL_OK);
  }
};

// ------------------------------------------------------------------ clocks

TEST_F(Stm32f1HalTest, InitTurnsOnPrefetchSetsFourPreemptionBitsAndStartsTheTimeBase) {
  EXPECT_EQ(HAL_Init(), HAL_OK);
  EXPECT_EQ(flashRegs().ACR & flash::kAcrPrefetchEnable, flash::kAcrPrefetchEnable);
  // The upper half, 0x05FA, is the key without which the core ignores a write to this register.
  // The 3 in bits 8 to 10 gives all four implemented priority bits to preemption.
  EXPECT_EQ(scbRegs().AIRCR, 0x05FA0300u);
  // The braces make one element with the value 0, not an empty vector: the time base starts
  // exactly once, at priority 0.
  EXPECT_EQ(initTickPriorities, std::vector<uint32_t>{0});
  EXPECT_EQ(mspInitCalls, 1u);
}

TEST_F(Stm32f1HalTest, BoardClockTreeRunsTheCoreAt72MHzFromTheCrystal) {
  configureBoardClocks();
  // The fields are picked out with literal shifts instead of the layer's own constants, so a wrong
  // constant in the layer cannot hide itself.
  const uint32_t cfgr = rccRegs().CFGR;
  EXPECT_EQ(cfgr & 0x3u, 2u) << "SYSCLK from the PLL";
  EXPECT_EQ((cfgr >> 2) & 0x3u, 2u) << "switch reported";
  EXPECT_EQ((cfgr >> 4) & 0xFu, 0u) << "AHB / 1";
  // Bus dividers are coded, not stored as numbers: 4 means divide by 2, and values below 4 mean no
  // division.
  EXPECT_EQ((cfgr >> 8) & 0x7u, 4u) << "APB1 / 2";
  EXPECT_EQ((cfgr >> 11) & 0x7u, 0u) << "APB2 / 1";
  EXPECT_EQ((cfgr >> 16) & 0x3u, 1u) << "PLL from HSE, not divided";
  // The field holds the factor minus two, so 9 is stored as 7.
  EXPECT_EQ((cfgr >> 18) & 0xFu, 7u) << "PLL x9";
  EXPECT_EQ(flashRegs().ACR & 0x7u, 2u);
  EXPECT_NE(rccRegs().CR & rcc::kCrHseOn, 0u);
  EXPECT_NE(rccRegs().CR & rcc::kCrPllOn, 0u);
  // Mask 0x301 keeps bit 0, the LSE enable, and bits 8 and 9, the RTC source, where 1 selects the
  // LSE. The ready flag in bit 1 is left out.
  EXPECT_EQ(rccRegs().BDCR & 0x301u, 0x101u) << "LSE on, RTC from LSE";
  EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 72000000u);
  EXPECT_EQ(HAL_RCC_GetHCLKFreq(), 72000000u);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 36000000u);
  EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 72000000u);
  EXPECT_EQ(SystemCoreClock, 72000000u);
  EXPECT_EQ(initTickPriorities, std::vector<uint32_t>{0}) << "the clock change restarts the time base";
  EXPECT_EQ(rccRegs().APB1ENR & rcc::kApb1Pwr, 0u) << "backup access leaves the PWR clock as it found it";
}

TEST_F(Stm32f1HalTest, OscillatorsThatDoNotStartTimeOutAndKeepTheCoreOnItsClock) {
  hardware.lseStarts = false;
  RCC_OscInitTypeDef osc = boardOscillators();
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
  EXPECT_GT(HAL_GetTick(), 5000u) << "the watch crystal gets its full start-up time";

  // Only the switches return to their defaults; registers and tick carry on from the first
  // attempt. The watch crystal now starts, so the second timeout comes from the PLL.
  hardware = Hardware{};
  hardware.pllLocks = false;
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
  RCC_ClkInitTypeDef clk = boardBusClocks();
  // With the PLL enabled but not ready, the switch must be refused before CFGR changes; the next
  // two checks find the core still on the 8 MHz internal oscillator.
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_ERROR);
  EXPECT_EQ(rccRegs().CFGR & 0x3u, 0u) << "still on the internal oscillator";
  EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 8000000u);
}

TEST_F(Stm32f1HalTest, CycleCounterDelayWaitsOnCyccntAcrossItsWrap) {
  DWT_EnableCycleCounter();
  EXPECT_NE(coreDebugRegs().DEMCR & (1u << 24), 0u) << "TRCENA";
  EXPECT_NE(dwtRegs().CTRL & 1u, 0u) << "CYCCNTENA";
  // Sixteen counts before the wrap, so a delay of 70 ends at 0xFFFFFFF0 + 70 = 0x36. Comparing
  // against an end value would go wrong here; the unsigned difference from the start does not.
  dwtRegs().CYCCNT = 0xFFFFFFF0u;
  EXPECT_EQ(DWT_GetCycleCount(), 0xFFFFFFF0u);
  // Counts only the turns of the delay itself. Ten turns of 7 make exactly 70, so the wait must
  // stop on reaching the count, not one turn after it.
  hardware.polls = 0;
  DWT_DelayCycles(70);
  EXPECT_EQ(hardware.polls, 10u) << "70 cycles at 7 a turn, through the wrap";
}

TEST_F(Stm32f1HalTest, ChangingTheRtcSourceResetsTheBackupDomainButKeepsTheLse) {
  // The RTC starts out on the LSI. The chip lets a source be replaced only after a backup domain
  // reset, and that reset also clears the LSE enable, so the layer has to put it back.
  rccRegs().BDCR = rcc::kBdcrRtcSelLsi | rcc::kBdcrLseOn | rcc::kBdcrLseRdy;
  RCC_PeriphCLKInitTypeDef periph = {};
  periph.PeriphClockSelection = RCC_PERIPHCLK_RTC;
  periph.RTCClockSelection = RCC_RTCCLKSOURCE_LSE;
  EXPECT_EQ(HAL_RCCEx_PeriphCLKConfig(&periph), HAL_OK);
  // Including the reset bit in the mask checks that it was released again; left set, it would hold
  // the backup domain in reset.
  EXPECT_EQ(rccRegs().BDCR & (rcc::kBdcrRtcSelMask | rcc::kBdcrLseOn | rcc::kBdcrBdRst),
            rcc::kBdcrRtcSelLse | rcc::kBdcrLseOn);
  EXPECT_NE(pwrRegs().CR & pwr::kCrDbp, 0u);
}

TEST_F(Stm32f1HalTest, EachClockGateIsItsEnableBit) {
  struct Case {
    RCC_GateTypeDef gate;
    // A pointer to member, so one table can name bits in four different registers and the loop can
    // apply each to the live block.
    volatile uint32_t RccRegs::*reg;
    uint32_t bit;
  };
  const Case cases[] = {
      {RCC_GATE_AFIO, &RccRegs::APB2ENR, 1u << 0},   {RCC_GATE_GPIOA, &RccRegs::APB2ENR, 1u << 2},
      {RCC_GATE_GPIOB, &RccRegs::APB2ENR, 1u << 3},  {RCC_GATE_GPIOC, &RccRegs::APB2ENR, 1u << 4},
      {RCC_GATE_GPIOD, &RccRegs::APB2ENR, 1u << 5},  {RCC_GATE_TIM4, &RccRegs::APB1ENR, 1u << 2},
      {RCC_GATE_USART2, &RccRegs::APB1ENR, 1u << 17}, {RCC_GATE_BKP, &RccRegs::APB1ENR, 1u << 27},
      {RCC_GATE_PWR, &RccRegs::APB1ENR, 1u << 28},   {RCC_GATE_DMA1, &RccRegs::AHBENR, 1u << 0},
      {RCC_GATE_RTC, &RccRegs::BDCR, 1u << 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gate);
    RccRegs& r = rccRegs();
    // Starting from zero, enabling must leave just the one bit. Starting from all ones further
    // down, disabling must clear just that bit.
    r.APB2ENR = r.APB1ENR = r.AHBENR = r.BDCR = 0;
    HAL_RCC_GateEnable(c.gate);
    EXPECT_EQ(r.*c.reg, c.bit);
    EXPECT_EQ(r.APB2ENR | r.APB1ENR | r.AHBENR | r.BDCR, c.bit) << "no other gate opened";
    r.*c.reg = 0xFFFFFFFFu;
    HAL_RCC_GateDisable(c.gate);
    EXPECT_EQ(r.*c.reg, ~c.bit);
  }
}

TEST_F(Stm32f1HalTest, DebugPortRemapTurnsJtagOffAndKeepsTheOtherRemaps) {
  // Bits 0 and 2 stand for remaps made earlier. They must survive, and only 0x02000000, JTAG off
  // with SWD kept, may be added.
  afioRegs().MAPR = 0x00000005u;
  HAL_AFIO_RemapSwjNoJtag();
  EXPECT_EQ(afioRegs().MAPR, 0x02000005u);
}

// -------------------------------------------------------------------- GPIO

TEST_F(Stm32f1HalTest, PinModesGiveTheirConfigurationNibble) {
  struct Case {
    std::uintptr_t base;
    uint16_t pin;
    uint32_t mode, pull, speed;
    // The two low bits are the output speed (2 low, 1 medium, 3 high, 0 for inputs) and the two
    // high bits the kind of pin. Alternate push-pull is 8, so with high speed it gives 0xB;
    // alternate open-drain is 0xC, so with medium speed it gives 0xD.
    uint32_t nibble;
  };
  const Case cases[] = {
      {kGpioC, GPIO_PIN_13, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x2},   // heartbeat LED
      {kGpioB, GPIO_PIN_7, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0x3},   // sensor SCL
      {kGpioB, GPIO_PIN_6, GPIO_MODE_OUTPUT_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0x7},   // sensor SDA
      {kGpioB, GPIO_PIN_9, GPIO_MODE_OUTPUT_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0x7},   // LCD SCL
      {kGpioA, GPIO_PIN_2, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0xB},       // USART2 TX
      {kGpioA, GPIO_PIN_3, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x4},        // USART2 RX
      {kGpioB, GPIO_PIN_4, GPIO_MODE_IT_RISING, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x4},    // PPS
      {kGpioB, GPIO_PIN_15, GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW, 0x8},
      {kGpioA, GPIO_PIN_0, GPIO_MODE_ANALOG, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x0},
      {kGpioA, GPIO_PIN_8, GPIO_MODE_AF_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_MEDIUM, 0xD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    GPIO_TypeDef& p = port(c.base);
    // Both registers start again from the reset pattern, so a change to any neighbouring pin shows
    // up in the checks below.
    p.CRL = p.CRH = 0x44444444u;
    GPIO_InitTypeDef init = {c.pin, c.mode, c.pull, c.speed};
    HAL_GPIO_Init(&p, &init);
    // The pin is a one-bit mask, so counting trailing zeros gives its number. GPIO_PIN_13 gives
    // 13, which lands in CRH at shift (13 & 7) * 4 = 20.
    const unsigned index = static_cast<unsigned>(__builtin_ctz(c.pin));
    const uint32_t shift = (index & 7u) * 4u;
    const uint32_t cr = index < 8 ? p.CRL : p.CRH;
    EXPECT_EQ((cr >> shift) & 0xFu, c.nibble);
    EXPECT_EQ(cr & ~(0xFu << shift), 0x44444444u & ~(0xFu << shift)) << "other pins untouched";
    EXPECT_EQ(index < 8 ? p.CRH : p.CRL, 0x44444444u);
  }
}

// Pull-up and pull-down share configuration nibble 8, and the output data bit decides between
// them. BSRR and BRR are plain memory here, so each still holds the word last written to it.
TEST_F(Stm32f1HalTest, InputPullDirectionIsTheOutputDataBit) {
  GPIO_InitTypeDef up = {GPIO_PIN_15, GPIO_MODE_INPUT, GPIO_PULLUP, 0};
  HAL_GPIO_Init(&port(kGpioB), &up);
  EXPECT_EQ(port(kGpioB).BSRR, GPIO_PIN_15);
  GPIO_InitTypeDef down = {GPIO_PIN_1, GPIO_MODE_INPUT, GPIO_PULLDOWN, 0};
  HAL_GPIO_Init(&port(kGpioB), &down);
  EXPECT_EQ(port(kGpioB).BRR, GPIO_PIN_1);
}

TEST_F(Stm32f1HalTest, InterruptModeRoutesTheLineToThePortOnTheChosenEdges) {
  ExtiRegs& exti = extiRegs();
  exti.FTSR = 0xFFFFu;
  afioRegs().EXTICR[1] = 0x2222u;
  GPIO_InitTypeDef pps = {GPIO_PIN_4, GPIO_MODE_IT_RISING, GPIO_NOPULL, 0};
  HAL_GPIO_Init(&port(kGpioB), &pps);
  EXPECT_EQ(afioRegs().EXTICR[1], 0x2221u) << "EXTI4 from port B, lines 5-7 untouched";
  EXPECT_EQ(exti.IMR, GPIO_PIN_4);
  EXPECT_EQ(exti.RTSR, GPIO_PIN_4);
  EXPECT_EQ(exti.FTSR, 0xFFFFu & ~GPIO_PIN_4);
  EXPECT_EQ(exti.EMR, 0u);
  // The routing registers sit in the AFIO block, and writes to them are lost on the chip unless
  // its clock is on.
  EXPECT_NE(rccRegs().APB2ENR & rcc::kApb2Afio, 0u);

  GPIO_InitTypeDef falling = {GPIO_PIN_13, GPIO_MODE_IT_FALLING, GPIO_NOPULL, 0};
  HAL_GPIO_Init(&port(kGpioC), &falling);
  EXPECT_EQ(afioRegs().EXTICR[3] & 0x00F0u, 0x0020u) << "EXTI13 from port C";
  EXPECT_EQ(exti.FTSR & GPIO_PIN_13, GPIO_PIN_13);
  EXPECT_EQ(exti.RTSR & GPIO_PIN_13, 0u);
}

TEST_F(Stm32f1HalTest, WritesAreSingleSetResetWordsOfTheNamedPinsOnly) {
  GPIO_TypeDef& b = port(kGpioB);
  HAL_GPIO_WritePin(&b, GPIO_PIN_12 | GPIO_PIN_6, GPIO_PIN_SET);
  // The low half of BSRR sets pins and the high half resets them. Pins 12 and 6 give 0x1000 +
  // 0x40; resetting pin 13 gives 0x2000 << 16. The second word must replace the first, not be
  // merged with it.
  EXPECT_EQ(b.BSRR, 0x1040u);
  HAL_GPIO_WritePin(&b, GPIO_PIN_13, GPIO_PIN_RESET);
  EXPECT_EQ(b.BSRR, 0x20000000u);
  // Pin 13 is high and pin 5 low, so the toggle resets one and sets the other in a single word.
  // Pin 0 is high but not named, so it must not appear.
  b.ODR = GPIO_PIN_13 | GPIO_PIN_0;
  HAL_GPIO_TogglePin(&b, GPIO_PIN_13 | GPIO_PIN_5);
  EXPECT_EQ(b.BSRR, (uint32_t{GPIO_PIN_13} << 16) | GPIO_PIN_5);
  b.IDR = GPIO_PIN_4;
  EXPECT_EQ(HAL_GPIO_ReadPin(&b, GPIO_PIN_4), GPIO_PIN_SET);
  EXPECT_EQ(HAL_GPIO_ReadPin(&b, GPIO_PIN_5), GPIO_PIN_RESET);
}

TEST_F(Stm32f1HalTest, ExtiServiceCallsBackOnlyForAPendingLineAndClearsIt) {
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4);
  EXPECT_TRUE(extiCallbacks.empty());
  // On the chip, writing 1 clears a pending bit. Plain memory keeps the 1, so the last check sees
  // the acknowledging write rather than its effect.
  extiRegs().PR = GPIO_PIN_4;
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4);
  EXPECT_EQ(extiCallbacks, std::vector<uint16_t>{GPIO_PIN_4});
  EXPECT_EQ(extiRegs().PR, GPIO_PIN_4) << "written back as 1 to clear";
}

// -------------------------------------------------------------------- NVIC

TEST_F(Stm32f1HalTest, PrioritiesLandInTheUpperNibbleAndEnablesInTheirWord) {
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  HAL_NVIC_SetPriority(EXTI4_IRQn, 5, 3);  // no sub-priority bits: 3 is dropped
  HAL_NVIC_SetPriority(TIM4_IRQn, 0, 0);
  HAL_NVIC_SetPriority(PendSV_IRQn, 15, 0);
  HAL_NVIC_SetPriority(SysTick_IRQn, 15, 0);
  HAL_NVIC_SetPriority(MemoryManagement_IRQn, 1, 0);
  // One byte per interrupt, with only the upper four bits in use: EXTI4 is number 10, and priority
  // 5 becomes 0x50.
  EXPECT_EQ(nvic().IPR[10], 0x50u);
  EXPECT_EQ(nvic().IPR[30], 0x00u);
  // Core exceptions have negative numbers, and their bytes start at -12, memory management. PendSV
  // (-2) is therefore byte 10 and SysTick (-1) byte 11.
  EXPECT_EQ(scbRegs().SHPR[10], 0xF0u);
  EXPECT_EQ(scbRegs().SHPR[11], 0xF0u);
  EXPECT_EQ(scbRegs().SHPR[0], 0x10u);

  HAL_NVIC_EnableIRQ(USART2_IRQn);
  HAL_NVIC_EnableIRQ(EXTI4_IRQn);
  // USART2 is interrupt 38: word 38 / 32 = 1, bit 38 % 32 = 6. Writing 1 acts only on that
  // interrupt, so enable and disable need no read first and use separate registers.
  EXPECT_EQ(nvic().ISER[1], 1u << 6);
  EXPECT_EQ(nvic().ISER[0], 1u << 10);
  HAL_NVIC_DisableIRQ(USART2_IRQn);
  EXPECT_EQ(nvic().ICER[1], 1u << 6);
}

// ------------------------------------------------------------ USART and DMA

class Usart2Test : public Stm32f1HalTest {
 protected:
  void SetUp() override {
    // Must come first: it zeroes the register memory and would wipe the clock and DMA settings
    // made below.
    Stm32f1HalTest::SetUp();
    // PCLK1 at 36 MHz: PLL from the crystal x9, APB1 / 2.
    rccRegs().CFGR = (2u << 2) | (4u << 8) | rcc::kCfgrPllSrcHse | (7u << 18);
    dma.Instance = &dmaChannel6();
    dma.Init = {DMA_PERIPH_TO_MEMORY, DMA_PINC_DISABLE, DMA_MINC_ENABLE, DMA_PDATAALIGN_BYTE,
                DMA_MDATAALIGN_BYTE, DMA_CIRCULAR, DMA_PRIORITY_LOW};
    ASSERT_EQ(HAL_DMA_Init(&dma), HAL_OK);
    uart.Instance = &usart2();
    uart.Init = {9600, UART_WORDLENGTH_8B, UART_STOPBITS_1, UART_PARITY_NONE, UART_MODE_TX_RX,
                 UART_HWCONTROL_NONE, UART_OVERSAMPLING_16};
    // Ties the channel to the receiver, so a DMA interrupt can change the UART's reception state,
    // as the transfer error test expects.
    __HAL_LINKDMA(&uart, hdmarx, dma);
  }

  UART_HandleTypeDef uart = {};
  DMA_HandleTypeDef dma = {};
  uint8_t ring[256] = {};
};

TEST_F(Usart2Test, InitProgramsNineSixHundredBaudFromPclk1) {
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  // With 16-fold oversampling the register holds the divider in sixteenths: 36000000 / 9600 = 3750
  // = 0xEA6, that is 234 and 6/16.
  EXPECT_EQ(usart2().BRR, 0xEA6u) << "36 MHz / 9600 = 234.375 = 0xEA.6";
  EXPECT_EQ(usart2().CR1, USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
  EXPECT_EQ(usart2().CR2, 0u);
  EXPECT_EQ(usart2().CR3, 0u);
  EXPECT_EQ(uartMspInitCalls, 1u);
  EXPECT_EQ(uart.gState, HAL_UART_STATE_READY);
  EXPECT_EQ(dmaChannel6().CCR, 0x00A0u) << "memory increment, circular, byte sizes, low priority";
}

TEST_F(Usart2Test, ReceptionRunsTheChannelCircularlyFromTheDataRegister) {
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  // Both refusals must leave the receiver ready; if either marked it busy, the valid call after
  // them would fail.
  EXPECT_EQ(HAL_UART_Receive_DMA(&uart, nullptr, 256), HAL_ERROR);
  EXPECT_EQ(HAL_UART_Receive_DMA(&uart, ring, 0), HAL_ERROR);
  ASSERT_EQ(HAL_UART_Receive_DMA(&uart, ring, 256), HAL_OK);
  DMA_Channel_TypeDef& ch = dmaChannel6();
  EXPECT_EQ(ch.CNDTR, 256u);
  // The registers are 32 bits wide while host pointers may be wider, so the expected address is
  // cut down the same way.
  EXPECT_EQ(ch.CPAR, static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(&usart2().DR)));
  EXPECT_EQ(ch.CMAR, static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(ring)));
  EXPECT_EQ(ch.CCR, 0x00A0u | 0xFu) << "enabled with complete, half and error interrupts";
  EXPECT_EQ(usart2().CR3, USART_CR3_DMAR | USART_CR3_EIE);
  EXPECT_NE(usart2().CR1 & USART_CR1_PEIE, 0u);
  // A second start must not reprogram a channel that is still filling the ring.
  EXPECT_EQ(HAL_UART_Receive_DMA(&uart, ring, 256), HAL_BUSY);
}

TEST_F(Usart2Test, ChannelEventsAreAcknowledgedAndATransferErrorEndsReception) {
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  ASSERT_EQ(HAL_UART_Receive_DMA(&uart, ring, 256), HAL_OK);
  DmaRegs& dma1 = dma1Regs();
  // Each channel has four flag bits, so channel 6 starts at (6 - 1) * 4 = 20.
  constexpr unsigned kShift = 20;  // channel 6

  for (uint32_t flag : {dma::kFlagHalf, dma::kFlagComplete}) {
    SCOPED_TRACE(flag);
    // Cleared on each pass, so the value read afterwards was written by this call of the handler.
    dma1.IFCR = 0;
    dma1.ISR = (flag | dma::kFlagGlobal) << kShift;
    HAL_DMA_IRQHandler(&dma);
    // Only the event that was served is acknowledged. Clearing the global flag as well would drop
    // the channel's other flags, including one that had just arrived.
    EXPECT_EQ(dma1.IFCR, flag << kShift);
    EXPECT_EQ(dmaChannel6().CCR & 0xFu, 0xFu) << "circular: interrupts stay on";
    EXPECT_EQ(uart.RxState, HAL_UART_STATE_BUSY_RX);
  }

  dma1.ISR = (dma::kFlagError | dma::kFlagGlobal) << kShift;
  HAL_DMA_IRQHandler(&dma);
  // An error clears all four flags of the channel. The next check uses mask 0xE, which covers the
  // three interrupt enables and leaves out the channel enable in bit 0.
  EXPECT_EQ(dma1.IFCR, 0xFu << kShift);
  EXPECT_EQ(dmaChannel6().CCR & 0xEu, 0u) << "channel interrupts off";
  EXPECT_EQ(uart.RxState, HAL_UART_STATE_READY);
  EXPECT_EQ(usart2().CR3 & (USART_CR3_DMAR | USART_CR3_EIE), 0u);
  EXPECT_NE(uart.ErrorCode, 0u);
}

TEST_F(Usart2Test, ServiceWithErrorInterruptsOffChangesNothing) {
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  usart2().SR = 0x0Fu;  // every error flag
  // Init leaves the error and parity interrupts off, so flags that are set must not be reported as
  // errors.
  HAL_UART_IRQHandler(&uart);
  EXPECT_EQ(uart.ErrorCode, 0u);
  // Enables framing, noise and overrun but not parity, which has its own enable in CR1; of the
  // four flags, three are reported.
  usart2().CR3 = USART_CR3_EIE;
  HAL_UART_IRQHandler(&uart);
  EXPECT_EQ(uart.ErrorCode, 0x0Eu) << "framing, noise, overrun; parity only with its own enable";
}

// ------------------------------------------------------------- TIM and RTC

TEST_F(Stm32f1HalTest, TimeBaseCountsAtOneMegahertzAndStartsWithItsUpdateInterrupt) {
  TIM_HandleTypeDef tim = {};
  tim.Instance = &tim4();
  // The counter divides by the value plus one: 72 MHz / (71 + 1) = 1 MHz, and 999 + 1 counts give
  // an update every millisecond. APB1 is halved to 36 MHz, but the timer then gets twice that.
  tim.Init = {71, TIM_COUNTERMODE_UP, 999, TIM_CLOCKDIVISION_DIV1, 0, TIM_AUTORELOAD_PRELOAD_DISABLE};
  // Twice, as after the switch to 72 MHz: the second set-up holds.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // Stands for the flag that loading the prescaler raises on the chip. If Init left it set, the
    // first interrupt would come at once rather than after a full period.
    tim4().SR = TIM_SR_UIF;
    ASSERT_EQ(HAL_TIM_Base_Init(&tim), HAL_OK);
    EXPECT_EQ(tim4().PSC, 71u);
    EXPECT_EQ(tim4().ARR, 999u);
    EXPECT_EQ(tim4().EGR, 1u) << "prescaler loaded at once";
    EXPECT_EQ(tim4().SR & TIM_SR_UIF, 0u) << "no update pending from the load";
    ASSERT_EQ(HAL_TIM_Base_Start_IT(&tim), HAL_OK);
    EXPECT_EQ(tim4().DIER, TIM_DIER_UIE);
    EXPECT_EQ(tim4().CR1, 1u);
  }
}

TEST_F(Stm32f1HalTest, RtcRunsAtOneHertzFromTheWatchCrystalAndTakesPlainValues) {
  RTC_HandleTypeDef rtc = {};
  rtc.Instance = &rtcBlock();
  rtc.Init = {RTC_AUTO_1_SECOND, RTC_OUTPUTSOURCE_NONE};
  // SetUp zeroed BDCR, so no clock source is chosen and Init must refuse.
  EXPECT_EQ(HAL_RTC_Init(&rtc), HAL_ERROR) << "no RTC clock selected";

  // A fresh handle, so nothing left by the failed attempt affects the second one.
  rtc = {};
  rtc.Instance = &rtcBlock();
  rtc.Init = {RTC_AUTO_1_SECOND, RTC_OUTPUTSOURCE_NONE};
  rccRegs().BDCR = rcc::kBdcrRtcSelLse | rcc::kBdcrLseOn | rcc::kBdcrLseRdy;
  ASSERT_EQ(HAL_RTC_Init(&rtc), HAL_OK);
  EXPECT_EQ(rtcBlock().PRLH, 0u);
  // 32768 Hz / (32767 + 1) = 1 Hz; the divider is worked out from the clock source, as the handle
  // only asks for one second.
  EXPECT_EQ(rtcBlock().PRLL, 32767u);
  EXPECT_EQ(rtcBlock().CRL & rtc::kCrlCnf, 0u) << "configuration mode left";

  RTC_TimeTypeDef time = {12, 34, 56};
  ASSERT_EQ(HAL_RTC_SetTime(&rtc, &time, RTC_FORMAT_BIN), HAL_OK);
  // The time is kept as seconds since midnight in two 16-bit halves: 12:34:56 is 45296 and fits
  // the low one. 23:59:58 is 86398 = 65536 + 20862, so that case also uses CNTH.
  EXPECT_EQ((rtcBlock().CNTH << 16) | rtcBlock().CNTL, 12u * 3600u + 34u * 60u + 56u);
  // In BCD each hex digit is a decimal digit, so 0x23 means 23 hours. Read as binary it would be
  // 35.
  RTC_TimeTypeDef bcd = {0x23, 0x59, 0x58};
  ASSERT_EQ(HAL_RTC_SetTime(&rtc, &bcd, RTC_FORMAT_BCD), HAL_OK);
  EXPECT_EQ((rtcBlock().CNTH << 16) | rtcBlock().CNTL, 86398u);
  RTC_TimeTypeDef bad = {24, 0, 0};
  EXPECT_EQ(HAL_RTC_SetTime(&rtc, &bad, RTC_FORMAT_BIN), HAL_ERROR);

  RTC_DateTypeDef date = {RTC_WEEKDAY_MONDAY, RTC_MONTH_JANUARY, 1, 0};
  ASSERT_EQ(HAL_RTC_SetDate(&rtc, &date, RTC_FORMAT_BIN), HAL_OK);
  EXPECT_EQ(rtc.DateToUpdate.WeekDay, 1u);
  EXPECT_EQ(rtc.DateToUpdate.Date, 1u);
  RTC_DateTypeDef noMonth = {RTC_WEEKDAY_MONDAY, 13, 1, 0};
  EXPECT_EQ(HAL_RTC_SetDate(&rtc, &noMonth, RTC_FORMAT_BIN), HAL_ERROR);
}

// --------------------------------------------------------------------- ITM

TEST_F(Stm32f1HalTest, ConsoleBytesGoOutOnlyWithTheItmAndPortZeroEnabled) {
  ItmRegs& itm = itmRegs();
  for (uint32_t tcr : {0u, 1u}) {
    for (uint32_t ter : {0u, 1u}) {
      SCOPED_TRACE(tcr * 2 + ter);
      itm.TCR = tcr;
      itm.TER = ter;
      // A nonzero port means there is room. It also serves as the marker: the 1 stays unless a
      // byte was really written.
      itm.PORT[0] = 1;  // FIFO ready
      // The character comes back even when nothing was sent, so the return value cannot tell
      // whether the console is on.
      EXPECT_EQ(ITM_SendChar('G'), static_cast<uint32_t>('G'));
      const bool sent = tcr == 1 && ter == 1;
      EXPECT_EQ(itm.PORT[0] & 0xFFu, sent ? uint32_t{'G'} : 1u);
    }
  }
}

}  // namespace
