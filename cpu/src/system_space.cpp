// The Cortex-M3's own registers: NVIC, SCB, SysTick (system control
// space), DWT's cycle counter, CoreDebug's DEMCR and the ITM.
#include <cstdio>

#include "machine_impl.h"

namespace cpu {
namespace {

constexpr std::uint32_t kCpuid = 0x411FC231u;  // Cortex-M3 r1p1, the F103's core
constexpr std::uint32_t kSysTickCalib = 9000;   // 1 ms at HCLK/8 = 9 MHz (RM0008)
constexpr std::uint32_t kStEnable = 1u << 0, kStTickInt = 1u << 1, kStClkSource = 1u << 2, kStCountFlag = 1u << 16;
constexpr std::uint32_t kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27, kIcsrPendStSet = 1u << 26,
                        kIcsrPendStClr = 1u << 25, kIcsrNmiPendSet = 1u << 31;
constexpr std::uint32_t kDemcrTrcEna = 1u << 24;
constexpr std::uint32_t kDwtCycCntEna = 1u << 0;
constexpr std::uint32_t kDwtNumComp = 4u << 28;

}  // namespace

// ------------------------------------------------------------------ SysTick

// Core cycles per SysTick count: the core clock or HCLK / 8.
engine::Cycles Machine::Impl::sysTickPeriod() const { return (stCtrl & kStClkSource) ? 1u : 8u; }

std::uint32_t Machine::Impl::sysTickValue() {
  timedRead = true;
  if (!(stCtrl & kStEnable) || !stEvent.pending()) return stFrozenVal;
  const engine::Cycles tick = sysTickPeriod() * scaleNum;  // in board cycles x scaleDen
  const engine::Cycles left = (stReloadAt > clock.now() ? stReloadAt - clock.now() : 0) * scaleDen;
  // LOAD + 1 ticks a turn: LOAD down to 1, then 0 for one tick (the turn
  // begins when the counter reaches 0, at stReloadAt).
  const engine::Cycles ticks = (left + tick - 1) / tick;
  return ticks > (stLoad & 0xFFFFFFu) ? 0u : static_cast<std::uint32_t>(ticks);
}

// The counter reaches zero at stReloadAt: the flag goes up, the interrupt
// pends, and LOAD + 1 ticks later it is there again.
void Machine::Impl::sysTickSchedule() {
  stEvent.cancel();
  if (!(stCtrl & kStEnable) || (stLoad & 0xFFFFFFu) == 0) return;
  stEvent.at(stReloadAt, [this] {
    stCountFlag = true;
    if (stCtrl & kStTickInt) setPending(kSysTick);
    stReloadAt += toBoard(sysTickPeriod() * ((stLoad & 0xFFFFFFu) + 1u));
    sysTickSchedule();
  });
}

// ------------------------------------------------------------------ DWT

bool Machine::Impl::cycRunning() const { return (demcr & kDemcrTrcEna) && (dwtCtrl & kDwtCycCntEna); }

std::uint32_t Machine::Impl::cycCount() {
  timedRead = true;
  if (!cycRunning()) return cycBase;
  return cycBase + static_cast<std::uint32_t>(toCore(clock.now() - cycAnchor));
}

// ------------------------------------------------------------------ SCB

// SHCSR's active and pending bits of the system handlers, as they are now.
std::uint32_t Machine::Impl::shcsrStatus() const {
  static constexpr struct {
    int exception;
    int activeBit, pendedBit;
  } kBits[] = {{kMemManage, 0, 13}, {kBusFault, 1, 14}, {kUsageFault, 3, 12}, {kSvCall, 7, 15},
               {12, 8, -1}, {kPendSv, 10, -1}, {kSysTick, 11, -1}};
  std::uint32_t v = 0;
  for (const auto& b : kBits) {
    if (isActive(b.exception)) v |= 1u << b.activeBit;
    if (b.pendedBit >= 0 && pending[b.exception]) v |= 1u << b.pendedBit;
  }
  return v;
}

std::uint32_t Machine::Impl::icsr() {
  std::uint32_t v = activeStack.empty() ? 0u : static_cast<std::uint32_t>(activeStack.back());
  const int next = bestPending();
  if (next >= 0) v |= static_cast<std::uint32_t>(next) << 12;
  bool irqPending = false;
  for (int e = 16; e < kExceptionCount; ++e) irqPending = irqPending || pending[e];
  if (irqPending) v |= 1u << 22;
  if (activeStack.size() <= 1) v |= 1u << 11;  // RETTOBASE
  if (pending[kPendSv]) v |= kIcsrPendSvSet;
  if (pending[kSysTick]) v |= kIcsrPendStSet;
  return v;
}

std::uint32_t Machine::Impl::scsRead(std::uint32_t address, unsigned size) {
  const std::uint32_t word = address & ~3u;
  std::uint32_t v = 0;
  auto bits = [&](const auto& flags, int base) {
    std::uint32_t r = 0;
    for (int i = 0; i < 32; ++i) {
      const int e = base + i;
      if (e < kExceptionCount && flags[e]) r |= 1u << i;
    }
    return r;
  };
  if (word == 0xE000E004u) {
    v = 1;  // ICTR: 33..64 interrupt lines
  } else if (word == 0xE000E010u) {
    v = stCtrl | (stCountFlag ? kStCountFlag : 0u);
    stCountFlag = false;
  } else if (word == 0xE000E014u) {
    v = stLoad;
  } else if (word == 0xE000E018u) {
    v = sysTickValue();
  } else if (word == 0xE000E01Cu) {
    v = kSysTickCalib;
  } else if (word >= 0xE000E100u && word < 0xE000E108u) {
    v = bits(enabled, 16 + 32 * static_cast<int>((word - 0xE000E100u) / 4));
  } else if (word >= 0xE000E180u && word < 0xE000E188u) {
    v = bits(enabled, 16 + 32 * static_cast<int>((word - 0xE000E180u) / 4));
  } else if (word >= 0xE000E200u && word < 0xE000E208u) {
    v = bits(pending, 16 + 32 * static_cast<int>((word - 0xE000E200u) / 4));
  } else if (word >= 0xE000E280u && word < 0xE000E288u) {
    v = bits(pending, 16 + 32 * static_cast<int>((word - 0xE000E280u) / 4));
  } else if (word >= 0xE000E300u && word < 0xE000E308u) {
    std::array<bool, kExceptionCount> active{};
    for (int e : activeStack) active[e] = true;
    v = bits(active, 16 + 32 * static_cast<int>((word - 0xE000E300u) / 4));
  } else if (word >= 0xE000E400u && word < 0xE000E400u + kIrqCount) {
    const int irq = static_cast<int>(word - 0xE000E400u);
    for (int i = 0; i < 4 && irq + i < kIrqCount; ++i) v |= std::uint32_t{priority[16 + irq + i]} << (8 * i);
  } else if (word == 0xE000ED00u) {
    v = kCpuid;
  } else if (word == 0xE000ED04u) {
    v = icsr();
  } else if (word == 0xE000ED08u) {
    v = vtor;
  } else if (word == 0xE000ED0Cu) {
    v = 0xFA050000u | (priGroup << 8);
  } else if (word == 0xE000ED10u) {
    v = scr;
  } else if (word == 0xE000ED14u) {
    v = ccr;
  } else if (word >= 0xE000ED18u && word < 0xE000ED24u) {
    const int first = 4 + static_cast<int>(word - 0xE000ED18u);
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{priority[first + i]} << (8 * i);
  } else if (word == 0xE000ED24u) {
    v = shcsr | shcsrStatus();
  } else if (word == 0xE000ED28u) {
    v = cfsr;
  } else if (word == 0xE000ED2Cu) {
    v = hfsr;
  } else if (word == 0xE000ED34u) {
    v = mmfar;
  } else if (word == 0xE000ED38u) {
    v = bfar;
  } else if (word == 0xE000EDF0u) {
    v = itmAttached ? 1u : 0u;  // DHCSR.C_DEBUGEN: a debugger is attached
  } else if (word == 0xE000EDFCu) {
    v = demcr;
  } else {
    unmodelled(address, false);
    return 0;
  }
  return (v >> laneShift(address)) & laneMask(size);
}

// Each write goes to the block it falls in; within each, a word nothing
// implements is a reported violation.
void Machine::Impl::scsWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
  const std::uint32_t word = address & ~3u;
  if (word >= chip::systick::kCtrl && word <= chip::systick::kCalib) {
    sysTickWrite(address, size, value);
  } else if (word >= chip::nvic::kIser && word < chip::nvic::kIpr + kIrqCount) {
    nvicWrite(address, size, value);
  } else if (word >= chip::scb::kCpuid && word <= chip::scb::kAfsr) {
    scbWrite(address, size, value);
  } else if (word == chip::coredebug::kDemcr) {
    const bool wasRunning = cycRunning();
    const std::uint32_t count = cycCount();
    demcr = merged(demcr, address, size, value) & chip::coredebug::kDemcrWritable;
    if (wasRunning != cycRunning()) {
      cycBase = count;
      cycAnchor = clock.now();
    }
  } else if (word == chip::scs::kStir) {
    const int irq = static_cast<int>(value & 0x1FFu);
    if (irq < kIrqCount) setPending(chip::exception::ofIrq(irq));
  } else {
    unmodelled(address, true);
  }
}

