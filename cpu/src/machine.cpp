// The core: Unicorn set-up, the run loop with its block hook (cycles, idle
// skip, countdown loops, taking interrupts) and the M-profile exception
// model (entry, return, tail-chaining, faults).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <capstone/capstone.h>

#include "machine_impl.h"

namespace cpu {
namespace {

constexpr std::uint32_t kCcrStkAlign = 1u << 9, kCcrUnalignTrp = 1u << 3, kCcrDiv0Trp = 1u << 4;
constexpr std::uint32_t kScrSleepOnExit = 1u << 1, kScrSevOnPend = 1u << 4;
constexpr std::uint32_t kHfsrVectTbl = 1u << 1, kHfsrForced = 1u << 30, kHfsrDebugEvt = 1u << 31;
constexpr std::uint32_t kXpsrAlignBit = 1u << 9;
constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kNoUntil = 0xFFFFFFFFu;  // never an instruction address

// What the core did before a block it was sent to by hand (an exception's
// entry or return, a reset): no branch to charge, EPSR.T to check.
BlockCost sentThere() {
  BlockCost c;
  c.endsInIndirect = true;
  c.fallthrough = kNoUntil;
  return c;
}
const BlockCost kSentThere = sentThere();

// ITSTATE in the xPSR: IT[1:0] at bits 26:25, IT[7:2] at bits 15:10.
constexpr std::uint32_t itToXpsr(std::uint32_t it) { return ((it & 3u) << 25) | ((it >> 2) << 10); }
constexpr std::uint32_t itFromXpsr(std::uint32_t xpsr) { return ((xpsr >> 25) & 3u) | (((xpsr >> 10) & 0x3Fu) << 2); }
constexpr std::uint32_t kXpsrItMask = itToXpsr(0xFFu);

const char* handlerName(int exception) {
  switch (exception) {
    case kHardFault: return "HardFault_Handler";
    case kMemManage: return "MemManage_Handler";
    case kBusFault: return "BusFault_Handler";
    case kUsageFault: return "UsageFault_Handler";
    default: return "?";
  }
}

const char* faultName(int exception) {
  switch (exception) {
    case kHardFault: return "HardFault";
    case kMemManage: return "MemManage";
    case kBusFault: return "BusFault";
    case kUsageFault: return "UsageFault";
    default: return "?";
  }
}

void hookBlock(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
  static_cast<Machine::Impl*>(user)->onBlock(static_cast<std::uint32_t>(address), size);
}

void hookTrapCheck(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<Machine::Impl*>(user)->onTrapCheck(static_cast<std::uint32_t>(address));
}

void hookInterrupt(uc_engine*, std::uint32_t intno, void* user) {
  static_cast<Machine::Impl*>(user)->onInterrupt(intno);
}

bool hookUnmapped(uc_engine*, uc_mem_type type, std::uint64_t address64, int, std::int64_t, void* user) {
  auto* m = static_cast<Machine::Impl*>(user);
  const auto address = static_cast<std::uint32_t>(address64);
  if (type == UC_MEM_FETCH_UNMAPPED) {
    m->fetchFault(address);
    return false;
  }
  const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  m->atAccess(address, write, false);
  // A read's bus error is precise (BFAR holds the address); a write's
  // arrives from the write buffer, imprecise.
  if (type == UC_MEM_WRITE_PROT)
    m->raiseFault(kBusFault, kCfsrPreciseErr | kCfsrBfarValid, "write to read-only memory at " + hex(address) +
                  " (PRECISERR)", m->accessPc(), address);
  else if (write)
    m->raiseFault(kBusFault, kCfsrImpreciseErr, "write to unmapped address " + hex(address) + " (IMPRECISERR)",
                  m->accessPc());
  else
    m->raiseFault(kBusFault, kCfsrPreciseErr | kCfsrBfarValid,
                  "read of unmapped address " + hex(address) + " (PRECISERR)", m->accessPc(), address);
  return false;
}

// The core's own register blocks on the address map: their handlers take
// whole addresses.
template <std::uint32_t (Machine::Impl::*kRead)(std::uint32_t, unsigned),
          void (Machine::Impl::*kWrite)(std::uint32_t, unsigned, std::uint32_t)>
class CoreBlock final : public Peripheral {
 public:
  CoreBlock(Machine::Impl& m, std::uint32_t base) : m_(m), base_(base) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override { return (m_.*kRead)(base_ + offset, size); }
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
    (m_.*kWrite)(base_ + offset, size, value);
  }

 private:
  Machine::Impl& m_;
  std::uint32_t base_;
};

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

int ucRegOf(Reg r) {
  static const int kMap[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,
                             UC_ARM_REG_R4,  UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,
                             UC_ARM_REG_R8,  UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,
                             UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,
                             UC_ARM_REG_XPSR, UC_ARM_REG_MSP,    UC_ARM_REG_PSP,     UC_ARM_REG_CONTROL,
                             UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK};
  return kMap[static_cast<int>(r)];
}

}  // namespace

std::string FaultInfo::describe() const {
  static const char* kNames[] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
  std::ostringstream out;
  out << kind << " (" << handler << "): " << reason << " at pc " << hex(pc) << ";";
  for (int i = 0; i < 8; ++i) out << ' ' << kNames[i] << '=' << hex(stacked[i]);
  return out.str();
}

// ------------------------------------------------------------------ set-up

Machine::Impl::Impl(Options o)
    : options(o), clock(engine::boardClock()), flash(kFlashSize, 0xFF), sram(kSramSize, 0),
      flashBlocks(kFlashSize / 2) {
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
  check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map flash");
  check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map the flash alias");
  // Unicorn 2.0.1 sends every store to RAM through its check for code on
  // the page written, which allocates a page entry whenever the page has a
  // descriptor; descriptors come in leaves of 1024 pages (1 MB of the
  // translator's RAM offsets), made for the flash's code. A 1 MB block
  // mapped for the moment pushes SRAM's offset into a leaf of its own,
  // which nothing translated fills (the clock image: 18 % fewer host
  // instructions for the same run). The block is gone before anything
  // runs, so its address stays unmapped.
  constexpr std::uint32_t kSpacer = 0x60000000u, kSpacerSize = 1u << 20;
  check(uc_mem_map(uc, kSpacer, kSpacerSize, UC_PROT_READ), "map the SRAM spacer");
  check(uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram.data()), "map SRAM");
  check(uc_mem_unmap(uc, kSpacer, kSpacerSize), "unmap the SRAM spacer");
  peripherals = std::make_unique<Peripherals>(*this, options);
  scsBlock = std::make_unique<CoreBlock<&Impl::scsRead, &Impl::scsWrite>>(*this, chip::scs::kBase);
  itmBlock = std::make_unique<CoreBlock<&Impl::itmRead, &Impl::itmWrite>>(*this, chip::itm::kBase);
  addressMap = std::make_unique<AddressMap>(*peripherals, *scsBlock, *itmBlock, *this);
  addressMap->install(uc, *this);
  uc_hook h;
  check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hookBlock), this, 1, 0), "block hook");
  check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hookInterrupt), this, 1, 0), "interrupt hook");
  check(uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(hookUnmapped),
                    this, 1, 0),
        "memory hook");
  itmAttached = options.itmAttached;
  violationSink = [printed = std::size_t{0}](const Violation& v) mutable {
    if (printed > kKeptViolations) return;
    if (printed++ == kKeptViolations) {
      std::fprintf(stderr, "cpu: further violations are only counted\n");
      return;
    }
    std::fprintf(stderr, "%llu ns: cpu: %s (pc %s)\n", static_cast<unsigned long long>(engine::cyclesToNs(v.at)),
                 v.what.c_str(), hex(v.pc).c_str());
  };
}

