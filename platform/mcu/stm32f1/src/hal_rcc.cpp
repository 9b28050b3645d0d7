// Clock tree on the chip: oscillators, PLL, bus dividers, flash wait
// states, the RTC clock, peripheral clock gates, the debug-port remap and
// backup-domain access.
#include "stm32f1xx_hal.h"

#include "hal_internal.h"
#include "stm32f1/registers.h"

using namespace stm32f1;

// The start-up code leaves the core on the internal oscillator.
uint32_t SystemCoreClock = rcc::kHsiHz;

namespace stm32f1 {

BackupDomainAccess::BackupDomainAccess() : pwrWasOff_((rccRegs().APB1ENR & rcc::kApb1Pwr) == 0u), ok_(true) {
  if (pwrWasOff_) {
    rccRegs().APB1ENR |= rcc::kApb1Pwr;
    (void)rccRegs().APB1ENR;
  }
  if ((pwrRegs().CR & pwr::kCrDbp) == 0u) {
    pwrRegs().CR |= pwr::kCrDbp;
    ok_ = waitBits(pwrRegs().CR, pwr::kCrDbp, pwr::kCrDbp, kOscTimeoutMs);
  }
}

BackupDomainAccess::~BackupDomainAccess() {
  if (pwrWasOff_) {
    rccRegs().APB1ENR &= ~rcc::kApb1Pwr;
  }
}

}  // namespace stm32f1

