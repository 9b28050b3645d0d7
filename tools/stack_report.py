#!/usr/bin/env python3
"""Flash, RAM and worst-case stack use of the chip image.

Frame sizes come from the compiler's stack-usage output (-fcallgraph-info=su
.ci files, -fstack-usage .su files as fallback); calls come from the linked
image's disassembly (bl/blx and tail branches), so library code counts too
(its frames are read from its prologues). Each task entry of the firmware's
task table is checked against its stack size, main() and the nested
interrupt handlers against the main stack. Exit status 1 if anything does
not fit, recurses or calls through a pointer the tool cannot resolve.

Usage: stack_report.py --elf build-target/gpsclock.elf --build-dir build-target
                       --task-table firmware/board/main.cpp --board-dir firmware/board
"""

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

# The core stacks 8 words on the interrupted stack (plus one of padding to
# keep 8-byte alignment); PendSV then saves r4-r11 of a task switched out.
EXCEPTION_FRAME_BYTES = 32 + 4
SWITCH_FRAME_BYTES = 32
TASK_OVERHEAD_BYTES = EXCEPTION_FRAME_BYTES + SWITCH_FRAME_BYTES
# The kernel's guard word at the low end of every task stack is not the
# task's to use; a quarter of each stack is kept free of the worst case.
STACK_GUARD_BYTES = 4
MIN_MARGIN_FRACTION = 0.25

FLASH_BASE, FLASH_LIMIT = 0x08000000, 64 * 1024
RAM_BASE, RAM_LIMIT = 0x20000000, 20 * 1024
FLASH_GOAL = 32 * 1024
HEAP_BYTES = 15256

# Calls through pointers, by the caller's unqualified name: the functions
# it may reach that way. A pointer call not listed here fails the report.
INDIRECT_TARGETS = {
    # NMEA field parsers handed to the field splitter.
    "parseFields": ["parseRmcField", "parseGgaField"],
    # The display tasks hand their apply function to the mail taker.
    "takeMax7219Mail": ["showLed"],
    "takeSc1602Mail": ["showLcd"],
    # The UART's receive DMA call-backs.
    "HAL_DMA_IRQHandler": ["rxRingEvent", "rxDmaError"],
}

# Functions that call back into their own caller chain a bounded number of
# times: at most this many activations at once on any path.
RECURSION_BOUNDS = {
    # The printer's %ip renders its dotted quad with sprintf("%u.%u.%u.%u"),
    # which never comes back to %ip: the engine runs twice at most.
    "renderInto": 2,
}

# The kernel's own tasks: name, entry, stack bytes.
KERNEL_TASKS = [("IDLE", "idleTask", 4 * 128), ("Tmr Svc", "timerServiceTask", 4 * 256)]

# Exception handlers and their fixed priorities; device handlers take theirs
# from the board's HAL_NVIC_SetPriority calls.
CORE_HANDLER_PRIORITIES = {
    "NMI_Handler": -2,
    "HardFault_Handler": -1,
    "MemManage_Handler": -1,
    "BusFault_Handler": -1,
    "UsageFault_Handler": -1,
    "SVC_Handler": 0,
    "DebugMon_Handler": 0,
    "PendSV_Handler": 15,
    "SysTick_Handler": 15,
}

# Vectors that must reach a handler of their own (an extern "C" slip leaves
# a vector on the start-up code's catch-all): table index -> handler.
REQUIRED_VECTORS = {
    2: "NMI_Handler", 3: "HardFault_Handler", 4: "MemManage_Handler", 5: "BusFault_Handler",
    6: "UsageFault_Handler", 11: "SVC_Handler", 12: "DebugMon_Handler", 14: "PendSV_Handler",
    15: "SysTick_Handler", 16 + 10: "EXTI4_IRQHandler", 16 + 16: "DMA1_Channel6_IRQHandler",
    16 + 30: "TIM4_IRQHandler", 16 + 38: "USART2_IRQHandler",
}
CATCH_ALL = "Default_Handler"

FUNC_RE = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
INSN_RE = re.compile(r"^\s*([0-9a-f]+):\s+([a-z][a-z0-9.]*)\s*(.*)$")
TARGET_RE = re.compile(r"<([^>+]+)(\+0x[0-9a-f]+)?>")
BRANCH_RE = re.compile(r"^b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.n|\.w)?$")
REGS_RE = re.compile(r"\{([^}]*)\}")
IMM_RE = re.compile(r"#(\d+)")
PROLOGUE_INSNS = 12