// uc_close drops the hooks too; deleting them one by one first would make
// the translator walk the whole address space for each.
Machine::Impl::~Impl() { uc_close(uc); }

Machine::Machine(Options options) : impl_(std::make_unique<Impl>(options)) { reset(); }
Machine::~Machine() = default;

void Machine::load(const ElfImage& image) {
  Impl& m = *impl_;
  // Every segment checked before anything is written: a bad image leaves
  // the one loaded before as it was.
  for (const Segment& s : image.segments()) {
    if (m.hostPointer(s.address, static_cast<std::uint32_t>(s.bytes.size())) == nullptr)
      throw std::runtime_error("image segment at " + hex(s.address) + " (" + std::to_string(s.bytes.size()) +
                               " bytes) lies outside flash and SRAM");
  }
  std::fill(m.flash.begin(), m.flash.end(), 0xFF);
  for (const Segment& s : image.segments())
    std::memcpy(m.hostPointer(s.address, static_cast<std::uint32_t>(s.bytes.size())), s.bytes.data(), s.bytes.size());
  // New code: forget what the translator and the cycle cache know. Only
  // where code can be: the translator walks every page of the range given.
  uc_ctl_remove_cache(m.uc, 0, kFlashSize);
  uc_ctl_remove_cache(m.uc, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(m.uc, kSramBase, kSramBase + kSramSize);
  std::fill(m.flashBlocks.begin(), m.flashBlocks.end(), BlockCost{});
  m.otherBlocks.clear();
  m.trapChecks.clear();
  reset();
}

void Machine::reset() { impl_->resetAll(false); }

// A power-on reset (everything), or a system reset (SYSRESETREQ): the core
// and the MCU's registers, but not the backup domain; the board's other
// chips are not reset either way.
void Machine::Impl::resetAll(bool systemReset) {
  Impl& m = *this;
  m.resetRequested = false;
  m.fault.reset();
  m.exitReason.reset();
  m.activeStack.clear();
  m.pending.fill(false);
  m.enabled.fill(false);
  m.priority.fill(0);
  m.pendingChanged();
  m.pendingCount = 0;
  m.irqAsserted.fill(false);
  m.eventRegister = false;
  m.sleeping = 0;
  m.priGroup = m.vtor = m.ccr = m.shcsr = m.cfsr = m.hfsr = m.mmfar = m.bfar = m.scr = 0;
  m.trapsStale = m.trapHook != 0;
  m.faultToTake.reset();
  m.stackThumb = true;
  m.haveResume = false;
  m.lastCost = &kSentThere;
  m.resetPeripherals(systemReset);
  // The core out of reset: thread mode, privileged, main stack, the stack
  // pointer and the entry from the first two vectors (at address 0).
  m.wr(UC_ARM_REG_IPSR, 0);
  m.refreshMode();
  m.wr(UC_ARM_REG_CONTROL, 0);
  m.wr(UC_ARM_REG_BASEPRI, 0);
  m.wr(UC_ARM_REG_PRIMASK, 0);
  m.wr(UC_ARM_REG_FAULTMASK, 0);
  m.setItState(0);
  bool ok = true;
  m.wr(UC_ARM_REG_SP, m.mem32(0, ok) & ~3u);
  m.wr(UC_ARM_REG_LR, 0xFFFFFFFFu);
  m.wr(UC_ARM_REG_PC, m.mem32(4, ok) | 1u);
}

// ------------------------------------------------------------------ registers and memory

std::uint32_t Machine::Impl::rd(int ucReg) {
  std::uint32_t v = 0;
  uc_reg_read(uc, ucReg, &v);
  return v;
}

void Machine::Impl::wr(int ucReg, std::uint32_t value) { uc_reg_write(uc, ucReg, &value); }

// Unicorn keeps whether the core is in handler mode in its translation
// flags, which an IPSR write does not refresh; an APSR write does.
void Machine::Impl::refreshMode() { wr(UC_ARM_REG_APSR_NZCV, rd(UC_ARM_REG_APSR_NZCV)); }

std::uint8_t Machine::Impl::itState() { return static_cast<std::uint8_t>(itFromXpsr(rd(UC_ARM_REG_EPSR))); }
void Machine::Impl::setItState(std::uint8_t it) { wr(UC_ARM_REG_EPSR, kXpsrThumb | itToXpsr(it)); }

std::uint8_t* Machine::Impl::hostPointer(std::uint32_t address, std::uint32_t size) {
  if (address >= kFlashBase && address - kFlashBase <= kFlashSize && size <= kFlashSize - (address - kFlashBase))
    return flash.data() + (address - kFlashBase);
  if (address < kFlashSize && size <= kFlashSize - address) return flash.data() + address;
  if (address >= kSramBase && address - kSramBase <= kSramSize && size <= kSramSize - (address - kSramBase))
    return sram.data() + (address - kSramBase);
  return nullptr;
}

std::uint32_t Machine::Impl::mem32(std::uint32_t address, bool& ok) {
  const std::uint8_t* p = hostPointer(address, 4);
  if (p == nullptr || (address & 3u) != 0) {
    ok = false;
    return 0;
  }
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool Machine::Impl::put32(std::uint32_t address, std::uint32_t value) {
  if (address < kSramBase || (address & 3u) != 0) return false;  // the stack must be in SRAM
  std::uint8_t* p = hostPointer(address, 4);
  if (p == nullptr) return false;
  std::memcpy(p, &value, 4);
  return true;
}

// ------------------------------------------------------------------ time

void Machine::Impl::charge(engine::Cycles coreCycles) {
  settle();
  runClockBy(chargeBoard(coreCycles));
}

void Machine::Impl::atAccess(std::uint32_t address, bool write, bool peripheral) {
  currentAccessPc = blockSize != 0 ? blockStart : rd(UC_ARM_REG_PC);
  if (blockInfo == nullptr) return;
  // A block makes its accesses in order: the search starts at the one
  // after the last found (at it again for the next word of an LDM/STM), so
  // two accesses to one address are told apart; then wraps round.
  const std::size_t count = blockInfo->accesses.size();
  // A peripheral access is the block's only one of its kind if it has one:
  // peripherals are reached through registers, never by PUSH, POP or a
  // literal load (an access to an unmapped address may be any of those).
  const bool only = peripheral && (write ? blockInfo->storeCount : blockInfo->loadCount) == 1;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = (accessCursor + k) % count;
    const MemoryAccess& a = blockInfo->accesses[i];
    if (a.store != write) continue;
    if (only && a.registers == 1) {
      accessCursor = i + 1;
      currentAccessPc = a.pc;
      const engine::Cycles at = blockT0 + toBoard(a.cycleOffset);
      runClockTo(at);
      return;
    }
    // r0..r12 are contiguous in Unicorn's numbering, sp and lr apart.
    std::uint32_t ea = rd(a.base == 13 ? UC_ARM_REG_SP : a.base == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + a.base);
    if (a.index >= 0) {
      const std::uint32_t index = rd(UC_ARM_REG_R0 + a.index) << a.shift;
      ea = a.subtractIndex ? ea - index : ea + index;
    }
    ea += static_cast<std::uint32_t>(a.displacement);
    std::uint32_t first = ea, last = ea + 4u * a.registers;
    if (a.decrementBefore) {
      first = ea - 4u * a.registers;
      last = ea;
    }
    if (address < first || address >= last) continue;
    accessCursor = a.registers > 1 ? i : i + 1;
    currentAccessPc = a.pc;
    const engine::Cycles at = blockT0 + toBoard(a.cycleOffset);
    runClockTo(at);
    return;
  }
}

const BlockCost& Machine::Impl::decodeBlock(std::uint32_t address, std::uint32_t size) {
  BlockCost* cost;
  if (address >= kFlashBase && address - kFlashBase < kFlashSize) {
    cost = &flashBlocks[(address - kFlashBase) / 2];
  } else {
    cost = &otherBlocks[address];
  }
  if (cost->size != size) {
    const std::uint8_t* code = hostPointer(address, size);
    if (code != nullptr) {
      *cost = cycleModel.decode(code, size, address);
      for (const TrapCheck& t : cost->traps) trapChecks[t.pc] = t;
    } else {
      *cost = BlockCost{};
      cost->size = size;
      cost->cycles = 1;
      cost->fallthrough = address + size;
      cost->lastInstruction = address;
    }
  }
  return *cost;
}

void Machine::Impl::requestStop(std::uint32_t resume) {
  haveResume = true;
  resumePc = resume;
  resumeIt = blockIt;
  stopRequested = true;
  uc_emu_stop(uc);
}

// A countdown loop (NOPs, "subs rN, #1", "bne" back) changes nothing but
// rN and time until rN reaches 0: run all but its last turn at once, as far
// as the next event lets it, so interrupts still come at their cycle.
void Machine::Impl::skipCountdown(const BlockCost& cost) {
  const int ucReg = UC_ARM_REG_R0 + cost.countdownReg;
  const std::uint32_t left = rd(ucReg);
  if (left <= 1) return;
  const engine::Cycles turn = cost.cycles + kBranchRefillCycles + waitStates;  // core cycles
  const engine::Cycles next = std::min(clock.nextEventAt(), runEnd);
  const engine::Cycles now = clock.now();
  if (next <= now + toBoard(turn) + 1) return;
  const engine::Cycles room = toCore(next - now - 1) / turn;
  const std::uint32_t turns = static_cast<std::uint32_t>(std::min<engine::Cycles>(room, left - 1));
  if (turns == 0) return;
  wr(ucReg, left - turns);
  const engine::Cycles skip = chargeBoard(turns * turn);
  clock.advance(skip);
  ++stats.waitLoopSkips;
  stats.waitLoopCycles += skip;
  stats.instructions += static_cast<std::uint64_t>(turns) * cost.instructions;
}

void Machine::Impl::skipPollLoop(std::uint32_t address, const BlockCost& cost) {
  const bool stores = cost.stores;
  const bool loop = !stores && ((address == prevBlock[0] && !prevStores[0]) ||
                                (address == prevBlock[1] && !prevStores[0] && !prevStores[1]));
  prevBlock[1] = prevBlock[0];
  prevStores[1] = prevStores[0];
  prevBlock[0] = address;
  prevStores[0] = stores;
  // Exact only while a core cycle is a whole number of board cycles.
  if (!loop || scaleDen != 1 || cost.countdownReg >= 0 || cost.counterWait) {
    pollStart = 0;
    return;
  }
  // A two-block loop is compared at the block it was first seen at.
  if (pollStart != 0 && pollStart != address && (pollStart == prevBlock[1] || pollStart == prevBlock[0])) return;
  static const int kRegs[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,
                                UC_ARM_REG_XPSR, UC_ARM_REG_BASEPRI};
  std::array<std::uint32_t, 17> regs{};
  void* values[17];
  for (int i = 0; i < 17; ++i) values[i] = &regs[i];
  uc_reg_read_batch(uc, const_cast<int*>(kRegs), values, 17);
  const engine::Cycles now = clock.now();
  // An event inside the turn may have changed what the loop reads after
  // its start (a ready flag): the registers at the start do not show it yet.
  const engine::Cycles nextEvent = clock.nextEventAt();
  if (pollStart == address && !timedRead && regs == pollRegs && now > pollAt && nextEvent == pollNextEvent &&
      nextEvent > now) {
    const engine::Cycles turn = now - pollAt;
    const engine::Cycles next = std::min(nextEvent, runEnd);
    if (next > now + 2 * turn) {
      const engine::Cycles turns = (next - now - 1) / turn - 1;
      const engine::Cycles skip = turns * turn;
      clock.advance(skip);
      ++stats.waitLoopSkips;
      stats.waitLoopCycles += skip;
      stats.instructions += turns * cost.instructions;
    }
  }
  pollStart = address;
  pollAt = clock.now();
  pollNextEvent = clock.nextEventAt();
  pollRegs = regs;
  timedRead = false;
}

void Machine::Impl::onBlock(std::uint32_t address, std::uint32_t size) {
  settle();
  ++stats.blocks;
  if (watched != nullptr) {
    std::uint32_t v;
    std::memcpy(&v, watched, 4);
    if (v != watchedValue) {
      watchedValue = v;
      onWatchedChange(clock.now(), v);
    }
  }
  const BlockCost& last = *lastCost;
  lastCost = &kSentThere;
  if (last.endsInBranch && address != last.fallthrough) {
    runClockBy(chargeBoard(kBranchRefillCycles + waitStates));  // settled above
  }
  // The emulator runs Thumb code whatever EPSR.T says; on the chip a branch
  // to an even address leaves it clear and the next instruction faults.
  if (last.endsInIndirect && !(rd(UC_ARM_REG_EPSR) & kXpsrThumb)) {
    blockSize = 0;
    undefinedInstruction(address);
    return;
  }
  blockIt = address == nextItPc ? nextIt : (last.itAtEnd != 0 && address == last.fallthrough) ? last.itAtEnd : 0;
  nextItPc = kNoUntil;
  blockStart = address;
  blockSize = size;
  const bool recheck = takeStale || last.writesMasks;
  takeStale = false;
  if (fault || clock.now() >= runEnd || trapsStale || resetRequested ||
      (pendingCount > 0 && recheck && takeable() >= 0)) {
    takeStale = true;
    requestStop(address);
    return;
  }
  if (address == idleHint && (rd(UC_ARM_REG_IPSR) & 0x1FFu) == 0) {
    // Nothing can run until an event: go there.
    const engine::Cycles target = std::min(clock.nextEventAt(), runEnd);
    if (target > clock.now()) {
      ++stats.idleSkips;
      stats.idleCycles += target - clock.now();
      clock.advance(target - clock.now());
    }
    if (fault || clock.now() >= runEnd || (pendingCount > 0 && takeable() >= 0)) {
      takeStale = true;
      requestStop(address);
      return;
    }
  }
  const BlockCost& cost = blockCost(address, size);
  if (cost.countdownReg >= 0 && options.skipWaitLoops) skipCountdown(cost);
  if (options.skipWaitLoops) skipPollLoop(address, cost);
  stats.instructions += cost.instructions;
  lastCost = &cost;
  if (cost.sendsEvent) eventRegister = true;
  blockInfo = &cost;
  accessCursor = 0;
  blockT0 = clock.now();
  blockCharge = chargeBoard(cost.cycles + cost.literalLoads * waitStates);
}

void Machine::Impl::runLoop() {
  while (clock.now() < runEnd && !fault && !exitReason) {
    if (sleeping != 0) {
      sleep(sleeping == 2);
      if (sleeping != 0 || fault) break;
    }
    if (resetRequested) {
      ++stats.systemResets;
      resetAll(true);
    }
    if (trapsStale) updateTrapHook();
    std::uint32_t pc = haveResume ? resumePc : rd(UC_ARM_REG_PC);
    // A stop at a block start inside an IT block: the translator has left
    // the state at 0 by then.
    if (haveResume) setItState(resumeIt);
    haveResume = false;
    if (pendingCount > 0) {
      const int e = takeable();
      if (e >= 0) {
        enterException(e, pc);
        if (fault) break;
        pc = rd(UC_ARM_REG_PC);
      }
    }
    if (!(rd(UC_ARM_REG_EPSR) & kXpsrThumb)) {  // the start would set it
      undefinedInstruction(pc & ~1u);
      if (faultToTake) takeFault();
      continue;
    }
    nextItPc = pc & ~1u;
    nextIt = itState();
    stopRequested = false;
    blockSize = 0;
    takeStale = true;  // registers may have been written outside the blocks
    ++stats.emuStarts;
    const uc_err err = uc_emu_start(uc, pc | 1u, kNoUntil, 0, 0);
    settle();
    if (faultToTake) {
      takeFault();
      continue;
    }
    if (fault || exitReason) break;
    // WFI ends the emulator's run with no error, WFE as an invalid one, the
    // PC past the instruction either way.
    const BlockCost& last = *lastCost;
    if (last.wait != 0 && !stopRequested && rd(UC_ARM_REG_PC) == last.fallthrough &&
        (err == UC_ERR_OK || (last.wait == 2 && err == UC_ERR_INSN_INVALID))) {
      lastCost = &kSentThere;
      sleep(last.wait == 2);
      continue;
    }
    if (err != UC_ERR_OK) {
      const std::uint32_t at = rd(UC_ARM_REG_PC);
      if (err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION)
        undefinedInstruction(at);
      else
        stopWithFault(kHardFault, std::string("emulation error: ") + uc_strerror(err), at);
      if (faultToTake) takeFault();
      continue;
    }
    if (!stopRequested) {
      // Unicorn ran off its own end: only a jump to the "until" address does that.
      stopWithFault(kHardFault, "execution reached an invalid address", rd(UC_ARM_REG_PC));
      break;
    }
  }
}

// ------------------------------------------------------------------ CCR's traps

void Machine::Impl::updateTrapHook() {
  trapsStale = false;
  const bool on = (ccr & (kCcrDiv0Trp | kCcrUnalignTrp)) != 0;
  if (on == (trapHook != 0)) return;
  if (on) {
    check(uc_hook_add(uc, &trapHook, UC_HOOK_CODE, reinterpret_cast<void*>(hookTrapCheck), this, 1, 0), "trap hook");
  } else {
    uc_hook_del(uc, trapHook);
    trapHook = 0;
  }
  // Code translated before has the hook's calls in it, or lacks them.
  uc_ctl_remove_cache(uc, 0, kFlashSize);
  uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(uc, kSramBase, kSramBase + kSramSize);
}

bool Machine::Impl::conditionPasses(unsigned cc) {
  if (cc == ARM_CC_AL) return true;
  const std::uint32_t f = rd(UC_ARM_REG_APSR_NZCV);
  const bool n = f & (1u << 31), z = f & (1u << 30), c = f & (1u << 29), v = f & (1u << 28);
  switch (cc) {
    case ARM_CC_EQ: return z;
    case ARM_CC_NE: return !z;
    case ARM_CC_HS: return c;
    case ARM_CC_LO: return !c;
    case ARM_CC_MI: return n;
    case ARM_CC_PL: return !n;
    case ARM_CC_VS: return v;
    case ARM_CC_VC: return !v;
    case ARM_CC_HI: return c && !z;
    case ARM_CC_LS: return !c || z;
    case ARM_CC_GE: return n == v;
    case ARM_CC_LT: return n != v;
    case ARM_CC_GT: return !z && n == v;
    case ARM_CC_LE: return z || n != v;
    default: return true;
  }
}

// Before an instruction that may trap runs: a divide by 0 with DIV_0_TRP,
// an access that is not aligned with UNALIGN_TRP (or, for the accesses
// that always need it, whatever CCR says) is a UsageFault of it.
void Machine::Impl::onTrapCheck(std::uint32_t address) {
  const auto found = trapChecks.find(address);
  if (found == trapChecks.end() || !conditionPasses(found->second.cc)) return;
  const TrapCheck& t = found->second;
  auto regValue = [&](int r) { return rd(r == 13 ? UC_ARM_REG_SP : r == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + r); };
  if (t.divide) {
    if ((ccr & kCcrDiv0Trp) && t.divisor >= 0 && regValue(t.divisor) == 0) {
      raiseFault(kUsageFault, kCfsrDivByZero, "division by zero (DIVBYZERO)", address, 0, true);
    }
    return;
  }
  const MemoryAccess& a = t.access;
  std::uint32_t ea = regValue(a.base);
  if (a.index >= 0) {
    const std::uint32_t index = regValue(a.index) << a.shift;
    ea = a.subtractIndex ? ea - index : ea + index;
  }
  ea += static_cast<std::uint32_t>(a.displacement);
  if (a.decrementBefore) ea -= 4u * a.registers;
  const bool trap = t.alwaysAligned ? (ea & 3u) != 0 : (ccr & kCcrUnalignTrp) && (ea & (t.size - 1u)) != 0;
  if (trap) {
    raiseFault(kUsageFault, kCfsrUnaligned, "unaligned access to " + hex(ea) + " (UNALIGNED)", address, 0, true);
  }
}

// ------------------------------------------------------------------ sleep

// What ends a WFI: an exception that would pre-empt were PRIMASK clear.
// A WFE: the event register (cleared on the way out), an exception that
// would be taken, and with SCR.SEVONPEND any interrupt newly pending.
bool Machine::Impl::wakes(bool forEvent) {
  if (forEvent && eventRegister) {
    eventRegister = false;
    return true;
  }
  const int e = bestPending();
  if (e < 0) return false;
  if (forEvent) return takeable() >= 0;
  return !isActive(e) && groupPriority(e) < executionPriority(false);
}

// The core sleeps: the clock goes from event to event until one wakes it
// (or the run ends: it sleeps on in the next).
void Machine::Impl::sleep(bool forEvent) {
  if (sleeping == 0) ++stats.sleeps;
  bool woke = false;
  while (!fault && !(woke = wakes(forEvent)) && clock.now() < runEnd) {
    const engine::Cycles target = std::min(clock.nextEventAt(), runEnd);
    stats.sleepCycles += target - clock.now();
    clock.advance(target - clock.now());
  }
  sleeping = woke || fault ? 0 : forEvent ? 2 : 1;
}

// ------------------------------------------------------------------ exceptions

// pendingCount counts the exceptions that could be taken: pending, and for
// a device interrupt enabled too; the block hook looks further only then.
static bool candidate(const Machine::Impl& m, int e) { return m.pending[e] && (e < 16 || m.enabled[e]); }

void Machine::Impl::setPending(int exception) {
  if (!pending[exception]) {
    if (scr & kScrSevOnPend) eventRegister = true;
    pendingChanged();
    pending[exception] = true;
    if (candidate(*this, exception)) ++pendingCount;
  }
}

void Machine::Impl::clearPending(int exception) {
  if (pending[exception]) {
    pendingChanged();
    if (candidate(*this, exception)) --pendingCount;
    pending[exception] = false;
  }
}

void Machine::Impl::irqLevel(int irq, bool asserted) {
  irqAsserted[irq] = asserted;
  if (asserted) setPending(16 + irq);  // a rising edge pends, even while active
}

void Machine::Impl::wakeEvent() { eventRegister = true; }

// A pending state cleared by software comes back at once while the line is
// still high and the interrupt not active.
void Machine::Impl::softwareClearPending(int exception) {
  clearPending(exception);
  if (exception >= 16 && irqAsserted[exception - 16] && !isActive(exception)) setPending(exception);
}

void Machine::Impl::setEnabled(int exception, bool on) {
  if (enabled[exception] == on) return;
  pendingChanged();
  if (candidate(*this, exception)) --pendingCount;
  enabled[exception] = on;
  if (candidate(*this, exception)) ++pendingCount;
}

bool Machine::Impl::isActive(int exception) const {
  for (int e : activeStack)
    if (e == exception) return true;
  return false;
}

// Only the group (pre-emption) part of a priority decides pre-emption.
int Machine::Impl::groupPriority(int exception) const {
  if (exception == kNmi) return -2;
  if (exception == kHardFault) return -1;
  const std::uint32_t mask = (0xFFu << (priGroup + 1)) & 0xFFu;
  return static_cast<int>(priority[exception] & mask);
}

int Machine::Impl::executionPriority(bool withPrimask) {
  int prio = 256;
  for (int e : activeStack) prio = std::min(prio, groupPriority(e));
  static const int kMasks[3] = {UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK};
  std::uint32_t masks[3] = {0, 0, 0};
  void* values[3] = {&masks[0], &masks[1], &masks[2]};
  uc_reg_read_batch(uc, const_cast<int*>(kMasks), values, 3);
  const std::uint32_t basepri = masks[0] & 0xF0u;
  if (basepri != 0) prio = std::min(prio, static_cast<int>(basepri & ((0xFFu << (priGroup + 1)) & 0xFFu)));
  if ((masks[1] & 1u) && withPrimask) prio = std::min(prio, 0);
  if (masks[2] & 1u) prio = std::min(prio, -1);
  return prio;
}

// The pending exception first in line: the lowest priority value, then
// the lowest number. Device interrupts count only when enabled.
int Machine::Impl::bestPending() const {
  if (!bestStale) return bestCache;
  int best = -1;
  int bestPrio = 1 << 10;
  for (int e = 2; e < kExceptionCount; ++e) {
    if (!pending[e] || (e >= 16 && !enabled[e])) continue;
    const int p = e == kNmi ? -2 : e == kHardFault ? -1 : priority[e];
    if (p < bestPrio) {
      best = e;
      bestPrio = p;
    }
  }
  bestCache = best;
  bestStale = false;
  return best;
}

int Machine::Impl::takeable() {
  const int e = bestPending();
  if (e < 0 || isActive(e)) return -1;
  return groupPriority(e) < executionPriority() ? e : -1;
}

// The vector table lies in flash or SRAM; a read anywhere else is a bus
// error of the vector fetch.
bool Machine::Impl::readVector(int exception, std::uint32_t& vector) {
  bool ok = true;
  vector = mem32(vectorAddress(exception), ok);
  return ok;
}

void Machine::Impl::enterException(int exception, std::uint32_t returnAddress) {
  const std::uint32_t xpsr = rd(UC_ARM_REG_XPSR);
  const std::uint32_t control = rd(UC_ARM_REG_CONTROL);
  const bool thread = (xpsr & 0x1FFu) == 0;
  const bool onPsp = thread && (control & 2u);
  std::uint32_t frame = rd(UC_ARM_REG_SP) - 32u;
  const bool realign = (ccr & kCcrStkAlign) && (frame & 4u);
  if (realign) frame -= 4u;
  const std::uint32_t words[8] = {rd(UC_ARM_REG_R0), rd(UC_ARM_REG_R1),  rd(UC_ARM_REG_R2),
                                  rd(UC_ARM_REG_R3), rd(UC_ARM_REG_R12), rd(UC_ARM_REG_LR),
                                  returnAddress & ~1u,
                                  (xpsr & ~(kXpsrAlignBit | kXpsrThumb)) | (realign ? kXpsrAlignBit : 0u) |
                                      (stackThumb ? kXpsrThumb : 0u)};
  stackThumb = true;
  for (int i = 0; i < 8; ++i) {
    if (!put32(frame + 4u * i, words[i])) {
      stopWithFault(kBusFault, "exception entry stacking to " + hex(frame) + ", outside SRAM (STKERR)",
                    returnAddress);
      return;
    }
  }
  if (onPsp) {
    wr(UC_ARM_REG_PSP, frame);
    wr(UC_ARM_REG_CONTROL, control & ~2u);  // handlers run on the main stack
  } else {
    wr(UC_ARM_REG_SP, frame);
  }
  setItState(0);  // the handler starts outside any IT block
  const std::uint32_t excReturn = !thread ? 0xFFFFFFF1u : onPsp ? 0xFFFFFFFDu : 0xFFFFFFF9u;
  tailChain(exception, excReturn, kExceptionEntryCycles);
  --stats.tailChains;
}

// Makes `exception` active and runs its handler, with `excReturn` in LR
// (also the whole of a tail-chain: the frame stays as it is), after the
// `cycles` of the stacking or the chain. One more urgent that pends
// meanwhile arrives late: its vector is the one fetched, and the first
// stays pending, to chain on after it.
void Machine::Impl::tailChain(int exception, std::uint32_t excReturn, unsigned cycles) {
  charge(cycles);
  const int late = bestPending();
  if (late >= 0 && late != exception && groupPriority(late) < groupPriority(exception)) {
    exception = late;
    ++stats.lateArrivals;
  }
  clearPending(exception);
  activeStack.push_back(exception);
  takeStale = true;
  ++stats.exceptions;
  ++stats.tailChains;
  wr(UC_ARM_REG_LR, excReturn);
  wr(UC_ARM_REG_IPSR, static_cast<std::uint32_t>(exception));
  refreshMode();
  std::uint32_t vector = 0;
  if (!readVector(exception, vector)) {
    // A bus error on the vector fetch: HardFault on the same frame.
    bool ok = true;
    const std::uint32_t interrupted = mem32(rd(UC_ARM_REG_SP) + 24u, ok);
    const std::string why = std::string("vector fetch of exception ") + std::to_string(exception) + " at " +
                            hex(vectorAddress(exception)) + " (VTOR " + hex(vtor) + "): no memory there (VECTTBL)";
    hfsr |= kHfsrVectTbl;
    if (options.stopAtFaults || exception == kHardFault || !readVector(kHardFault, vector)) {
      stopWithFault(kHardFault, why, interrupted, exception == kHardFault ? "Lockup" : nullptr);
      return;
    }
    activeStack.back() = kHardFault;
    wr(UC_ARM_REG_IPSR, kHardFault);
    refreshMode();
  }
  // A vector with bit 0 clear leaves EPSR.T clear: its first instruction
  // faults (INVSTATE).
  wr(UC_ARM_REG_PC, vector);
  lastCost = &kSentThere;
}

// An exception return is a branch, which ends its block.
std::uint32_t Machine::Impl::returnBranch() {
  return blockSize != 0 ? blockCost(blockStart, blockSize).lastInstruction : blockStart;
}

void Machine::Impl::exceptionReturn(std::uint32_t excReturn) {
  const std::uint32_t kind = excReturn & 0xFu;
  if ((excReturn & 0xFFFFFFF0u) != 0xFFFFFFF0u || (kind != 1u && kind != 9u && kind != 0xDu) || activeStack.empty()) {
    raiseFault(kUsageFault, kCfsrInvPc, "exception return with invalid EXC_RETURN " + hex(excReturn) + " (INVPC)",
               returnBranch());
    return;
  }
  const int returning = activeStack.back();
  activeStack.pop_back();
  takeStale = true;
  if (returning != kNmi) wr(UC_ARM_REG_FAULTMASK, 0);  // every return but NMI's clears it
  // A level-sensitive interrupt whose line is still high is pending again.
  if (returning >= 16 && irqAsserted[returning - 16]) setPending(returning);
  if (pendingCount > 0) {
    const int next = takeable();
    if (next >= 0) {
      tailChain(next, excReturn, kTailChainCycles);
      return;
    }
  }
  const bool toThread = kind != 1u;
  if (toThread && !activeStack.empty()) {
    activeStack.push_back(returning);
    raiseFault(kUsageFault, kCfsrInvPc, "return to thread mode with an exception still active (INVPC)",
               returnBranch());
    return;
  }
  eventRegister = true;  // an exception return is an event
  if (toThread) {
    wr(UC_ARM_REG_IPSR, 0);
    refreshMode();
    if (kind == 0xDu) wr(UC_ARM_REG_CONTROL, rd(UC_ARM_REG_CONTROL) | 2u);
  }
  const std::uint32_t sp = rd(UC_ARM_REG_SP);
  std::uint32_t w[8];
  bool ok = true;
  for (int i = 0; i < 8; ++i) w[i] = mem32(sp + 4u * i, ok);
  if (!ok || sp < kSramBase) {
    stopWithFault(kBusFault, "exception return unstacking from " + hex(sp) + ", outside SRAM (UNSTKERR)",
                  returnBranch());
    return;
  }
  static const int kRegs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                               UC_ARM_REG_LR};
  for (int i = 0; i < 6; ++i) wr(kRegs[i], w[i]);
  wr(UC_ARM_REG_SP, sp + 32u + ((w[7] & kXpsrAlignBit) ? 4u : 0u));
  // N Z C V Q, the IT state, T and IPSR as stacked (a frame with T clear
  // faults at its first instruction, INVSTATE).
  wr(UC_ARM_REG_PC, (w[6] & ~1u) | ((w[7] & kXpsrThumb) ? 1u : 0u));
  wr(UC_ARM_REG_XPSR, w[7] & (0xF8000000u | kXpsrItMask | kXpsrThumb | 0x1FFu));
  refreshMode();
  nextItPc = w[6] & ~1u;
  nextIt = static_cast<std::uint8_t>(itFromXpsr(w[7]));
  lastCost = &kSentThere;  // T as stacked: checked at the block returned to
  charge(kExceptionReturnCycles);
  if (toThread && (scr & kScrSleepOnExit)) {
    // Sleep-on-exit: back in thread mode the core sleeps as at a WFI.
    blockIt = nextIt;
    requestStop(w[6] & ~1u);
    sleeping = 1;
  }
}

