"""Tests of the stack report's parsing and worst-case search on small
hand-written listings (no cross tools needed)."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import stack_report as sr  # noqa: E402

LISTING = """
08000100 <entry>:
 8000100:	push	{r4, r5, r6, lr}
 8000102:	sub	sp, #16
 8000104:	bl	8000200 <leaf>
 8000108:	cmp	r0, #0
 800010a:	beq.n	8000110 <entry+0x10>
 800010c:	bl	8000300 <middle>
 8000110:	add	sp, #16
 8000112:	pop	{r4, r5, r6, pc}

08000200 <leaf>:
 8000200:	bx	lr

08000300 <middle>:
 8000300:	stmdb	sp!, {r4-r11}
 8000304:	ldr	r3, [pc, #8]	@ (8000310 <middle+0x10>)
 8000306:	blx	r3
 8000308:	ldmia.w	sp!, {r4-r11}
 800030c:	b.w	8000200 <leaf>
 8000310:	.word	0x08000201
"""


def graph(listing=LISTING, sizes=None, indirect=None, bounds=None):
    functions = sr.parse_disassembly(listing)
    names = {name: name for name in functions}
    return sr.CallGraph(functions, sizes or {}, names, indirect or {}, bounds or {})


class ParseDisassemblyTest(unittest.TestCase):
    def test_prologue_calls_and_pointer_calls(self):
        functions = sr.parse_disassembly(LISTING)
        self.assertEqual(functions["entry"].prologue_bytes, 4 * 4 + 16)
        # A branch inside the function is no call; a tail branch is.
        self.assertEqual(functions["entry"].calls, {"leaf", "middle"})
        self.assertFalse(functions["entry"].indirect)
        self.assertEqual(functions["middle"].prologue_bytes, 8 * 4)
        self.assertEqual(functions["middle"].calls, {"leaf"})
        self.assertTrue(functions["middle"].indirect)
        self.assertFalse(functions["leaf"].indirect, "bx lr is a return")

    def test_register_sub_marks_a_dynamic_frame(self):
        functions = sr.parse_disassembly("08000000 <f>:\n 8000000:\tsub.w\tsp, sp, r3\n")
        self.assertTrue(functions["f"].dynamic)


class WorstCaseTest(unittest.TestCase):
    def test_deepest_path_wins_and_pointer_targets_count(self):
        g = graph(indirect={"middle": ["leaf"]}, sizes={"leaf": (40, False)})
        depth, path = g.worst("entry")
        self.assertEqual(path, ["entry", "middle", "leaf"])
        self.assertEqual(depth, 32 + 32 + 40)
        self.assertEqual(g.problems, [])

    def test_compiler_frame_counts_when_larger_than_the_prologue(self):
        g = graph(indirect={"middle": []}, sizes={"entry": (100, False)})
        self.assertEqual(g.worst("entry")[0], 100 + 32)

    def test_unlisted_pointer_call_is_a_problem(self):
        g = graph()
        g.worst("entry")
        self.assertEqual(g.problems, ["middle calls through a pointer the report cannot resolve"])

    def test_dynamic_frame_from_the_compiler_is_a_problem(self):
        g = graph(indirect={"middle": []}, sizes={"leaf": (8, True)})
        g.worst("entry")
        self.assertEqual(g.problems, ["leaf has a dynamic stack frame"])


RECURSIVE = """
08000000 <outer>:
 8000000:	push	{r3, lr}
 8000002:	bl	8000010 <engine>
 8000006:	pop	{r3, pc}

08000010 <engine>:
 8000010:	push	{r4, lr}
 8000012:	bl	8000020 <helper>
 8000016:	pop	{r4, pc}

08000020 <helper>:
 8000020:	push	{r3, lr}
 8000022:	bl	8000010 <engine>
 8000026:	pop	{r3, pc}
"""


class RecursionTest(unittest.TestCase):
    def test_unbounded_recursion_is_a_problem(self):
        g = graph(RECURSIVE)
        g.worst("outer")
        self.assertEqual(g.problems, ["recursion: engine > helper > engine"])

    def test_bounded_recursion_counts_each_allowed_activation(self):
        for bound, expected_path in [
            (1, ["outer", "engine", "helper"]),
            (2, ["outer", "engine", "helper", "engine", "helper"]),
        ]:
            with self.subTest(bound=bound):
                g = graph(RECURSIVE, bounds={"engine": bound})
                depth, path = g.worst("outer")
                self.assertEqual(g.problems, [])
                self.assertEqual(path, expected_path)
                self.assertEqual(depth, 8 * len(expected_path))


class SourceParsingTest(unittest.TestCase):
    def test_task_table_priorities_and_frame_sizes(self):
        table = """
osThreadDef(defaultTask, StartDefaultTask, osPriorityIdle, 0, 128);
osThreadDef( clockTask , TaskClock, osPriorityNormal, 0, 512);
"""
        self.assertEqual(sr.parse_task_table(table),
                         [("defaultTask", "StartDefaultTask", 512), ("clockTask", "TaskClock", 2048)])
        board = "HAL_NVIC_SetPriority(EXTI4_IRQn, 5, 0);\nHAL_NVIC_SetPriority(TIM4_IRQn, TickPriority, 0);"
        self.assertEqual(sr.parse_irq_priorities(board), {"EXTI4": 5})
        ci = ('node: { title: "a.cpp:_ZN1f" label: "void f()\\na.cpp:1:1\\n24 bytes (static)" }\n'
              'node: { title: "g" label: "void g()\\na.cpp:2:1\\n8 bytes (dynamic,bounded)" }\n'
              'node: { title: "h" label: "void h()\\na.cpp:3:1" shape : ellipse }\n')
        self.assertEqual(sr.parse_callgraph_info(ci), {"_ZN1f": (24, False), "g": (8, True)})

    def test_display_names(self):
        for demangled, expected in [
            ("StartDefaultTask(void const*)", "StartDefaultTask"),
            ("HAL_Init", "HAL_Init"),
            ("kernel::(anonymous namespace)::idleTask(void const*)", "kernel::{anon}::idleTask"),
            ("GnsData (anonymous namespace)::parseFields<void (*)(int, char const*, GnsData&)>(char*, void (*)"
             "(int, char const*, GnsData&))", "{anon}::parseFields"),
            ("kernel::(anonymous namespace)::Masked::Masked() [clone .isra.0]", "kernel::{anon}::Masked::Masked"),
        ]:
            with self.subTest(demangled=demangled):
                self.assertEqual(sr.display_name(demangled), expected)


class VectorTableTest(unittest.TestCase):
    def test_required_vectors_must_reach_their_own_handler(self):
        dump = ("Contents of section .isr_vector:\n"
                " 8000000 00500020 79460008 a5050008 a9050008  .P. yF..........\n")
        words = sr.parse_section_words(dump)
        self.assertEqual(words, [0x20005000, 0x08004679, 0x080005A5, 0x080005A9])
        table = [0] * 59
        symbols = {0x100 + 8 * i: {name} for i, name in enumerate(sr.REQUIRED_VECTORS.values())}
        for i, index in enumerate(sr.REQUIRED_VECTORS):
            table[index] = (0x100 + 8 * i) | 1
        self.assertEqual(sr.vector_problems(table, symbols), [])
        # EXTI4's handler slipped into C++ linkage: its vector stays on the
        # weak alias of the catch-all.
        symbols[0x100 + 8 * list(sr.REQUIRED_VECTORS).index(26)] = {"EXTI4_IRQHandler", "Default_Handler"}
        self.assertEqual(sr.vector_problems(table, symbols), ["vector 26 does not reach EXTI4_IRQHandler"])
        self.assertEqual(len(sr.vector_problems(table[:20], symbols)), 4, "a short table misses the device vectors")


class InterruptNestingTest(unittest.TestCase):
    def test_deepest_handler_of_each_level_adds_up(self):
        listing = "".join(f"0800{i}000 <{name}>:\n 800{i}000:\tsub\tsp, #{size}\n"
                          for i, (name, size) in enumerate([("a", 8), ("b", 24), ("c", 16)]))
        g = graph(listing)
        total, levels = sr.nested_interrupt_bytes(g, {"a": 5, "b": 5, "c": 15, "absent": 0})
        frame = sr.EXCEPTION_FRAME_BYTES
        self.assertEqual(levels, {5: 24 + frame, 15: 16 + frame})
        self.assertEqual(total, 24 + 16 + 2 * frame)


class TaskMarginTest(unittest.TestCase):
    def report(self, stack_bytes):
        import io
        g = graph("08000000 <task>:\n 8000000:\tsub\tsp, #100\n08001000 <main>:\n 8001000:\tsub\tsp, #8\n")
        out = io.StringIO()
        ok = sr.stack_report(g, [("t", "task", stack_bytes)], {}, 1024, out)
        return ok, out.getvalue()

    def test_a_quarter_of_each_stack_stays_free_after_the_guard(self):
        worst = 100 + sr.TASK_OVERHEAD_BYTES + sr.STACK_GUARD_BYTES
        # Just a quarter free passes; a byte less fails, and so does an overflow.
        enough = -(-worst * 4 // 3)
        ok, _ = self.report(enough)
        self.assertTrue(ok)
        ok, text = self.report(enough - 1)
        self.assertFalse(ok)
        self.assertIn("less than a quarter", text)
        ok, text = self.report(worst - 1)
        self.assertFalse(ok)
        self.assertIn("may overflow", text)


if __name__ == "__main__":
    unittest.main()
