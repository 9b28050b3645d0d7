// The inside of cpu::Machine, shared by its source files.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "address_map.h"
#include "chip/cortex_m3.h"
#include "chip/stm32f103.h"
#include "cpu/cycle_model.h"
#include "cpu/machine.h"
#include "engine/violation_tally.h"
#include "irq_line.h"
#include "owned_event.h"
#include "peripherals/peripheral.h"
#include "peripherals/peripherals.h"
#include "register_access.h"

namespace cpu {

// Exception numbers.
constexpr int kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvCall = 11,
              kPendSv = 14, kSysTick = 15;
constexpr int kIrqCount = chip::irq::kCount;
// CFSR: MemManage (bits 7:0), BusFault (15:8) and UsageFault (31:16) status.
constexpr std::uint32_t kCfsrIaccViol = 1u << 0, kCfsrDaccViol = 1u << 1, kCfsrMmarValid = 1u << 7,
                        kCfsrIbusErr = 1u << 8, kCfsrPreciseErr = 1u << 9, kCfsrImpreciseErr = 1u << 10,
                        kCfsrBfarValid = 1u << 15, kCfsrUndefInstr = 1u << 16, kCfsrInvState = 1u << 17,
                        kCfsrInvPc = 1u << 18, kCfsrNoCp = 1u << 19, kCfsrUnaligned = 1u << 24,
                        kCfsrDivByZero = 1u << 25;
constexpr int kExceptionCount = chip::exception::kFirstIrq + kIrqCount;

// The core gives the peripherals what they reach of it (Soc) and takes
// their interrupt lines (InterruptInput).
struct Machine::Impl final : Soc, InterruptInput {
  explicit Impl(Options o);
  ~Impl();

  Options options;
  engine::Clock& clock;
  uc_engine* uc = nullptr;
  CycleModel cycleModel;
  std::vector<std::uint8_t> flash, sram;

  // ---------------------------------------------------------------- run
  engine::Cycles runEnd = 0;
  bool stopRequested = false;
  bool haveResume = false;
  std::uint32_t resumePc = 0;
  std::optional<FaultInfo> fault;
  std::uint32_t blockStart = 0;  // the block being run
  std::uint32_t blockSize = 0;   // 0 outside a run
  // A loop of one or two blocks that stores nothing and reads no register
  // that counts with time: once its registers at its start are the same as
  // a turn before, nothing changes but time until the next event, so it
  // runs at once up to there in whole turns (the HAL's wait for a ready
  // flag). prevBlock[0] is the block before this one.
  std::uint32_t prevBlock[2] = {0, 0};
  bool prevStores[2] = {true, true};
  bool timedRead = false;  // a read of a counter (SysTick, CYCCNT, TIM4, RTC) since the loop's start
  std::uint32_t pollStart = 0;
  engine::Cycles pollAt = 0;
  engine::Cycles pollNextEvent = 0;  // the clock's next event at pollAt: none may fall inside the turn
  std::array<std::uint32_t, 17> pollRegs{};
  void skipPollLoop(std::uint32_t address, const BlockCost& cost);
  const BlockCost* blockInfo = nullptr;
  engine::Cycles blockT0 = 0;       // the board cycle the block began at
  engine::Cycles blockCharge = 0;   // its board cycles, charged up to blockT0 + this by settle()
  // The block run last (what its end means for the next: a branch's
  // refill, an IT state, a wait, a mask written, a computed jump).
  const BlockCost* lastCost = nullptr;
  // The IT state (ITSTATE, firstcond:mask) at the start of the running
  // block: the translator cuts blocks inside IT blocks (at 1 KB pages), and
  // a stop there must take the state along (stacked on an exception entry,
  // put back on a resume). lastCost->itAtEnd is the last block's at its end;
  // nextIt the state of the block at nextItPc, where the core was sent by hand.
  std::uint8_t blockIt = 0, nextIt = 0, resumeIt = 0;
  std::uint32_t nextItPc = 0xFFFFFFFFu;
  std::uint8_t itState();
  void setItState(std::uint8_t it);
  std::vector<BlockCost> flashBlocks;  // per halfword of flash
  std::unordered_map<std::uint32_t, BlockCost> otherBlocks;
  std::uint32_t idleHint = 0;
  // A word of SRAM watched at every block (the kernel's current task).
  const std::uint8_t* watched = nullptr;
  std::uint32_t watchedValue = 0;
  std::function<void(engine::Cycles, std::uint32_t)> onWatchedChange;
  Stats stats;
  std::vector<Violation> violations;  // the first kKeptViolations
  engine::ViolationTally violationTally;
  std::function<void(const Violation&)> violationSink;
  std::function<void(std::uint8_t)> consoleSink;
  std::function<void(std::uint8_t)> semihostingSink;
  std::optional<std::uint32_t> exitReason;
  bool semihostingCall();