// A fault of the instruction at `pc` (status: the CFSR bits it sets, or
// HFSR's for a HardFault). A configurable fault that is disabled, or whose
// priority does not pre-empt, escalates to HardFault (HFSR.FORCED); a
// HardFault that cannot pre-empt either (in NMI or HardFault, or under
// FAULTMASK) locks the core up. The fault is taken at the end of the
// emulator's run (now if none runs): into its handler, or, with
// Options::stopAtFaults, as the end of the run that names it.
void Machine::Impl::raiseFault(int exception, std::uint32_t status, const std::string& reason, std::uint32_t pc,
                               std::uint32_t address, bool fromCodeHook) {
  if (fault || faultToTake) return;
  std::string why = reason;
  int taken = exception;
  if (exception == kHardFault) {
    hfsr |= status;
  } else {
    cfsr |= status;
    if (status & kCfsrMmarValid) mmfar = address;
    if (status & kCfsrBfarValid) bfar = address;
    const std::uint32_t enable = exception == kMemManage ? 1u << 16 : exception == kBusFault ? 1u << 17 : 1u << 18;
    if (!(shcsr & enable) || groupPriority(exception) >= executionPriority()) {
      why = std::string(faultName(exception)) + " escalated: " + reason;
      taken = kHardFault;
      hfsr |= kHfsrForced;
    }
  }
  if (taken == kHardFault && executionPriority() < 0) {
    stopWithFault(kHardFault, "lockup: " + why + ", at a priority HardFault cannot pre-empt", pc, "Lockup");
    return;
  }
  if (fromCodeHook && !options.stopAtFaults) {
    // Before the instruction runs: a PC written here is where the core goes on.
    ++stats.faults;
    enterException(taken, pc);
    return;
  }
  faultToTake = PendingFault{taken, pc, why};
  uc_emu_stop(uc);
}