class ReportError(Exception):
    pass


@dataclass
class Function:
    name: str
    address: int
    calls: set = field(default_factory=set)
    indirect: bool = False
    prologue_bytes: int = 0
    dynamic: bool = False


def register_count(operands):
    m = REGS_RE.search(operands)
    if not m:
        return 0
    count = 0
    for part in m.group(1).split(","):
        part = part.strip()
        if "-" in part:
            lo, hi = (int(p.strip().lstrip("r")) for p in part.split("-"))
            count += hi - lo + 1
        elif part:
            count += 1
    return count


def parse_disassembly(text):
    """Functions of an `objdump -d --no-show-raw-insn` listing, by symbol."""
    functions = {}
    current = None
    insn_index = 0
    for line in text.splitlines():
        m = FUNC_RE.match(line)
        if m:
            current = Function(m.group(2), int(m.group(1), 16))
            functions[current.name] = current
            insn_index = 0
            continue
        m = INSN_RE.match(line)
        if not m or current is None:
            continue
        mnemonic, operands = m.group(2), m.group(3).split("@")[0].strip()
        insn_index += 1
        target = TARGET_RE.search(operands)
        if mnemonic in ("bl", "blx"):
            if target and not target.group(2):
                current.calls.add(target.group(1))
            elif not target:
                current.indirect = True
        elif BRANCH_RE.match(mnemonic) and target:
            # A branch to another function's start is a tail call.
            if not target.group(2) and target.group(1) != current.name:
                current.calls.add(target.group(1))
        elif mnemonic == "bx" and operands != "lr":
            current.indirect = True
        elif mnemonic in ("push", "push.w") or (mnemonic.startswith("stmdb") and operands.startswith("sp!")):
            if insn_index <= PROLOGUE_INSNS:
                current.prologue_bytes += 4 * register_count(operands)
        elif mnemonic.startswith("sub") and re.match(r"^sp, (sp, )?#", operands):
            if insn_index <= PROLOGUE_INSNS:
                current.prologue_bytes += int(IMM_RE.search(operands).group(1))
        elif mnemonic.startswith("sub") and re.match(r"^sp, (sp, )?r\d+", operands):
            current.dynamic = True
        elif mnemonic.startswith("str") and re.search(r"\[sp, #-(\d+)\]!", operands):
            if insn_index <= PROLOGUE_INSNS:
                current.prologue_bytes += int(re.search(r"\[sp, #-(\d+)\]!", operands).group(1))
    return functions


def parse_callgraph_info(text):
    """Frame sizes of a .ci file: {symbol: (bytes, dynamic)}."""
    sizes = {}
    for m in re.finditer(r'node: \{ title: "([^"]+)" label: "[^"]*\\n(\d+) bytes \(([^)]*)\)"', text):
        name = m.group(1).rsplit(":", 1)[-1]
        size, kind = int(m.group(2)), m.group(3)
        old = sizes.get(name, (0, False))
        sizes[name] = (max(old[0], size), old[1] or kind.startswith("dynamic"))
    return sizes


def parse_task_table(text):
    """(name, entry, stack bytes) of each osThreadDef line, in order."""
    tasks = []
    for m in re.finditer(r"osThreadDef\(\s*(\w+)\s*,\s*(\w+)\s*,\s*\w+\s*,\s*\w+\s*,\s*(\d+)\s*\)", text):
        tasks.append((m.group(1), m.group(2), 4 * int(m.group(3))))
    return tasks


def parse_irq_priorities(text):
    """{IRQn name: priority} of HAL_NVIC_SetPriority calls with literal values."""
    return {m.group(1): int(m.group(2))
            for m in re.finditer(r"HAL_NVIC_SetPriority\(\s*(\w+)_IRQn\s*,\s*(\d+)", text)}


def strip_group(text, open_char, close_char):
    """Drops every top-level open..close group of text."""
    out, depth = [], 0
    for ch in text:
        if ch == open_char:
            depth += 1
        elif ch == close_char and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def display_name(demangled):
    """`int ns::f<T>(char*, void (*)(int)) [clone .isra.0]` -> `ns::f`."""
    text = demangled.replace("(anonymous namespace)", "{anon}")
    text = re.sub(r" \[clone [^]]*\]$", "", text)
    text = strip_group(strip_group(text, "(", ")"), "<", ">")
    return text.strip().split(" ")[-1]


