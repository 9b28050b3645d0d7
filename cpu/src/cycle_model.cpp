#include "cpu/cycle_model.h"

#include <capstone/capstone.h>

#include <stdexcept>

namespace cpu {
namespace {

bool isLoadStore(unsigned id) {
  switch (id) {
    case ARM_INS_LDR: case ARM_INS_LDRB: case ARM_INS_LDRH: case ARM_INS_LDRSB: case ARM_INS_LDRSH:
    case ARM_INS_STR: case ARM_INS_STRB: case ARM_INS_STRH:
    case ARM_INS_LDRT: case ARM_INS_LDRBT: case ARM_INS_LDRHT: case ARM_INS_STRT: case ARM_INS_STRBT:
    case ARM_INS_STRHT: case ARM_INS_LDREX: case ARM_INS_STREX:
      return true;
    default:
      return false;
  }
}

bool writesPc(const cs_insn& insn) {
  const cs_arm& arm = insn.detail->arm;
  for (std::uint8_t i = 0; i < insn.detail->groups_count; ++i)
    if (insn.detail->groups[i] == ARM_GRP_JUMP || insn.detail->groups[i] == ARM_GRP_CALL) return true;
  switch (insn.id) {
    case ARM_INS_B: case ARM_INS_BL: case ARM_INS_BX: case ARM_INS_BLX: case ARM_INS_CBZ: case ARM_INS_CBNZ:
    case ARM_INS_TBB: case ARM_INS_TBH:
      return true;
    default:
      break;
  }
  for (std::uint8_t i = 0; i < arm.op_count; ++i)
    if (arm.operands[i].type == ARM_OP_REG && arm.operands[i].reg == ARM_REG_PC &&
        (arm.operands[i].access & CS_AC_WRITE))
      return true;
  // POP {.., pc} and LDM with pc list it as a plain register operand.
  if (insn.id == ARM_INS_POP || insn.id == ARM_INS_LDM || insn.id == ARM_INS_LDR)
    for (std::uint8_t i = 0; i < arm.op_count; ++i)
      if (arm.operands[i].type == ARM_OP_REG && arm.operands[i].reg == ARM_REG_PC) return true;
  return false;
}

// A branch to an address computed from data (a function pointer, a table),
// which may clear EPSR.T; not a return (BX LR, POP or LDM of the stack
// into PC): LR and stacked return addresses come from the core with bit 0
// set, and checking every return would cost every call.
bool jumpsToComputedAddress(const cs_insn& insn) {
  const cs_arm& arm = insn.detail->arm;
  switch (insn.id) {
    case ARM_INS_BX:
    case ARM_INS_BLX:
      return arm.op_count == 1 && arm.operands[0].type == ARM_OP_REG && arm.operands[0].reg != ARM_REG_LR;
    case ARM_INS_B: case ARM_INS_BL: case ARM_INS_CBZ: case ARM_INS_CBNZ: case ARM_INS_TBB: case ARM_INS_TBH:
    case ARM_INS_POP:
      return false;
    case ARM_INS_LDM:
    case ARM_INS_LDR:
      for (std::uint8_t i = 0; i < arm.op_count; ++i)
        if ((arm.operands[i].type == ARM_OP_MEM && arm.operands[i].mem.base == ARM_REG_SP) ||
            (i == 0 && arm.operands[i].type == ARM_OP_REG && arm.operands[i].reg == ARM_REG_SP && insn.id == ARM_INS_LDM))
          return false;
      return true;
    default:
      return true;
  }
}

unsigned registerCount(const cs_insn& insn) {
  const cs_arm& arm = insn.detail->arm;
  unsigned n = 0;
  for (std::uint8_t i = 0; i < arm.op_count; ++i)
    if (arm.operands[i].type == ARM_OP_REG) ++n;
  // LDM/STM name the base register first.
  if (insn.id != ARM_INS_PUSH && insn.id != ARM_INS_POP && n > 0) --n;
  return n;
}

int coreRegister(unsigned csReg) {
  if (csReg >= ARM_REG_R0 && csReg <= ARM_REG_R12) return static_cast<int>(csReg - ARM_REG_R0);
  if (csReg == ARM_REG_SP) return 13;
  if (csReg == ARM_REG_LR) return 14;
  return -1;
}

// The access an instruction makes, if it reaches memory through a register.
bool describeAccess(const cs_insn& insn, MemoryAccess& a) {
  const cs_arm& arm = insn.detail->arm;
  switch (insn.id) {
    case ARM_INS_LDM: case ARM_INS_STM: case ARM_INS_LDMDB: case ARM_INS_STMDB:
      if (arm.op_count < 2 || arm.operands[0].type != ARM_OP_REG) return false;
      a.base = static_cast<std::int8_t>(coreRegister(arm.operands[0].reg));
      a.registers = static_cast<std::uint8_t>(arm.op_count - 1);
      a.decrementBefore = insn.id == ARM_INS_LDMDB || insn.id == ARM_INS_STMDB;
      a.store = insn.id == ARM_INS_STM || insn.id == ARM_INS_STMDB;
      return a.base >= 0;
    case ARM_INS_PUSH: case ARM_INS_POP:
      return false;
    default:
      break;
  }
  for (std::uint8_t k = 0; k < arm.op_count; ++k) {
    const cs_arm_op& op = arm.operands[k];
    if (op.type != ARM_OP_MEM || op.mem.base == ARM_REG_PC) continue;
    a.base = static_cast<std::int8_t>(coreRegister(op.mem.base));
    a.index = op.mem.index == ARM_REG_INVALID ? -1 : static_cast<std::int8_t>(coreRegister(op.mem.index));
    a.shift = op.shift.type == ARM_SFT_LSL ? static_cast<std::uint8_t>(op.shift.value) : 0;
    a.subtractIndex = op.subtracted;
    a.displacement = op.mem.disp;
    a.store = insn.id == ARM_INS_STR || insn.id == ARM_INS_STRB || insn.id == ARM_INS_STRH ||
              insn.id == ARM_INS_STRD || insn.id == ARM_INS_STREX || insn.id == ARM_INS_STRT ||
              insn.id == ARM_INS_STRBT || insn.id == ARM_INS_STRHT;
    a.registers = (insn.id == ARM_INS_LDRD || insn.id == ARM_INS_STRD) ? 2 : 1;
    return a.base >= 0;
  }
  return false;
}

// The alignment an access needs to pass CCR's check: 1 for bytes.
unsigned alignmentOf(unsigned id) {
  switch (id) {
    case ARM_INS_LDRH: case ARM_INS_LDRSH: case ARM_INS_STRH: case ARM_INS_LDRHT: case ARM_INS_STRHT:
    case ARM_INS_LDRSHT:
      return 2;
    case ARM_INS_LDR: case ARM_INS_STR: case ARM_INS_LDRT: case ARM_INS_STRT: case ARM_INS_LDRD: case ARM_INS_STRD:
    case ARM_INS_LDM: case ARM_INS_STM: case ARM_INS_LDMDB: case ARM_INS_STMDB: case ARM_INS_LDREX:
    case ARM_INS_STREX:
      return 4;
    default:
      return 1;
  }
}

// The shape a compiler gives "while (COUNTER - start < limit) {}".
void matchCounterWait(const cs_insn* insns, std::size_t n, BlockCost& cost) {
  if (n < 4) return;
  insns += n - 4;
  const std::uint32_t address = static_cast<std::uint32_t>(insns[0].address);
  const cs_arm& load = insns[0].detail->arm;
  const cs_arm& sub = insns[1].detail->arm;
  const cs_arm& cmp = insns[2].detail->arm;
  const cs_arm& branch = insns[3].detail->arm;
  if (insns[0].id != ARM_INS_LDR || load.op_count != 2 || load.operands[0].type != ARM_OP_REG ||
      load.operands[1].type != ARM_OP_MEM || load.operands[1].mem.index != ARM_REG_INVALID || load.writeback)
    return;
  const int loaded = load.operands[0].reg;
  if (insns[1].id != ARM_INS_SUB || sub.op_count != 3 || sub.operands[1].type != ARM_OP_REG ||
      sub.operands[1].reg != loaded || sub.operands[2].type != ARM_OP_REG || sub.operands[0].type != ARM_OP_REG)
    return;
  const int difference = sub.operands[0].reg;
  if (insns[2].id != ARM_INS_CMP || cmp.op_count != 2 || cmp.operands[0].type != ARM_OP_REG) return;
  if (insns[3].id != ARM_INS_B || branch.op_count != 1 || branch.operands[0].type != ARM_OP_IMM ||
      static_cast<std::uint32_t>(branch.operands[0].imm) != address)
    return;
  // "cmp diff, limit" with lo/ls, or "cmp limit, diff" with hi/hs.
  bool diffFirst;
  if (cmp.operands[0].reg == difference && (branch.cc == ARM_CC_LO || branch.cc == ARM_CC_LS)) {
    diffFirst = true;
  } else if (cmp.operands[1].type == ARM_OP_REG && cmp.operands[1].reg == difference &&
             (branch.cc == ARM_CC_HI || branch.cc == ARM_CC_HS)) {
    diffFirst = false;
  } else {
    return;
  }
  const cs_arm_op& limit = diffFirst ? cmp.operands[1] : cmp.operands[0];
  const int start = coreRegister(sub.operands[2].reg);
  if (start < 0 || sub.operands[2].reg == loaded || sub.operands[2].reg == difference) return;
  if (limit.type == ARM_OP_IMM) {
    cost.waitLimitImm = static_cast<std::uint32_t>(limit.imm);
  } else if (limit.type == ARM_OP_REG && coreRegister(limit.reg) >= 0 && limit.reg != loaded &&
             limit.reg != difference) {
    cost.waitLimitReg = static_cast<std::int8_t>(coreRegister(limit.reg));
  } else {
    return;
  }
  cost.counterWait = true;
  cost.waitReadPc = address;
  cost.waitStartReg = static_cast<std::int8_t>(start);
  cost.waitInclusive = diffFirst ? branch.cc == ARM_CC_LS : branch.cc == ARM_CC_HS;
}

}  // namespace

CycleModel::CycleModel() {
  csh h;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK)
    throw std::runtime_error("capstone: cannot open a Thumb decoder");
  cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
  handle_ = h;
}