// A fetch the core cannot make: from an execute-never region of the
// default memory map (peripherals 0x40000000-0x5FFFFFFF, devices
// 0xA0000000-0xDFFFFFFF, system 0xE0000000 up) a MemManage fault, from
// nothing a BusFault.
void Machine::Impl::fetchFault(std::uint32_t address) {
  const char* region = address >= 0xE0000000u   ? "system"
                       : address >= 0xA0000000u ? "device"
                       : address >= 0x40000000u && address < 0x60000000u ? "peripheral"
                                                                         : nullptr;
  if (region != nullptr)
    raiseFault(kMemManage, kCfsrIaccViol,
               "instruction fetch from " + hex(address) + " in the " + region + " region, which is execute-never "
               "(IACCVIOL)", address);
  else
    raiseFault(kBusFault, kCfsrIbusErr, "instruction fetch from unmapped address " + hex(address) + " (IBUSERR)",
               address);
}

// The run ends at the entry of `exception` from the instruction at `pc`:
// what the core would push is the report.
void Machine::Impl::stopWithFault(int exception, const std::string& reason, std::uint32_t pc, const char* kind) {
  if (fault) return;
  FaultInfo f;
  const std::uint32_t xpsr = rd(UC_ARM_REG_XPSR);
  const std::uint32_t words[8] = {rd(UC_ARM_REG_R0), rd(UC_ARM_REG_R1),  rd(UC_ARM_REG_R2), rd(UC_ARM_REG_R3),
                                  rd(UC_ARM_REG_R12), rd(UC_ARM_REG_LR), pc & ~1u,
                                  (xpsr & ~kXpsrThumb) | (stackThumb ? kXpsrThumb : 0u)};
  stackThumb = true;
  std::copy(std::begin(words), std::end(words), f.stacked.begin());
  f.pc = pc & ~1u;
  f.kind = kind != nullptr ? kind : faultName(exception);
  f.handler = handlerName(exception);
  f.reason = reason;
  f.at = clock.now();
  fault = f;
  uc_emu_stop(uc);
}

