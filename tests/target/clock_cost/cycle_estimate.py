#!/usr/bin/env python3
"""Cycle estimate of the first PPS edge to the MAX7219 latch and of the
clock task's count-0 pass inside it (or, with --pass N, of the pass with
count N after that edge), from QEMU's trace of the clock cost image: every
executed translation block (-d exec,nochain), its instructions (-d in_asm)
and the exceptions taken (-d int), weighted with the cycle model below.
Also the mean cost of a call, from its bl to its return, of the functions
named with --call (the MAX7219 frame, mkTime, the printer).

Cycle model of the Cortex-M3 at 72 MHz (STM32F103, flash with two wait
states and the 64-bit prefetch buffer), per Thumb-2 instruction class,
as a low..high range:
  ALU, move, compare, shift, IT, NOP       1
  load (LDR/LDRB/LDRH)                     2, or 1 right after another load
                                           or store (pipelined)
  store (STR/STRB/STRH)                    1 (write buffer)
  LDRD/STRD                                3
  LDM/POP, STM/PUSH of N registers         1 + N (+ P when POP loads PC)
  branch taken (B, BL, BX, CBZ/CBNZ)       1 + P, not taken 1
  TBB/TBH                                  2 + P
  MUL 1, MLA/MLS 2, long multiply          3..5
  SDIV/UDIV                                2..12 (data-dependent)
  DSB/ISB/DMB                              4
  exception entry 12 + exit 10
P, the pipeline refill after a taken branch, is 2 when the target is in
the prefetch buffer and 4 when it must come from flash (two wait states);
the low figure takes P = 2 and the short multiply/divide times, the high
one P = 4 and the long ones. Straight-line code can run no faster than
flash delivers it: one 64-bit line (four 16-bit or two 32-bit
instructions) per three cycles, so a block costs at least
ceil(bytes / 8) * 3 cycles.

Usage: cycle_estimate.py build-target/tests/target/clock_cost.elf [--pass N]
           [--call SYMBOL ...] [--max-us US] [--max-tick-percent PCT]
--max-us fails (exit 1) when the high estimate of the window reaches US
microseconds; --max-tick-percent when it reaches PCT % of the 1 ms tick.
"""

import argparse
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
# (refill P, divide, long multiply) of the low and the high estimate
MODELS = ((2, 2, 3), (4, 12, 5))
CYCLES_PER_US = 72
TICK_CYCLES = 72000


def base_mnemonic(mnemonic):
    m = mnemonic.split(".")[0]
    for cond in CONDITIONS:
        if m.endswith(cond) and len(m) > len(cond) and m[: -len(cond)] in (
                "b", "bx", "blx", "ldr", "str", "mov", "add", "sub", "cmp", "orr", "and", "pop", "push"):
            return m[: -len(cond)]
    return m


def is_memory(mnemonic):
    m = base_mnemonic(mnemonic)
    return m.startswith("ldr") or m.startswith("str")


def insn_cycles(mnemonic, operands, taken, model, after_memory=False):
    """Cycles of one instruction under `model` (an entry of MODELS);
    `taken` only matters for branches, `after_memory` for loads."""
    refill, divide, long_multiply = model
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
        if operands.startswith("pc"):
            return 2 + refill
        return 1 if after_memory else 2
    if m.startswith("str"):
        return 1
    if m in ("sdiv", "udiv"):
        return divide
    if m in ("mla", "mls"):
        return 2
    if m in ("umull", "smull", "umlal", "smlal"):
        return long_multiply
    if m in ("dsb", "isb", "dmb"):
        return 4
    return 1


