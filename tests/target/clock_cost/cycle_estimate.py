#!/usr/bin/env python3
"""Cycle estimate of the first PPS edge to the MAX7219 latch and of the
clock task's count-0 pass inside it (or, with --pass N, of the pass with
count N after that edge), from QEMU's trace of the clock cost image: every executed translation block (-d exec,nochain), its instructions
(-d in_asm) and the exceptions taken (-d int), weighted with the Cortex-M3's
instruction timings and the flash's fetch rate at 72 MHz with two wait
states. P, the pipeline refill of a taken branch, is given as a range.

Usage: cycle_estimate.py build-target/tests/target/clock_cost.elf [--pass N]
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from stack_report import register_count  # noqa: E402  (registers of a push/pop/ldm/stm list)

IN_RE = re.compile(r"^IN: (\S*)")
INSN_RE = re.compile(r"^0x([0-9a-f]+):\s+([0-9a-f]{4}(?: [0-9a-f]{4})?)\s+(\S+)\s*(.*)$")
EXEC_RE = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/[0-9a-f]+/[0-9a-f]+\] (\S*)")
CONDITIONS = ("eq", "ne", "cs", "cc", "hs", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le")
EXCEPTION_ENTRY, EXCEPTION_EXIT = 12, 10
FETCH_BYTES, FETCH_CYCLES = 8, 3  # a 64-bit flash line every three cycles
REFILLS = (2, 4)


def base_mnemonic(mnemonic):
    m = mnemonic.split(".")[0]
    for cond in CONDITIONS:
        if m.endswith(cond) and len(m) > len(cond) and m[: -len(cond)] in (
                "b", "bx", "blx", "ldr", "str", "mov", "add", "sub", "cmp", "orr", "and", "pop", "push"):
            return m[: -len(cond)]
    return m


def insn_cycles(mnemonic, operands, taken, refill):
    """Cycles of one instruction; `taken` only matters for branches."""
    m = base_mnemonic(mnemonic)
    if m in ("bl", "blx") and not operands.startswith("r"):
        return 1 + refill
    if m in ("b", "bx", "blx", "cbz", "cbnz"):
        return 1 + refill if taken else 1
    if m in ("tbb", "tbh"):
        return 2 + refill
    if m in ("pop", "ldm", "ldmia", "ldmdb", "ldmfd"):
        return 1 + register_count(operands) + (refill if "pc" in operands else 0)
    if m in ("push", "stm", "stmia", "stmdb", "stmfd"):
        return 1 + register_count(operands)
    if m in ("ldrd", "strd"):
        return 3
    if m.startswith("ldr"):
        return 2 + (refill if operands.startswith("pc") else 0)
    if m.startswith("str"):
        return 2
    if m in ("sdiv", "udiv"):
        return 7
    if m in ("mla", "mls"):
        return 2
    if m in ("umull", "smull", "umlal", "smlal"):
        return 4
    if m in ("dsb", "isb", "dmb"):
        return 4
    return 1


class Estimator:
    def __init__(self, delay_entry, pass_count=None):
        self.delay_entry = delay_entry  # where the clock task's pass ends
        self.blocks = {}
        self.pending = None
        self.previous = None  # (block, symbol)
        self.pass_count = pass_count
        self.phase = "before"
        self.passes_done = 0
        self.instructions = 0
        self.cycles = [0, 0]
        self.pass_marks = {}

    def block_cycles(self, block, next_pc, refill):
        execute = 0
        size = 0
        for i, (addr, nbytes, mnemonic, operands) in enumerate(block):
            size += nbytes
            last = i == len(block) - 1
            taken = last and next_pc is not None and next_pc != addr + nbytes
            execute += insn_cycles(mnemonic, operands, taken, refill)
        return max(execute, -(-size // FETCH_BYTES) * FETCH_CYCLES)

    def account(self, next_pc):
        if self.previous is None or self.phase != "inside":
            return
        block = self.previous[0]
        self.instructions += len(block)
        for i, refill in enumerate(REFILLS):
            self.cycles[i] += self.block_cycles(block, next_pc, refill)

    def exec_block(self, pc, symbol):
        self.account(pc)
        prev_symbol = self.previous[1] if self.previous else ""
        pulse = symbol == "TIM3_IRQHandler" and prev_symbol != "TIM3_IRQHandler"
        pass_start = symbol == "__wrap_ulTaskNotifyTake" and prev_symbol == "ulTaskNotifyTake"
        pass_end = pc == self.delay_entry
        if self.pass_count is None:
            if pulse and self.phase == "before":
                self.phase = "inside"
            if self.phase == "inside":
                if pass_start:
                    self.pass_marks.setdefault("start", (self.instructions, list(self.cycles)))
                if pass_end and "start" in self.pass_marks:
                    self.pass_marks.setdefault("end", (self.instructions, list(self.cycles)))
                if symbol == "__wrap__ZN7MAX721913updateDisplayEv" and prev_symbol == "_ZN7MAX721913updateDisplayEv":
                    self.phase = "done"
        else:
            if pulse and self.phase == "before":
                self.phase = "counting"
            elif self.phase == "counting" and pass_end:
                self.passes_done += 1
            elif self.phase == "counting" and pass_start and self.passes_done == self.pass_count:
                self.phase = "inside"
            elif self.phase == "inside" and pass_end:
                self.phase = "done"
        self.previous = (self.blocks.get(pc, []), symbol)

    def exception(self):
        if self.phase == "inside":
            self.cycles = [c + EXCEPTION_ENTRY + EXCEPTION_EXIT for c in self.cycles]

    def feed(self, line):
        m = INSN_RE.match(line)
        if m and self.pending is not None:
            nbytes = 4 if " " in m.group(2) else 2
            self.pending[1].append((int(m.group(1), 16), nbytes, m.group(3), m.group(4)))
            return
        if self.pending is not None and not line.strip():
            if self.pending[1]:
                self.blocks[self.pending[1][0][0]] = self.pending[1]
            self.pending = None
            return
        if IN_RE.match(line):
            self.pending = (IN_RE.match(line).group(1), [])
            return
        m = EXEC_RE.match(line)
        if m:
            self.exec_block(int(m.group(1), 16), m.group(2))
            return
        if line.startswith("Taking exception 5 [IRQ]"):
            self.exception()


def main(argv):
    args = argv[1:]
    pass_count = None
    if len(args) == 3 and args[1] == "--pass" and args[2].isdigit():
        pass_count = int(args[2])
        args = args[:1]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    qemu = subprocess.Popen(
        ["qemu-system-arm", "-M", "netduino2", "-nographic", "-monitor", "none", "-serial", "none",
         "-semihosting-config", "enable=on,target=native", "-icount", "shift=3,align=off,sleep=off",
         "-d", "in_asm,exec,nochain,int", "-kernel", args[0]],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    symbols = subprocess.run(["arm-none-eabi-nm", args[0]], check=True, capture_output=True, text=True).stdout
    delay_entry = next(int(line.split()[0], 16) & ~1 for line in symbols.splitlines()
                       if line.endswith(" __wrap_osDelayUntil"))
    est = Estimator(delay_entry, pass_count)
    try:
        for line in qemu.stderr:
            est.feed(line.rstrip("\n"))
            if est.phase == "done":
                break
    finally:
        qemu.kill()
        qemu.wait()
    if est.phase != "done" or est.instructions == 0:
        print("cycle estimate: the trace ended before the window did", file=sys.stderr)
        return 1
    lo, hi = est.cycles
    what = ("PPS edge to the last MAX7219 frame latched" if pass_count is None
            else f"clock task pass with count {pass_count}")
    print(f"{what}: {est.instructions} instructions, {lo}..{hi} cycles = {lo / 72:.0f}..{hi / 72:.0f} us "
          f"at 72 MHz (branch refill {REFILLS[0]}..{REFILLS[1]} cycles)")
    if "end" in est.pass_marks:
        (i0, c0), (i1, c1) = est.pass_marks["start"], est.pass_marks["end"]
        print(f"  of which the clock task's count-0 pass: {i1 - i0} instructions, "
              f"{c1[0] - c0[0]}..{c1[1] - c0[1]} cycles")
    print(f"  cycles per instruction: {lo / est.instructions:.2f}..{hi / est.instructions:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