  void runLoop();
  void onBlock(std::uint32_t address, std::uint32_t size);
  void onInterrupt(std::uint32_t intno);
  // The cost of the block at `address`, decoded at its first run.
  const BlockCost& blockCost(std::uint32_t address, std::uint32_t size) {
    if (address - kFlashBase < kFlashSize) {
      const BlockCost& known = flashBlocks[(address - kFlashBase) / 2];
      if (known.size == size) return known;
    }
    return decodeBlock(address, size);
  }
  const BlockCost& decodeBlock(std::uint32_t address, std::uint32_t size);
  void charge(engine::Cycles coreCycles);
  // The board clock moved on by `board` cycles, or to cycle `at` if that
  // is later than now: one step when no event falls inside.
  void runClockBy(engine::Cycles board) {
    if (!clock.advanceIfQuiet(board)) clock.advance(board);
  }
  void runClockTo(engine::Cycles at) {
    if (at > clock.now()) runClockBy(at - clock.now());
  }
  // The running block's cycles all spent.
  void settle() {
    const engine::Cycles end = blockT0 + blockCharge;
    blockCharge = 0;
    blockInfo = nullptr;
    runClockTo(end);
  }
  // At a peripheral access: the instruction that makes it (exact when the
  // registers tell, else the block's start), and the clock brought to its cycle.
  void atAccess(std::uint32_t address, bool write, bool peripheral = true);
  std::uint32_t currentAccessPc = 0;
  std::size_t accessCursor = 0;  // where the search for the block's next access starts
  void requestStop(std::uint32_t resume);
  void skipCountdown(const BlockCost& cost);
  std::uint32_t accessPc() const { return currentAccessPc; }

  // ---------------------------------------------------------------- registers
  std::uint32_t rd(int ucReg);
  void wr(int ucReg, std::uint32_t value);
  void refreshMode();  // after an IPSR change: Unicorn's cached handler-mode flag
  std::uint32_t mem32(std::uint32_t address, bool& ok);
  bool put32(std::uint32_t address, std::uint32_t value);
  std::uint8_t* hostPointer(std::uint32_t address, std::uint32_t size);

  // ---------------------------------------------------------------- exceptions
  std::array<std::uint8_t, kExceptionCount> priority{};
  std::array<bool, kExceptionCount> pending{};
  std::array<bool, kExceptionCount> enabled{};  // device interrupts (NVIC ISER)
  std::vector<int> activeStack;
  int pendingCount = 0;  // pending and enabled
  std::uint32_t priGroup = 0, vtor = 0, ccr = 0, shcsr = 0, cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0, scr = 0;

  void setPending(int exception);
  void clearPending(int exception);
  // Device interrupt lines as the peripherals drive them (InterruptInput).
  std::array<bool, kIrqCount> irqAsserted{};
  void irqLevel(int irq, bool asserted) override;
  void wakeEvent() override;
  bool eventRegister = false;  // set by an event, cleared by the WFE it wakes
  std::uint8_t sleeping = 0;  // asleep across the end of a run: 1 WFI (or sleep-on-exit), 2 WFE
  void sleep(bool forEvent);
  bool wakes(bool forEvent);
  void softwareClearPending(int exception);  // NVIC_ICPR
  void setEnabled(int exception, bool on);
  bool isActive(int exception) const;
  int groupPriority(int exception) const;
  int executionPriority(bool withPrimask = true);
  int bestPending() const;  // -1 if none
  // bestPending()'s answer until pending, enabled or priority change.
  mutable int bestCache = -1;
  mutable bool bestStale = true;
  // Whether takeable() may answer otherwise than the -1 it last gave at a
  // block: set by every change of what it looks at (pending, enabled,
  // priorities, the active exceptions, PRIGROUP), and for BASEPRI and
  // PRIMASK by a block with an MSR or CPS (seen at the block after it).
  bool takeStale = true;
  void pendingChanged() { bestStale = takeStale = true; }
  int takeable();           // the exception to take now, or -1
  void enterException(int exception, std::uint32_t returnAddress);
  void tailChain(int exception, std::uint32_t excReturn, unsigned cycles);
  void exceptionReturn(std::uint32_t excReturn);
  std::uint32_t returnBranch();
  struct PendingFault {
    int exception;
    std::uint32_t pc;
    std::string reason;
  };
  std::optional<PendingFault> faultToTake;
  bool stackThumb = true;  // false: the next frame stacks EPSR.T clear (an INVSTATE fault)
  void raiseFault(int exception, std::uint32_t status, const std::string& reason, std::uint32_t pc,
                  std::uint32_t address = 0, bool fromCodeHook = false);
  void fetchFault(std::uint32_t address);
  void undefinedInstruction(std::uint32_t pc);
  // CCR.DIV_0_TRP and UNALIGN_TRP: while either is set, a hook checks each
  // divide and access before it runs (trapChecks: those of the decoded
  // blocks); a change of them takes effect from the next block.
  std::unordered_map<std::uint32_t, TrapCheck> trapChecks;
  uc_hook trapHook = 0;
  bool trapsStale = false;
  void updateTrapHook();
  void onTrapCheck(std::uint32_t address);
  bool conditionPasses(unsigned cc);
  void stopWithFault(int exception, const std::string& reason, std::uint32_t pc, const char* kind = nullptr);
  void takeFault();
  std::uint32_t vectorAddress(int exception) const {
    return (vtor & 0x3FFFFF80u) + 4u * static_cast<std::uint32_t>(exception);
  }
  bool readVector(int exception, std::uint32_t& vector);

