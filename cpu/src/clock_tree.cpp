// Reset and clock control, the flash interface, the power control and the
// backup domain (BKP registers, RTC) of the STM32F103 (RM0008 sections 3,
// 5, 6, 7 and 18), and the peripheral bus dispatch.
#include <numeric>
#include <cstdio>

#include "machine_impl.h"

namespace cpu {
namespace {

using chip::rcc::kHseHz;
using chip::rcc::kHsiHz;
using chip::rcc::kLseHz;
using chip::rcc::kLsiHz;
constexpr std::uint64_t kBoardHz = engine::kCoreHz;

// RCC_CR
constexpr std::uint32_t kHsiOn = 1u << 0, kHsiRdy = 1u << 1, kHseOn = 1u << 16, kHseRdy = 1u << 17,
                        kHseByp = 1u << 18, kCssOn = 1u << 19, kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr std::uint32_t kCrWritable = kHsiOn | (0x1Fu << 3) | kHseOn | kHseByp | kCssOn | kPllOn;
// RCC_CFGR
constexpr std::uint32_t kPllBits = (1u << 16) | (1u << 17) | (0xFu << 18);
// RCC_BDCR
constexpr std::uint32_t kLseOn = 1u << 0, kLseRdy = 1u << 1, kLseByp = 1u << 2, kRtcSel = 3u << 8,
                        kRtcEn = 1u << 15, kBdRst = 1u << 16;
// RCC_CSR
constexpr std::uint32_t kLsiOn = 1u << 0, kLsiRdy = 1u << 1;
// PWR_CR
constexpr std::uint32_t kDbp = 1u << 8;
// RTC_CRL
constexpr std::uint32_t kRsf = 1u << 3, kCnf = 1u << 4, kRtoff = 1u << 5;

constexpr std::uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr std::uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

}  // namespace

// ------------------------------------------------------------------ clock tree

std::uint32_t Machine::Impl::sysclkHz() const {
  switch ((rccCfgr >> 2) & 3u) {
    case 1:
      return kHseHz;
    case 2: {
      const std::uint32_t field = (rccCfgr >> 18) & 0xFu;
      const std::uint32_t factor = field >= 14u ? 16u : field + 2u;
      const std::uint32_t in = (rccCfgr & (1u << 16)) ? ((rccCfgr & (1u << 17)) ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
      return in * factor;
    }
    default:
      return kHsiHz;
  }
}

std::uint32_t Machine::Impl::hclk() const { return sysclkHz() >> kAhbShift[(rccCfgr >> 4) & 0xFu]; }
std::uint32_t Machine::Impl::pclk1() const { return hclk() >> kApbShift[(rccCfgr >> 8) & 7u]; }
std::uint32_t Machine::Impl::timerClock1() const {
  return kApbShift[(rccCfgr >> 8) & 7u] == 0 ? pclk1() : 2u * pclk1();
}

void Machine::Impl::setCoreClock(std::uint64_t hz) {
  hz = std::max<std::uint64_t>(hz, 1);
  const std::uint64_t g = std::gcd(kBoardHz, hz);
  scaleNum = kBoardHz / g;
  scaleDen = hz / g;
  scaleRem = 0;
}

// Whatever counts in core or timer clocks goes on from where it is at the
// old rates, then at the new ones.
void Machine::Impl::clockTreeChanged() {
  const std::uint32_t tim = timCounter();
  const std::uint32_t cyc = cycCount();
  const std::uint32_t st = sysTickValue();
  const std::uint32_t h = hclk();
  setCoreClock(h);
  waitStates = flashAcr & 7u;
  if (h > 72000000u) violation(0x40021004u, "HCLK at " + std::to_string(h) + " Hz, above the 72 MHz maximum");
  const std::uint32_t sys = sysclkHz();
  const unsigned needed = sys > 48000000u ? 2 : sys > 24000000u ? 1 : 0;
  if ((flashAcr & 7u) < needed)
    violation(0x40022000u, "SYSCLK at " + std::to_string(sys) + " Hz with " + std::to_string(flashAcr & 7u) +
                               " flash wait states (" + std::to_string(needed) + " needed)");
  tCntBase = tim;
  tAnchor = clock.now();
  tClockHz = timerClock1();
  timSchedule();
  cycBase = cyc;
  cycAnchor = clock.now();
  if ((stCtrl & 1u) && stEvent.pending()) {
    stReloadAt = clock.now() + toBoard(engine::Cycles{st == 0 ? 1u : st} * sysTickPeriod());
    sysTickSchedule();
  }
}

// A system reset leaves the LSE (in the backup domain) running and adds
// SFTRSTF and PINRSTF (the internal reset drives NRST) to the flags.
void Machine::Impl::resetRcc(bool systemReset) {
  hseReady.cancel();
  hsiReady.cancel();
  pllReady.cancel();
  if (!systemReset) lseReady.cancel();
  lsiReady.cancel();
  const std::uint32_t flags = rccCsr & 0xFC000000u;
  rccCr = 0x00000083u;  // HSI on and ready, trim 16
  rccCfgr = rccCir = apb2rstr = apb1rstr = apb2enr = apb1enr = 0;
  ahbenr = 0x14u;       // SRAM and flash interface clocks
  rccCsr = systemReset ? flags | 0x14000000u : 0x0C000000u;  // reset flags: pin and power-on
  flashAcr = 0x30u;     // prefetch on and running, no wait states
  setCoreClock(kHsiHz);
  waitStates = 0;
}

std::uint32_t Machine::Impl::rccRead(std::uint32_t offset) {
  switch (offset) {
    case 0x00: return rccCr;
    case 0x04: return rccCfgr;
    case 0x08: return rccCir;
    case 0x0C: return apb2rstr;
    case 0x10: return apb1rstr;
    case 0x14: return ahbenr;
    case 0x18: return apb2enr;
    case 0x1C: return apb1enr;
    case 0x20: return bdcr;
    case 0x24: return rccCsr;
    default: unmodelled(0x40021000u + offset, false); return 0;
  }
}

void Machine::Impl::rccWrite(std::uint32_t offset, std::uint32_t value) {
  const std::uint32_t sw = (rccCfgr >> 2) & 3u;
  const bool pllFromHse = rccCfgr & (1u << 16);
  // The PLL locks once its input runs.
  auto startPll = [this] {
    const bool input = (rccCfgr & (1u << 16)) ? (rccCr & kHseRdy) : (rccCr & kHsiRdy);
    if (!(rccCr & kPllOn) || (rccCr & kPllRdy) || pllReady.pending() || !input) return;
    pllReady.at(clock.now() + options.pllLock, [this] {
      rccCr |= kPllRdy;
      rccWrite(0x04, rccCfgr);  // a switch to the PLL waiting for it
    });
  };
  switch (offset) {
    case 0x00: {
      std::uint32_t want = (rccCr & ~kCrWritable) | (value & kCrWritable);
      // The source of SYSCLK (or of the PLL that is) cannot be stopped.
      if (!(want & kHsiOn) && (sw == 0 || (sw == 2 && !pllFromHse))) want |= kHsiOn;
      if (!(want & kHseOn) && (sw == 1 || (sw == 2 && pllFromHse))) want |= kHseOn;
      if (!(want & kPllOn) && sw == 2) want |= kPllOn;
      const std::uint32_t was = rccCr;
      rccCr = want;
      if ((want & kHsiOn) && !(was & kHsiOn)) {
        hsiReady.at(clock.now() + options.hsiStartup, [this, startPll] {
          rccCr |= kHsiRdy;
          startPll();
        });
      }
      if (!(want & kHsiOn)) {
        hsiReady.cancel();
        rccCr &= ~kHsiRdy;
      }
      if ((want & kHseOn) && !(was & kHseOn) && !hseDead) {
        hseReady.at(clock.now() + options.hseStartup, [this, startPll] {
          rccCr |= kHseRdy;
          startPll();
          rccWrite(0x04, rccCfgr);
        });
      }
      if (!(want & kHseOn)) {
        hseReady.cancel();
        rccCr &= ~kHseRdy;
      }
      if (!(want & kPllOn)) {
        pllReady.cancel();
        rccCr &= ~kPllRdy;
      }
      startPll();
      return;
    }
    case 0x04: {
      std::uint32_t want = value & 0x07FFFFF3u;
      if ((rccCr & kPllOn) && (want & kPllBits) != (rccCfgr & kPllBits)) {
        violation(0x40021004u, "RCC_CFGR PLL source or multiplier changed while the PLL is on: ignored");
        want = (want & ~kPllBits) | (rccCfgr & kPllBits);
      }
      // The switch happens once the chosen source is ready.
      const std::uint32_t chosen = want & 3u;
      const bool ready = chosen == 0 ? (rccCr & kHsiRdy) : chosen == 1 ? (rccCr & kHseRdy)
                         : chosen == 2 ? (rccCr & kPllRdy) : false;
      const std::uint32_t sws = ready ? chosen : sw;
      const std::uint32_t before = rccCfgr;
      rccCfgr = want | (sws << 2);
      if ((before & 0x07FF3FFCu) != (rccCfgr & 0x07FF3FFCu)) clockTreeChanged();
      return;
    }
    case 0x08: rccCir = value & 0x00001F00u; return;  // enables kept; flags cleared
    case 0x0C: apb2rstr = value; return;
    case 0x10: apb1rstr = value; return;
    case 0x14: ahbenr = value & 0x557u; return;
    case 0x18: apb2enr = value & 0x0038FFFDu; return;
    case 0x1C: apb1enr = value & 0x3AFEC9FFu; return;
    case 0x20: {
      if (!(pwrCr & kDbp)) {
        violation(0x40021020u, "RCC_BDCR written without backup-domain access (PWR_CR.DBP): ignored");
        return;
      }
      if (value & kBdRst) {
        resetBackupDomain();
        bdcr = kBdRst;
        return;
      }
      std::uint32_t want = value & (kLseOn | kLseByp | kRtcSel | kRtcEn);
      // RTCSEL is set once per backup-domain reset.
      if ((bdcr & kRtcSel) != 0 && (want & kRtcSel) != (bdcr & kRtcSel)) {
        if ((want & kRtcSel) != 0)
          violation(0x40021020u, "RCC_BDCR.RTCSEL changed without a backup-domain reset: ignored");
        want = (want & ~kRtcSel) | (bdcr & kRtcSel);
      }
      const std::uint32_t was = bdcr;
      const std::uint32_t rtcCount = rtcCounter();
      bdcr = want | (was & kLseRdy);
      if ((want & kLseOn) && !(was & kLseOn) && !lseDead) {
        lseReady.at(clock.now() + options.lseStartup, [this] {
          const std::uint32_t c = rtcCounter();
          bdcr |= kLseRdy;
          rtcReanchor(c);
        });
      }
      if (!(want & kLseOn)) {
        lseReady.cancel();
        bdcr &= ~kLseRdy;
      }
      rtcReanchor(rtcCount);
      return;
    }
    case 0x24: {
      std::uint32_t want = (rccCsr & ~kLsiOn) | (value & kLsiOn);
      if (value & (1u << 24)) want &= 0x00FFFFFFu;  // RMVF clears the reset flags
      const bool was = rccCsr & kLsiOn;
      rccCsr = want;
      if ((want & kLsiOn) && !was) lsiReady.at(clock.now() + engine::usToCycles(chip::rcc::kLsiStartupUs), [this] { rccCsr |= kLsiRdy; });
      if (!(want & kLsiOn)) {
        lsiReady.cancel();
        rccCsr &= ~kLsiRdy;
      }
      return;
    }
    default:
      unmodelled(0x40021000u + offset, true);
  }
}

// ------------------------------------------------------------------ backup domain

std::uint32_t Machine::Impl::rtcClockHz() const {
  if (!(bdcr & kRtcEn)) return 0;
  switch ((bdcr & kRtcSel) >> 8) {
    case 1: return (bdcr & kLseRdy) ? kLseHz : 0;
    case 2: return (rccCsr & kLsiRdy) ? kLsiHz : 0;
    case 3: return (rccCr & kHseRdy) ? kHseHz / 128 : 0;
    default: return 0;
  }
}

std::uint32_t Machine::Impl::rtcCounter() {
  timedRead = true;
  const std::uint32_t hz = rtcClockHz();
  if (hz == 0 || (rtcCrl & kCnf)) return rtcCntBase;
  const std::uint64_t rtcTicks = (clock.now() - rtcAnchor) * hz / kBoardHz;
  return rtcCntBase + static_cast<std::uint32_t>(rtcTicks / (std::uint64_t{rtcPrl & 0xFFFFFu} + 1u));
}

void Machine::Impl::rtcReanchor(std::uint32_t counter) {
  rtcCntBase = counter;
  rtcAnchor = clock.now();
}

void Machine::Impl::resetBackupDomain() {
  bkpDr.fill(0);
  bkpRtccr = bkpCr = bkpCsr = 0;
  lseReady.cancel();
  rtcSync.cancel();
  bdcr = 0;
  rtcCrh = 0;
  rtcCrl = kRtoff;
  rtcPrl = 0x8000u;
  rtcAlr = 0xFFFFFFFFu;
  rtcCntBase = 0;
  rtcAnchor = clock.now();
}

std::uint32_t Machine::Impl::rtcRead(std::uint32_t offset) {
  const std::uint32_t count = rtcCounter();
  switch (offset) {
    case 0x00: return rtcCrh;
    case 0x04: return rtcCrl;
    case 0x08:  // PRLH, PRLL: write-only, read as 0
    case 0x0C:
      return 0;
    case 0x10:
    case 0x14: {
      // The prescaler's divider counts down from PRL to 0 once a second.
      const std::uint32_t hz = rtcClockHz();
      const std::uint64_t period = std::uint64_t{rtcPrl & 0xFFFFFu} + 1u;
      const std::uint64_t ticks = hz == 0 || (rtcCrl & kCnf) ? 0 : (clock.now() - rtcAnchor) * hz / kBoardHz;
      const auto div = static_cast<std::uint32_t>(period - 1u - ticks % period);
      return offset == 0x10 ? div >> 16 : div & 0xFFFFu;
    }
    case 0x18: return count >> 16;
    case 0x1C: return count & 0xFFFFu;
    case 0x20: return rtcAlr >> 16;
    case 0x24: return rtcAlr & 0xFFFFu;
    default: unmodelled(0x40002800u + offset, false); return 0;
  }
}

void Machine::Impl::rtcWrite(std::uint32_t offset, std::uint32_t value) {
  if (!(pwrCr & kDbp)) {
    violation(0x40002800u + offset, "RTC written without backup-domain access (PWR_CR.DBP): ignored");
    return;
  }
  value &= 0xFFFFu;
  const std::uint32_t hz = rtcClockHz();
  // A write reaches the RTC's own clock domain three RTC clocks later; with
  // no RTC clock it never does, and RTOFF stays low.
  auto afterRtcClocks = [this, hz](unsigned clocks, std::uint32_t bit) {
    if (hz == 0) return;
    rtcSync.at(clock.now() + clocks * kBoardHz / hz + 1, [this, bit] { rtcCrl |= bit; });
  };
  const bool config = rtcCrl & kCnf;
  switch (offset) {
    case 0x00:
      rtcCrh = value & 7u;
      if (rtcCrh != 0) violation(0x40002800u, "RTC interrupts enabled: they are not modelled");
      return;
    case 0x04: {
      const std::uint32_t count = rtcCounter();
      if (!(rtcCrl & kRtoff) && (value & kCnf) != (rtcCrl & kCnf))
        violation(0x40002804u, "RTC_CRL.CNF changed while RTOFF is 0 (the last write is still in progress)");
      // SECF, ALRF, OWF and RSF clear on a written 0; CNF is written.
      rtcCrl = (rtcCrl & ~kCnf & (value | ~0xFu)) | (value & kCnf);
      if (!(value & kRsf)) afterRtcClocks(2, kRsf);
      if (config && !(value & kCnf)) {
        rtcCrl &= ~kRtoff;
        afterRtcClocks(3, kRtoff);
      }
      rtcReanchor(count);
      return;
    }
    default:
      break;
  }
  if (!config) {
    violation(0x40002800u + offset, "RTC prescaler, counter or alarm written outside configuration mode: ignored");
    return;
  }
  switch (offset) {
    case 0x08: rtcPrl = (rtcPrl & 0xFFFFu) | ((value & 0xFu) << 16); return;
    case 0x0C: rtcPrl = (rtcPrl & 0xF0000u) | value; return;
    case 0x18: rtcCntBase = (rtcCntBase & 0xFFFFu) | (value << 16); return;
    case 0x1C: rtcCntBase = (rtcCntBase & 0xFFFF0000u) | value; return;
    case 0x20: rtcAlr = (rtcAlr & 0xFFFFu) | (value << 16); return;
    case 0x24: rtcAlr = (rtcAlr & 0xFFFF0000u) | value; return;
    default: unmodelled(0x40002800u + offset, true);
  }
}

// ------------------------------------------------------------------ dispatch

void Machine::Impl::resetPeripherals(bool systemReset) {
  resetRcc(systemReset);
  pwrCr = pwrCsr = 0;
  if (!systemReset) resetBackupDomain();
  resetGpio();
  afioEvcr = afioMapr = afioMapr2 = 0;
  exticr.fill(0);
  extiImr = extiEmr = extiRtsr = extiFtsr = extiPr = 0;
  uSr = 0xC0u;
  uDr = uBrr = uCr1 = uCr2 = uCr3 = uGtpr = 0;
  lostBytes = 0;
  dma = {};
  dmaIsr = 0;
  tEvent.cancel();
  tCr1 = tCr2 = tSmcr = tDier = tSr = tPsc = tPscActive = tCntBase = 0;
  tArr = tArrActive = 0xFFFFu;
  tAnchor = clock.now();
  tClockHz = kHsiHz;
  stEvent.cancel();
  stCtrl = stLoad = stFrozenVal = 0;
  stCountFlag = false;
  demcr = dwtCtrl = cycBase = 0;
  cycAnchor = clock.now();
  itmTer = itmTcr = 1;  // as a debugger leaves them
  itmTpr = 0;
}

namespace {

struct Gate {
  std::uint32_t base, size;
  const char* name;
  int reg;  // 0 AHBENR, 1 APB2ENR, 2 APB1ENR, -1 none
  std::uint32_t bit;
};
constexpr Gate kGates[] = {
    {0x40000800u, 0x400, "TIM4", 2, 1u << 2},      {0x40002800u, 0x400, "RTC", -1, 0},
    {0x40004400u, 0x400, "USART2", 2, 1u << 17},   {0x40006C00u, 0x400, "BKP", 2, 1u << 27},
    {0x40007000u, 0x400, "PWR", 2, 1u << 28},      {0x40010000u, 0x400, "AFIO", 1, 1u << 0},
    {0x40010400u, 0x400, "EXTI", -1, 0},           {0x40010800u, 0x400, "GPIOA", 1, 1u << 2},
    {0x40010C00u, 0x400, "GPIOB", 1, 1u << 3},     {0x40011000u, 0x400, "GPIOC", 1, 1u << 4},
    {0x40011400u, 0x400, "GPIOD", 1, 1u << 5},     {0x40020000u, 0x400, "DMA1", 0, 1u << 0},
    {0x40021000u, 0x400, "RCC", -1, 0},            {0x40022000u, 0x400, "FLASH", -1, 0},
};

}  // namespace

std::uint32_t Machine::Impl::periphRead(std::uint32_t address, unsigned size) {
  for (const Gate& g : kGates) {
    if (address < g.base || address >= g.base + g.size) continue;
    const std::uint32_t enables = g.reg == 0 ? ahbenr : g.reg == 1 ? apb2enr : apb1enr;
    if (g.reg >= 0 && !(enables & g.bit)) {
      violation(address, std::string("read of ") + g.name + " register " + hex(address) +
                             " while its clock is off (reads 0)");
      return 0;
    }
    const std::uint32_t offset = (address - g.base) & ~3u;
    std::uint32_t v = 0;
    if (g.base == 0x40021000u) {
      v = rccRead(offset);
    } else if (g.base == 0x40022000u) {
      if (offset != 0) {
        unmodelled(address, false);
        return 0;
      }
      v = (flashAcr & 0x1Fu) | ((flashAcr & 0x10u) << 1);  // PRFTBS follows PRFTBE
    } else if (g.base == 0x40007000u) {
      v = offset == 0 ? pwrCr : offset == 4 ? pwrCsr : (unmodelled(address, false), 0u);
    } else if (g.base == 0x40006C00u) {
      if (offset >= 0x04 && offset <= 0x28) v = bkpDr[(offset - 4) / 4];
      else if (offset == 0x2C) v = bkpRtccr;
      else if (offset == 0x30) v = bkpCr;
      else if (offset == 0x34) v = bkpCsr;
      else { unmodelled(address, false); return 0; }
    } else if (g.base == 0x40002800u) {
      v = rtcRead(offset);
    } else if (g.base >= 0x40010800u && g.base <= 0x40011400u) {
      v = gpioRead(static_cast<int>((g.base - 0x40010800u) / 0x400u), offset);
    } else if (g.base == 0x40010000u) {
      if (offset == 0x00) v = afioEvcr;
      else if (offset == 0x04) v = afioMapr & ~(7u << 24);  // SWJ_CFG is write-only
      else if (offset >= 0x08 && offset <= 0x14) v = exticr[(offset - 8) / 4];
      else if (offset == 0x1C) v = afioMapr2;
      else { unmodelled(address, false); return 0; }
    } else if (g.base == 0x40010400u) {
      switch (offset) {
        case 0x00: v = extiImr; break;
        case 0x04: v = extiEmr; break;
        case 0x08: v = extiRtsr; break;
        case 0x0C: v = extiFtsr; break;
        case 0x10: v = 0; break;
        case 0x14: v = extiPr; break;
        default: unmodelled(address, false); return 0;
      }
    } else if (g.base == 0x40004400u) {
      v = usartRead(offset);
    } else if (g.base == 0x40020000u) {
      v = dmaRead(offset);
    } else if (g.base == 0x40000800u) {
      v = timRead(offset);
    }
    return (v >> laneShift(address)) & laneMask(size);
  }
  unmodelled(address, false);
  return 0;
}

void Machine::Impl::periphWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
  for (const Gate& g : kGates) {
    if (address < g.base || address >= g.base + g.size) continue;
    const std::uint32_t enables = g.reg == 0 ? ahbenr : g.reg == 1 ? apb2enr : apb1enr;
    if (g.reg >= 0 && !(enables & g.bit)) {
      violation(address, std::string("write to ") + g.name + " register " + hex(address) +
                             " while its clock is off (ignored)");
      return;
    }
    const std::uint32_t offset = (address - g.base) & ~3u;
    // Registers hold data in whole words; a narrower write merges into the
    // word (the 16-bit registers of the RTC, BKP and timers take it low).
    const std::uint32_t word = size == 4 ? value : merged(periphRead(address & ~3u, 4), address, size, value);
    if (g.base == 0x40021000u) {
      rccWrite(offset, word);
    } else if (g.base == 0x40022000u) {
      if (offset != 0) {
        unmodelled(address, true);
        return;
      }
      flashAcr = word & 0x1Fu;
      const std::uint32_t sys = sysclkHz();
      const unsigned needed = sys > 48000000u ? 2 : sys > 24000000u ? 1 : 0;
      if ((flashAcr & 7u) < needed)
        violation(address, "flash wait states lowered to " + std::to_string(flashAcr & 7u) + " at SYSCLK " +
                               std::to_string(sys) + " Hz");
      waitStates = flashAcr & 7u;
    } else if (g.base == 0x40007000u) {
      if (offset == 0) pwrCr = word & 0x1FFu;
      else if (offset == 4) pwrCsr = (pwrCsr & ~0x100u) | (word & 0x100u);
      else unmodelled(address, true);
    } else if (g.base == 0x40006C00u) {
      if (!(pwrCr & kDbp)) {
        violation(address, "BKP register written without backup-domain access (PWR_CR.DBP): ignored");
        return;
      }
      if (offset >= 0x04 && offset <= 0x28) bkpDr[(offset - 4) / 4] = word & 0xFFFFu;
      else if (offset == 0x2C) bkpRtccr = word & 0x3FFu;
      else if (offset == 0x30) bkpCr = word & 3u;
      else if (offset == 0x34) bkpCsr = word & 0x304u;
      else unmodelled(address, true);
    } else if (g.base == 0x40002800u) {
      rtcWrite(offset, word);
    } else if (g.base >= 0x40010800u && g.base <= 0x40011400u) {
      gpioWrite(static_cast<int>((g.base - 0x40010800u) / 0x400u), offset, 4, word);
    } else if (g.base == 0x40010000u) {
      if (offset == 0x00) afioEvcr = word & 0xFFu;
      else if (offset == 0x04) { afioMapr = word & 0x071FFFFFu; updateListeners(); }
      else if (offset >= 0x08 && offset <= 0x14) { exticr[(offset - 8) / 4] = word & 0xFFFFu; }
      else if (offset == 0x1C) afioMapr2 = word & 0x7E0u;
      else unmodelled(address, true);
    } else if (g.base == 0x40010400u) {
      switch (offset) {
        case 0x00: extiImr = word & 0x7FFFFu; break;
        case 0x04: extiEmr = word & 0x7FFFFu; break;
        case 0x08: extiRtsr = word & 0x7FFFFu; break;
        case 0x0C: extiFtsr = word & 0x7FFFFu; break;
        case 0x10: extiPr |= word & extiImr & 0x7FFFFu; break;
        case 0x14: extiPr &= ~word; break;
        default: unmodelled(address, true); return;
      }
      for (int line = 0; line < 16; ++line) {
        if (!((extiPr & extiImr) & (1u << line))) continue;
        setPending(chip::exception::ofIrq(chip::exti::irqOfLine(line)));
      }
    } else if (g.base == 0x40004400u) {
      usartWrite(offset, word);
    } else if (g.base == 0x40020000u) {
      dmaWrite(offset, word);
    } else if (g.base == 0x40000800u) {
      timWrite(offset, word);
    }
    return;
  }
  unmodelled(address, true);
}

}  // namespace cpu