namespace {

uint32_t systemClockSource() { return (rccRegs().CFGR & rcc::kCfgrSwsMask) >> rcc::kCfgrSwsShift; }

bool pllFromHse() { return (rccRegs().CFGR & rcc::kCfgrPllSrcHse) != 0u; }

// Switches an oscillator bit in CR and waits for its ready bit to follow.
bool switchOscillator(uint32_t onBit, uint32_t readyBit, bool on) {
  RccRegs& r = rccRegs();
  if (on) {
    r.CR |= onBit;
  } else {
    r.CR &= ~onBit;
  }
  return waitBits(r.CR, readyBit, on ? readyBit : 0u, kOscTimeoutMs);
}

bool setFlashLatency(uint32_t latency) {
  FlashRegs& f = flashRegs();
  f.ACR = (f.ACR & ~flash::kAcrLatencyMask) | latency;
  return (f.ACR & flash::kAcrLatencyMask) == latency;
}

using rcc::kAhbShift;
using rcc::kApbShift;

// Where each clock gate sits: the enable register (offset in RCC) and bit.
struct Gate {
  uint8_t offset;
  uint32_t bit;
};
constexpr uint8_t kAhbenr = rcc::kAhbenr, kApb2enr = rcc::kApb2enr, kApb1enr = rcc::kApb1enr, kBdcr = rcc::kBdcr;
constexpr Gate kGates[] = {
    {kApb2enr, rcc::kApb2Afio},  {kApb1enr, rcc::kApb1Pwr},    {kApb1enr, rcc::kApb1Bkp},
    {kApb2enr, rcc::kApb2GpioA}, {kApb2enr, rcc::kApb2GpioB},  {kApb2enr, rcc::kApb2GpioC},
    {kApb2enr, rcc::kApb2GpioD}, {kAhbenr, rcc::kAhbDma1},     {kApb1enr, rcc::kApb1Usart2},
    {kApb1enr, rcc::kApb1Tim4},  {kBdcr, rcc::kBdcrRtcEn},
};
static_assert(sizeof(kGates) / sizeof(kGates[0]) == RCC_GATE_RTC + 1, "one gate per RCC_GateTypeDef");

Reg* gateRegister(RCC_GateTypeDef gate) {
  return reinterpret_cast<Reg*>(reinterpret_cast<uintptr_t>(&rccRegs()) + kGates[gate].offset);
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
  if (osc == nullptr) {
    return HAL_ERROR;
  }
  RccRegs& r = rccRegs();
  const uint32_t source = systemClockSource();

  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0u) {
    const bool inUse = source == rcc::kCfgrSwHse || (source == rcc::kCfgrSwPll && pllFromHse());
    const bool on = osc->HSEState == RCC_HSE_ON;
    if (inUse) {
      if (!on) {
        return HAL_ERROR;
      }
    } else {
      r.CR &= ~rcc::kCrHseByp;
      if (!switchOscillator(rcc::kCrHseOn, rcc::kCrHseRdy, on)) {
        return HAL_TIMEOUT;
      }
    }
  }

  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0u) {
    const bool inUse = source == rcc::kCfgrSwHsi || (source == rcc::kCfgrSwPll && !pllFromHse());
    const bool on = osc->HSIState == RCC_HSI_ON;
    if (inUse && !on) {
      return HAL_ERROR;
    }
    if (!switchOscillator(rcc::kCrHsiOn, rcc::kCrHsiRdy, on)) {
      return HAL_TIMEOUT;
    }
    if (on) {
      r.CR = (r.CR & ~rcc::kCrHsiTrimMask) | ((osc->HSICalibrationValue << rcc::kCrHsiTrimShift) & rcc::kCrHsiTrimMask);
    }
  }

  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_LSI) != 0u) {
    const bool on = osc->LSIState != 0u;
    if (on) {
      r.CSR |= rcc::kCsrLsiOn;
    } else {
      r.CSR &= ~rcc::kCsrLsiOn;
    }
    if (!waitBits(r.CSR, rcc::kCsrLsiRdy, on ? rcc::kCsrLsiRdy : 0u, kOscTimeoutMs)) {
      return HAL_TIMEOUT;
    }
  }

  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_LSE) != 0u) {
    // The LSE lives in the backup domain: its control bits need write access.
    BackupDomainAccess access;
    if (!access.ok()) {
      return HAL_TIMEOUT;
    }
    const bool on = osc->LSEState == RCC_LSE_ON;
    if (on) {
      r.BDCR |= rcc::kBdcrLseOn;
    } else {
      r.BDCR &= ~(rcc::kBdcrLseOn | rcc::kBdcrLseByp);
    }
    if (!waitBits(r.BDCR, rcc::kBdcrLseRdy, on ? rcc::kBdcrLseRdy : 0u, kLseTimeoutMs)) {
      return HAL_TIMEOUT;
    }
  }

  if (osc->PLL.PLLState != RCC_PLL_NONE) {
    // The PLL cannot be reprogrammed while it clocks the core.
    if (source == rcc::kCfgrSwPll) {
      return HAL_ERROR;
    }
    if (!switchOscillator(rcc::kCrPllOn, rcc::kCrPllRdy, false)) {
      return HAL_TIMEOUT;
    }
    if (osc->PLL.PLLState == RCC_PLL_ON) {
      const uint32_t prediv = osc->PLL.PLLSource == RCC_PLLSOURCE_HSE ? osc->HSEPredivValue : 0u;
      r.CFGR = (r.CFGR & ~(rcc::kCfgrPllSrcHse | rcc::kCfgrPllXtPre | rcc::kCfgrPllMulMask)) |
               (osc->PLL.PLLSource & rcc::kCfgrPllSrcHse) | (prediv & rcc::kCfgrPllXtPre) |
               (osc->PLL.PLLMUL & rcc::kCfgrPllMulMask);
      if (!switchOscillator(rcc::kCrPllOn, rcc::kCrPllRdy, true)) {
        return HAL_TIMEOUT;
      }
    }
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t FLatency) {
  if (clk == nullptr) {
    return HAL_ERROR;
  }
  RccRegs& r = rccRegs();
  // More wait states before the clock rises, fewer only after it fell.
  if (FLatency > (flashRegs().ACR & flash::kAcrLatencyMask) && !setFlashLatency(FLatency)) {
    return HAL_ERROR;
  }

  if ((clk->ClockType & RCC_CLOCKTYPE_HCLK) != 0u) {
    // Slowest APB first, so no bus runs over its limit while HCLK changes.
    if ((clk->ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) {
      r.CFGR |= rcc::kCfgrPpre1Mask;
    }
    if ((clk->ClockType & RCC_CLOCKTYPE_PCLK2) != 0u) {
      r.CFGR |= rcc::kCfgrPpre2Mask;
    }
    r.CFGR = (r.CFGR & ~rcc::kCfgrHpreMask) | (clk->AHBCLKDivider & rcc::kCfgrHpreMask);
  }

  if ((clk->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u) {
    const uint32_t wanted = clk->SYSCLKSource & rcc::kCfgrSwMask;
    const uint32_t readyBit = wanted == rcc::kCfgrSwHse   ? rcc::kCrHseRdy
                              : wanted == rcc::kCfgrSwPll ? rcc::kCrPllRdy
                                                          : rcc::kCrHsiRdy;
    if ((r.CR & readyBit) == 0u) {
      return HAL_ERROR;
    }
    r.CFGR = (r.CFGR & ~rcc::kCfgrSwMask) | wanted;
    if (!waitBits(r.CFGR, rcc::kCfgrSwsMask, wanted << rcc::kCfgrSwsShift, kClockSwitchTimeoutMs)) {
      return HAL_TIMEOUT;
    }
  }

  if (FLatency < (flashRegs().ACR & flash::kAcrLatencyMask) && !setFlashLatency(FLatency)) {
    return HAL_ERROR;
  }
  if ((clk->ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) {
    r.CFGR = (r.CFGR & ~rcc::kCfgrPpre1Mask) | (clk->APB1CLKDivider & rcc::kCfgrPpre1Mask);
  }
  if ((clk->ClockType & RCC_CLOCKTYPE_PCLK2) != 0u) {
    r.CFGR = (r.CFGR & ~rcc::kCfgrPpre2Mask) | ((clk->APB2CLKDivider << 3) & rcc::kCfgrPpre2Mask);
  }
  SystemCoreClock = HAL_RCC_GetHCLKFreq();
  // The time base was set up for the old clock.
  HAL_InitTick(kTickPriority);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* periph) {
  if (periph == nullptr) {
    return HAL_ERROR;
  }
  if ((periph->PeriphClockSelection & RCC_PERIPHCLK_RTC) == 0u) {
    return HAL_OK;
  }
  BackupDomainAccess access;
  if (!access.ok()) {
    return HAL_TIMEOUT;
  }
  RccRegs& r = rccRegs();
  const uint32_t wanted = periph->RTCClockSelection & rcc::kBdcrRtcSelMask;
  const uint32_t current = r.BDCR & rcc::kBdcrRtcSelMask;
  if (current != 0u && current != wanted) {
    // The RTC source is written once per backup-domain reset: reset the
    // domain, keeping the other settings (the LSE above all).
    const uint32_t keep = r.BDCR & ~rcc::kBdcrRtcSelMask;
    r.BDCR |= rcc::kBdcrBdRst;
    r.BDCR &= ~rcc::kBdcrBdRst;
    r.BDCR = keep;
    if ((keep & rcc::kBdcrLseOn) != 0u && !waitBits(r.BDCR, rcc::kBdcrLseRdy, rcc::kBdcrLseRdy, kLseTimeoutMs)) {
      return HAL_TIMEOUT;
    }
  }
  r.BDCR = (r.BDCR & ~rcc::kBdcrRtcSelMask) | wanted;
  return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
  const uint32_t cfgr = rccRegs().CFGR;
  switch ((cfgr & rcc::kCfgrSwsMask) >> rcc::kCfgrSwsShift) {
    case rcc::kCfgrSwHse:
      return rcc::kHseHz;
    case rcc::kCfgrSwPll: {
      const uint32_t field = (cfgr & rcc::kCfgrPllMulMask) >> rcc::kCfgrPllMulShift;
      const uint32_t factor = rcc::pllFactor(field);
      uint32_t input = rcc::kHsiHz / 2u;
      if ((cfgr & rcc::kCfgrPllSrcHse) != 0u) {
        input = (cfgr & rcc::kCfgrPllXtPre) != 0u ? rcc::kHseHz / 2u : rcc::kHseHz;
      }
      return input * factor;
    }
    default:
      return rcc::kHsiHz;
  }
}

uint32_t HAL_RCC_GetHCLKFreq(void) {
  return HAL_RCC_GetSysClockFreq() >> kAhbShift[(rccRegs().CFGR & rcc::kCfgrHpreMask) >> rcc::kCfgrHpreShift];
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
  return HAL_RCC_GetHCLKFreq() >> kApbShift[(rccRegs().CFGR & rcc::kCfgrPpre1Mask) >> rcc::kCfgrPpre1Shift];
}

uint32_t HAL_RCC_GetPCLK2Freq(void) {
  return HAL_RCC_GetHCLKFreq() >> kApbShift[(rccRegs().CFGR & rcc::kCfgrPpre2Mask) >> rcc::kCfgrPpre2Shift];
}

void HAL_RCC_GetClockConfig(RCC_ClkInitTypeDef* clk, uint32_t* pFLatency) {
  const uint32_t cfgr = rccRegs().CFGR;
  clk->ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk->SYSCLKSource = cfgr & rcc::kCfgrSwMask;
  clk->AHBCLKDivider = cfgr & rcc::kCfgrHpreMask;
  clk->APB1CLKDivider = cfgr & rcc::kCfgrPpre1Mask;
  clk->APB2CLKDivider = (cfgr & rcc::kCfgrPpre2Mask) >> 3;
  *pFLatency = flashRegs().ACR & flash::kAcrLatencyMask;
}

void HAL_RCC_GateEnable(RCC_GateTypeDef gate) {
  Reg* reg = gateRegister(gate);
  *reg |= kGates[gate].bit;
  // Read back: the peripheral is usable only once the write has landed.
  (void)*reg;
}

void HAL_RCC_GateDisable(RCC_GateTypeDef gate) { *gateRegister(gate) &= ~kGates[gate].bit; }

void HAL_AFIO_RemapSwjNoJtag(void) {
  AfioRegs& afio = afioRegs();
  afio.MAPR = (afio.MAPR & ~afio::kMaprSwjCfgMask) | afio::kMaprSwjNoJtag;
}

void HAL_PWR_EnableBkUpAccess(void) { pwrRegs().CR |= pwr::kCrDbp; }

}  // extern "C"
