#!/usr/bin/env python3
"""I2C bus timing from a VCD trace, against the minima of each bus's slave.

Reads the wires of a VCD file (as `gpsclock-sim --vcd` writes it) on its
own, without the simulator's device models, finds START, repeated START and
STOP on each bus and measures, while the bus is busy (START to STOP):

  tLOW     SCL fall to SCL rise
  tHIGH    SCL rise to SCL fall (not the clock high a START falls in)
  tHD;STA  START (SDA falls, SCL high) to the first SCL fall
  tSU;STA  SCL rise to a repeated START
  tSU;STO  SCL rise to STOP (SDA rises, SCL high)
  tBUF     STOP to the next START
  tSU;DAT  an SDA change while SCL is low to the next SCL rise

Changes in one time step are taken in causal order, not file order: SCL
falling first, then SDA, then SCL rising (a device answering a clock edge
does so in the same step, and a VCD writer may list its SDA change before
the SCL edge that caused it). So a coincident SDA and SCL change is a data
change while SCL is low, never a START or STOP with no hold time.

  tPERIOD  SCL rise to the next SCL rise (with --rise-room)

With --rise-room the trace is taken as ideal edges, as a simulator writes
them, and each phase that begins at a rising edge (tHIGH, tSU;STA, tSU;STO,
tBUF, tSU;DAT) must leave 1.5 maximum rise times of its mode more (1000 ns
in standard mode, 300 ns in fast mode) for a real open-drain line to reach
its high threshold; tPERIOD must not be under the mode's top clock rate.
With --min-starts N a bus with fewer STARTs than N is a bad input (a trace
too short to mean anything).

It prints the least value of each with the time it was seen, and exits
with 1 when any is below the bus's speed mode, 2 on a bad input (no such
file or signal, no transfer on a bus) and 0 otherwise.

Usage: i2c_timing_check.py TRACE.vcd [--bus NAME:SCL:SDA:MODE ...] [--rise-room] [--min-starts N]
MODE is "standard" (100 kHz) or "fast" (400 kHz). Without --bus the two
buses of the clock board are checked: the LCD expander's in standard mode
(PB9_LCD_SCL, PB8_LCD_SDA) and the BME280's in fast mode (PB7_BME_SCL,
PB6_BME_SDA).
"""

import sys

# Minima in ns, from the I2C-bus specification (UM10204, table 10).
MODES = {
    "standard": {"tLOW": 4700, "tHIGH": 4000, "tHD;STA": 4000, "tSU;STA": 4700,
                 "tSU;STO": 4000, "tBUF": 4700, "tSU;DAT": 250},
    "fast": {"tLOW": 1300, "tHIGH": 600, "tHD;STA": 600, "tSU;STA": 600,
             "tSU;STO": 600, "tBUF": 1300, "tSU;DAT": 100},
}
# The longest rise time each mode allows (ns), and its shortest clock period.
RISE = {"standard": 1000, "fast": 300}
PERIOD = {"standard": 10000, "fast": 2500}
STARTS_AT_A_RISE = ("tHIGH", "tSU;STA", "tSU;STO", "tBUF", "tSU;DAT")
BOARD_BUSES = ["lcd:PB9_LCD_SCL:PB8_LCD_SDA:standard", "bme280:PB7_BME_SCL:PB6_BME_SDA:fast"]
UNITS = {"s": 1e9, "ms": 1e6, "us": 1e3, "ns": 1.0, "ps": 1e-3, "fs": 1e-6}


class InputError(Exception):
    pass


def parse_timescale(text):
    """'1ns', '10 us' -> nanoseconds per tick."""
    text = text.replace(" ", "")
    digits = "".join(c for c in text if c.isdigit())
    unit = text[len(digits):]
    if not digits or unit not in UNITS:
        raise InputError(f"unreadable timescale '{text}'")
    return int(digits) * UNITS[unit]


def read_vcd(lines, wanted):
    """Changes of the wires named in `wanted`, as (ns, name, level) in file
    order; also the initial levels. 'z' reads as 1 (the pull-up)."""
    ids = {}
    scale = 1.0
    header = True
    pending = ""
    events = []
    now = 0.0
    for raw in lines:
        line = raw.strip()
        if not line:
            continue
        if header:
            pending += " " + line
            if "$end" not in line:
                continue
            words = pending.split()
            pending = ""
            if words[0] == "$timescale":
                scale = parse_timescale(" ".join(words[1:-1]))
            elif words[0] == "$var" and len(words) >= 6:
                if words[4] in wanted:
                    ids.setdefault(words[3], []).append(words[4])
            elif words[0] == "$enddefinitions":
                header = False
                missing = set(wanted) - {n for names in ids.values() for n in names}
                if missing:
                    raise InputError("no signal " + ", ".join(sorted(missing)) + " in the trace")
            continue
        if line[0] == "#":
            now = int(line[1:]) * scale
        elif line[0] in "01xXzZ" and len(line) > 1:
            code = line[1:]
            if code in ids and line[0] not in "xX":
                for name in ids[code]:
                    events.append((now, name, line[0] != "0"))
        # $dumpvars/$end and vectors carry nothing for one-bit wires we track
    if header:
        raise InputError("the trace has no $enddefinitions")
    return events