void Machine::Impl::sysTickWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
  switch (address & ~3u) {
    case chip::systick::kCtrl: {
      const std::uint32_t was = stCtrl;
      if (was & kStEnable) stFrozenVal = sysTickValue();  // stopped, it keeps the value it had
      stCtrl = merged(stCtrl, address, size, value) & (kStEnable | kStTickInt | kStClkSource);
      if ((stCtrl & kStEnable) && !(was & kStEnable)) {
        // Counting from VAL; from 0 it first loads LOAD.
        const engine::Cycles ticks = stFrozenVal != 0 ? stFrozenVal : (stLoad & 0xFFFFFFu) + 1u;
        stReloadAt = clock.now() + toBoard(ticks * sysTickPeriod());
      }
      sysTickSchedule();
      return;
    }
    case chip::systick::kLoad:
      stLoad = merged(stLoad, address, size, value) & chip::systick::kCounterMask;
      if (!stEvent.pending()) sysTickSchedule();
      return;
    case chip::systick::kVal:
      // Any write clears the counter and the flag; counting goes on from 0.
      stFrozenVal = 0;
      stCountFlag = false;
      if (stCtrl & kStEnable) {
        stReloadAt = clock.now() + toBoard(((stLoad & 0xFFFFFFu) + 1u) * sysTickPeriod());
        sysTickSchedule();
      }
      return;
    default:
      unmodelled(address, true);
  }
}

