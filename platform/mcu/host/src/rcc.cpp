// Reset and clock control, the HAL core (HAL_Init, the millisecond count),
// the AFIO debug-port remap and the backup-domain access bit.
//
// The board has an 8 MHz crystal on HSE and a 32.768 kHz one on LSE; both
// start when switched on, after their data-sheet start-up time, unless a
// test or a fault has made one dead (setOscillatorDead). Virtual time is counted in 72 MHz
// cycles whatever the core clock; the clock tree matters to the peripherals
// (timer rates, baud rates, the RTC).
#include <string>

#include "chip/stm32f103.h"
#include "detail.h"
#include "mcu/charge.h"
#include "mcu/cpu_core.h"
#include "mcu/peripherals.h"
#include "engine/clock.h"
#include "stm32f1xx_hal.h"

__IO uint32_t uwTick;

namespace mcu {

namespace detail {
Rcc theRcc;
}  // namespace detail

namespace {

struct DeadOscillators {
  bool hse = false;
  bool lse = false;
} dead;
bool dataSheetStartUp = false;

// The HAL's start-up waits for an oscillator's ready flag, in HAL ticks.
constexpr std::uint32_t kHseTimeoutMs = 100;
constexpr std::uint32_t kLseTimeoutMs = 5000;
// One turn of the HAL's polling loop; coarse, it only spends the time.
constexpr std::uint32_t kPollTurnCycles = 720;
// From enable to ready, as the chip's build sees them on the emulated core.
const engine::Cycles kHseStartup = engine::usToCycles(chip::rcc::kHseStartupUs);
const engine::Cycles kLseStartup = engine::usToCycles(chip::rcc::kLseStartupUs);
const engine::Cycles kPllLock = engine::usToCycles(chip::rcc::kPllLockUs);

// The HAL polls the ready flag of an oscillator that is starting.
void waitStartUp(engine::Cycles startup) {
  if (!dataSheetStartUp) return;
  const engine::Cycles readyAt = engine::boardClock().now() + startup;
  while (engine::boardClock().now() < readyAt) charge(kPollTurnCycles);
}

// The HAL polls a ready flag that never comes until HAL_GetTick() says the
// time-out has passed, so the wait is as long as the time base makes it.
// Without a running time base the chip would poll for ever; here the wait
// gives up, as a counted misuse, when no tick came for 10 ms.
void waitOutTimeout(const char* what, std::uint32_t timeoutMs) {
  const std::uint32_t start = uwTick;
  std::uint32_t lastTick = start;
  engine::Cycles lastTickAt = engine::boardClock().now();
  while (uwTick - start <= timeoutMs) {
    charge(kPollTurnCycles);
    if (uwTick != lastTick) {
      lastTick = uwTick;
      lastTickAt = engine::boardClock().now();
    } else if (engine::boardClock().now() - lastTickAt > engine::msToCycles(10)) {
      reportMisuse(std::string("HAL_RCC_OscConfig: waiting for ") + what +
                   " without a running HAL time base: the chip would wait for ever");
      return;
    }
  }
}

using detail::Rcc;
using detail::rcc;

using chip::rcc::kHseHz;
using chip::rcc::kHsiHz;
using chip::rcc::kLseHz;
using chip::rcc::kLsiHz;
using chip::rcc::kMaxPclk1Hz;
using chip::rcc::kMaxSysclkHz;


// 0 for an encoding the hardware does not have.
std::uint32_t ahbDivisor(std::uint32_t field) {
  if (field == RCC_SYSCLK_DIV1) return 1;
  static constexpr std::uint32_t kDivisors[] = {2, 4, 8, 16, 64, 128, 256, 512};
  if ((field & ~0xF0u) != 0 || field < 0x80u) return 0;
  return kDivisors[(field >> 4) - 8];
}

std::uint32_t apbDivisor(std::uint32_t field) {
  if (field == RCC_HCLK_DIV1) return 1;
  if ((field & ~0x700u) != 0 || field < 0x400u) return 0;
  return 1u << (((field >> 8) & 7u) - 3);
}

std::uint32_t pllHz(const Rcc& r) {
  std::uint32_t in = r.pllFromHse ? kHseHz / (r.hsePrediv2 ? 2 : 1) : kHsiHz / 2;
  return in * r.pllMul;
}

std::uint32_t sysclkHz(const Rcc& r) {
  switch (r.sysclkSource) {
    case RCC_SYSCLKSOURCE_HSE: return kHseHz;
    case RCC_SYSCLKSOURCE_PLLCLK: return pllHz(r);
    default: return kHsiHz;
  }
}

std::uint32_t hclkHz(const Rcc& r) { return sysclkHz(r) / ahbDivisor(r.ahbDivider); }

// Flash wait states the core needs at a given clock.
std::uint32_t latencyNeeded(std::uint32_t hz) { return chip::flash::waitStatesFor(hz); }

bool pllFeedsSysclk(const Rcc& r) { return r.sysclkSource == RCC_SYSCLKSOURCE_PLLCLK; }

HAL_StatusTypeDef configPll(Rcc& r, const RCC_PLLInitTypeDef& pll) {
  if (pll.PLLState == RCC_PLL_NONE) return HAL_OK;
  if (pllFeedsSysclk(r)) return HAL_ERROR;  // the PLL cannot change under the core
  if (pll.PLLState == RCC_PLL_OFF) {
    r.pllOn = false;
    return HAL_OK;
  }
  if (pll.PLLState != RCC_PLL_ON) return HAL_ERROR;
  if (pll.PLLSource != RCC_PLLSOURCE_HSE && pll.PLLSource != RCC_PLLSOURCE_HSI_DIV2) return HAL_ERROR;
  if ((pll.PLLMUL & ~0x003C0000u) != 0) return HAL_ERROR;
  r.pllFromHse = pll.PLLSource == RCC_PLLSOURCE_HSE;
  // The PLL never locks without its input oscillator.
  if (r.pllFromHse ? !r.hseOn : !r.hsiOn) return HAL_TIMEOUT;
  std::uint32_t field = (pll.PLLMUL & chip::rcc::kCfgrPllMulMask) >> chip::rcc::kCfgrPllMulShift;
  r.pllMul = chip::rcc::pllFactor(field);
  if (!r.pllOn) waitStartUp(kPllLock);
  r.pllOn = true;
  if (pllHz(r) > kMaxSysclkHz)
    reportMisuse("HAL_RCC_OscConfig: PLL output " + std::to_string(pllHz(r)) + " Hz is above the chip's 72 MHz");
  return HAL_OK;
}

}  // namespace

namespace detail {

std::uint32_t apb1TimerHz() {
  const Rcc& r = theRcc;
  std::uint32_t div = apbDivisor(r.apb1Divider);
  std::uint32_t pclk1 = hclkHz(r) / div;
  return div == 1 ? pclk1 : 2 * pclk1;
}

std::uint32_t rtcClockHz() {
  const Rcc& r = theRcc;
  if (r.rtcSource == RCC_RTCCLKSOURCE_LSE) return r.lseOn ? kLseHz : 0;
  if (r.rtcSource == RCC_RTCCLKSOURCE_LSI) return r.lsiOn ? kLsiHz : 0;
  return 0;
}

bool backupAccess() { return theRcc.backupAccess; }

void resetRcc() {
  rcc() = Rcc{};
  uwTick = 0;
  dead = DeadOscillators{};
  dataSheetStartUp = false;
}

}  // namespace detail

void setOscillatorDead(Oscillator oscillator, bool isDead) {
  (oscillator == Oscillator::Hse ? dead.hse : dead.lse) = isDead;
}

void setDataSheetStartUp(bool on) { dataSheetStartUp = on; }

bool oscillatorDead(Oscillator oscillator) { return oscillator == Oscillator::Hse ? dead.hse : dead.lse; }

}  // namespace mcu

