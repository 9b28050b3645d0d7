// The cycle model of the emulated core: what a translation block costs on
// an STM32F103 (Cortex-M3 r1p1) at 72 MHz with two flash wait states and
// the prefetch buffer on.
//
// Each instruction of a block is put in a class by its Capstone decoding,
// and the class gives its cycles (Cortex-M3 Technical Reference Manual,
// "Processor instruction timings"):
//   data processing, MOV, compare, shift, extend, bit-field, IT, NOP,
//   CPS, MSR, MRS, MUL ......................................... 1
//   MLA, MLS ................................................... 2
//   UMULL, SMULL, UMLAL, SMLAL (3-5 by operands) ............... 4
//   UDIV, SDIV (2-12 by operands) .............................. 7
//   LDR/STR (byte, half, word) ................................. 2, and 1 when it follows
//                                                                another load or store (their
//                                                                address and data phases pipeline)
//   LDRD, STRD ................................................. 3
//   LDM, STM, PUSH, POP ........................................ 1 + registers
//   TBB, TBH ................................................... 2
//   ISB ........................................................ 1 + pipeline refill (3)
//   DSB, DMB ................................................... 1
//   a branch or any other write to PC .......................... 1, plus a refill when taken
// Flash: the prefetch buffer hides the wait states of straight-line
// fetches, so they cost nothing; a taken branch flushes it and costs
// 1 (pipeline refill) + the wait states (FLASH_ACR.LATENCY, 2 at 72 MHz),
// and a PC-relative load (a literal pool) pays the wait states on its data
// read. A taken branch is seen as the next block not starting where this
// one falls through. Exception entry costs 12 cycles, a return 12, a
// tail-chain 6. Not modelled: the extra fetch cycles of unaligned 32-bit
// instructions, APB bridge wait states on peripheral accesses, flash wait
// states on non-literal data reads from flash, and operand-dependent
// multiply and divide times.
//
// The model counts core cycles; the machine scales them to board cycles
// (72 MHz) by the core clock in force, rounded to a whole number (9 board
// cycles a core cycle on the 8 MHz internal oscillator, 1 at 72 MHz).
//
// Two kinds of wait loop are recognised by their shape and run at once up
// to the next event, turn by turn exact: a countdown (NOPs, "subs rN, #1",
// "bne" back) and a wait on a free-running counter ("ldr; sub; cmp; blo"
// back, as a compiler writes while (CYCCNT - start < n)).
#pragma once

#include <cstdint>
#include <vector>

namespace cpu {

// A load or store of a block (not a literal load, not PUSH/POP): enough to
// find which one made an access from the registers at that moment, and at
// which of the block's cycles it falls.
struct MemoryAccess {
  std::uint32_t pc = 0;
  std::uint16_t cycleOffset = 0;  // core cycles of the block before it
  std::int8_t base = -1;          // r0..r14 (13 = sp)
  std::int8_t index = -1;
  std::uint8_t shift = 0;
  bool subtractIndex = false;
  bool store = false;
  std::uint8_t registers = 1;     // words of an LDM/STM
  bool decrementBefore = false;   // LDMDB/STMDB
  std::int32_t displacement = 0;
};

// An instruction that may trap on the configurable checks of CCR: a divide
// (DIV_0_TRP) or a halfword or word access (UNALIGN_TRP; LDRD, STRD, LDM,
// STM, LDREX and STREX need word alignment whatever CCR says).
struct TrapCheck {
  std::uint32_t pc = 0;
  std::uint8_t cc = 15;          // its condition (inside an IT block), 15 always
  bool divide = false;
  std::int8_t divisor = -1;      // the divide's divisor register
  MemoryAccess access;           // else the access (base, index, displacement)
  std::uint8_t size = 0;         // bytes that must be aligned: 2 or 4
  bool alwaysAligned = false;
};

struct BlockCost {
  std::uint32_t size = 0;           // bytes, 0 for an entry not decoded yet
  std::uint16_t cycles = 0;         // core cycles, every branch not taken
  std::uint16_t literalLoads = 0;   // PC-relative loads (each pays the flash wait states)
  std::uint16_t instructions = 0;
  bool endsInBranch = false;        // the last instruction may write PC
  bool endsInIndirect = false;      // ... from a register or memory (BX, BLX, POP, LDR): it may clear EPSR.T
  // A countdown loop: the block is NOPs and one "subs rN, #1" closed by a
  // "bne" to its own start; countdownReg is N (else -1).
  std::int8_t countdownReg = -1;
  std::uint32_t fallthrough = 0;    // the address after the block
  std::uint32_t lastInstruction = 0;
  std::vector<MemoryAccess> accesses;
  bool stores = false;              // one of the accesses is a store
  std::uint8_t loadCount = 0, storeCount = 0;  // accesses of each kind (255: that many or more)
  bool writesMasks = false;         // an MSR or CPS: BASEPRI, PRIMASK or FAULTMASK may change
  // ITSTATE after the block's last instruction (firstcond:mask as the
  // architecture keeps it): not 0 when the block was cut inside an IT block.
  std::uint8_t itAtEnd = 0;
  // The block's last instruction waits (1 WFI, 2 WFE): the translator ends
  // its block there and the run stops after it.
  std::uint8_t wait = 0;
  std::vector<TrapCheck> traps;
  bool sendsEvent = false;          // an SEV: sets the event register
  // A wait on a free-running counter: "ldr rA, [..]; sub rC, rA, rD;
  // cmp rC, rE (or #imm); blo/bls" back to the block's start, i.e. loop
  // while (counter - rD) < limit (<= with bls). counterWait is false otherwise.
  bool counterWait = false;
  std::int8_t waitStartReg = -1;  // rD
  std::int8_t waitLimitReg = -1;  // rE, or -1 for waitLimitImm
  std::uint32_t waitLimitImm = 0;
  bool waitInclusive = false;
  // The loop is the block's last four instructions (the whole block, or
  // its tail after the set-up that reads the start): the address of its
  // read of the counter and the core cycles of one turn (no refill).
  std::uint32_t waitReadPc = 0;
  std::uint16_t waitTurnCycles = 0;
  std::uint16_t waitFirstGap = 0;   // core cycles from the read here to the block's end
  std::uint8_t waitTailExtra = 0;   // a turn's cycles after its read, less this block's after it
};

constexpr unsigned kExceptionEntryCycles = 12;
constexpr unsigned kExceptionReturnCycles = 12;
constexpr unsigned kTailChainCycles = 6;
constexpr unsigned kBranchRefillCycles = 1;  // plus the flash wait states

class CycleModel {
 public:
  CycleModel();
  ~CycleModel();
  CycleModel(const CycleModel&) = delete;
  CycleModel& operator=(const CycleModel&) = delete;
  // Decodes `size` bytes of Thumb code at `address`.
  BlockCost decode(const std::uint8_t* code, std::uint32_t size, std::uint32_t address) const;

 private:
  std::size_t handle_;
};

}  // namespace cpu
