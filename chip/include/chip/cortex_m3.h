// The STM32F103's Cortex-M3 core (r1p1) as the ARMv7-M Architecture
// Reference Manual and the Cortex-M3 technical reference describe it: the
// exception numbers, the system control space (SysTick, NVIC, SCB), the
// debug and trace registers (CoreDebug, DWT, ITM) and the ST choices in
// them (four priority bits, the SysTick calibration value). Written once,
// for the emulated core, the register-level HAL and the kernel's port.
#pragma once

#include <cstdint>

namespace chip {

// Exception numbers; a device interrupt n is exception 16 + n.
namespace exception {
constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvCall = 11,
              kDebugMonitor = 12, kPendSv = 14, kSysTick = 15;
constexpr int kFirstIrq = 16;
constexpr int ofIrq(int irq) { return kFirstIrq + irq; }
}  // namespace exception

// EXC_RETURN: the value in LR whose branch ends a handler.
namespace exc_return {
constexpr std::uint32_t kHandler = 0xFFFFFFF1u;       // to handler mode, main stack
constexpr std::uint32_t kThreadMain = 0xFFFFFFF9u;    // to thread mode, main stack
constexpr std::uint32_t kThreadProcess = 0xFFFFFFFDu; // to thread mode, process stack
}  // namespace exc_return

namespace scs {
constexpr std::uint32_t kBase = 0xE000E000u;
constexpr std::uint32_t kSize = 0x1000u;
constexpr std::uint32_t kIctr = 0xE000E004u;
constexpr std::uint32_t kStir = 0xE000EF00u;
}  // namespace scs

namespace systick {
constexpr std::uint32_t kCtrl = 0xE000E010u, kLoad = 0xE000E014u, kVal = 0xE000E018u, kCalib = 0xE000E01Cu;
constexpr std::uint32_t kEnable = 1u << 0;
constexpr std::uint32_t kTickInt = 1u << 1;
constexpr std::uint32_t kClkSourceCore = 1u << 2;
constexpr std::uint32_t kCountFlag = 1u << 16;
constexpr std::uint32_t kCounterMask = 0xFFFFFFu;
// HCLK / 8 is the external clock: 9000 counts are 1 ms at 72 MHz (RM0008).
constexpr unsigned kExternalDivider = 8;
constexpr std::uint32_t kCalibValue = 9000u;
}  // namespace systick

namespace nvic {
constexpr std::uint32_t kIser = 0xE000E100u, kIcer = 0xE000E180u, kIspr = 0xE000E200u, kIcpr = 0xE000E280u,
                        kIabr = 0xE000E300u, kIpr = 0xE000E400u;
// The STM32F103 implements the upper four bits of each priority byte.
constexpr unsigned kPriorityBits = 4;
constexpr std::uint32_t kPriorityMask = 0xF0u;
}  // namespace nvic

namespace scb {
constexpr std::uint32_t kCpuid = 0xE000ED00u, kIcsr = 0xE000ED04u, kVtor = 0xE000ED08u, kAircr = 0xE000ED0Cu,
                        kScr = 0xE000ED10u, kCcr = 0xE000ED14u, kShpr1 = 0xE000ED18u, kShcsr = 0xE000ED24u,
                        kCfsr = 0xE000ED28u, kHfsr = 0xE000ED2Cu, kDfsr = 0xE000ED30u, kMmfar = 0xE000ED34u,
                        kBfar = 0xE000ED38u, kAfsr = 0xE000ED3Cu;
constexpr std::uint32_t kCpuidValue = 0x411FC231u;  // Cortex-M3 r1p1
constexpr std::uint32_t kIcsrVectActiveMask = 0x1FFu;
constexpr std::uint32_t kIcsrRetToBase = 1u << 11;
constexpr unsigned kIcsrVectPendingShift = 12;
constexpr std::uint32_t kIcsrIsrPending = 1u << 22;
constexpr std::uint32_t kIcsrPendStClr = 1u << 25;
constexpr std::uint32_t kIcsrPendStSet = 1u << 26;
constexpr std::uint32_t kIcsrPendSvClr = 1u << 27;
constexpr std::uint32_t kIcsrPendSvSet = 1u << 28;
constexpr std::uint32_t kIcsrNmiPendSet = 1u << 31;
constexpr std::uint32_t kVtorMask = 0x3FFFFF80u;
constexpr std::uint32_t kAircrVectKey = 0x05FAu << 16;
constexpr std::uint32_t kAircrVectKeyStat = 0xFA05u << 16;
constexpr std::uint32_t kAircrSysResetReq = 1u << 2;
constexpr unsigned kAircrPriGroupShift = 8;
constexpr std::uint32_t kAircrPriGroupMask = 7u << kAircrPriGroupShift;
constexpr std::uint32_t kScrWritable = 0x16u;  // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
constexpr std::uint32_t kCcrStkAlign = 1u << 9;
constexpr std::uint32_t kCcrWritable = 0x31Bu;
constexpr std::uint32_t kShcsrEnables = 7u << 16;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
constexpr std::uint32_t kShcsrMemFaultEna = 1u << 16;
constexpr std::uint32_t kShcsrBusFaultEna = 1u << 17;
constexpr std::uint32_t kShcsrUsgFaultEna = 1u << 18;
// Index into SHPR of an exception number 4..15.
constexpr unsigned shprIndex(unsigned exception) { return exception - 4u; }
constexpr unsigned kSvCallException = 11;
constexpr unsigned kPendSvException = 14;
constexpr unsigned kSysTickException = 15;
}  // namespace scb

// Debug exception and monitor control: TRCENA powers the DWT and ITM.
namespace coredebug {
constexpr std::uint32_t kDhcsr = 0xE000EDF0u, kDemcr = 0xE000EDFCu;
constexpr std::uint32_t kDhcsrDebugEn = 1u << 0;
constexpr std::uint32_t kDemcrTrcEna = 1u << 24;
constexpr std::uint32_t kDemcrWritable = 0x010F07F1u;
}  // namespace coredebug

// Data watchpoint and trace unit: the core cycle counter.
namespace dwt {
constexpr std::uint32_t kCtrl = 0xE0001000u, kCyccnt = 0xE0001004u;
constexpr std::uint32_t kCtrlCycCntEna = 1u << 0;
constexpr std::uint32_t kCtrlNumComp4 = 4u << 28;
}  // namespace dwt

// The private peripheral bus: the core's own components, then those of the
// chip's debug (TPIU, ETM, ST's DBGMCU) and the ROM table.
namespace ppb {
constexpr std::uint32_t kBase = 0xE0000000u;
constexpr std::uint32_t kSize = 0x00100000u;
constexpr std::uint32_t kTpiu = 0xE0040000u;
constexpr std::uint32_t kEtm = 0xE0041000u;
constexpr std::uint32_t kRomTable = 0xE00FF000u;
constexpr std::uint32_t kComponentSize = 0x1000u;
}  // namespace ppb

// Instrumentation trace: 32 stimulus ports.
namespace itm {
constexpr std::uint32_t kBase = 0xE0000000u;
constexpr std::uint32_t kSize = 0x3000u;  // ITM, DWT and FPB
constexpr std::uint32_t kPort0 = 0xE0000000u;
constexpr std::uint32_t kPortsEnd = 0xE0000080u;
constexpr std::uint32_t kTer = 0xE0000E00u, kTpr = 0xE0000E40u, kTcr = 0xE0000E80u, kLar = 0xE0000FB0u;
constexpr std::uint32_t kTcrItmEna = 1u << 0;
constexpr std::uint32_t kTprMask = 0xFu;
}  // namespace itm

}  // namespace chip