using mcu::detail::rcc;
using mcu::detail::theRcc;

extern "C" {

HAL_StatusTypeDef HAL_Init(void) {
  mcu::detail::chargeHal();
  rcc().prefetch = true;
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  rcc().tickPriority = 0;
  HAL_InitTick(0);
  HAL_MspInit();
  return HAL_OK;
}

void HAL_IncTick(void) { uwTick = uwTick + 1; }

uint32_t HAL_GetTick(void) { return uwTick; }

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  mcu::detail::chargeHal();
  if (!RCC_OscInitStruct) return HAL_ERROR;
  const RCC_OscInitTypeDef& o = *RCC_OscInitStruct;
  mcu::detail::Rcc& r = rcc();
  bool sysOnHse = r.sysclkSource == RCC_SYSCLKSOURCE_HSE || (mcu::pllFeedsSysclk(r) && r.pllFromHse);
  bool sysOnHsi = r.sysclkSource == RCC_SYSCLKSOURCE_HSI || (mcu::pllFeedsSysclk(r) && !r.pllFromHse);
  if (o.OscillatorType & RCC_OSCILLATORTYPE_HSE) {
    if (o.HSEState != RCC_HSE_ON && o.HSEState != RCC_HSE_OFF) return HAL_ERROR;
    if (o.HSEState == RCC_HSE_OFF && sysOnHse) return HAL_ERROR;
    r.hsePrediv2 = o.HSEPredivValue == RCC_HSE_PREDIV_DIV2;
    if (o.HSEState == RCC_HSE_ON && mcu::dead.hse) {
      r.hseOn = false;
      mcu::waitOutTimeout("HSE", mcu::kHseTimeoutMs);
      return HAL_TIMEOUT;
    }
    if (o.HSEState == RCC_HSE_ON && !r.hseOn) mcu::waitStartUp(mcu::kHseStartup);
    r.hseOn = o.HSEState == RCC_HSE_ON;
  }
  if (o.OscillatorType & RCC_OSCILLATORTYPE_HSI) {
    if (o.HSIState == RCC_HSI_OFF && sysOnHsi) return HAL_ERROR;
    r.hsiOn = o.HSIState == RCC_HSI_ON;
  }
  if (o.OscillatorType & RCC_OSCILLATORTYPE_LSI) r.lsiOn = o.LSIState != 0;
  if (o.OscillatorType & RCC_OSCILLATORTYPE_LSE) {
    if (o.LSEState == RCC_LSE_ON && mcu::dead.lse) {
      rcc().lseOn = false;
      mcu::waitOutTimeout("LSE", mcu::kLseTimeoutMs);
      return HAL_TIMEOUT;
    }
    if (o.LSEState == RCC_LSE_ON && !rcc().lseOn) mcu::waitStartUp(mcu::kLseStartup);
    rcc().lseOn = o.LSEState == RCC_LSE_ON;
  }
  return mcu::configPll(r, o.PLL);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
  mcu::detail::chargeHal();
  if (!RCC_ClkInitStruct || FLatency > FLASH_LATENCY_2) return HAL_ERROR;
  const RCC_ClkInitTypeDef& c = *RCC_ClkInitStruct;
  mcu::detail::Rcc next = rcc();
  if (c.ClockType & RCC_CLOCKTYPE_HCLK) {
    if (!mcu::ahbDivisor(c.AHBCLKDivider)) return HAL_ERROR;
    next.ahbDivider = c.AHBCLKDivider;
  }
  if (c.ClockType & RCC_CLOCKTYPE_SYSCLK) {
    bool ready = c.SYSCLKSource == RCC_SYSCLKSOURCE_HSI      ? next.hsiOn
                 : c.SYSCLKSource == RCC_SYSCLKSOURCE_HSE    ? next.hseOn
                 : c.SYSCLKSource == RCC_SYSCLKSOURCE_PLLCLK ? next.pllOn
                                                             : false;
    if (!ready) return HAL_ERROR;
    next.sysclkSource = c.SYSCLKSource;
  }
  if (c.ClockType & RCC_CLOCKTYPE_PCLK1) {
    if (!mcu::apbDivisor(c.APB1CLKDivider)) return HAL_ERROR;
    next.apb1Divider = c.APB1CLKDivider;
  }
  if (c.ClockType & RCC_CLOCKTYPE_PCLK2) {
    if (!mcu::apbDivisor(c.APB2CLKDivider)) return HAL_ERROR;
    next.apb2Divider = c.APB2CLKDivider;
  }
  next.flashLatency = FLatency;
  rcc() = next;
  mcu::detail::coreClockChanged(mcu::hclkHz(next));
  std::uint32_t hclk = mcu::hclkHz(next);
  if (mcu::latencyNeeded(hclk) > FLatency)
    mcu::reportMisuse("HAL_RCC_ClockConfig: " + std::to_string(FLatency) + " flash wait states are too few at " +
                        std::to_string(hclk) + " Hz");
  if (HAL_RCC_GetPCLK1Freq() > mcu::kMaxPclk1Hz)
    mcu::reportMisuse("HAL_RCC_ClockConfig: PCLK1 at " + std::to_string(HAL_RCC_GetPCLK1Freq()) +
                        " Hz is above the bus's 36 MHz");
  mcu::detail::tim4InputClockChanged();
  HAL_InitTick(next.tickPriority);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
  mcu::detail::chargeHal();
  if (!PeriphClkInit) return HAL_ERROR;
  if (PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_RTC) {
    std::uint32_t src = PeriphClkInit->RTCClockSelection;
    if (src != RCC_RTCCLKSOURCE_NO_CLK && src != RCC_RTCCLKSOURCE_LSE && src != RCC_RTCCLKSOURCE_LSI)
      return HAL_ERROR;
    // The RTC clock selection sits in the backup domain; the HAL opens it.
    rcc().backupAccess = true;
    rcc().rtcSource = src;
  }
  return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) { return mcu::sysclkHz(theRcc); }