// The set-enable, clear-enable, set-pending and clear-pending registers
// act on the interrupts whose bits are written 1; the priority bytes keep
// their four implemented bits.
void Machine::Impl::nvicWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
  using namespace chip::nvic;
  const std::uint32_t word = address & ~3u;
  const std::uint32_t set = placed(address, size, value);
  auto forBits = [&](std::uint32_t bank, auto action) {
    const int base = chip::exception::kFirstIrq + 32 * static_cast<int>((word - bank) / 4);
    for (int i = 0; i < 32; ++i)
      if ((set & (1u << i)) && base + i < kExceptionCount) action(base + i);
  };
  if (word >= kIser && word < kIser + 8) {
    forBits(kIser, [&](int e) { setEnabled(e, true); });
  } else if (word >= kIcer && word < kIcer + 8) {
    forBits(kIcer, [&](int e) { setEnabled(e, false); });
  } else if (word >= kIspr && word < kIspr + 8) {
    forBits(kIspr, [&](int e) { setPending(e); });
  } else if (word >= kIcpr && word < kIcpr + 8) {
    forBits(kIcpr, [&](int e) { softwareClearPending(e); });
  } else if (word >= kIpr && word < kIpr + kIrqCount) {
    const int irq = static_cast<int>(word - kIpr);
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned lane = i * 8;
      if (((laneMask(size) << laneShift(address)) >> lane & 0xFFu) == 0 || irq + static_cast<int>(i) >= kIrqCount)
        continue;
      priority[chip::exception::ofIrq(irq + static_cast<int>(i))] = static_cast<std::uint8_t>((set >> lane) & kPriorityMask);
      pendingChanged();
    }
  } else {
    unmodelled(address, true);
  }
}