  // ---------------------------------------------------------------- system control space
  std::uint32_t scsRead(std::uint32_t address, unsigned size);
  void scsWrite(std::uint32_t address, unsigned size, std::uint32_t value);
  void sysTickWrite(std::uint32_t address, unsigned size, std::uint32_t value);
  void nvicWrite(std::uint32_t address, unsigned size, std::uint32_t value);
  void scbWrite(std::uint32_t address, unsigned size, std::uint32_t value);
  std::uint32_t icsr();
  std::uint32_t shcsrStatus() const;
  // SysTick
  std::uint32_t stCtrl = 0, stLoad = 0;
  engine::Cycles stReloadAt = 0;  // the board cycle the counter last loaded LOAD
  bool stCountFlag = false;
  std::uint32_t stFrozenVal = 0;
  OwnedEvent stEvent;
  engine::Cycles sysTickPeriod() const;
  std::uint32_t sysTickValue();
  void sysTickSchedule();
  // DWT and CoreDebug
  std::uint32_t demcr = 0, dwtCtrl = 0;
  std::uint32_t cycBase = 0;        // CYCCNT value at cycAnchor
  engine::Cycles cycAnchor = 0;
  bool cycRunning() const;
  void skipCounterWait();
  std::uint32_t cycCount();
  // ITM
  bool itmAttached = true;
  std::uint32_t itmTer = 1, itmTcr = 1, itmTpr = 0;
  std::uint32_t itmRead(std::uint32_t address, unsigned size);
  void itmWrite(std::uint32_t address, unsigned size, std::uint32_t value);

  // ---------------------------------------------------------------- peripherals (peripherals/)
  std::unique_ptr<Peripherals> peripherals;
  std::unique_ptr<Peripheral> scsBlock, itmBlock;  // the core's own registers on the map
  std::unique_ptr<AddressMap> addressMap;
  unsigned waitStates = 0;  // flash wait states in force
  // Board cycles per core cycle, scaleNum / scaleDen in lowest terms (9/1
  // on HSI, 1/1 at 72 MHz, 9/8 at 64 MHz); the remainder carries the
  // fractions of board cycles that running charges leave, so time is exact.
  engine::Cycles scaleNum = 9, scaleDen = 1, scaleRem = 0;
  void setCoreClock(std::uint64_t hz);
  engine::Cycles toBoard(engine::Cycles core) const { return core * scaleNum / scaleDen; }
  engine::Cycles toCore(engine::Cycles board) const { return board * scaleDen / scaleNum; }
  // A run of core cycles that follows the last one.
  engine::Cycles chargeBoard(engine::Cycles core) {
    if (scaleDen == 1) return core * scaleNum;  // no fraction to carry (72 MHz, HSI)
    const engine::Cycles n = core * scaleNum + scaleRem;
    scaleRem = n % scaleDen;
    return n / scaleDen;
  }

  // Soc
  void violation(std::uint32_t address, std::string what) override;
  void counterRead() override { timedRead = true; }
  void coreClockChanged(std::uint32_t hclkHz, unsigned flashWaitStates) override;
  void flashWaitStatesChanged(unsigned flashWaitStates) override { waitStates = flashWaitStates; }
  std::uint8_t* dmaMemory(std::uint32_t address, std::uint32_t size) override {
    return address >= kSramBase ? hostPointer(address, size) : nullptr;
  }
  bool debuggerAttached() const override { return itmAttached; }
  InterruptInput& nvic() override { return *this; }

  // Every peripheral to its reset state (a system reset keeps the backup
  // domain), and the core's SysTick, DWT and ITM.
  void resetPeripherals(bool systemReset = false);
  void resetAll(bool systemReset);
  bool resetRequested = false;  // AIRCR.SYSRESETREQ: reset at the next block
};

}  // namespace cpu
