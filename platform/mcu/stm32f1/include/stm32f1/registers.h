// Register blocks of the STM32F103 and its Cortex-M3 core that the
// microcontroller layer and the kernel port program, laid out as structs
// over the chip's addresses. The addresses, offsets and bits are the chip's
// facts (chip/): each layout is checked against their offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/cortex_m3.h"
#include "chip/stm32f103.h"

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

// The chip's bit fields under the names this layer uses.
namespace systick = chip::systick;
namespace scb = chip::scb;
namespace coredebug = chip::coredebug;
namespace dwt = chip::dwt;
namespace itm = chip::itm;
namespace flash = chip::flash;
namespace rcc = chip::rcc;
namespace pwr = chip::pwr;
namespace bkp = chip::bkp;
namespace afio = chip::afio;
namespace dma = chip::dma;
namespace usart = chip::usart;
namespace tim = chip::tim;
namespace rtc = chip::rtc;
constexpr unsigned kNvicPriorityBits = chip::nvic::kPriorityBits;
constexpr std::uintptr_t kGpioABase = chip::base::kGpioA;
constexpr std::uintptr_t kGpioStride = chip::base::kBlockSize;

// ------------------------------------------------------------ Cortex-M3 core
struct SysTickRegs {
  Reg CTRL, LOAD, VAL, CALIB;
};
static_assert(offsetof(SysTickRegs, CALIB) == systick::kCalib - systick::kCtrl, "SysTick layout");
inline SysTickRegs& sysTick() { return block<SysTickRegs>(systick::kCtrl); }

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
static_assert(offsetof(NvicRegs, ICER) == chip::nvic::kIcer - chip::nvic::kIser &&
                  offsetof(NvicRegs, ISPR) == chip::nvic::kIspr - chip::nvic::kIser &&
                  offsetof(NvicRegs, ICPR) == chip::nvic::kIcpr - chip::nvic::kIser &&
                  offsetof(NvicRegs, IABR) == chip::nvic::kIabr - chip::nvic::kIser &&
                  offsetof(NvicRegs, IPR) == chip::nvic::kIpr - chip::nvic::kIser,
              "NVIC layout");
inline NvicRegs& nvic() { return block<NvicRegs>(chip::nvic::kIser); }

struct ScbRegs {
  Reg CPUID, ICSR, VTOR, AIRCR, SCR, CCR;
  volatile std::uint8_t SHPR[12];  // system handler priorities, exceptions 4..15
  Reg SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR;
};
static_assert(offsetof(ScbRegs, CCR) == scb::kCcr - scb::kCpuid && offsetof(ScbRegs, SHPR) == scb::kShpr1 - scb::kCpuid &&
                  offsetof(ScbRegs, SHCSR) == scb::kShcsr - scb::kCpuid &&
                  offsetof(ScbRegs, AFSR) == scb::kAfsr - scb::kCpuid,
              "SCB layout");
inline ScbRegs& scbRegs() { return block<ScbRegs>(scb::kCpuid); }

struct CoreDebugRegs {
  Reg DHCSR, DCRSR, DCRDR, DEMCR;
};
static_assert(offsetof(CoreDebugRegs, DEMCR) == coredebug::kDemcr - coredebug::kDhcsr, "CoreDebug layout");
inline CoreDebugRegs& coreDebugRegs() { return block<CoreDebugRegs>(coredebug::kDhcsr); }

struct DwtRegs {
  Reg CTRL, CYCCNT;
};
static_assert(offsetof(DwtRegs, CYCCNT) == dwt::kCyccnt - dwt::kCtrl, "DWT layout");
inline DwtRegs& dwtRegs() { return block<DwtRegs>(dwt::kCtrl); }

struct ItmRegs {
  Reg PORT[32];
  std::uint32_t reserved0[864];
  Reg TER;
  std::uint32_t reserved1[15];
  Reg TPR;
  std::uint32_t reserved2[15];
  Reg TCR;
};
static_assert(offsetof(ItmRegs, TER) == itm::kTer - itm::kBase && offsetof(ItmRegs, TPR) == itm::kTpr - itm::kBase &&
                  offsetof(ItmRegs, TCR) == itm::kTcr - itm::kBase,
              "ITM layout");
inline ItmRegs& itmRegs() { return block<ItmRegs>(itm::kBase); }

// ------------------------------------------------------------ STM32F103
struct FlashRegs {
  Reg ACR, KEYR, OPTKEYR, SR, CR, AR, reserved, OBR, WRPR;
};
static_assert(offsetof(FlashRegs, AR) == flash::kAr && offsetof(FlashRegs, WRPR) == flash::kWrpr, "FLASH layout");
inline FlashRegs& flashRegs() { return block<FlashRegs>(chip::base::kFlashInterface); }

struct RccRegs {
  Reg CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
};
static_assert(offsetof(RccRegs, AHBENR) == rcc::kAhbenr && offsetof(RccRegs, BDCR) == rcc::kBdcr &&
                  offsetof(RccRegs, CSR) == rcc::kCsr,
              "RCC layout");
inline RccRegs& rccRegs() { return block<RccRegs>(chip::base::kRcc); }

struct PwrRegs {
  Reg CR, CSR;
};
static_assert(offsetof(PwrRegs, CSR) == pwr::kCsr, "PWR layout");
inline PwrRegs& pwrRegs() { return block<PwrRegs>(chip::base::kPwr); }

struct BkpRegs {
  std::uint32_t reserved;
  Reg DR[10];
  Reg RTCCR, CR, CSR;
};
static_assert(offsetof(BkpRegs, DR) == bkp::kDr1 && offsetof(BkpRegs, RTCCR) == bkp::kRtccr &&
                  offsetof(BkpRegs, CSR) == bkp::kCsr,
              "BKP layout");
inline BkpRegs& bkpRegs() { return block<BkpRegs>(chip::base::kBkp); }

struct AfioRegs {
  Reg EVCR, MAPR, EXTICR[4], reserved, MAPR2;
};
static_assert(offsetof(AfioRegs, EXTICR) == afio::kExticr1 && offsetof(AfioRegs, MAPR2) == afio::kMapr2,
              "AFIO layout");
inline AfioRegs& afioRegs() { return block<AfioRegs>(chip::base::kAfio); }

struct ExtiRegs {
  Reg IMR, EMR, RTSR, FTSR, SWIER, PR;
};
static_assert(offsetof(ExtiRegs, PR) == chip::exti::kPr, "EXTI layout");
inline ExtiRegs& extiRegs() { return block<ExtiRegs>(chip::base::kExti); }

struct DmaRegs {
  Reg ISR, IFCR;
};
static_assert(offsetof(DmaRegs, IFCR) == dma::kIfcr, "DMA layout");
inline DmaRegs& dma1Regs() { return block<DmaRegs>(dma::kDma1Base); }

}  // namespace stm32f1