// What the emulator cannot run: in ARM state (a branch to an even
// address: EPSR.T clear) an INVSTATE UsageFault, else UNDEFINSTR.
void Machine::Impl::undefinedInstruction(std::uint32_t pc) {
  if (!(rd(UC_ARM_REG_EPSR) & kXpsrThumb)) {
    stackThumb = false;
    raiseFault(kUsageFault, kCfsrInvState, "execution in ARM state at " + hex(pc) + " (INVSTATE)", pc);
  } else {
    raiseFault(kUsageFault, kCfsrUndefInstr, "undefined instruction (UNDEFINSTR)", pc);
  }
}

void Machine::Impl::takeFault() {
  const PendingFault f = *faultToTake;
  faultToTake.reset();
  if (options.stopAtFaults) {
    stopWithFault(f.exception, f.reason, f.pc);
    return;
  }
  ++stats.faults;
  enterException(f.exception, f.pc);
}

void Machine::Impl::onInterrupt(std::uint32_t intno) {
  settle();
  const std::uint32_t pc = rd(UC_ARM_REG_PC);
  switch (intno) {
    case 2:  // SVC: PC is already past the instruction
      if (groupPriority(kSvCall) < executionPriority())
        enterException(kSvCall, pc);
      else
        raiseFault(kHardFault, kHfsrForced, "SVC while its priority is masked", pc - 2u);
      return;
    case 8:  // a branch to EXC_RETURN in handler mode
      exceptionReturn(pc | 1u);
      return;
    case 7:
      if (options.semihosting && semihostingCall()) return;
      raiseFault(kHardFault, kHfsrDebugEvt, "breakpoint instruction with no debugger (DEBUGEVT)", pc);
      return;
    case 1:
      undefinedInstruction(pc);
      return;
    case 3:  // the emulator cannot fetch from there (memory mapped as registers)
      fetchFault(pc);
      return;
    case 17:
      raiseFault(kUsageFault, kCfsrNoCp, "coprocessor instruction, and the core has none (NOCP)", pc);
      return;
    case 18:
      undefinedInstruction(pc);
      return;
    default:
      stopWithFault(kHardFault, "core exception " + std::to_string(intno) + " from the emulator", pc);
      return;
  }
}