CycleModel::~CycleModel() {
  csh h = handle_;
  cs_close(&h);
}

BlockCost CycleModel::decode(const std::uint8_t* code, std::uint32_t size, std::uint32_t address) const {
  BlockCost cost;
  cost.size = size;
  cost.fallthrough = address + size;
  cs_insn* insns = nullptr;
  const std::size_t n = cs_disasm(handle_, code, size, address, 0, &insns);
  unsigned cycles = 0;
  bool previousLoadStore = false;
  int subsReg = -1;
  bool onlyNopsAndSubs = true;
  unsigned it = 0;  // ITSTATE, advanced past each instruction as the core does
  unsigned loopStartCycles = 0;  // the cycles before the last four instructions
  bool loopPipelined = false;
  for (std::size_t i = 0; i < n; ++i) {
    const cs_insn& insn = insns[i];
    const cs_arm& arm = insn.detail->arm;
    if (n >= 4 && i == n - 4) {
      loopStartCycles = cycles;
      // A later turn runs as a block of its own: its first load follows a
      // branch there, not a load, and takes a cycle more.
      loopPipelined = previousLoadStore && isLoadStore(insn.id);
    }
    unsigned c = 1;
    bool loadStore = false;
    switch (insn.id) {
      case ARM_INS_MLA: case ARM_INS_MLS:
        c = 2;
        break;
      case ARM_INS_UMULL: case ARM_INS_SMULL: case ARM_INS_UMLAL: case ARM_INS_SMLAL:
        c = 4;
        break;
      case ARM_INS_UDIV: case ARM_INS_SDIV:
        c = 7;
        break;
      case ARM_INS_LDRD: case ARM_INS_STRD:
        c = 3;
        break;
      case ARM_INS_LDM: case ARM_INS_STM: case ARM_INS_PUSH: case ARM_INS_POP: case ARM_INS_LDMDB:
      case ARM_INS_STMDB:
        c = 1 + registerCount(insn);
        break;
      case ARM_INS_TBB: case ARM_INS_TBH:
        c = 2;
        break;
      case ARM_INS_ISB:
        c = 1 + 3;
        break;
      default:
        if (isLoadStore(insn.id)) {
          loadStore = true;
          c = previousLoadStore ? 1 : 2;
          for (std::uint8_t k = 0; k < arm.op_count; ++k)
            if (arm.operands[k].type == ARM_OP_MEM && arm.operands[k].mem.base == ARM_REG_PC) ++cost.literalLoads;
        }
        break;
    }
    previousLoadStore = loadStore;
    if (insn.id == ARM_INS_MSR || insn.id == ARM_INS_CPS) cost.writesMasks = true;
    if (insn.id == ARM_INS_IT) {
      it = code[insn.address - address];  // the low byte of 0xBFxx: firstcond:mask
    } else if (it != 0) {
      it = (it & 7u) == 0 ? 0u : (it & 0xE0u) | ((it << 1) & 0x1Fu);
    }
    MemoryAccess access;
    if (insn.id == ARM_INS_UDIV || insn.id == ARM_INS_SDIV) {
      TrapCheck t;
      t.pc = static_cast<std::uint32_t>(insn.address);
      t.cc = static_cast<std::uint8_t>(arm.cc == ARM_CC_INVALID ? ARM_CC_AL : arm.cc);
      t.divide = true;
      t.divisor = static_cast<std::int8_t>(coreRegister(arm.operands[arm.op_count - 1].reg));
      cost.traps.push_back(t);
    }
    if (describeAccess(insn, access)) {
      access.pc = static_cast<std::uint32_t>(insn.address);
      access.cycleOffset = static_cast<std::uint16_t>(cycles);
      const unsigned size = alignmentOf(insn.id);
      if (size > 1) {
        TrapCheck t;
        t.pc = access.pc;
        t.cc = static_cast<std::uint8_t>(arm.cc == ARM_CC_INVALID ? ARM_CC_AL : arm.cc);
        t.access = access;
        t.size = static_cast<std::uint8_t>(size);
        t.alwaysAligned = size == 4 && insn.id != ARM_INS_LDR && insn.id != ARM_INS_STR && insn.id != ARM_INS_LDRT &&
                          insn.id != ARM_INS_STRT;
        cost.traps.push_back(t);
      }
      cost.accesses.push_back(access);
      cost.stores = cost.stores || access.store;
      std::uint8_t& kind = access.store ? cost.storeCount : cost.loadCount;
      if (kind < 255) ++kind;
    }
    cycles += c;
    // Countdown-loop shape.
    if (insn.id == ARM_INS_NOP) {
    } else if (insn.id == ARM_INS_SUB && subsReg < 0 && arm.update_flags && arm.op_count >= 2 &&
               arm.operands[0].type == ARM_OP_REG && arm.operands[arm.op_count - 1].type == ARM_OP_IMM &&
               arm.operands[arm.op_count - 1].imm == 1 &&
               (arm.op_count == 2 ||
                (arm.operands[1].type == ARM_OP_REG && arm.operands[1].reg == arm.operands[0].reg))) {
      subsReg = arm.operands[0].reg;
    } else if (!(i + 1 == n && insn.id == ARM_INS_B && arm.cc == ARM_CC_NE && arm.op_count == 1 &&
                 arm.operands[0].type == ARM_OP_IMM && static_cast<std::uint32_t>(arm.operands[0].imm) == address)) {
      onlyNopsAndSubs = false;
    }
    if (insn.id == ARM_INS_SEV) cost.sendsEvent = true;
    if (i + 1 == n) {
      cost.wait = insn.id == ARM_INS_WFI ? 1 : insn.id == ARM_INS_WFE ? 2 : 0;
      cost.endsInBranch = writesPc(insn);
      cost.endsInIndirect = cost.endsInBranch && jumpsToComputedAddress(insn);
      cost.lastInstruction = static_cast<std::uint32_t>(insn.address);
    }
  }
  const bool closedByBne = n > 0 && insns[n - 1].id == ARM_INS_B && insns[n - 1].detail->arm.cc == ARM_CC_NE;
  if (onlyNopsAndSubs && closedByBne && subsReg >= ARM_REG_R0 && subsReg <= ARM_REG_R12)
    cost.countdownReg = static_cast<std::int8_t>(subsReg - ARM_REG_R0);
  matchCounterWait(insns, n, cost);
  if (cost.counterWait) {
    cost.waitFirstGap = static_cast<std::uint16_t>(cycles - loopStartCycles);
    cost.waitTailExtra = loopPipelined ? 1 : 0;
    cost.waitTurnCycles = static_cast<std::uint16_t>(cost.waitFirstGap + cost.waitTailExtra);
  }
  cost.cycles = static_cast<std::uint16_t>(cycles);
  cost.instructions = static_cast<std::uint16_t>(n);
  cost.itAtEnd = static_cast<std::uint8_t>(it);
  if (insns) cs_free(insns, n);
  return cost;
}

}  // namespace cpu