uint32_t HAL_RCC_GetHCLKFreq(void) { return mcu::hclkHz(theRcc); }
uint32_t HAL_RCC_GetPCLK1Freq(void) { return mcu::hclkHz(theRcc) / mcu::apbDivisor(theRcc.apb1Divider); }
uint32_t HAL_RCC_GetPCLK2Freq(void) { return mcu::hclkHz(theRcc) / mcu::apbDivisor(theRcc.apb2Divider); }

void HAL_RCC_GetClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t* pFLatency) {
  if (RCC_ClkInitStruct) {
    RCC_ClkInitStruct->ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    RCC_ClkInitStruct->SYSCLKSource = theRcc.sysclkSource;
    RCC_ClkInitStruct->AHBCLKDivider = theRcc.ahbDivider;
    RCC_ClkInitStruct->APB1CLKDivider = theRcc.apb1Divider;
    RCC_ClkInitStruct->APB2CLKDivider = theRcc.apb2Divider;
  }
  if (pFLatency) *pFLatency = theRcc.flashLatency;
}

void HAL_RCC_GateEnable(RCC_GateTypeDef gate) {
  if (gate == RCC_GATE_RTC && !theRcc.backupAccess) {
    mcu::reportMisuse("__HAL_RCC_RTC_ENABLE while the backup domain is write-protected");
    return;
  }
  rcc().gates |= 1u << gate;
}

void HAL_RCC_GateDisable(RCC_GateTypeDef gate) { rcc().gates &= ~(1u << gate); }

void HAL_AFIO_RemapSwjNoJtag(void) {
  if (!mcu::detail::gateOn(RCC_GATE_AFIO)) {
    mcu::reportMisuse("__HAL_AFIO_REMAP_SWJ_NOJTAG while the AFIO clock is off");
    return;
  }
  rcc().jtagReleased = true;
  mcu::detail::releaseJtagPins();
}

void HAL_PWR_EnableBkUpAccess(void) {
  if (!mcu::detail::gateOn(RCC_GATE_PWR)) {
    mcu::reportMisuse("HAL_PWR_EnableBkUpAccess while the PWR clock is off");
    return;
  }
  rcc().backupAccess = true;
}

}  // extern "C"