// BKPT 0xAB with the operation in r0 and its argument in r1 (ARM's
// semihosting for AArch32); false for another BKPT.
bool Machine::Impl::semihostingCall() {
  const std::uint32_t pc = rd(UC_ARM_REG_PC);
  std::uint16_t insn = 0;
  if (uc_mem_read(uc, pc, &insn, 2) != UC_ERR_OK || insn != 0xBEABu) return false;
  const std::uint32_t op = rd(UC_ARM_REG_R0), arg = rd(UC_ARM_REG_R1);
  auto put = [&](std::uint32_t address) {
    std::uint8_t c = 0;
    if (uc_mem_read(uc, address, &c, 1) != UC_ERR_OK) return false;
    if (c != 0 && semihostingSink) semihostingSink(c);
    return c != 0;
  };
  switch (op) {
    case 0x03: put(arg); break;  // SYS_WRITEC
    case 0x04:                   // SYS_WRITE0
      for (std::uint32_t n = 0; n < 65536 && put(arg + n); ++n) {
      }
      break;
    case 0x18:  // SYS_EXIT: the reason code itself in r1
      exitReason = arg;
      requestStop(pc + 2u);
      return true;
    default:
      violation(0, "semihosting operation " + hex(op) + " is not served");
      wr(UC_ARM_REG_R0, 0xFFFFFFFFu);
      break;
  }
  wr(UC_ARM_REG_PC, (pc + 2u) | 1u);
  return true;
}