class Bus:
    def __init__(self, name, scl, sda, mode):
        if mode not in MODES:
            raise InputError(f"bus {name}: unknown mode '{mode}' (standard or fast)")
        self.name, self.scl_name, self.sda_name, self.mode = name, scl, sda, mode
        self.scl = self.sda = True
        self.busy = False
        self.first_clock = False
        self.scl_rose = self.scl_fell = self.sda_changed = None
        self.start_at = self.stop_at = None
        self.transfers = 0
        self.least = {}  # metric -> (ns, at)

    def note(self, metric, since, now):
        if since is None:
            return
        value = now - since
        if metric not in self.least or value < self.least[metric][0]:
            self.least[metric] = (value, now)

    def on_scl(self, level, now):
        if level == self.scl:
            return
        self.scl = level
        if self.busy:
            if level:
                self.note("tLOW", self.scl_fell, now)
                self.note("tPERIOD", self.scl_rose, now)
                if self.sda_changed is not None and self.scl_fell is not None and self.sda_changed >= self.scl_fell:
                    self.note("tSU;DAT", self.sda_changed, now)
            elif self.first_clock:
                self.note("tHD;STA", self.start_at, now)
            else:
                self.note("tHIGH", self.scl_rose, now)
        if level:
            self.scl_rose = now
        else:
            self.scl_fell = now
            self.first_clock = False

    def on_sda(self, level, now):
        if level == self.sda:
            return
        self.sda = level
        if not self.scl:
            self.sda_changed = now
            return
        if not level:  # START or repeated START
            if self.busy:
                self.note("tSU;STA", self.scl_rose, now)
            else:
                self.note("tBUF", self.stop_at, now)
            self.busy = True
            self.first_clock = True
            self.start_at = now
            self.transfers += 1
        else:  # STOP
            if self.busy:
                self.note("tSU;STO", self.scl_rose, now)
            self.busy = False
            self.stop_at = now

    def report(self, out, rise_room=False):
        minima = dict(MODES[self.mode])
        if rise_room:
            for metric in STARTS_AT_A_RISE:
                minima[metric] += RISE[self.mode] * 3 // 2
            minima["tPERIOD"] = PERIOD[self.mode]
        ok = True
        out.write(f"{self.name} ({self.scl_name}, {self.sda_name}; {self.mode} mode): {self.transfers} STARTs\n")
        for metric, minimum in minima.items():
            if metric not in self.least:
                out.write(f"  {metric:8} not seen\n")
                continue
            value, at = self.least[metric]
            good = value >= minimum
            ok = ok and good
            out.write(f"  {metric:8} least {value / 1000:8.3f} us at {at / 1e6:12.6f} ms; needs {minimum / 1000:.3f} us"
                      f"{'' if good else '  BELOW'}\n")
        return ok


def check(lines, bus_specs, out, rise_room=False, min_starts=1):
    """Returns the exit status; writes the report to `out`."""
    buses = []
    for spec in bus_specs:
        parts = spec.split(":")
        if len(parts) != 4:
            raise InputError(f"--bus {spec}: expected NAME:SCL:SDA:MODE")
        buses.append(Bus(*parts))
    wanted = {b.scl_name for b in buses} | {b.sda_name for b in buses}
    events = read_vcd(lines, wanted)
    scl_names = {b.scl_name for b in buses}

    def causal(event):
        now, name, level = event
        return (now, 1 if name not in scl_names else 2 if level else 0)

    events.sort(key=causal)  # stable: one wire's changes keep their order
    # The first level of each wire (at #0) is where it starts, not a change.
    started = set()
    for now, name, level in events:
        for bus in buses:
            if name == bus.scl_name:
                if name in started:
                    bus.on_scl(level, now)
                else:
                    bus.scl = level
            if name == bus.sda_name:
                if name in started:
                    bus.on_sda(level, now)
                else:
                    bus.sda = level
        started.add(name)
    status = 0
    for bus in buses:
        if bus.transfers == 0:
            raise InputError(f"bus {bus.name}: no START in the trace")
        if bus.transfers < min_starts:
            raise InputError(f"bus {bus.name}: {bus.transfers} STARTs, fewer than the {min_starts} asked for")
        if not bus.report(out, rise_room):
            status = 1
    if status:
        out.write("i2c timing: a bus is below its slave's minima\n")
    return status


def main(argv):
    args = argv[1:]
    if not args or args[0].startswith("-"):
        sys.stderr.write(next(l for l in __doc__.splitlines() if l.startswith("Usage")) + "\n")
        return 2
    path, rest = args[0], args[1:]
    specs = []
    rise_room = False
    min_starts = 1
    while rest:
        if rest[0] == "--rise-room":
            rise_room = True
            rest = rest[1:]
            continue
        if rest[0] == "--min-starts" and len(rest) >= 2 and rest[1].isdigit() and int(rest[1]) > 0:
            min_starts = int(rest[1])
        elif rest[0] == "--bus" and len(rest) >= 2:
            specs.append(rest[1])
        else:
            sys.stderr.write(f"i2c_timing_check: unknown or incomplete argument '{rest[0]}'\n")
            return 2
        rest = rest[2:]
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            return check(f, specs or BOARD_BUSES, sys.stdout, rise_room, min_starts)
    except OSError as e:
        sys.stderr.write(f"i2c_timing_check: {path}: {e.strerror}\n")
    except InputError as e:
        sys.stderr.write(f"i2c_timing_check: {path}: {e}\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
