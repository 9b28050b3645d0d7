"""Tests of the VCD I2C timing check on small synthetic traces: a bus with
every phase at its mode's minimum passes, one nanosecond less in any one
phase fails on that phase alone, and bad inputs are refused."""

import io
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools"))
import i2c_timing_check as tc  # noqa: E402

PHASES = ("tLOW", "tHIGH", "tHD;STA", "tSU;STA", "tSU;STO", "tBUF", "tSU;DAT")


class Trace:
    """Builds a VCD of one bus, SCL '!' and SDA '"', as a master with the
    given phase lengths (ns) and a slave that acknowledges would make it.
    The slave's SDA changes land in the same time step as the SCL fall
    that causes them and are written before it, as the simulator does."""

    def __init__(self, phases, timescale="1ns"):
        self.p = dict(phases)
        self.t = 1000
        self.lines = [f"$timescale {timescale} $end", "$scope module board $end",
                      "$var wire 1 ! SCL $end", "$var wire 1 \" SDA $end", "$var wire 1 # OTHER $end",
                      "$upscope $end", "$enddefinitions $end", "#0", "1!", "1\"", "0#"]
        self.scl = self.sda = 1

    def at(self, dt):
        self.t += dt
        self.lines.append(f"#{self.t}")

    def set(self, wire, level):
        self.lines.append(f"{level}{wire}")

    def scl_to(self, level):
        self.scl = level
        self.set("!", level)

    def sda_to(self, level):
        if level != self.sda:
            self.sda = level
            self.set("\"", level)

    def data_then_clock(self, level):
        """From SCL just fallen: SDA to `level` after the hold, SCL up after the set-up."""
        self.at(self.p["tLOW"] - self.p["tSU;DAT"])
        self.sda_to(level)
        self.at(self.p["tSU;DAT"])
        self.scl_to(1)

    def start(self):
        if not self.scl:  # repeated START
            self.data_then_clock(1)
            self.at(self.p["tSU;STA"])
        self.sda_to(0)
        self.at(self.p["tHD;STA"])
        self.scl_to(0)

    def bit(self, level, slave_after=None):
        self.data_then_clock(level)
        self.at(self.p["tHIGH"])
        if slave_after is not None:  # the slave's answer, listed first
            self.lines.append(f"{slave_after}\"")
            self.sda = slave_after
        self.scl_to(0)

    def byte(self, value):
        for i in range(8):
            self.bit((value >> (7 - i)) & 1, slave_after=0 if i == 7 else None)  # ACK from the slave
        self.bit(0, slave_after=1)  # ACK clock; the slave lets go as SCL falls

    def stop(self):
        self.data_then_clock(0)
        self.at(self.p["tSU;STO"])
        self.sda_to(1)
        self.at(self.p["tBUF"])

    def transfers(self):
        self.start()
        self.byte(0x4E)
        self.byte(0x01)
        self.start()
        self.byte(0x4F)
        self.stop()
        self.start()
        self.byte(0x4E)
        self.stop()
        return self

    def text(self):
        return "\n".join(self.lines) + "\n"


def run(text, buses=("bus:SCL:SDA:standard",)):
    out = io.StringIO()
    status = tc.check(io.StringIO(text), list(buses), out)
    return status, out.getvalue()


def below(report):
    return sorted(line.split()[0] for line in report.splitlines() if line.endswith("BELOW"))


