// The STM32F103C8 (medium density, LQFP48) as its reference manual (RM0008)
// and data sheet describe it: the memory map, each peripheral's register
// offsets, bits and reset values, the interrupt numbers, the oscillators
// and their start-up times. Written once, here, for everything that models
// or programs the chip: the emulated peripherals (cpu/), the host build's
// simulated microcontroller and the register-level HAL. Plain constants
// and constexpr functions, target-neutral: no register is touched here.
#pragma once

#include <cstdint>

namespace chip {

// ------------------------------------------------------------ memory map
namespace memory {
constexpr std::uint32_t kFlashBase = 0x08000000u;
constexpr std::uint32_t kFlashSize = 64u * 1024u;
// Flash is also seen at 0 (BOOT0 low: boot from main flash).
constexpr std::uint32_t kBootAliasBase = 0x00000000u;
constexpr std::uint32_t kSramBase = 0x20000000u;
constexpr std::uint32_t kSramSize = 20u * 1024u;
// The ST boot loader, then the option bytes.
constexpr std::uint32_t kSystemMemoryBase = 0x1FFFF000u;
constexpr std::uint32_t kSystemMemorySize = 0x800u;
constexpr std::uint32_t kOptionBytesBase = 0x1FFFF800u;
// Electronic signature (RM0008 section 30), at the end of system memory:
// the flash size in KB (16 bits) and the 96-bit unique device ID.
constexpr std::uint32_t kFlashSizeRegister = 0x1FFFF7E0u;
constexpr std::uint32_t kUniqueId = 0x1FFFF7E8u;
constexpr std::uint32_t kUniqueIdSize = 12u;
constexpr std::uint16_t kFlashSizeKb = kFlashSize / 1024u;

constexpr std::uint32_t kPeripheralBase = 0x40000000u;
// Bit-band: each bit of the first MB of SRAM and of the peripherals has a
// word of its own in an alias region 32 times as large.
constexpr std::uint32_t kBitBandRegionSize = 0x00100000u;
constexpr std::uint32_t kSramBitBandAlias = 0x22000000u;
constexpr std::uint32_t kPeripheralBitBandAlias = 0x42000000u;
constexpr std::uint32_t kBitBandAliasSize = kBitBandRegionSize * 32u;
// The word in an alias region that stands for one bit of its region.
constexpr std::uint32_t bitBandAlias(std::uint32_t aliasBase, std::uint32_t regionBase, std::uint32_t address,
                                     unsigned bit) {
  return aliasBase + (address - regionBase) * 32u + bit * 4u;
}
}  // namespace memory

// Where each peripheral's register block starts (RM0008 table 3); each
// block is 1 KB.
namespace base {
constexpr std::uint32_t kTim2 = 0x40000000u;
constexpr std::uint32_t kTim3 = 0x40000400u;
constexpr std::uint32_t kTim4 = 0x40000800u;
constexpr std::uint32_t kRtc = 0x40002800u;
constexpr std::uint32_t kWwdg = 0x40002C00u;
constexpr std::uint32_t kIwdg = 0x40003000u;
constexpr std::uint32_t kSpi2 = 0x40003800u;
constexpr std::uint32_t kUsart2 = 0x40004400u;
constexpr std::uint32_t kUsart3 = 0x40004800u;
constexpr std::uint32_t kI2c1 = 0x40005400u;
constexpr std::uint32_t kI2c2 = 0x40005800u;
constexpr std::uint32_t kUsb = 0x40005C00u;
constexpr std::uint32_t kUsbCanSram = 0x40006000u;
constexpr std::uint32_t kCan = 0x40006400u;
constexpr std::uint32_t kBkp = 0x40006C00u;
constexpr std::uint32_t kPwr = 0x40007000u;
constexpr std::uint32_t kAfio = 0x40010000u;
constexpr std::uint32_t kExti = 0x40010400u;
constexpr std::uint32_t kGpioA = 0x40010800u;
constexpr std::uint32_t kGpioB = 0x40010C00u;
constexpr std::uint32_t kGpioC = 0x40011000u;
constexpr std::uint32_t kGpioD = 0x40011400u;
constexpr std::uint32_t kGpioE = 0x40011800u;
constexpr std::uint32_t kAdc1 = 0x40012400u;
constexpr std::uint32_t kAdc2 = 0x40012800u;
constexpr std::uint32_t kTim1 = 0x40012C00u;
constexpr std::uint32_t kSpi1 = 0x40013000u;
constexpr std::uint32_t kUsart1 = 0x40013800u;
constexpr std::uint32_t kDma1 = 0x40020000u;
constexpr std::uint32_t kRcc = 0x40021000u;
constexpr std::uint32_t kFlashInterface = 0x40022000u;
constexpr std::uint32_t kCrc = 0x40023000u;
// The end of the AHB peripherals: nothing lies above until the core's own.
constexpr std::uint32_t kPeripheralEnd = 0x40023400u;
constexpr std::uint32_t kBlockSize = 0x400u;
// The MCU debug component, on the core's private peripheral bus.
constexpr std::uint32_t kDbgmcu = 0xE0042000u;
}  // namespace base

// ------------------------------------------------------------ interrupts
// Device interrupt numbers (the vector table's entries after the 16 of the
// core, RM0008 table 63).
namespace irq {
constexpr int kWwdg = 0, kPvd = 1, kTamper = 2, kRtc = 3, kFlash = 4, kRcc = 5, kExti0 = 6, kExti1 = 7,
              kExti2 = 8, kExti3 = 9, kExti4 = 10, kDma1Channel1 = 11, kDma1Channel2 = 12, kDma1Channel3 = 13,
              kDma1Channel4 = 14, kDma1Channel5 = 15, kDma1Channel6 = 16, kDma1Channel7 = 17, kAdc1_2 = 18,
              kUsbHpCanTx = 19, kUsbLpCanRx0 = 20, kCanRx1 = 21, kCanSce = 22, kExti9_5 = 23, kTim1Brk = 24,
              kTim1Up = 25, kTim1TrgCom = 26, kTim1Cc = 27, kTim2 = 28, kTim3 = 29, kTim4 = 30, kI2c1Ev = 31,
              kI2c1Er = 32, kI2c2Ev = 33, kI2c2Er = 34, kSpi1 = 35, kSpi2 = 36, kUsart1 = 37, kUsart2 = 38,
              kUsart3 = 39, kExti15_10 = 40, kRtcAlarm = 41, kUsbWakeUp = 42;
constexpr int kCount = 43;
// The interrupt of DMA1 channel 1..7.
constexpr int dma1Channel(int channel) { return kDma1Channel1 + channel - 1; }
}  // namespace irq

// ------------------------------------------------------------ RCC (RM0008 section 7)
namespace rcc {
// Oscillators. HSE and LSE are the board's crystals; LSI is the typical
// figure of the data sheet (30 to 60 kHz).
constexpr std::uint32_t kHsiHz = 8000000u;
constexpr std::uint32_t kHseHz = 8000000u;
constexpr std::uint32_t kLseHz = 32768u;
constexpr std::uint32_t kLsiHz = 40000u;
// From enable to ready (STM32F103x8 data sheet: tSU(HSI) 2 us and tSU(LSI)
// 85 us at most, tSU(HSE) 2 ms for an 8 MHz crystal and tSU(LSE) 3 s
// typical, PLL lock 200 us at most).
constexpr std::uint32_t kHsiStartupUs = 2;
constexpr std::uint32_t kLsiStartupUs = 85;
constexpr std::uint32_t kHseStartupUs = 2000;
constexpr std::uint32_t kLseStartupUs = 3000000;
constexpr std::uint32_t kPllLockUs = 200;
// Limits of the clock tree.
constexpr std::uint32_t kMaxSysclkHz = 72000000u;
constexpr std::uint32_t kMaxPclk1Hz = 36000000u;

// Register offsets.
constexpr std::uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2rstr = 0x0C, kApb1rstr = 0x10,
                        kAhbenr = 0x14, kApb2enr = 0x18, kApb1enr = 0x1C, kBdcr = 0x20, kCsr = 0x24;

// RCC_CR
constexpr std::uint32_t kCrHsiOn = 1u << 0;
constexpr std::uint32_t kCrHsiRdy = 1u << 1;
constexpr std::uint32_t kCrHsiTrimMask = 0x1Fu << 3;
constexpr unsigned kCrHsiTrimShift = 3;
constexpr std::uint32_t kCrHseOn = 1u << 16;
constexpr std::uint32_t kCrHseRdy = 1u << 17;
constexpr std::uint32_t kCrHseByp = 1u << 18;
constexpr std::uint32_t kCrCssOn = 1u << 19;
constexpr std::uint32_t kCrPllOn = 1u << 24;
constexpr std::uint32_t kCrPllRdy = 1u << 25;
constexpr std::uint32_t kCrWritable = kCrHsiOn | kCrHsiTrimMask | kCrHseOn | kCrHseByp | kCrCssOn | kCrPllOn;
constexpr std::uint32_t kCrReset = kCrHsiOn | kCrHsiRdy | (16u << kCrHsiTrimShift);  // HSI on, trimmed to the middle

// RCC_CFGR
constexpr std::uint32_t kCfgrSwMask = 3u << 0;
constexpr std::uint32_t kCfgrSwsMask = 3u << 2;
constexpr unsigned kCfgrSwsShift = 2;
constexpr std::uint32_t kCfgrHpreMask = 0xFu << 4;
constexpr unsigned kCfgrHpreShift = 4;
constexpr std::uint32_t kCfgrPpre1Mask = 7u << 8;
constexpr unsigned kCfgrPpre1Shift = 8;
constexpr std::uint32_t kCfgrPpre2Mask = 7u << 11;
constexpr unsigned kCfgrPpre2Shift = 11;
constexpr std::uint32_t kCfgrAdcpreMask = 3u << 14;
constexpr std::uint32_t kCfgrPllSrcHse = 1u << 16;
constexpr std::uint32_t kCfgrPllXtPre = 1u << 17;
constexpr std::uint32_t kCfgrPllMulMask = 0xFu << 18;
constexpr unsigned kCfgrPllMulShift = 18;
constexpr std::uint32_t kCfgrUsbPre = 1u << 22;
constexpr std::uint32_t kCfgrMcoMask = 7u << 24;
constexpr std::uint32_t kCfgrSwHsi = 0, kCfgrSwHse = 1, kCfgrSwPll = 2;
constexpr std::uint32_t kCfgrPllBits = kCfgrPllSrcHse | kCfgrPllXtPre | kCfgrPllMulMask;
constexpr std::uint32_t kCfgrWritable = kCfgrSwMask | kCfgrHpreMask | kCfgrPpre1Mask | kCfgrPpre2Mask |
                                        kCfgrAdcpreMask | kCfgrPllBits | kCfgrUsbPre | kCfgrMcoMask;
// PLLMUL field to factor: 0 is x2, 14 and 15 are x16.
constexpr std::uint32_t pllFactor(std::uint32_t field) { return field >= 14u ? 16u : field + 2u; }
// HPRE and PPREx fields as right shifts of the clock.
constexpr std::uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr std::uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// RCC_CIR: the ready interrupt enables, and the bits that clear the ready
// flags and the clock security flag.
constexpr std::uint32_t kCirEnables = 0x1Fu << 8;
constexpr std::uint32_t kCirReadyClears = 0x1Fu << 16;
constexpr std::uint32_t kCirCssc = 1u << 23;

// Clock gates.
constexpr std::uint32_t kAhbDma1 = 1u << 0;
constexpr std::uint32_t kAhbSram = 1u << 2;
constexpr std::uint32_t kAhbFlitf = 1u << 4;
constexpr std::uint32_t kAhbCrc = 1u << 6;
constexpr std::uint32_t kAhbenrWritable = 0x557u;
constexpr std::uint32_t kAhbenrReset = kAhbSram | kAhbFlitf;
constexpr std::uint32_t kApb2Afio = 1u << 0;
constexpr std::uint32_t kApb2GpioA = 1u << 2;
constexpr std::uint32_t kApb2GpioB = 1u << 3;
constexpr std::uint32_t kApb2GpioC = 1u << 4;
constexpr std::uint32_t kApb2GpioD = 1u << 5;
constexpr std::uint32_t kApb2GpioE = 1u << 6;
constexpr std::uint32_t kApb2Adc1 = 1u << 9;
constexpr std::uint32_t kApb2Adc2 = 1u << 10;
constexpr std::uint32_t kApb2Tim1 = 1u << 11;
constexpr std::uint32_t kApb2Spi1 = 1u << 12;
constexpr std::uint32_t kApb2Usart1 = 1u << 14;
constexpr std::uint32_t kApb2enrWritable = 0x0038FFFDu;
constexpr std::uint32_t kApb1Tim2 = 1u << 0;
constexpr std::uint32_t kApb1Tim3 = 1u << 1;
constexpr std::uint32_t kApb1Tim4 = 1u << 2;
constexpr std::uint32_t kApb1Wwdg = 1u << 11;
constexpr std::uint32_t kApb1Spi2 = 1u << 14;
constexpr std::uint32_t kApb1Usart2 = 1u << 17;
constexpr std::uint32_t kApb1Usart3 = 1u << 18;
constexpr std::uint32_t kApb1I2c1 = 1u << 21;
constexpr std::uint32_t kApb1I2c2 = 1u << 22;
constexpr std::uint32_t kApb1Usb = 1u << 23;
constexpr std::uint32_t kApb1Can = 1u << 25;
constexpr std::uint32_t kApb1Bkp = 1u << 27;
constexpr std::uint32_t kApb1Pwr = 1u << 28;
constexpr std::uint32_t kApb1enrWritable = 0x3AFEC9FFu;

// RCC_BDCR (backup domain: reset only by a backup-domain reset)
constexpr std::uint32_t kBdcrLseOn = 1u << 0;
constexpr std::uint32_t kBdcrLseRdy = 1u << 1;
constexpr std::uint32_t kBdcrLseByp = 1u << 2;
constexpr std::uint32_t kBdcrRtcSelMask = 3u << 8;
constexpr unsigned kBdcrRtcSelShift = 8;
constexpr std::uint32_t kBdcrRtcSelLse = 1u << 8;
constexpr std::uint32_t kBdcrRtcSelLsi = 2u << 8;
constexpr std::uint32_t kBdcrRtcSelHseDiv128 = 3u << 8;
constexpr std::uint32_t kBdcrRtcEn = 1u << 15;
constexpr std::uint32_t kBdcrBdRst = 1u << 16;
constexpr std::uint32_t kHseRtcDivider = 128u;

// RCC_CSR (reset by a system reset, its flags by a power reset only)
constexpr std::uint32_t kCsrLsiOn = 1u << 0;
constexpr std::uint32_t kCsrLsiRdy = 1u << 1;
constexpr std::uint32_t kCsrRmvf = 1u << 24;
constexpr std::uint32_t kCsrPinRstf = 1u << 26;
constexpr std::uint32_t kCsrPorRstf = 1u << 27;
constexpr std::uint32_t kCsrSftRstf = 1u << 28;
constexpr std::uint32_t kCsrIwdgRstf = 1u << 29;
constexpr std::uint32_t kCsrWwdgRstf = 1u << 30;
constexpr std::uint32_t kCsrLpwrRstf = 1u << 31;
constexpr std::uint32_t kCsrResetFlags = 0xFCu << 24;
constexpr std::uint32_t kCsrPowerOnReset = kCsrPinRstf | kCsrPorRstf;
}  // namespace rcc

// ------------------------------------------------------------ flash interface (RM0008 section 3.3.3)
namespace flash {
constexpr std::uint32_t kAcr = 0x00, kKeyr = 0x04, kOptkeyr = 0x08, kSr = 0x0C, kCr = 0x10, kAr = 0x14,
                        kObr = 0x1C, kWrpr = 0x20;
constexpr std::uint32_t kAcrLatencyMask = 7u;
constexpr std::uint32_t kAcrHlfcya = 1u << 3;
constexpr std::uint32_t kAcrPrefetchEnable = 1u << 4;
constexpr std::uint32_t kAcrPrefetchStatus = 1u << 5;
constexpr std::uint32_t kAcrWritable = kAcrLatencyMask | kAcrHlfcya | kAcrPrefetchEnable;
constexpr std::uint32_t kAcrReset = kAcrPrefetchEnable | kAcrPrefetchStatus;
// Wait states SYSCLK needs: 0 up to 24 MHz, 1 up to 48 MHz, 2 above.
constexpr unsigned waitStatesFor(std::uint32_t sysclkHz) {
  return sysclkHz > 48000000u ? 2u : sysclkHz > 24000000u ? 1u : 0u;
}
}  // namespace flash

// ------------------------------------------------------------ PWR (RM0008 section 5)
namespace pwr {
constexpr std::uint32_t kCr = 0x00, kCsr = 0x04;
constexpr std::uint32_t kCrDbp = 1u << 8;
constexpr std::uint32_t kCrWritable = 0x1FFu;
constexpr std::uint32_t kCsrEwup = 1u << 8;
}  // namespace pwr

// ------------------------------------------------------------ BKP (RM0008 section 6)
namespace bkp {
constexpr std::uint32_t kDr1 = 0x04;  // DR1..DR10 every 4 bytes
constexpr int kDataRegisters = 10;
constexpr std::uint32_t kRtccr = 0x2C, kCr = 0x30, kCsr = 0x34;
constexpr std::uint32_t kRtccrOutputMask = 7u << 7;  // CCO, ASOE, ASOS
constexpr std::uint32_t kRtccrWritable = 0x3FFu;
constexpr std::uint32_t kCrWritable = 3u;          // TPE, TPAL
constexpr std::uint32_t kCsrCte = 1u << 0, kCsrCti = 1u << 1, kCsrTpie = 1u << 2, kCsrTef = 1u << 8,
                        kCsrTif = 1u << 9;
}  // namespace bkp

// ------------------------------------------------------------ RTC (RM0008 section 18)
namespace rtc {
constexpr std::uint32_t kCrh = 0x00, kCrl = 0x04, kPrlh = 0x08, kPrll = 0x0C, kDivh = 0x10, kDivl = 0x14,
                        kCnth = 0x18, kCntl = 0x1C, kAlrh = 0x20, kAlrl = 0x24;
constexpr std::uint32_t kCrhSecie = 1u << 0, kCrhAlrie = 1u << 1, kCrhOwie = 1u << 2;
constexpr std::uint32_t kCrhWritable = kCrhSecie | kCrhAlrie | kCrhOwie;
constexpr std::uint32_t kCrlSecf = 1u << 0;
constexpr std::uint32_t kCrlAlrf = 1u << 1;
constexpr std::uint32_t kCrlOwf = 1u << 2;
constexpr std::uint32_t kCrlRsf = 1u << 3;
constexpr std::uint32_t kCrlCnf = 1u << 4;
constexpr std::uint32_t kCrlRtoff = 1u << 5;
constexpr std::uint32_t kCrlFlags = kCrlSecf | kCrlAlrf | kCrlOwf | kCrlRsf;  // cleared by a written 0
constexpr std::uint32_t kCrlReset = kCrlRtoff;
constexpr std::uint32_t kPrlMask = 0xFFFFFu;
constexpr std::uint32_t kPrlReset = 0x8000u;
constexpr std::uint32_t kAlrReset = 0xFFFFFFFFu;
// RTC clocks a write takes to reach the RTC's own domain (RTOFF low
// meanwhile), and a resynchronisation of the APB side (RSF).
constexpr unsigned kWriteClocks = 3;
constexpr unsigned kSyncClocks = 2;
}  // namespace rtc

// ------------------------------------------------------------ GPIO (RM0008 section 9.2)
namespace gpio {
constexpr int kPorts = 4;  // A-D on the 48-pin package
constexpr int kPinsPerPort = 16;
constexpr std::uint32_t kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10, kBrr = 0x14,
                        kLckr = 0x18;
// A pin's CRL/CRH nibble: CNF[1:0] MODE[1:0]; MODE 0 is an input.
constexpr std::uint32_t kModeMask = 3u;
constexpr unsigned kCnfShift = 2;
constexpr std::uint32_t kCnfInputAnalog = 0, kCnfInputFloating = 1, kCnfInputPull = 2;
constexpr std::uint32_t kCnfOutputPushPull = 0, kCnfOutputOpenDrain = 1, kCnfAltPushPull = 2,
                        kCnfAltOpenDrain = 3;
constexpr std::uint32_t kConfigAnalog = 0x0u;
constexpr std::uint32_t kCrReset = 0x44444444u;  // every pin a floating input
constexpr std::uint32_t kLckrLckk = 1u << 16;
constexpr std::uint32_t kLckrWritable = 0x1FFFFu;
// The nibble of pin `index` in CRL (0-7) or CRH (8-15).
constexpr unsigned configShift(int index) { return static_cast<unsigned>(index & 7) * 4u; }
// Pins the LQFP48 has: all of ports A and B, PC13-PC15, PD0-PD1 (OSC_IN/OUT).
constexpr bool bonded(int port, int index) { return !((port == 2 && index < 13) || (port == 3 && index > 1)); }

// The debug port's pins out of reset (RM0008 section 31.4): JTMS/SWDIO
// PA13 and JTDI PA15 pulled up, JTCK/SWCLK PA14 pulled down, NJTRST PB4
// pulled up, JTDO PB3 floating; each is the debug port's until SWJ_CFG
// reaches `releasedAt`.
enum class Pull : std::uint8_t { None, Up, Down };
struct DebugPin {
  int port, index;
  Pull pull;
  std::uint32_t releasedAt;  // the lowest AFIO_MAPR.SWJ_CFG that frees it
};
constexpr DebugPin kDebugPins[] = {
    {0, 13, Pull::Up, 4}, {0, 14, Pull::Down, 4}, {0, 15, Pull::Up, 2}, {1, 3, Pull::None, 2}, {1, 4, Pull::Up, 1},
};
}  // namespace gpio

// ------------------------------------------------------------ AFIO (RM0008 section 9.4)
namespace afio {
constexpr std::uint32_t kEvcr = 0x00, kMapr = 0x04, kExticr1 = 0x08, kMapr2 = 0x1C;  // EXTICR1..4 every 4 bytes
constexpr std::uint32_t kEvcrWritable = 0xFFu;
constexpr unsigned kMaprSwjCfgShift = 24;
constexpr std::uint32_t kMaprSwjCfgMask = 7u << kMaprSwjCfgShift;
constexpr std::uint32_t kMaprSwjNoJtag = 2u << kMaprSwjCfgShift;
constexpr std::uint32_t kMaprUsart2Remap = 1u << 3;
constexpr std::uint32_t kMaprWritable = 0x071FFFFFu;
constexpr std::uint32_t kMapr2Writable = 0x7E0u;
constexpr std::uint32_t kExticrWritable = 0xFFFFu;
}  // namespace afio

// ------------------------------------------------------------ EXTI (RM0008 section 10.3)
namespace exti {
constexpr std::uint32_t kImr = 0x00, kEmr = 0x04, kRtsr = 0x08, kFtsr = 0x0C, kSwier = 0x10, kPr = 0x14;
constexpr int kLines = 19;  // 0-15 the pins, 16 PVD, 17 RTC alarm, 18 USB wake-up
constexpr std::uint32_t kLineMask = (1u << kLines) - 1u;
constexpr int kRtcAlarmLine = 17;
// The interrupt a line raises: one each for 0-4, shared by 5-9 and by
// 10-15; the others' own.
constexpr int irqOfLine(int line) {
  return line <= 4    ? irq::kExti0 + line
         : line <= 9  ? irq::kExti9_5
         : line <= 15 ? irq::kExti15_10
         : line == 16 ? irq::kPvd
         : line == 17 ? irq::kRtcAlarm
                      : irq::kUsbWakeUp;
}
}  // namespace exti

// ------------------------------------------------------------ USART (RM0008 section 27)
namespace usart {
constexpr std::uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10, kCr3 = 0x14, kGtpr = 0x18;
constexpr std::uint32_t kSrPe = 1u << 0;
constexpr std::uint32_t kSrFe = 1u << 1;
constexpr std::uint32_t kSrNe = 1u << 2;
constexpr std::uint32_t kSrOre = 1u << 3;
constexpr std::uint32_t kSrIdle = 1u << 4;
constexpr std::uint32_t kSrRxne = 1u << 5;
constexpr std::uint32_t kSrTc = 1u << 6;
constexpr std::uint32_t kSrTxe = 1u << 7;
constexpr std::uint32_t kSrReset = kSrTc | kSrTxe;
// Cleared by a read of SR followed by a read of DR.
constexpr std::uint32_t kSrReadThenDrClears = kSrPe | kSrFe | kSrNe | kSrOre | kSrIdle;
constexpr std::uint32_t kCr1Sbk = 1u << 0;
constexpr std::uint32_t kCr1Rwu = 1u << 1;
constexpr std::uint32_t kCr1Re = 1u << 2;
constexpr std::uint32_t kCr1Te = 1u << 3;
constexpr std::uint32_t kCr1IdleIe = 1u << 4;
constexpr std::uint32_t kCr1RxneIe = 1u << 5;
constexpr std::uint32_t kCr1TcIe = 1u << 6;
constexpr std::uint32_t kCr1TxeIe = 1u << 7;
constexpr std::uint32_t kCr1PeIe = 1u << 8;
constexpr std::uint32_t kCr1Ps = 1u << 9;
constexpr std::uint32_t kCr1Pce = 1u << 10;
constexpr std::uint32_t kCr1M = 1u << 12;
constexpr std::uint32_t kCr1Ue = 1u << 13;
constexpr std::uint32_t kCr1Writable = 0x3FFFu;
constexpr std::uint32_t kCr2ClkEn = 1u << 11;
constexpr std::uint32_t kCr2StopMask = 3u << 12;
constexpr std::uint32_t kCr2LinEn = 1u << 14;
constexpr std::uint32_t kCr2Writable = 0x7F7Fu;
constexpr std::uint32_t kCr3Eie = 1u << 0;
constexpr std::uint32_t kCr3Iren = 1u << 1;
constexpr std::uint32_t kCr3HdSel = 1u << 3;
constexpr std::uint32_t kCr3ScEn = 1u << 5;
constexpr std::uint32_t kCr3Dmar = 1u << 6;
constexpr std::uint32_t kCr3Dmat = 1u << 7;
constexpr std::uint32_t kCr3Rtse = 1u << 8;
constexpr std::uint32_t kCr3Ctse = 1u << 9;
constexpr std::uint32_t kCr3Writable = 0x7FFu;
constexpr std::uint32_t kDrMask = 0x1FFu;
// Line bits of an 8N1 frame: start, eight data, stop (an idle frame too).
constexpr unsigned kFrameBits = 10;
}  // namespace usart

// ------------------------------------------------------------ DMA (RM0008 section 13)
namespace dma {
constexpr std::uintptr_t kDma1Base = base::kDma1;
constexpr std::uint32_t kIsr = 0x00, kIfcr = 0x04;
constexpr int kChannels = 7;
// Channel n's registers (1-based) start at 0x08 + 20 * (n - 1).
constexpr std::uintptr_t kChannel1Base = kDma1Base + 0x08u;
constexpr std::uint32_t kChannel1 = 0x08u;
constexpr std::uintptr_t kChannelStride = 20u;
constexpr std::uint32_t kCcr = 0x0, kCndtr = 0x4, kCpar = 0x8, kCmar = 0xC;  // within a channel
constexpr std::uint32_t kCcrEn = 1u << 0;
constexpr std::uint32_t kCcrTcie = 1u << 1;
constexpr std::uint32_t kCcrHtie = 1u << 2;
constexpr std::uint32_t kCcrTeie = 1u << 3;
constexpr std::uint32_t kCcrDir = 1u << 4;
constexpr std::uint32_t kCcrCirc = 1u << 5;
constexpr std::uint32_t kCcrPinc = 1u << 6;
constexpr std::uint32_t kCcrMinc = 1u << 7;
constexpr unsigned kCcrMsizeShift = 10;
constexpr std::uint32_t kCcrMem2Mem = 1u << 14;
constexpr std::uint32_t kCcrWritable = 0x7FFFu;
constexpr std::uint32_t kCndtrMask = 0xFFFFu;
// Flags of one channel in ISR/IFCR, shifted by 4 per channel.
constexpr std::uint32_t kFlagGlobal = 1u << 0;
constexpr std::uint32_t kFlagComplete = 1u << 1;
constexpr std::uint32_t kFlagHalf = 1u << 2;
constexpr std::uint32_t kFlagError = 1u << 3;
constexpr std::uint32_t kFlagsMask = 0x0FFFFFFFu;
// USART2 reception is channel 6's request (RM0008 table 78).
constexpr int kUsart2RxChannel = 6;
}  // namespace dma

// ------------------------------------------------------------ general-purpose timers (RM0008 section 15)
namespace tim {
constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14,
                        kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C,
                        kCcr1 = 0x34, kDcr = 0x48, kDmar = 0x4C;
constexpr std::uint32_t kCr1Cen = 1u << 0;
constexpr std::uint32_t kCr1Udis = 1u << 1;
constexpr std::uint32_t kCr1Urs = 1u << 2;
constexpr std::uint32_t kCr1Opm = 1u << 3;
constexpr std::uint32_t kCr1Dir = 1u << 4;
constexpr std::uint32_t kCr1CmsMask = 3u << 5;
constexpr std::uint32_t kCr1Arpe = 1u << 7;
constexpr std::uint32_t kCr1CkdMask = 3u << 8;
constexpr std::uint32_t kCr1Writable = 0x3FFu;
constexpr std::uint32_t kCr2Writable = 0xF8u;
constexpr std::uint32_t kSmcrSmsMask = 7u;
constexpr std::uint32_t kSmcrWritable = 0xFFF7u;
constexpr std::uint32_t kDierUie = 1u << 0;
constexpr std::uint32_t kDierWritable = 0x5F5Fu;
constexpr std::uint32_t kSrUif = 1u << 0;
constexpr std::uint32_t kEgrUg = 1u << 0;
constexpr std::uint32_t kCounterMask = 0xFFFFu;
constexpr std::uint32_t kArrReset = 0xFFFFu;
}  // namespace tim

// ------------------------------------------------------------ DBGMCU (RM0008 section 31.16)
namespace dbgmcu {
constexpr std::uint32_t kIdcode = 0x0, kCr = 0x4;
// DEV_ID 0x410 (medium density), REV_ID 0x2003 (revision Y). Erratum of
// the medium-density parts: both registers read 0 unless a debugger is
// connected.
constexpr std::uint32_t kIdcodeValue = 0x20036410u;
constexpr std::uint32_t kCrWritable = 0x0001FFE7u;  // the stop, sleep, standby, trace and freeze bits of the F103's units
}  // namespace dbgmcu

}  // namespace chip