void Machine::Impl::scbWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
  using namespace chip::scb;
  const std::uint32_t word = address & ~3u;
  const std::uint32_t set = placed(address, size, value);
  if (word == kIcsr) {
    if (set & kIcsrPendSvSet) setPending(kPendSv);
    if (set & kIcsrPendSvClr) clearPending(kPendSv);
    if (set & kIcsrPendStSet) setPending(kSysTick);
    if (set & kIcsrPendStClr) clearPending(kSysTick);
    if (set & kIcsrNmiPendSet) setPending(kNmi);
  } else if (word == kVtor) {
    vtor = merged(vtor, address, size, value) & kVtorMask;
  } else if (word == kAircr) {
    if (size != 4 || (value & 0xFFFF0000u) != kAircrVectKey) {
      violation(address, "AIRCR written without the VECTKEY 0x05FA: the write is ignored");
      return;
    }
    priGroup = (value & kAircrPriGroupMask) >> kAircrPriGroupShift;
    pendingChanged();
    if (value & kAircrSysResetReq) resetRequested = true;
  } else if (word == kScr) {
    scr = merged(scr, address, size, value) & kScrWritable;
  } else if (word == kCcr) {
    const std::uint32_t was = ccr;
    ccr = merged(ccr, address, size, value) & kCcrWritable;
    if ((was ^ ccr) & 0x18u) trapsStale = true;  // UNALIGN_TRP, DIV_0_TRP
  } else if (word >= kShpr1 && word < kShcsr) {
    const int first = 4 + static_cast<int>(word - kShpr1);
    for (unsigned i = 0; i < 4; ++i) {
      if (((laneMask(size) << laneShift(address)) >> (i * 8) & 0xFFu) == 0) continue;
      const int e = first + static_cast<int>(i);
      if (e == kMemManage || e == kBusFault || e == kUsageFault || e == kSvCall || e == 12 || e == kPendSv ||
          e == kSysTick)
        priority[e] = static_cast<std::uint8_t>((set >> (i * 8)) & chip::nvic::kPriorityMask);
      pendingChanged();
    }
  } else if (word == kShcsr) {
    const std::uint32_t next = merged(shcsr | shcsrStatus(), address, size, value);
    if ((next ^ shcsrStatus()) & 0xFFFFu)
      violation(address, "SHCSR active or pending bits written: changing them by software is not modelled");
    shcsr = next & kShcsrEnables;
  } else if (word == kCfsr) {
    cfsr &= ~set;  // write 1 to clear
  } else if (word == kHfsr) {
    hfsr &= ~set;
  } else {
    unmodelled(address, true);
  }
}

// ------------------------------------------------------------------ ITM, DWT (0xE0000000..0xE0002FFF)

std::uint32_t Machine::Impl::itmRead(std::uint32_t address, unsigned size) {
  const std::uint32_t word = address & ~3u;
  std::uint32_t v;
  const bool on = itmAttached && (itmTcr & 1u);
  if (word < 0xE0000080u) {
    v = on ? 1u : 0u;  // the stimulus FIFO is always ready
  } else if (word == 0xE0000E00u) {
    v = itmAttached ? itmTer : 0u;
  } else if (word == 0xE0000E40u) {
    v = itmTpr;
  } else if (word == 0xE0000E80u) {
    v = itmAttached ? itmTcr : 0u;
  } else if (word == 0xE0001000u) {
    v = kDwtNumComp | dwtCtrl;
  } else if (word == 0xE0001004u) {
    skipCounterWait();
    v = cycCount();
  } else {
    unmodelled(address, false);
    return 0;
  }
  return (v >> laneShift(address)) & laneMask(size);
}