def plain_name(demangled):
    """The unqualified name: what task tables and the tables here use."""
    return display_name(demangled).split("::")[-1]


class CallGraph:
    def __init__(self, functions, sizes, demangled, indirect_targets, recursion_bounds):
        self.functions = functions
        self.sizes = sizes
        self.demangled = demangled
        self.by_plain = {}
        for symbol in functions:
            self.by_plain.setdefault(plain_name(demangled.get(symbol, symbol)), []).append(symbol)
        self.indirect_targets = indirect_targets
        self.recursion_bounds = recursion_bounds
        self.bounded_symbols = {sym for plain in recursion_bounds for sym in self.by_plain.get(plain, [])}
        self.memo = {}
        self.problems = []

    def resolve(self, plain):
        if plain not in self.by_plain:
            raise ReportError(f"no function named {plain} in the image")
        return self.by_plain[plain]

    def frame(self, symbol):
        fn = self.functions[symbol]
        size, dynamic = self.sizes.get(symbol, (0, False))
        if dynamic or fn.dynamic:
            self.problems.append(f"{self.pretty(symbol)} has a dynamic stack frame")
        return max(size, fn.prologue_bytes)

    def bound_of(self, symbol):
        return self.recursion_bounds[plain_name(self.demangled.get(symbol, symbol))]

    def pretty(self, symbol):
        return display_name(self.demangled.get(symbol, symbol))

    def callees(self, symbol):
        fn = self.functions[symbol]
        callees = {c for c in fn.calls if c in self.functions}
        if fn.indirect:
            targets = self.indirect_targets.get(plain_name(self.demangled.get(symbol, symbol)))
            if targets is None:
                self.problems.append(f"{self.pretty(symbol)} calls through a pointer the report cannot resolve")
            else:
                for plain in targets:
                    callees.update(self.resolve(plain))
        return callees

    def worst(self, symbol, path=()):
        """(bytes, deepest path) from symbol down."""
        if symbol in self.bounded_symbols and path.count(symbol) >= self.bound_of(symbol):
            return 0, []  # the bound says this call cannot happen here
        if symbol in path:
            cycle = path[path.index(symbol):] + (symbol,)
            if not any(s in self.bounded_symbols for s in cycle):
                self.problems.append("recursion: " + " > ".join(self.pretty(s) for s in cycle))
                return 0, []
        # Depth below a function depends on which bounded ones are active.
        key = (symbol, tuple(sorted(s for s in path if s in self.bounded_symbols)))
        if key in self.memo:
            return self.memo[key]
        best, best_path = 0, []
        for callee in sorted(self.callees(symbol)):
            depth, sub = self.worst(callee, path + (symbol,))
            if depth > best:
                best, best_path = depth, sub
        result = (self.frame(symbol) + best, [symbol] + best_path)
        self.memo[key] = result
        return result

    def describe(self, path):
        return " > ".join(self.pretty(s) for s in path)