namespace {

// A violation's kind: its text with each number (decimal, or hex after
// "0x") as '#', so one rule broken at many addresses or values is one kind;
// digits that end a name (SPI1, PB13) stay.
std::string kindOf(const std::string& what) {
  std::string kind;
  for (std::size_t i = 0; i < what.size();) {
    const bool hexNumber = what.compare(i, 2, "0x") == 0;
    if (!hexNumber && !std::isdigit(static_cast<unsigned char>(what[i]))) {
      kind.push_back(what[i++]);
      continue;
    }
    if (!hexNumber && i > 0 && std::isalpha(static_cast<unsigned char>(what[i - 1]))) {
      while (i < what.size() && std::isdigit(static_cast<unsigned char>(what[i]))) kind.push_back(what[i++]);
      continue;
    }
    i += hexNumber ? 2 : 0;
    while (i < what.size() && (hexNumber ? std::isxdigit(static_cast<unsigned char>(what[i]))
                                         : std::isdigit(static_cast<unsigned char>(what[i]))))
      ++i;
    kind += hexNumber ? "0x#" : "#";
  }
  return kind;
}

}  // namespace

void Machine::Impl::violation(std::uint32_t address, std::string what) {
  Violation v{clock.now(), accessPc(), address, std::move(what)};
  if (violationTally.add(kindOf(v.what)) < kKeptViolations) violations.push_back(v);
  if (violationSink) violationSink(v);
}