// A loop that only waits for CYCCNT to pass start + limit: at its read of
// the counter, the turns it would still run are run at once, as far as the
// next event lets them, so the read returns what the loop's last turn
// would have read, at that turn's cycle; interrupts still come at theirs.
void Machine::Impl::skipCounterWait() {
  if (blockInfo == nullptr || !blockInfo->counterWait || !cycRunning() || !options.skipWaitLoops) return;
  const BlockCost& b = *blockInfo;
  if (currentAccessPc != b.waitReadPc) return;  // the set-up's read of the start, before the loop
  // An exception pended since the block began (the read is not its first
  // instruction) is taken at the next block, inside the wait.
  if (pendingCount > 0 && takeable() >= 0) return;
  const std::uint32_t start = rd(UC_ARM_REG_R0 + b.waitStartReg);
  const std::uint32_t limit = b.waitLimitReg >= 0 ? rd(UC_ARM_REG_R0 + b.waitLimitReg) : b.waitLimitImm;
  const std::uint32_t elapsed = cycCount() - start;
  const std::uint64_t needed = std::uint64_t{limit} + (b.waitInclusive ? 1u : 0u);  // exits once elapsed >= needed
  if (elapsed >= needed) return;
  // Core cycles from this read to the next turn's, then from turn to turn
  // (a loop at the tail of its block: the later turns run as a block of
  // their own, reached by the taken branch).
  const engine::Cycles refill = kBranchRefillCycles + waitStates;
  // (The block's literal loads pay their wait states at its end, as charged.)
  const engine::Cycles first = engine::Cycles{b.waitFirstGap} + b.literalLoads * waitStates + refill;
  const engine::Cycles turn = engine::Cycles{b.waitTurnCycles} + refill;
  // The turns after this one until the one whose read ends the loop.
  const std::uint64_t remaining = needed - elapsed;
  engine::Cycles turns = remaining <= first ? 1 : 1 + (remaining - first + turn - 1) / turn;
  const engine::Cycles next = std::min(clock.nextEventAt(), runEnd);
  const engine::Cycles now = clock.now();
  if (next <= now + toBoard(first) + 1) return;
  const engine::Cycles room = toCore(next - now - 1);
  if (room < first) return;
  turns = std::min(turns, 1 + (room - first) / turn);
  const engine::Cycles skip = toBoard(first + (turns - 1) * turn);
  clock.advance(skip);
  // The read now stands for a later turn's, in a block of its own: what
  // follows it there takes a turn's cycles (its load not pipelined, no
  // literal's wait states), whatever this block charges for it.
  blockT0 = blockT0 + skip + toBoard(b.waitTailExtra) - toBoard(b.literalLoads * waitStates);
  ++stats.waitLoopSkips;
  stats.waitLoopCycles += skip;
  stats.instructions += turns * 4u;
}

void Machine::Impl::itmWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
  const std::uint32_t word = address & ~3u;
  if (word < 0xE0000080u) {
    const unsigned port = (word - 0xE0000000u) / 4;
    if (!itmAttached || !(itmTcr & 1u) || !(itmTer & (1u << port))) return;  // trace off: dropped, as on the chip
    if (port != 0) {
      violation(address, "ITM stimulus port " + std::to_string(port) + " written: only port 0 is modelled");
      return;
    }
    for (unsigned i = 0; i < size; ++i)
      if (consoleSink) consoleSink(static_cast<std::uint8_t>(value >> (8 * i)));
  } else if (word == 0xE0000E00u) {
    itmTer = merged(itmTer, address, size, value);
  } else if (word == 0xE0000E40u) {
    itmTpr = merged(itmTpr, address, size, value) & 0xFu;
  } else if (word == 0xE0000E80u) {
    itmTcr = merged(itmTcr, address, size, value);
  } else if (word == 0xE0000FB0u) {
    // Lock access: the software unlock before programming the ITM; no lock is modelled.
  } else if (word == 0xE0001000u) {
    const bool wasRunning = cycRunning();
    const std::uint32_t count = cycCount();
    dwtCtrl = merged(dwtCtrl, address, size, value) & kDwtCycCntEna;
    if (wasRunning != cycRunning()) {
      cycBase = count;
      cycAnchor = clock.now();
    }
  } else if (word == 0xE0001004u) {
    cycBase = merged(cycCount(), address, size, value);
    cycAnchor = clock.now();
  } else {
    unmodelled(address, true);
  }
}

}  // namespace cpu