def nested_interrupt_bytes(graph, priorities):
    """Worst main-stack use of nested handlers: the deepest handler of each
    priority level, one frame each, levels added up."""
    levels = {}
    for handler, priority in priorities.items():
        if handler in graph.functions:
            depth, _ = graph.worst(handler)
            levels[priority] = max(levels.get(priority, 0), depth + EXCEPTION_FRAME_BYTES)
    return sum(levels.values()), levels


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def demangle_all(symbols, cxxfilt):
    names = list(symbols)
    out = subprocess.run([cxxfilt], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def linked_objects(map_text):
    """Object files the linker loaded, as its map file lists them."""
    return [line.split(None, 1)[1].strip() for line in map_text.splitlines()
            if line.startswith("LOAD ") and line.rstrip().endswith(".obj")]


def load_sizes(build_dir, objects):
    """Frame sizes from the .ci file beside each linked object."""
    sizes = {}
    for obj in objects:
        path = os.path.join(build_dir, obj[: -len(".obj")] + ".ci")
        if not os.path.isfile(path):
            raise ReportError(f"{path}: missing (build with -fcallgraph-info=su)")
        with open(path, encoding="utf-8", errors="replace") as f:
            for symbol, value in parse_callgraph_info(f.read()).items():
                old = sizes.get(symbol, (0, False))
                sizes[symbol] = (max(old[0], value[0]), old[1] or value[1])
    return sizes


def parse_section_words(dump):
    """32-bit little-endian words of an `objdump -s -j SECTION` dump."""
    words = []
    for line in dump.splitlines():
        parts = line.split()
        if len(parts) >= 2 and re.fullmatch(r"[0-9a-f]{7,8}", parts[0]):
            for group in parts[1:5]:
                if not re.fullmatch(r"[0-9a-f]{8}", group):
                    break
                words.append(int.from_bytes(bytes.fromhex(group), "little"))
    return words


def vector_problems(words, symbols_at):
    """Required vectors that miss their handler or land on the catch-all."""
    problems = []
    for index, handler in sorted(REQUIRED_VECTORS.items()):
        names = symbols_at.get(words[index] & ~1, set()) if index < len(words) else set()
        if handler not in names or CATCH_ALL in names:
            problems.append(f"vector {index} does not reach {handler}")
    return problems


def section_sizes(elf, size_tool):
    sections = []
    for line in run([size_tool, "-A", "-d", elf]).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0].startswith(".") and parts[1].isdigit():
            sections.append((parts[0], int(parts[1]), int(parts[2])))
    return sections


def symbol_value(nm_text, name):
    for line in nm_text.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[-1] == name:
            return int(parts[0], 16)
    raise ReportError(f"symbol {name} missing from the image")


def memory_report(elf, tools, out):
    sections = section_sizes(elf, tools["size"])
    flash = sum(size for name, size, addr in sections if FLASH_BASE <= addr < FLASH_BASE + FLASH_LIMIT)
    data = sum(size for name, size, addr in sections if name == ".data")
    flash += data  # its initial values are stored in flash
    ram = {name: size for name, size, addr in sections if RAM_BASE <= addr < RAM_BASE + 0x100000}
    ram_total = sum(ram.values())
    nm_text = run([tools["nm"], "-S", "-C", elf])
    heap = [fields[3] for fields in (line.split(maxsplit=3) for line in nm_text.splitlines())
            if len(fields) == 4 and int(fields[1], 16) == HEAP_BYTES]
    ok = True
    flash_note = "within the 32 KB goal" if flash <= FLASH_GOAL else "over the 32 KB goal"
    print(f"flash: {flash} of {FLASH_LIMIT} bytes ({100.0 * flash / FLASH_LIMIT:.1f} %), {flash_note}", file=out)
    if flash > FLASH_LIMIT:
        print("FAIL: the image does not fit in flash", file=out)
        ok = False
    parts = " + ".join(f"{name} {size}" for name, size in ram.items())
    print(f"static RAM: {parts} = {ram_total} of {RAM_LIMIT} bytes ({100.0 * ram_total / RAM_LIMIT:.1f} %)",
          file=out)
    print(f"  kernel heap: {HEAP_BYTES} bytes" + (f" ({heap[0]})" if heap else " (no array of that size found)"),
          file=out)
    if ram_total > RAM_LIMIT:
        print("FAIL: static data and the main stack do not fit in RAM", file=out)
        ok = False
    main_stack = symbol_value(nm_text, "_estack") - symbol_value(nm_text, "_smain_stack")
    return ok, main_stack