class Estimator:
    def __init__(self, delay_entry, pass_count=None, call_starts=None):
        self.delay_entry = delay_entry  # where the clock task's pass ends
        self.call_starts = call_starts or {}  # address -> name of the --call functions
        self.open_calls = []  # (name, return address, total at the call)
        self.calls = {}  # name -> (calls, [low, high] cycles summed)
        self.total = [0, 0]  # every block, inside the window or not
        self.block_costs = {}  # (block address, last branch taken) -> costs
        self.blocks = {}
        self.pending = None
        self.previous = None  # (block, symbol)
        self.pass_count = pass_count
        self.phase = "before"
        self.passes_done = 0
        self.instructions = 0
        self.cycles = [0, 0]
        self.pass_marks = {}

    def block_cycles(self, block, next_pc, model):
        execute = 0
        size = 0
        after_memory = False
        for i, (addr, nbytes, mnemonic, operands) in enumerate(block):
            size += nbytes
            last = i == len(block) - 1
            taken = last and next_pc is not None and next_pc != addr + nbytes
            execute += insn_cycles(mnemonic, operands, taken, model, after_memory)
            after_memory = is_memory(mnemonic)
        return max(execute, -(-size // FETCH_BYTES) * FETCH_CYCLES)

    def account(self, next_pc):
        if self.previous is None or (self.phase != "inside" and not self.call_starts):
            return
        block = self.previous[0]
        if not block:
            return
        last_addr, last_bytes = block[-1][0], block[-1][1]
        key = (block[0][0], len(block), next_pc is not None and next_pc != last_addr + last_bytes)
        costs = self.block_costs.get(key)
        if costs is None:
            costs = self.block_costs[key] = [self.block_cycles(block, next_pc, model) for model in MODELS]
        self.total = [t + c for t, c in zip(self.total, costs)]
        if self.phase != "inside":
            return
        self.instructions += len(block)
        self.cycles = [t + c for t, c in zip(self.cycles, costs)]

    def track_calls(self, pc):
        """Calls of the --call functions, from the bl to the return."""
        if self.open_calls and pc == self.open_calls[-1][1]:
            name, _, since = self.open_calls.pop()
            calls, sums = self.calls.get(name, (0, [0, 0]))
            self.calls[name] = (calls + 1, [s + t - f for s, t, f in zip(sums, self.total, since)])
        block = self.previous[0] if self.previous else []
        if pc in self.call_starts and block and base_mnemonic(block[-1][2]) == "bl":
            addr, nbytes = block[-1][0], block[-1][1]
            # The bl itself belongs to the call.
            since = [t - insn_cycles("bl", "", True, model) for t, model in zip(self.total, MODELS)]
            self.open_calls.append((self.call_starts[pc], addr + nbytes, since))

    def exec_block(self, pc, symbol):
        self.account(pc)
        self.track_calls(pc)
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
        self.total = [c + EXCEPTION_ENTRY + EXCEPTION_EXIT for c in self.total]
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
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("elf")
    parser.add_argument("--pass", dest="pass_count", type=int)
    parser.add_argument("--call", action="append", default=[])
    parser.add_argument("--max-us", type=float)
    parser.add_argument("--max-tick-percent", type=float)
    try:
        args = parser.parse_args(argv[1:])
    except SystemExit:
        print(__doc__.strip().split("Usage: ")[1].split("\n--max-us")[0], file=sys.stderr)
        return 2
    qemu = subprocess.Popen(
        ["qemu-system-arm", "-M", "netduino2", "-nographic", "-monitor", "none", "-serial", "none",
         "-semihosting-config", "enable=on,target=native", "-icount", "shift=3,align=off,sleep=off",
         "-d", "in_asm,exec,nochain,int", "-kernel", args.elf],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    symbols = subprocess.run(["arm-none-eabi-nm", "-C", args.elf], check=True, capture_output=True,
                             text=True).stdout
    addresses = {}
    for line in symbols.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            addresses.setdefault(parts[2], int(parts[0], 16) & ~1)
    missing = [name for name in args.call if name not in addresses]
    if missing:
        print("cycle estimate: no function " + ", ".join(missing) + " in the image", file=sys.stderr)
        qemu.kill()
        return 2
    delay_entry = addresses["__wrap_osDelayUntil"]
    est = Estimator(delay_entry, args.pass_count, {addresses[name]: name for name in args.call})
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
    what = ("PPS edge to the last MAX7219 frame latched" if args.pass_count is None
            else f"clock task pass with count {args.pass_count}")
    share = (f" = {100 * lo / TICK_CYCLES:.1f}..{100 * hi / TICK_CYCLES:.1f} % of the 1 ms tick"
             if args.pass_count is not None else "")
    print(f"{what}: {est.instructions} instructions, {lo}..{hi} cycles = {lo / CYCLES_PER_US:.0f}.."
          f"{hi / CYCLES_PER_US:.0f} us at 72 MHz{share} (branch refill {MODELS[0][0]}..{MODELS[1][0]} cycles)")
    if "end" in est.pass_marks:
        (i0, c0), (i1, c1) = est.pass_marks["start"], est.pass_marks["end"]
        print(f"  of which the clock task's count-0 pass: {i1 - i0} instructions, "
              f"{c1[0] - c0[0]}..{c1[1] - c0[1]} cycles")
    print(f"  cycles per instruction: {lo / est.instructions:.2f}..{hi / est.instructions:.2f}")
    for name in args.call:
        calls, (clo, chi) = est.calls.get(name, (0, [0, 0]))
        if calls:
            print(f"  call of {name}: {calls} calls, {clo / calls:.0f}..{chi / calls:.0f} cycles each")
        else:
            print(f"  call of {name}: not called in the trace")
    status = 0
    if args.max_us is not None and hi >= args.max_us * CYCLES_PER_US:
        print(f"cycle estimate: {what} may take {hi / CYCLES_PER_US:.0f} us, the budget is under "
              f"{args.max_us:.0f} us", file=sys.stderr)
        status = 1
    if args.max_tick_percent is not None and hi >= args.max_tick_percent / 100 * TICK_CYCLES:
        print(f"cycle estimate: {what} may take {100 * hi / TICK_CYCLES:.1f} % of the tick, the budget is under "
              f"{args.max_tick_percent:.0f} %", file=sys.stderr)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