// ------------------------------------------------------------------ Machine API

Machine::Stop Machine::runUntil(engine::Cycles at) {
  Impl& m = *impl_;
  if (!m.fault && !m.exitReason) {
    m.runEnd = at;
    m.runLoop();
  }
  return m.fault ? Stop::Fault : m.exitReason ? Stop::Exit : Stop::Time;
}

void Machine::usart2Receive(std::uint8_t byte, std::uint32_t lineBaud) {
  impl_->peripherals->usart2.receive(byte, lineBaud);
}
void Machine::usart2LineError() { impl_->peripherals->usart2.lineError(); }
std::uint64_t Machine::usart2LostBytes() const { return impl_->peripherals->usart2.lostBytes(); }
void Machine::setConsoleSink(std::function<void(std::uint8_t)> sink) { impl_->consoleSink = std::move(sink); }
void Machine::setItmAttached(bool attached) { impl_->itmAttached = attached; }
void Machine::setIdleHint(std::uint32_t address) { impl_->idleHint = address & ~1u; }

void Machine::watchWord(std::uint32_t address, std::function<void(engine::Cycles, std::uint32_t)> onChange) {
  Impl& m = *impl_;
  m.watched = onChange && (address & 3u) == 0 && address >= kSramBase ? m.hostPointer(address, 4) : nullptr;
  if (m.watched == nullptr) {
    if (onChange) throw std::invalid_argument("watchWord: " + hex(address) + " is not a word of SRAM");
    m.onWatchedChange = nullptr;
    return;
  }
  std::memcpy(&m.watchedValue, m.watched, 4);
  m.onWatchedChange = std::move(onChange);
}
const std::optional<FaultInfo>& Machine::fault() const { return impl_->fault; }
void Machine::setSemihostingSink(std::function<void(std::uint8_t)> sink) { impl_->semihostingSink = std::move(sink); }
std::optional<std::uint32_t> Machine::exitReason() const { return impl_->exitReason; }
void Machine::setViolationSink(std::function<void(const Violation&)> sink) { impl_->violationSink = std::move(sink); }
const std::vector<Violation>& Machine::violations() const { return impl_->violations; }
std::uint64_t Machine::violationCount() const { return impl_->violationTally.total(); }
const std::map<std::string, std::uint64_t>& Machine::violationsByKind() const {
  return impl_->violationTally.byKind();
}
const Stats& Machine::stats() const { return impl_->stats; }
std::uint32_t Machine::hclkHz() const { return impl_->peripherals->rcc.hclkHz(); }

void Machine::setOscillatorDead(Oscillator which, bool dead) { impl_->peripherals->rcc.setOscillatorDead(which, dead); }

void Machine::raiseFault(const std::string& kind, const std::string& reason) {
  Impl& m = *impl_;
  const int e = kind == "BusFault" ? kBusFault : kind == "UsageFault" ? kUsageFault
                : kind == "MemManage" ? kMemManage : kHardFault;
  // Inside a run (from an event) the block being run is where it strikes.
  const std::uint32_t pc = m.blockSize != 0 ? m.blockStart : m.haveResume ? m.resumePc : m.rd(UC_ARM_REG_PC);
  m.stopWithFault(e, reason, pc);
}

std::uint32_t Machine::reg(Reg r) const { return impl_->rd(ucRegOf(r)); }

std::uint32_t Machine::readWord(std::uint32_t address) const {
  bool ok = true;
  return impl_->mem32(address, ok);
}

void Machine::writeWord(std::uint32_t address, std::uint32_t value) {
  if (!impl_->put32(address, value)) throw std::invalid_argument("writeWord: " + hex(address) + " is not SRAM");
}

engine::Net& Machine::pin(char port, int index) {
  if (port < 'A' || port > 'D' || index < 0 || index > 15)
    throw std::invalid_argument(std::string("no pin P") + port + std::to_string(index) +
                                " on this microcontroller (ports A-D, pins 0-15)");
  return impl_->peripherals->gpio[port - 'A'].net(index);
}

}  // namespace cpu