def stack_report(graph, tasks, priorities, main_stack, out):
    ok = True
    print(f"task stacks (worst case, with {TASK_OVERHEAD_BYTES} bytes of interrupt and switch frames;"
          f" margin after the {STACK_GUARD_BYTES}-byte guard, at least a quarter of the stack):", file=out)
    print(f"  {'task':<14}{'stack':>6}{'worst':>7}{'margin':>8}  deepest path", file=out)
    for name, entry, stack_bytes in tasks:
        symbols = graph.resolve(entry)
        depth, path = max(graph.worst(s) for s in symbols)
        depth += TASK_OVERHEAD_BYTES
        margin = stack_bytes - STACK_GUARD_BYTES - depth
        print(f"  {name:<14}{stack_bytes:>6}{depth:>7}{margin:>8}  {graph.describe(path)}", file=out)
        if margin < 0:
            print(f"FAIL: {name} may overflow its {stack_bytes}-byte stack", file=out)
            ok = False
        elif margin < MIN_MARGIN_FRACTION * stack_bytes:
            print(f"FAIL: {name} keeps {margin} bytes of its {stack_bytes}-byte stack free,"
                  f" less than a quarter", file=out)
            ok = False

    irq_bytes, levels = nested_interrupt_bytes(graph, priorities)
    level_text = ", ".join(f"priority {p}: {b}" for p, b in sorted(levels.items()))
    main_depth, main_path = graph.worst(graph.resolve("main")[0])
    # Before the scheduler starts main() shares the main stack with the
    # interrupts; afterwards the interrupts have it to themselves.
    worst_main = main_depth + irq_bytes
    print(f"main stack: {main_stack} bytes; main() {main_depth} + nested interrupts {irq_bytes} = {worst_main}"
          f" ({level_text})", file=out)
    print(f"  main() deepest path: {graph.describe(main_path)}", file=out)
    if worst_main > main_stack:
        print("FAIL: main() and the interrupts may overflow the main stack", file=out)
        ok = False
    for problem in sorted(set(graph.problems)):
        print(f"FAIL: {problem}", file=out)
        ok = False
    return ok


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--elf", required=True)
    parser.add_argument("--build-dir", required=True, help="the directory the image was linked in")
    parser.add_argument("--map", help="the linker map (default: beside the ELF)")
    parser.add_argument("--task-table", required=True, help="source with the osThreadDef lines")
    parser.add_argument("--board-dir", required=True, help="sources with the HAL_NVIC_SetPriority calls")
    parser.add_argument("--prefix", default="arm-none-eabi-")
    args = parser.parse_args(argv)
    tools = {t: args.prefix + t for t in ("objdump", "nm", "size", "c++filt")}
    out = sys.stdout
    try:
        for path in (args.elf, args.task_table):
            if not os.path.isfile(path):
                raise ReportError(f"{path}: no such file")
        with open(args.task_table, encoding="utf-8") as f:
            tasks = parse_task_table(f.read())
        if not tasks:
            raise ReportError(f"{args.task_table}: no osThreadDef lines")
        priorities = dict(CORE_HANDLER_PRIORITIES)
        for name in sorted(os.listdir(args.board_dir)):
            if name.endswith((".cpp", ".c")):
                with open(os.path.join(args.board_dir, name), encoding="utf-8") as f:
                    for irq, prio in parse_irq_priorities(f.read()).items():
                        priorities[f"{irq}_IRQHandler"] = prio
        # The HAL time base is set up with a variable priority: 0.
        priorities.setdefault("TIM4_IRQHandler", 0)

        functions = parse_disassembly(run([tools["objdump"], "-d", "--no-show-raw-insn", args.elf]))
        code_symbols = {line.split()[-1] for line in run([tools["nm"], args.elf]).splitlines()
                        if len(line.split()) == 3 and line.split()[1] in "TtWw"}
        functions = {name: fn for name, fn in functions.items() if name in code_symbols}
        with open(args.map or os.path.splitext(args.elf)[0] + ".map", encoding="utf-8") as f:
            objects = linked_objects(f.read())
        demangled = demangle_all(functions, tools["c++filt"])
        graph = CallGraph(functions, load_sizes(args.build_dir, objects), demangled, INDIRECT_TARGETS, RECURSION_BOUNDS)
        print(f"image: {args.elf}", file=out)
        memory_ok, main_stack = memory_report(args.elf, tools, out)
        symbols_at = {}
        for line in run([tools["nm"], args.elf]).splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TtWw":
                symbols_at.setdefault(int(parts[0], 16), set()).add(parts[2])
        vectors = parse_section_words(run([tools["objdump"], "-s", "-j", ".isr_vector", args.elf]))
        problems = vector_problems(vectors, symbols_at)
        for problem in problems:
            print(f"FAIL: {problem}", file=out)
        print(f"vectors: {len(vectors)} entries, {len(REQUIRED_VECTORS) - len(problems)} of "
              f"{len(REQUIRED_VECTORS)} handlers in place", file=out)
        memory_ok = memory_ok and not problems
        stacks_ok = stack_report(graph, tasks + KERNEL_TASKS, priorities, main_stack, out)
    except (ReportError, subprocess.CalledProcessError, OSError) as error:
        print(f"stack report: {error}", file=sys.stderr)
        return 2
    return 0 if memory_ok and stacks_ok else 1


if __name__ == "__main__":
    sys.exit(main())
