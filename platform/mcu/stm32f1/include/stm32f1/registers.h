// Register blocks of the STM32F103 and its Cortex-M3 core that the
// microcontroller layer and the kernel port program, with the bit fields
// they use. Addresses and layouts from the reference manual (RM0008) and
// the Cortex-M3 technical reference.
#pragma once

#include <cstdint>

namespace stm32f1 {

using Reg = volatile std::uint32_t;

#if defined(__arm__)
template <typename Block>
inline Block& block(std::uintptr_t address) {
  return *reinterpret_cast<Block*>(address);
}
inline void cpuNop() { __asm volatile("nop"); }
inline void dataBarrier() { __asm volatile("dsb\n isb" ::: "memory"); }
// Called on every turn of a polling loop.
inline void pollTurn() {}
#else
// On the host this layer runs only in its unit tests: the chip's address
// ranges are plain memory there, and each polling turn lets the test's
// clock advance so that timeouts expire.
std::uintptr_t hostRegisterAddress(std::uintptr_t chipAddress);
void pollTurn();
template <typename Block>
inline Block& block(std::uintptr_t address) {
  return *reinterpret_cast<Block*>(hostRegisterAddress(address));
}
inline void cpuNop() {}
inline void dataBarrier() {}
#endif

// ------------------------------------------------------------ Cortex-M3 core
struct SysTickRegs {
  Reg CTRL, LOAD, VAL, CALIB;
};
namespace systick {
constexpr std::uint32_t kEnable = 1u << 0;
constexpr std::uint32_t kTickInt = 1u << 1;
constexpr std::uint32_t kClkSourceCore = 1u << 2;
}  // namespace systick
inline SysTickRegs& sysTick() { return block<SysTickRegs>(0xE000E010u); }

struct NvicRegs {
  Reg ISER[8];
  std::uint32_t reserved0[24];
  Reg ICER[8];
  std::uint32_t reserved1[24];
  Reg ISPR[8];
  std::uint32_t reserved2[24];
  Reg ICPR[8];
  std::uint32_t reserved3[24];
  Reg IABR[8];
  std::uint32_t reserved4[56];
  volatile std::uint8_t IPR[240];
};
inline NvicRegs& nvic() { return block<NvicRegs>(0xE000E100u); }

struct ScbRegs {
  Reg CPUID, ICSR, VTOR, AIRCR, SCR, CCR;
  volatile std::uint8_t SHPR[12];  // system handler priorities, exceptions 4..15
  Reg SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR;
};
namespace scb {
constexpr std::uint32_t kIcsrPendSvSet = 1u << 28;
constexpr std::uint32_t kIcsrPendStClr = 1u << 25;
constexpr std::uint32_t kIcsrPendSvClr = 1u << 27;
constexpr std::uint32_t kIcsrVectActiveMask = 0x1FFu;
constexpr std::uint32_t kCcrStkAlign = 1u << 9;
constexpr std::uint32_t kAircrVectKey = 0x05FAu << 16;
constexpr unsigned kAircrPriGroupShift = 8;
constexpr std::uint32_t kAircrPriGroupMask = 7u << kAircrPriGroupShift;
// Index into SHPR of an exception number 4..15.
constexpr unsigned shprIndex(unsigned exception) { return exception - 4u; }
constexpr unsigned kSvCallException = 11;
constexpr unsigned kPendSvException = 14;
constexpr unsigned kSysTickException = 15;
}  // namespace scb
inline ScbRegs& scbRegs() { return block<ScbRegs>(0xE000ED00u); }

// Debug exception and monitor control: TRCENA powers the DWT and ITM.
struct CoreDebugRegs {
  Reg DHCSR, DCRSR, DCRDR, DEMCR;
};
namespace coredebug {
constexpr std::uint32_t kDemcrTrcEna = 1u << 24;
}  // namespace coredebug
inline CoreDebugRegs& coreDebugRegs() { return block<CoreDebugRegs>(0xE000EDF0u); }

// Data watchpoint and trace unit: the core cycle counter.
struct DwtRegs {
  Reg CTRL, CYCCNT;
};
namespace dwt {
constexpr std::uint32_t kCtrlCycCntEna = 1u << 0;
}  // namespace dwt
inline DwtRegs& dwtRegs() { return block<DwtRegs>(0xE0001000u); }

// The STM32F103 implements the upper four bits of each priority byte.
constexpr unsigned kNvicPriorityBits = 4;

struct ItmRegs {
  Reg PORT[32];
  std::uint32_t reserved0[864];
  Reg TER;
  std::uint32_t reserved1[15];
  Reg TPR;
  std::uint32_t reserved2[15];
  Reg TCR;
};
namespace itm {
constexpr std::uint32_t kTcrItmEna = 1u << 0;
}  // namespace itm
inline ItmRegs& itmRegs() { return block<ItmRegs>(0xE0000000u); }

// ------------------------------------------------------------ STM32F103
struct FlashRegs {
  Reg ACR, KEYR, OPTKEYR, SR, CR, AR, reserved, OBR, WRPR;
};
namespace flash {
constexpr std::uint32_t kAcrLatencyMask = 7u;
constexpr std::uint32_t kAcrPrefetchEnable = 1u << 4;
}  // namespace flash
inline FlashRegs& flashRegs() { return block<FlashRegs>(0x40022000u); }

struct RccRegs {
  Reg CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
};
namespace rcc {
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

constexpr std::uint32_t kCfgrSwMask = 3u << 0;
constexpr std::uint32_t kCfgrSwsMask = 3u << 2;
constexpr unsigned kCfgrSwsShift = 2;
constexpr std::uint32_t kCfgrHpreMask = 0xFu << 4;
constexpr unsigned kCfgrHpreShift = 4;
constexpr std::uint32_t kCfgrPpre1Mask = 7u << 8;
constexpr unsigned kCfgrPpre1Shift = 8;
constexpr std::uint32_t kCfgrPpre2Mask = 7u << 11;
constexpr unsigned kCfgrPpre2Shift = 11;
constexpr std::uint32_t kCfgrPllSrcHse = 1u << 16;
constexpr std::uint32_t kCfgrPllXtPre = 1u << 17;
constexpr std::uint32_t kCfgrPllMulMask = 0xFu << 18;
constexpr unsigned kCfgrPllMulShift = 18;
constexpr std::uint32_t kCfgrSwHsi = 0, kCfgrSwHse = 1, kCfgrSwPll = 2;

constexpr std::uint32_t kBdcrLseOn = 1u << 0;
constexpr std::uint32_t kBdcrLseRdy = 1u << 1;
constexpr std::uint32_t kBdcrLseByp = 1u << 2;
constexpr std::uint32_t kBdcrRtcSelMask = 3u << 8;
constexpr std::uint32_t kBdcrRtcSelLse = 1u << 8;
constexpr std::uint32_t kBdcrRtcSelLsi = 2u << 8;
constexpr std::uint32_t kBdcrRtcSelHseDiv128 = 3u << 8;
constexpr std::uint32_t kBdcrRtcEn = 1u << 15;
constexpr std::uint32_t kBdcrBdRst = 1u << 16;

constexpr std::uint32_t kCsrLsiOn = 1u << 0;
constexpr std::uint32_t kCsrLsiRdy = 1u << 1;

constexpr std::uint32_t kAhbDma1 = 1u << 0;
constexpr std::uint32_t kApb2Afio = 1u << 0;
constexpr std::uint32_t kApb2GpioA = 1u << 2;
constexpr std::uint32_t kApb2GpioB = 1u << 3;
constexpr std::uint32_t kApb2GpioC = 1u << 4;
constexpr std::uint32_t kApb2GpioD = 1u << 5;
constexpr std::uint32_t kApb1Tim4 = 1u << 2;
constexpr std::uint32_t kApb1Usart2 = 1u << 17;
constexpr std::uint32_t kApb1Bkp = 1u << 27;
constexpr std::uint32_t kApb1Pwr = 1u << 28;

constexpr std::uint32_t kHsiHz = 8000000u;
constexpr std::uint32_t kHseHz = 8000000u;  // the board's crystal
constexpr std::uint32_t kLseHz = 32768u;
constexpr std::uint32_t kLsiHz = 40000u;
}  // namespace rcc
inline RccRegs& rccRegs() { return block<RccRegs>(0x40021000u); }

struct PwrRegs {
  Reg CR, CSR;
};
namespace pwr {
constexpr std::uint32_t kCrDbp = 1u << 8;
}  // namespace pwr
inline PwrRegs& pwrRegs() { return block<PwrRegs>(0x40007000u); }

struct BkpRegs {
  std::uint32_t reserved;
  Reg DR[10];
  Reg RTCCR, CR, CSR;
};
namespace bkp {
constexpr std::uint32_t kRtccrOutputMask = 7u << 7;  // CCO, ASOE, ASOS
}  // namespace bkp
inline BkpRegs& bkpRegs() { return block<BkpRegs>(0x40006C00u); }

struct AfioRegs {
  Reg EVCR, MAPR, EXTICR[4], reserved, MAPR2;
};
namespace afio {
constexpr unsigned kMaprSwjCfgShift = 24;
constexpr std::uint32_t kMaprSwjCfgMask = 7u << kMaprSwjCfgShift;
constexpr std::uint32_t kMaprSwjNoJtag = 2u << kMaprSwjCfgShift;
}  // namespace afio
inline AfioRegs& afioRegs() { return block<AfioRegs>(0x40010000u); }

struct ExtiRegs {
  Reg IMR, EMR, RTSR, FTSR, SWIER, PR;
};
inline ExtiRegs& extiRegs() { return block<ExtiRegs>(0x40010400u); }

constexpr std::uintptr_t kGpioABase = 0x40010800u;
constexpr std::uintptr_t kGpioStride = 0x400u;

struct DmaRegs {
  Reg ISR, IFCR;
};
namespace dma {
constexpr std::uintptr_t kDma1Base = 0x40020000u;
constexpr std::uintptr_t kChannel1Base = kDma1Base + 0x08u;
constexpr std::uintptr_t kChannelStride = 20u;
constexpr std::uint32_t kCcrEn = 1u << 0;
constexpr std::uint32_t kCcrTcie = 1u << 1;
constexpr std::uint32_t kCcrHtie = 1u << 2;
constexpr std::uint32_t kCcrTeie = 1u << 3;
constexpr std::uint32_t kCcrCirc = 1u << 5;
// Flags of one channel in ISR/IFCR, shifted by 4 per channel.
constexpr std::uint32_t kFlagGlobal = 1u << 0;
constexpr std::uint32_t kFlagComplete = 1u << 1;
constexpr std::uint32_t kFlagHalf = 1u << 2;
constexpr std::uint32_t kFlagError = 1u << 3;
}  // namespace dma
inline DmaRegs& dma1Regs() { return block<DmaRegs>(dma::kDma1Base); }

namespace usart {
constexpr std::uint32_t kSrPe = 1u << 0;
constexpr std::uint32_t kSrFe = 1u << 1;
constexpr std::uint32_t kSrNe = 1u << 2;
constexpr std::uint32_t kSrOre = 1u << 3;
constexpr std::uint32_t kSrRxne = 1u << 5;
constexpr std::uint32_t kCr1M = 1u << 12;
constexpr std::uint32_t kCr1Pce = 1u << 10;
constexpr std::uint32_t kCr1Ps = 1u << 9;
constexpr std::uint32_t kCr1TxeIe = 1u << 7;
constexpr std::uint32_t kCr1TcIe = 1u << 6;
constexpr std::uint32_t kCr1IdleIe = 1u << 4;
constexpr std::uint32_t kCr2StopMask = 3u << 12;
constexpr std::uint32_t kCr2LinEn = 1u << 14;
constexpr std::uint32_t kCr2ClkEn = 1u << 11;
constexpr std::uint32_t kCr3Iren = 1u << 1;
constexpr std::uint32_t kCr3HdSel = 1u << 3;
constexpr std::uint32_t kCr3ScEn = 1u << 5;
constexpr std::uint32_t kCr3Rtse = 1u << 8;
constexpr std::uint32_t kCr3Ctse = 1u << 9;
}  // namespace usart

namespace tim {
constexpr std::uint32_t kCr1Cen = 1u << 0;
constexpr std::uint32_t kCr1Dir = 1u << 4;
constexpr std::uint32_t kCr1CmsMask = 3u << 5;
constexpr std::uint32_t kCr1Arpe = 1u << 7;
constexpr std::uint32_t kCr1CkdMask = 3u << 8;
constexpr std::uint32_t kEgrUg = 1u << 0;
}  // namespace tim

namespace rtc {
constexpr std::uint32_t kCrlSecf = 1u << 0;
constexpr std::uint32_t kCrlAlrf = 1u << 1;
constexpr std::uint32_t kCrlOwf = 1u << 2;
constexpr std::uint32_t kCrlRsf = 1u << 3;
constexpr std::uint32_t kCrlCnf = 1u << 4;
constexpr std::uint32_t kCrlRtoff = 1u << 5;
}  // namespace rtc

}  // namespace stm32f1