class TimingCheckTest(unittest.TestCase):
    def test_every_phase_at_the_minimum_passes_and_one_ns_less_fails_that_phase_only(self):
        for mode in ("standard", "fast"):
            minima = tc.MODES[mode]
            with self.subTest(mode=mode):
                status, report = run(Trace(minima).transfers().text(), [f"bus:SCL:SDA:{mode}"])
                self.assertEqual(status, 0, report)
                self.assertEqual(below(report), [])
                self.assertNotIn("not seen", report)
            for phase in PHASES:
                with self.subTest(mode=mode, phase=phase):
                    short = dict(minima)
                    short[phase] -= 1
                    status, report = run(Trace(short).transfers().text(), [f"bus:SCL:SDA:{mode}"])
                    self.assertEqual(status, 1, report)
                    self.assertEqual(below(report), [phase])

    def test_least_values_are_reported_with_their_time(self):
        phases = dict(tc.MODES["standard"])
        phases["tLOW"] = 390
        phases["tSU;DAT"] = 194
        status, report = run(Trace(phases).transfers().text())
        self.assertEqual(status, 1)
        # The first short low phase: 1 us of idle, then tHD;STA, then it.
        self.assertIn("tLOW     least    0.390 us at     0.005390 ms", report)
        self.assertIn("tSU;DAT  least    0.194 us", report)
        self.assertIn("3 STARTs", report)

    def test_a_fast_bus_passes_as_fast_mode_and_fails_as_standard_mode(self):
        text = Trace(tc.MODES["fast"]).transfers().text()
        self.assertEqual(run(text, ["bus:SCL:SDA:fast"])[0], 0)
        status, report = run(text, ["bus:SCL:SDA:standard"])
        self.assertEqual(status, 1)
        self.assertEqual(below(report), sorted(PHASES))

    def test_rise_room_asks_more_of_the_phases_after_a_rising_edge_and_a_whole_period(self):
        for mode in ("standard", "fast"):
            room = tc.RISE[mode] * 3 // 2
            with self.subTest(mode=mode, phases="at the data-sheet minima"):
                status, report = run(Trace(tc.MODES[mode]).transfers().text(), [f"bus:SCL:SDA:{mode}"])
                self.assertEqual(status, 0, report)
                status, report = tc.check(io.StringIO(Trace(tc.MODES[mode]).transfers().text()),
                                          [f"bus:SCL:SDA:{mode}"], io.StringIO(), rise_room=True), None
                self.assertEqual(status, 1)
            roomy = {k: v + (room if k in tc.STARTS_AT_A_RISE else 0) for k, v in tc.MODES[mode].items()}
            # The low phase makes up the rest of the shortest period (only
            # in fast mode do the two minima leave the period short).
            roomy["tLOW"] = max(roomy["tLOW"], tc.PERIOD[mode] - roomy["tHIGH"])
            for phase in tc.STARTS_AT_A_RISE + (("tPERIOD",) if mode == "fast" else ()):
                with self.subTest(mode=mode, phase=phase):
                    short = dict(roomy)
                    if phase == "tPERIOD":
                        short["tLOW"] -= 1
                    else:
                        short[phase] -= 1
                    out = io.StringIO()
                    self.assertEqual(tc.check(io.StringIO(Trace(roomy).transfers().text()),
                                              [f"bus:SCL:SDA:{mode}"], out, rise_room=True), 0, out.getvalue())
                    out = io.StringIO()
                    self.assertEqual(tc.check(io.StringIO(Trace(short).transfers().text()),
                                              [f"bus:SCL:SDA:{mode}"], out, rise_room=True), 1)
                    self.assertIn(phase, below(out.getvalue()))  # tHIGH shortens the period too

    def test_a_trace_with_fewer_starts_than_asked_for_is_refused(self):
        text = Trace(tc.MODES["standard"]).transfers().text()
        self.assertEqual(tc.check(io.StringIO(text), ["bus:SCL:SDA:standard"], io.StringIO(), min_starts=3), 0)
        with self.assertRaises(tc.InputError) as e:
            tc.check(io.StringIO(text), ["bus:SCL:SDA:standard"], io.StringIO(), min_starts=4)
        self.assertIn("3 STARTs, fewer than the 4", str(e.exception))

    def test_timescale_is_applied(self):
        # The same trace in units of 10 ns: every phase ten times longer.
        phases = {k: -(-v // 10) for k, v in tc.MODES["standard"].items()}
        self.assertEqual(run(Trace(phases, "10ns").transfers().text())[0], 0)
        self.assertEqual(run(Trace(phases, "1ns").transfers().text())[0], 1)

    def test_bad_inputs_are_refused(self):
        good = Trace(tc.MODES["standard"]).transfers().text()
        cases = [
            ("missing signal", good, ["bus:SCK:SDA:standard"], "no signal SCK"),
            ("unknown mode", good, ["bus:SCL:SDA:turbo"], "unknown mode"),
            ("bad bus spec", good, ["bus:SCL"], "NAME:SCL:SDA:MODE"),
            ("idle bus", Trace(tc.MODES["standard"]).text(), ["bus:SCL:SDA:standard"], "no START"),
            ("no header end", "$timescale 1ns $end\n", ["bus:SCL:SDA:standard"], "no $enddefinitions"),
        ]
        for name, text, buses, message in cases:
            with self.subTest(name):
                with self.assertRaises(tc.InputError) as e:
                    run(text, buses)
                self.assertIn(message, str(e.exception))

    def test_command_line_exit_status(self):
        with tempfile.TemporaryDirectory() as d:
            good, bad = os.path.join(d, "good.vcd"), os.path.join(d, "bad.vcd")
            with open(good, "w") as f:
                f.write(Trace(tc.MODES["standard"]).transfers().text())
            short = dict(tc.MODES["standard"], tLOW=4699)
            with open(bad, "w") as f:
                f.write(Trace(short).transfers().text())
            bus = ["--bus", "lcd:SCL:SDA:standard"]
            self.assertEqual(tc.main(["x", good] + bus), 0)
            self.assertEqual(tc.main(["x", bad] + bus), 1)
            self.assertEqual(tc.main(["x", os.path.join(d, "none.vcd")] + bus), 2)
            self.assertEqual(tc.main(["x", good, "--bogus"]), 2)
            self.assertEqual(tc.main(["x", good, "--min-starts", "x"] + bus), 2)
            self.assertEqual(tc.main(["x", good, "--rise-room"] + bus), 1, "the minima leave no room for the rise")
            self.assertEqual(tc.main(["x", good]), 2, "the board's signal names are not in this trace")


if __name__ == "__main__":
    unittest.main()
