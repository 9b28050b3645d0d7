"""The layer check on small trees: a sound one passes, and each planted
breach is reported at its file and line, and nothing else is."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get("GPSCLOCK_SCRIPTS", os.path.join(os.path.dirname(__file__), "../../../scripts")))
import check_layers  # noqa: E402

# A tree in the real one's shape: the engine, a model, the board's door and
# the tool behind it.
SOUND = {
    "engine/include/engine/clock.h": "namespace engine {\nusing Cycles = unsigned long;\n}\n",
    "devices/include/devices/led.h": '#include "engine/clock.h"\nnamespace devices {\nstruct Led { engine::Cycles at; };\n}\n',
    "vboard/include/vboard/board.h": (
        '#include "devices/led.h"\n'
        "namespace devices { class Led; }\n"
        "namespace vboard {\n"
        "using Cycles = engine::Cycles;\n"
        "using Led = devices::Led;\n"
        "class Board {\n"
        " public:\n"
        "  Cycles now() const;\n"
        " private:\n"
        "  using Guard = devices::Led;\n"
        "};\n"
        "}\n"),
    "vboard/src/board.cpp": '#include "vboard/board.h"\nnamespace vboard {\nCycles Board::now() const { return engine::Cycles{0}; }\n}\n',
    "tools/gpsclock-sim/main.cpp": (
        '#include "vboard/board.h"\n'
        "// A comment may say engine::Cycles, and a string too:\n"
        'const char* kWhat = "engine::Cycles";\n'
        "vboard::Cycles t = 0;\n"),
    "tests/vboard/board_test.cpp": '#include "devices/led.h"\nusing namespace engine;\n',
}

CASES = [
    # (what, files added or replaced, the errors as "file:line: words in it")
    ("a lower layer's type planted in the tool",
     {"tools/gpsclock-sim/web.cpp": '#include "vboard/board.h"\nengine::Cycles planted = 0;\n'},
     ["tools/gpsclock-sim/web.cpp:2: names namespace engine"]),
    ("the same from the global namespace, and a using-directive",
     {"tools/gpsclock-sim/web.cpp": "::engine::Cycles a = 0;\nusing namespace devices;\n"},
     ["tools/gpsclock-sim/web.cpp:1: names namespace engine", "tools/gpsclock-sim/web.cpp:2: names namespace devices"]),
    ("a namespace alias in the tool",
     {"tools/gpsclock-sim/web.cpp": "namespace e = engine;\n"},
     ["tools/gpsclock-sim/web.cpp:1: names namespace engine"]),
    ("a forward declaration in the door does not make the model the board's",
     {"tools/gpsclock-sim/web.cpp": "devices::Led* led = nullptr;\n"},
     ["tools/gpsclock-sim/web.cpp:1: names namespace devices"]),
    ("the door naming a lower type outside an alias",
     {"vboard/include/vboard/wire.h": "namespace vboard {\nstruct Wire {\n  engine::Cycles at;\n};\n}\n"},
     ["vboard/include/vboard/wire.h:3: names engine:: outside an alias"]),
    ("a nested name of a third party is not a layer's",
     {"tools/gpsclock-sim/web.cpp": "namespace httplib { namespace detail { int x; } }\nint y = httplib::detail::x;\n",
      "engine/include/engine/detail.h": "namespace detail {\nint z;\n}\n"},
     []),
    ("a model naming the board above it",
     {"devices/src/led.cpp": '#include "devices/led.h"\nint n = sizeof(vboard::Board);\n'},
     ["devices/src/led.cpp:2: names namespace vboard"]),
    ("an include past the door",
     {"tools/gpsclock-sim/web.cpp": '#include "engine/clock.h"\n'},
     ["tools/gpsclock-sim/web.cpp:1: #include \"engine/clock.h\": tool may not use engine"]),
]


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return check_layers.check(root)


class LayerCheckTest(unittest.TestCase):
    def test_sound_tree_passes(self):
        self.assertEqual(run_check(SOUND), [])

    def test_each_planted_breach_is_reported_where_it_is(self):
        for what, planted, expected in CASES:
            with self.subTest(what):
                errors = run_check({**SOUND, **planted})
                self.assertEqual(len(errors), len(expected), errors)
                for error, want in zip(sorted(errors), sorted(expected)):
                    where, _, words = want.partition(": ")
                    self.assertTrue(error.startswith(where + ": "), error)
                    self.assertIn(words, error)


if __name__ == "__main__":
    unittest.main()
