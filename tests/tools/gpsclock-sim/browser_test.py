#!/usr/bin/env python3
"""The --web page in a real browser: gpsclock-sim paced at real time on a
free port, headless Chromium driven through chromedriver (W3C WebDriver over
HTTP). Checks that the page's display texts equal the JSON state of the same
virtual instant, that its controls change the board and show its state, that
its logic view zooms, pans, measures, triggers and decodes as sigrok-cli
does, that what it saves replays with --scenario to the same screens, that a
page without its board shows no time, that it reflows to a phone's width,
that axe-core finds nothing wrong at either width, and that bad requests and
extra streams are refused without harm.

usage: browser_test.py GPSCLOCK_SIM [--screenshot FILE.png]
Chromium and chromedriver are found on PATH, or named by GPSCLOCK_CHROMIUM
and GPSCLOCK_CHROMEDRIVER; axe-core's axe.min.js by GPSCLOCK_AXE and
sigrok-cli by GPSCLOCK_SIGROK (each check that needs one says so when it
is missing)."""

import base64
import http.client
import json
import os
import re
import shutil
import socket
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

START = "2019-12-31T14:59:50Z"
MAX_STREAMS = 32  # the server's limit (WebServer::kMaxStreams)
DEADLINE = time.monotonic() + 420  # the whole test, whatever happens
ENTER = "\ue007"


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe, timeout=40.0, every=0.1):
    """Polls probe() until it returns something true; fails naming `what`."""
    end = min(time.monotonic() + timeout, DEADLINE)
    last = None
    while time.monotonic() < end:
        last = probe()
        if last:
            return last
        time.sleep(every)
    raise Failure(f"timed out waiting for {what} (last seen: {last!r})")


def request(method, url, body=None, headers=None, timeout=5):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def contrast(a, b):
    """WCAG contrast ratio of two (r, g, b) colours, 0..255."""
    def lum(c):
        ch = [v / 255 for v in c]
        ch = [v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4 for v in ch]
        return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2]
    la, lb = sorted((lum(a), lum(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


# ---- Small waveforms for the decoders ----

BIT_NS = 1e9 / 9600


def edges_of(levels, step, start=0):
    """A wire's (initial level, change times) from its levels at each step."""
    return levels[0], [start + i * step for i in range(1, len(levels)) if levels[i] != levels[i - 1]]


def uart_levels(data, start_mid=None):
    """Line levels every tenth of a bit: frames of `data` back to back after
    a 15-bit idle; `start_mid`: a frame of that byte already 3.5 bits in."""
    out = []
    def frame(v):
        for b in [0] + [(v >> i) & 1 for i in range(8)] + [1]:
            out.extend([b] * 10)
    if start_mid is not None:
        frame(start_mid)
        del out[:35]
    out.extend([1] * 150)
    for v in data:
        frame(v)
    out.extend([1] * 30)
    return out


def i2c_levels():
    """SCL and SDA: the tail of a transfer already under way (two bits and
    its STOP), then START, 27 W + ACK, 08 + ACK, repeated START, 27 R + ACK,
    FF + NACK, STOP."""
    states = [(0, 1)]
    def bit(b):
        states.extend([(0, b), (1, b), (0, b)])
    def byte(v, ack):
        for i in range(7, -1, -1):
            bit((v >> i) & 1)
        bit(ack)
    def start():
        states.extend([(0, 1), (1, 1), (1, 0), (0, 0)])
    def stop():
        states.extend([(0, 0), (1, 0), (1, 1)])
    bit(0), bit(1), stop(), start(), byte(0x4E, 0), byte(0x08, 0), start(), byte(0x4F, 0), byte(0xFF, 1), stop()
    return [s[0] for s in states], [s[1] for s in states]


# Runs one decoder over wires given as [initial, edges], fed in two parts
# (up to `mid`, then the rest) as the page feeds it while the history grows.
RUN_DECODER = """
const [kind, wires, mid] = arguments;
const saved = logic.hist;
const to = Math.max(...wires.map(w => w[1].length ? w[1][w[1].length - 1] : 0)) + 1e6;
logic.hist = {from: 0, to: mid, initial: wires.map(w => w[0]), edges: wires.map(w => w[1])};
try {
  const make = {uart: uartDecoder(1e9 / 9600), i2c: i2cDecoder('T'), max7219: max7219Decoder}[kind];
  const feed = make(wires.map(w => w[0]), 0, wires.map((w, k) => k));
  const out = [];
  let upTo = feed(-1, mid, out);
  logic.hist.to = to;
  feed(upTo, to, out);
  return out.map(e => e.short);
} finally {
  logic.hist = saved;
}
"""


class WebDriver:
    def __init__(self, driver_url, chromium, profile):
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}", "--window-size=1200,860"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome",
                                                 "goog:chromeOptions": {"binary": chromium, "args": args}}}}
        self.url = driver_url
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, payload=None):
        body = json.dumps(payload).encode() if payload is not None else None
        status, data = request(method, self.url + path, body, {"Content-Type": "application/json"}, timeout=60)
        value = json.loads(data).get("value") if data else None
        if status != 200:
            raise Failure(f"webdriver {method} {path}: {status} {str(value)[:300]}")
        return value

    def s(self, method, path, payload=None):
        return self.call(method, f"/session/{self.session}{path}", payload)

    def get(self, url):
        self.s("POST", "/url", {"url": url})

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def element(self, css):
        el = self.s("POST", "/element", {"using": "css selector", "value": css})
        return list(el.values())[0]

    def click(self, css):
        self.s("POST", f"/element/{self.element(css)}/click", {})

    def type(self, css, text, clear=True):
        el = self.element(css)
        if clear:
            self.s("POST", f"/element/{el}/clear", {})
        self.s("POST", f"/element/{el}/value", {"text": text})

    def actions(self, *sources):
        self.s("POST", "/actions", {"actions": list(sources)})
        self.s("DELETE", "/actions")

    def cdp(self, cmd, params):
        return self.s("POST", "/goog/cdp/execute", {"cmd": cmd, "params": params})

    def quit(self):
        try:
            self.call("DELETE", f"/session/{self.session}")
        except Exception:
            pass


# What the page shows, read as a screen reader or a script would.
READ_PAGE = """
const led = document.getElementById('led');
const rows = [...document.querySelectorAll('.lcd-row')].map(c => c.getAttribute('aria-label'));
const segments = [...led.querySelectorAll('g')].map(g =>
  [...g.children].reduce((v, s) => v | (s.classList.contains('on') ? Number(s.dataset.bit) : 0), 0));
return {t_ms: Number(document.body.dataset.tMs), state: document.body.dataset.state,
        link: document.body.dataset.link,
        drawn: document.body.dataset.seq === document.body.dataset.drawnSeq,
        led: led.dataset.text, led_label: led.getAttribute('aria-label'), lcd: rows, segments: segments,
        reply: document.getElementById('reply').textContent,
        status: state.status};
"""

# Lit dots in each LCD cell as drawn on the canvases, and the colours of a
# lit and an unlit dot (a lit one where there is one).
LIT_DOTS = """
const out = {cells: [], lit: null, unlit: null};
for (const canvas of document.querySelectorAll('.lcd-row')) {
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  const cells = [];
  const cut = Math.max(...[0, 1, 2].map(k => data[k])) ;
  for (let c = 0; c < 20; c++) {
    let lit = 0;
    for (let y = 0; y < 8; y++) for (let x = 0; x < 5; x++) {
      const i = ((y * 5 + 2) * canvas.width + (c * 29 + x * 5 + 2)) * 4;
      const rgb = [data[i], data[i + 1], data[i + 2]];
      if (data[i] > 0xc0 && data[i + 1] > 0xc0) { lit++; out.lit = rgb; } else { out.unlit = rgb; }
    }
    cells.push(lit);
  }
  out.cells.push(cells);
}
return out;
"""

# Downloads the page starts (an <a download> clicked) are kept, not saved.
HOOK_DOWNLOADS = """
window.__saved = [];
HTMLAnchorElement.prototype.click = function () {
  if (this.download) window.__saved.push({name: this.download, href: this.href});
};
"""
READ_SAVED = """
const [index, done] = arguments;
const s = window.__saved[index < 0 ? window.__saved.length + index : index];
if (!s) { done(null); return; }
fetch(s.href).then(r => r.text()).then(text => done({name: s.name, text}), e => done({error: String(e)}));
"""


class Run:
    def __init__(self, sim, screenshot, tmp):
        self.sim_path = sim
        self.screenshot = screenshot
        self.tmp = tmp
        self.procs = []
        self.passed = 0
        self.failed = 0
        self.port = None
        self.axe = os.environ.get("GPSCLOCK_AXE")
        self.sigrok = os.environ.get("GPSCLOCK_SIGROK") or shutil.which("sigrok-cli")

    def start_sim(self, port=None):
        for _ in range(5 if port is None else 1):
            self.port = port or free_port()
            proc = subprocess.Popen([self.sim_path, "--web", f"127.0.0.1:{self.port}", "--start", START],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.base = f"http://127.0.0.1:{self.port}"
            end = time.monotonic() + 30
            while time.monotonic() < end and proc.poll() is None:
                try:
                    if request("GET", self.base + "/api/state", timeout=1)[0] == 200:
                        self.sim = proc
                        self.procs.append(proc)
                        return
                except OSError:
                    pass
                time.sleep(0.1)
            proc.kill()
            err = proc.communicate()[1]
            if "cannot listen" not in err:
                raise Failure(f"gpsclock-sim did not come up: {err.strip()}")
        raise Failure("no free port found for gpsclock-sim")

    def start_browser(self, chromium, chromedriver, profile):
        port = free_port()
        driver = subprocess.Popen([chromedriver, f"--port={port}"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.procs.append(driver)
        url = f"http://127.0.0.1:{port}"
        wait_for("chromedriver", lambda: self.ping(url + "/status"), timeout=30)
        self.browser = WebDriver(url, chromium, profile)
        self.browser.get(self.base + "/")

    @staticmethod
    def ping(url):
        try:
            return request("GET", url, timeout=1)[0] == 200
        except OSError:
            return False

    def state(self):
        return json.loads(request("GET", self.base + "/api/state")[1])

    def page(self):
        return self.browser.js(READ_PAGE)

    def board(self):
        return self.page()["status"]["board"]

    def pressed(self, css):
        return self.browser.js("return document.querySelector(arguments[0]).getAttribute('aria-pressed');", css)

    def post(self, body, content_type="application/json"):
        return request("POST", self.base + "/api/command", body, {"Content-Type": content_type})[0]

    def command(self, text):
        """Types a command on the page's command line and sends it with Enter."""
        self.browser.type("#command", text + ENTER)
        return wait_for(f"the reply to '{text}'",
                        lambda: (lambda r: r if text in r else None)(self.page()["reply"]), timeout=10)

    def check(self, name, test):
        try:
            test()
            self.passed += 1
            print(f"ok - {name}", flush=True)
        except Failure as e:
            self.failed += 1
            print(f"FAIL - {name}: {e}", flush=True)

    def pause(self):
        self.browser.click('button[data-command="pause"]')
        wait_for("the page paused", lambda: self.page()["state"] == "paused")
        state = self.state()
        wait_for("the page at the paused instant, drawn",
                 lambda: (lambda p: p["t_ms"] == state["t_ms"] and p["drawn"])(self.page()), timeout=20)
        return state

    def run(self):
        self.browser.click('button[data-command="run"]')
        wait_for("the run going again", lambda: self.page()["state"] == "running")

    def saved(self, index=-1):
        got = self.browser.js_async(READ_SAVED, index)
        if not got or "text" not in got:
            raise Failure(f"no saved file: {got}")
        return got

    # The tests, in the order they run on the one board.

    def ten_tabs(self):
        # Each tab holds one connection for everything (a browser gives a host
        # six): ten on one board all load, show it and carry their commands.
        first = self.browser.s("GET", "/window")
        tabs = []
        try:
            for _ in range(9):
                handle = self.browser.s("POST", "/window/new", {"type": "tab"})["handle"]
                tabs.append(handle)
                self.browser.s("POST", "/window", {"handle": handle})
                self.browser.get(self.base + "/")
            for k, handle in enumerate(tabs):
                self.browser.s("POST", "/window", {"handle": handle})
                wait_for(f"the board in tab {k + 2}", lambda: (lambda p: p["link"] == "up" and p["lcd"][2].strip())(
                    self.page()), timeout=30)
            # The tenth tab's command reaches the board, and every tab shows it.
            self.browser.click('button[data-command="fix off"]')
            wait_for("the board without its fix", lambda: self.state()["lcd"][2].endswith("F0,v"))
            for k, handle in enumerate([first] + tabs):
                self.browser.s("POST", "/window", {"handle": handle})
                wait_for(f"tab {k + 1} showing it", lambda: self.page()["lcd"][2].endswith("F0,v"))
            self.browser.click('button[data-command="fix on"]')
            wait_for("the fix back", lambda: self.state()["lcd"][2].endswith("F1,A"))
        finally:
            for handle in tabs:
                self.browser.s("POST", "/window", {"handle": handle})
                self.browser.s("DELETE", "/window")
            self.browser.s("POST", "/window", {"handle": first})

    def clock_shown(self):
        wait_for("the clock screen on the page",
                 lambda: self.page()["lcd"][2].endswith("F1,A"), timeout=45)
        # The LED's text alternative is the time as read aloud, not its digits.
        page = wait_for("a running LED", lambda: (lambda p: p if re.fullmatch(r"\d{6}\d\d", p["led"].replace(".", ""))
                                                  else None)(self.page()))
        digits = page["led"].replace(".", "")
        want = f"{digits[0:2]}:{digits[2:4]}:{digits[4:6]}.{digits[6:8]}"
        if page["led_label"] != want:
            raise Failure(f"LED {page['led']!r} labelled {page['led_label']!r}, expected {want!r}")

    def controls_described(self):
        # Every control says what it does, and each group of buttons has a name.
        unnamed = self.browser.js("""
return [...document.querySelectorAll('button, select, input, textarea')]
  .filter(e => !e.closest('datalist'))
  .filter(e => !(e.title || '').trim() && !(e.closest('label') && e.closest('label').title) && e.type !== 'checkbox')
  .map(e => e.id || e.outerHTML.slice(0, 60));""")
        if unnamed:
            raise Failure(f"controls without a description: {unnamed}")
        groups = self.browser.js("""
return [...document.querySelectorAll('[role=group], fieldset')].filter(g => {
  const name = g.getAttribute('aria-label') || (g.getAttribute('aria-labelledby') &&
    document.getElementById(g.getAttribute('aria-labelledby')).textContent) ||
    (g.querySelector(':scope > legend') || {}).textContent || '';
  return name.trim().length < 3; }).map(g => g.outerHTML.slice(0, 80));""")
        if groups:
            raise Failure(f"groups without a name: {groups}")

    def open_logic_view(self):
        self.browser.js(HOOK_DOWNLOADS)
        self.browser.click("#logic summary")
        wait_for("the logic view's first window", lambda: self.browser.js("return logic.hist !== null;"))

    def fix_control(self):
        buttons = {"fix on": "3D fix", "fix off": "time only", "fix none": "no time"}
        for button, cell in (("fix off", "F0,v"), ("fix on", "F1,A")):
            self.browser.click(f'button[data-command="{button}"]')
            wait_for(f"'{cell}' on the page after {button}", lambda: self.page()["lcd"][2].endswith(cell))
            row = self.state()["lcd"][2]
            if not row.endswith(cell):
                raise Failure(f"board shows {row!r} after {button}, page shows {cell!r}")
            pressed = {b: self.pressed(f'button[data-command="{b}"]') for b in buttons}
            if pressed != {b: "true" if b == button else "false" for b in buttons}:
                raise Failure(f"after {button} the fix buttons are pressed as {pressed}")

    def toggles_show_board(self):
        for toggle, key in (("#pps-toggle", "pps"), ("#silence-toggle", "silent"), ("#sensor-toggle", "sensor_present")):
            before = self.board()[key]
            if self.pressed(toggle) != ("true" if before else "false"):
                raise Failure(f"{toggle} pressed {self.pressed(toggle)} while the board has {key}={before}")
            for want in (not before, before):
                self.browser.click(toggle)
                wait_for(f"{key}={want} on the board", lambda: self.board()[key] == want)
                wait_for(f"{toggle} pressed={want}", lambda: self.pressed(toggle) == ("true" if want else "false"))

    def command_line(self):
        words = self.browser.js("return [...document.querySelectorAll('#command-words option')].map(o => o.value);")
        for w in ["fix on", "fix off", "fix none", "pps on", "pps off", "pps +300ms", "silence on", "silence off",
                  "leap", "sensor on", "sensor off", "fault hard"] + \
                 [f"{s} {d}" for s in ("rmc", "gga") for d in ("drop", "corrupt", "trailing", "short", "letters")]:
            if w not in words:
                raise Failure(f"the command line's list lacks '{w}'")
        if "refused" not in self.command("fix sideways") or "fix takes on" not in self.page()["reply"]:
            raise Failure(f"a bad word got {self.page()['reply']!r}")
        for text in ("pps +300ms", "rmc corrupt", "sensor 30,1000,60"):
            if not self.command(text).startswith("sent"):
                raise Failure(f"'{text}' got {self.page()['reply']!r}")
        wait_for("the new temperature on the LCD", lambda: "30.00" in self.page()["lcd"][1], timeout=20)
        if self.browser.js("return document.getElementById('sensor-t').value;") != "30":
            raise Failure("the sensor's field does not show the board's value")

    def paused_equals_state(self):
        state = self.pause()
        if (self.pressed('[data-command="pause"]'), self.pressed('[data-command="run"]')) != ("true", "false"):
            raise Failure("paused, but the run and pause buttons do not say so")
        page = self.page()
        for key in ("led", "lcd"):
            if page[key] != state[key]:
                raise Failure(f"{key} at {state['t_ms']} ms: page {page[key]!r}, state {state[key]!r}")
        if page["segments"] != state["led_segments"]:
            raise Failure(f"LED segments drawn {page['segments']}, state {state['led_segments']}")
        lit = self.browser.js(LIT_DOTS)
        for r, codes in enumerate(state["lcd_codes"]):
            for c, code in enumerate(codes):
                if (code == 0x20) != (lit["cells"][r][c] == 0):
                    raise Failure(f"LCD cell {r},{c} (code {code:#x}) drawn with {lit['cells'][r][c]} lit dots")
        if contrast(lit["lit"], lit["unlit"]) < 3:
            raise Failure(f"LCD dots lit {lit['lit']} against unlit {lit['unlit']}: under 3:1")
        seg = self.browser.js("""const s = document.querySelector('#led .seg.on'), o = document.querySelector('#led .seg:not(.on)');
return [getComputedStyle(s).fill, getComputedStyle(o).fill];""")
        on, off = [tuple(int(v) for v in re.findall(r"\d+", c)[:3]) for c in seg]
        if contrast(on, off) < 3:
            raise Failure(f"LED segments lit {on} against unlit {off}: under 3:1")
        if self.state()["t_ms"] != state["t_ms"]:
            raise Failure("virtual time moved while paused")

    def logic_decodes_as_sigrok(self):
        # Still paused: the history ends at the pause. The view's last 50 ms
        # hold the LED's latest frames.
        self.browser.js("const s = document.getElementById('logic-span'); s.value = '50';"
                        "s.dispatchEvent(new Event('change'));")
        state = self.state()
        view = wait_for("a 50 ms view ending at the pause", lambda: self.browser.js(
            "return logic.view && logic.follow && logic.view.to - logic.view.from === 50e6 &&"
            " logic.view.to >= arguments[0] ? logic.view : null;", state["t_ms"] * 1_000_000 - 1))
        if not state["t_ms"] * 1_000_000 - 1 <= view["to"] < (state["t_ms"] + 1) * 1_000_000:
            raise Failure(f"view ends at {view['to']} ns, the board is paused at {state['t_ms']} ms")
        decoded = self.browser.js("return [...document.querySelectorAll('#logic-decoded li')].map(li => li.textContent);")
        last = {}
        for line in decoded:
            m = re.search(r"MAX7219 digit(\d)=([0-9A-F]{2})$", line)
            if m:
                last[int(m.group(1))] = int(m.group(2), 16)
        # Digit 7 is the leftmost; the firmware writes segments (no decode).
        shown = {k: state["led_segments"][7 - k] for k in range(8)}
        if last != shown:
            raise Failure(f"last MAX7219 digit frames decoded {last}, the display shows {shown}")
        count = self.browser.js("return document.getElementById('decoded-count').textContent;")
        if not count.startswith(f"{len(decoded)} entries in the view"):
            raise Failure(f"the list holds {len(decoded)} entries, its caption says {count!r}")

        # Half a second from just before a PPS edge: the sentences start
        # after it, so a decoder starting at the window is in step by then.
        window = self.browser.js("""
const k = logic.wires.indexOf('PB4_PPS'), e = logic.hist.edges[k];
for (let i = e.length - 1; i >= 0; i--) {
  if ((logic.hist.initial[k] ^ (i & 1)) === 0 && e[i] + 480e6 <= logic.hist.to && e[i] - 20e6 >= logic.hist.from) {
    setView(e[i] - 20e6, e[i] + 480e6); return {pps: e[i], from: e[i] - 20e6, to: e[i] + 480e6};
  }
}
return null;""")
        if not window:
            raise Failure("no PPS edge with half a second after it in the history")
        self.browser.click("#logic-vcd")
        vcd = self.saved()
        names = "PB9_LCD_SCL,PB8_LCD_SDA,PB12_LED_DIN,PB14_LED_CLK,PB13_LED_LOAD,PB4_PPS,PA3_GPS_RX"
        status, server = request("GET", f"{self.base}/api/trace.vcd?from_ns={window['from']}&to_ns={window['to']}"
                                 f"&wires={names}")
        if status != 200:
            raise Failure(f"the server's VCD of the same window: {status} {server[:100]}")
        if vcd["text"] != server.decode():
            raise Failure(f"the page's VCD differs from the server's for the same window "
                          f"({len(vcd['text'])} and {len(server)} bytes)")
        if not self.sigrok:
            print("info: sigrok-cli not found: the decoders were not compared with it", flush=True)
            return
        path = os.path.join(self.tmp, "view.vcd")
        with open(path, "w") as f:
            f.write(vcd["text"])
        out = subprocess.run([self.sigrok, "-i", path, "-I", "vcd:downsample=50",
                              "-P", "i2c:scl=PB9_LCD_SCL:sda=PB8_LCD_SDA",
                              "-P", "spi:clk=PB14_LED_CLK:mosi=PB12_LED_DIN:cs=PB13_LED_LOAD,max7219",
                              "-P", "uart:rx=PA3_GPS_RX:baudrate=9600",
                              "-A", "i2c=start:repeat-start:stop:ack:nack:address-read:address-write:data-read:"
                                    "data-write,max7219,uart=rx-data",
                              "--protocol-decoder-samplenum"], capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise Failure(f"sigrok-cli: {out.stderr.strip()[:300]}")
        theirs = {"LCD": [], "MAX7219": [], "RX": []}
        for line in out.stdout.splitlines():
            m = re.match(r"(\d+)-\d+ (\S+)-1: (.*)$", line)
            if not m or int(m.group(1)) * 50 < window["pps"]:
                continue
            word = sigrok_word(m.group(2), m.group(3))
            if word:
                theirs[{"i2c": "LCD", "max7219": "MAX7219", "uart": "RX"}[m.group(2)]].append(word)
        ours = self.browser.js("""
const out = {};
for (const g of ['lcd', 'led', 'rx']) out[GROUPS[g].name] = decodedFor(g)
  .filter(d => d.from >= arguments[0] && d.from <= arguments[1]).map(d => d.text.replace(/^\\S+ /, ''));
return out;""", window["pps"], window["to"])
        for group, words in theirs.items():
            mine = [w.split(" '")[0] for w in ours[group]]
            # The last entry may be cut by the window's end on one side only.
            n = min(len(mine), len(words))
            if len(words) < 20 or abs(len(mine) - len(words)) > 1 or mine[:n - 1] != words[:n - 1]:
                first = next((i for i in range(n) if mine[i] != words[i]), n)
                raise Failure(f"{group}: the page decodes {len(mine)} entries, sigrok-cli {len(words)}; first "
                              f"difference at {first}: page {mine[first:first + 3]}, sigrok {words[first:first + 3]}")

    def zoom_pan_cursors(self):
        self.browser.js("document.getElementById('logic-canvas').scrollIntoView({block: 'center'});")
        box = self.browser.js("""const r = document.getElementById('logic-canvas').getBoundingClientRect();
const L = logicLayout(document.getElementById('logic-canvas'));
return {left: r.left + L.left, width: r.width - L.left - LAYOUT.right, top: r.top, height: r.height,
        view: logic.view};""")
        x = round(box["left"] + box["width"] * 0.25)
        y = round(box["top"] + box["height"] / 2)
        v0 = box["view"]
        at = v0["from"] + (x - box["left"]) / box["width"] * (v0["to"] - v0["from"])
        self.browser.actions({"type": "wheel", "id": "wheel", "actions": [
            {"type": "scroll", "x": x, "y": y, "deltaX": 0, "deltaY": -300, "origin": "viewport"}]})
        v1 = wait_for("the view zoomed in", lambda: self.browser.js(
            "return logic.view.to - logic.view.from < arguments[0] ? logic.view : null;", v0["to"] - v0["from"]))
        span0, span1 = v0["to"] - v0["from"], v1["to"] - v1["from"]
        at1 = v1["from"] + (x - box["left"]) / box["width"] * span1
        if not 0.4 < span1 / span0 < 0.7 or abs(at1 - at) > span1 / 200:
            raise Failure(f"wheel: span {span0} -> {span1} ns, time under the pointer {at} -> {at1}")
        # Drag right by 100 px: earlier times come into view.
        self.browser.actions({"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "x": x, "y": y, "origin": "viewport"}, {"type": "pointerDown", "button": 0},
            {"type": "pointerMove", "x": x + 50, "y": y, "origin": "viewport", "duration": 50},
            {"type": "pointerMove", "x": x + 100, "y": y, "origin": "viewport", "duration": 50},
            {"type": "pointerUp", "button": 0}]})
        v2 = self.browser.js("return logic.view;")
        want = v1["from"] - 100 / box["width"] * span1
        if abs(v2["from"] - want) > span1 / 100 or abs((v2["to"] - v2["from"]) - span1) > 1:
            raise Failure(f"drag of 100 px: view from {v1['from']} to {v2['from']}, expected about {want}")
        if self.browser.js("return logic.follow;"):
            raise Failure("the view still follows the latest changes after a drag")
        # A click places cursor A; cursor B is typed; the readout gives B - A.
        self.browser.actions({"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "x": x, "y": y, "origin": "viewport"}, {"type": "pointerDown", "button": 0},
            {"type": "pointerUp", "button": 0}]})
        a = self.browser.js("return logic.cursors.a;")
        want_a = v2["from"] + (x - box["left"]) / box["width"] * span1
        if a is None or abs(a - want_a) > span1 / box["width"] * 1.5:
            raise Failure(f"cursor A at {a}, clicked at {want_a}")
        b_ms = round(a / 1e6 + 0.125, 6)
        self.browser.type("#cursor-b", f"{b_ms}" + ENTER)
        delta = wait_for("the time between the cursors",
                         lambda: (lambda t: t if "s" in t[4:] else None)(
                             self.browser.js("return document.getElementById('cursor-delta').textContent;")))
        want = (round(b_ms * 1e6) - a) / 1e3
        m = re.match(r"B - A: ([\d.]+) \u00b5s", delta)
        if not m or abs(float(m.group(1)) - want) > 0.01:
            raise Failure(f"readout {delta!r}, expected {want} \u00b5s")

    def decoders_resynchronise(self):
        step = BIT_NS / 10
        mid_frame = edges_of(uart_levels([0x24, 0x47], start_mid=0x55), step)
        scl, sda = i2c_levels()
        cases = [
            # A history that starts 3.5 bits into a frame: nothing until the
            # line has been idle a whole frame, no framing error.
            ("uart", [mid_frame], mid_frame[1][len(mid_frame[1]) // 2], ["24", "47"]),
            ("uart", [edges_of(uart_levels([0x0D, 0x0A]), step)], 1e6, ["0D", "0A"]),
            # Inside a transfer: nothing until a START; a START before the STOP is Sr.
            ("i2c", [edges_of(scl, 1000), edges_of(sda, 1000)], 40_000,
             ["S", "AW 27", "ACK", "DW 08", "ACK", "Sr", "AR 27", "ACK", "DR FF", "NACK", "P"]),
        ]
        for kind, wires, mid, want in cases:
            got = self.browser.js(RUN_DECODER, kind, wires, mid)
            if got != want:
                raise Failure(f"{kind}: decoded {got}, expected {want}")

    def trigger(self):
        self.browser.js("const s = document.getElementById('logic-span'); s.value = '2';")
        self.browser.js("document.getElementById('trig-edge').value = 'rise';")
        self.browser.js("const w = document.getElementById('trig-wire'); w.value = 'PB13_LED_LOAD';"
                        "w.dispatchEvent(new Event('change'));")
        got = wait_for("the view placed at a trigger", lambda: self.browser.js(
            "return logic.trigger.at !== null ? {at: logic.trigger.at, view: logic.view} : null;"))
        at, v = got["at"], got["view"]
        if abs(v["to"] - v["from"] - 2e6) > 1 or abs(v["from"] + 0.2e6 - at) > 1:
            raise Failure(f"trigger at {at}, view {v}: not 10% into a 2 ms view")
        level = self.browser.js("const k = logic.wires.indexOf('PB13_LED_LOAD');"
                                "return [levelAfter(k, arguments[0] - 1), levelAfter(k, arguments[0])];", at)
        if level != [0, 1]:
            raise Failure(f"the trigger edge goes {level[0]} -> {level[1]}, not rising")
        entries = self.browser.js("return document.getElementById('logic-decoded').childElementCount;")
        if entries == 0:
            raise Failure("nothing decoded in the triggered view")
        # Stop at the trigger: the view holds while the board runs.
        self.browser.js("document.getElementById('trig-single').click();")
        wait_for("the hold set by the trigger", lambda: self.browser.js("return document.getElementById('logic-hold').checked;"))
        held = self.browser.js("return logic.view;")
        self.run()
        time.sleep(1.0)  # let new windows arrive; none may move the view
        if self.browser.js("return logic.view;") != held:
            raise Failure("the view moved after stopping at the trigger")
        self.browser.js("document.getElementById('trig-single').click();"
                        "const w = document.getElementById('trig-wire'); w.value = '';"
                        "w.dispatchEvent(new Event('change'));"
                        "document.getElementById('logic-hold').click();")

    def step(self):
        self.pause()
        t0 = self.state()["t_ms"]
        # Enter in the field steps, as the button does.
        self.browser.type("#step-by", "250ms" + ENTER)
        wait_for("a step of 250 ms", lambda: self.state()["t_ms"] == t0 + 250)
        wait_for("the page after the step", lambda: self.page()["t_ms"] == t0 + 250)

    def scenario_replays(self):
        # What the page saved replays, headless from power-on, to the screens
        # the page shows at the same virtual instant.
        state = self.pause()
        self.browser.click("#record-save")
        saved = self.saved()
        events = [l for l in saved["text"].splitlines() if l and not l.startswith("#")]
        want = {"fix off", "fix on", "pps +300ms", "rmc corrupt", "sensor 30,1000,60", "pps off", "pps on",
                "silence on", "silence off", "sensor off", "sensor on"}
        if {e.split(" ", 1)[1] for e in events} != want:
            raise Failure(f"saved events {events}")
        path = os.path.join(self.tmp, saved["name"])
        with open(path, "w") as f:
            f.write(saved["text"])
        t = state["t_ms"]
        out = subprocess.run([self.sim_path, "--headless", "--start", START, "--scenario", path, "--duration",
                              f"{t}ms", "--snapshot-at", f"{t}ms", "--format", "json"],
                             capture_output=True, text=True, timeout=180)
        snaps = [json.loads(l) for l in out.stdout.splitlines() if l.startswith('{"t_ms"')]
        if out.returncode != 0 or not snaps or snaps[-1]["t_ms"] != t:
            raise Failure(f"replay ended {out.returncode}: {out.stderr.strip()[:300]}")
        for key in ("led", "lcd"):
            if snaps[-1][key] != state[key]:
                raise Failure(f"{key} at {t} ms: replayed {snaps[-1][key]!r}, the page's run {state[key]!r}")
        # The same lines, last first, load into the restart form, each checked.
        backwards = os.path.join(self.tmp, "backwards.txt")
        with open(backwards, "w") as f:
            f.write("\n".join(events[::-1]) + "\n")
        self.browser.type("#scenario-file", backwards, clear=False)
        wait_for("the loaded scenario for the restart", lambda: self.board()["restart_scenario"] == len(events))
        self.loaded_events = events
        self.run()

    def high_speed_and_reload(self):
        # At max speed the LED's hundredths are seen at every phase.
        self.browser.js("""window.__hundredths = new Set(); window.__frames = 0;
new MutationObserver(() => { const t = document.getElementById('led').dataset.text.replace(/\\./g, '');
  if (/^\\d{8}$/.test(t)) { window.__hundredths.add(t.slice(7)); window.__frames++; } })
  .observe(document.getElementById('led'), {attributes: true, attributeFilter: ['data-text']});""")
        self.browser.js("const s = document.getElementById('speed-choice'); s.value = 'max';"
                        "s.dispatchEvent(new Event('change'));")
        wait_for("the run at max speed", lambda: self.page()["status"]["speed"] == "max")
        time.sleep(3)  # frames arrive; what they show is the assertion
        seen = self.browser.js("return [[...window.__hundredths].sort().join(''), window.__frames];")
        if seen[1] >= 20 and len(seen[0]) < 6:
            raise Failure(f"at max speed {seen[1]} LED frames showed only the hundredths digits {seen[0]}")
        if seen[1] < 20:
            raise Failure(f"only {seen[1]} LED frames with hundredths at max speed")
        # The speed list shows the run's speed after a reload.
        self.browser.js("const s = document.getElementById('speed-choice'); s.value = '60';"
                        "s.dispatchEvent(new Event('change'));")
        wait_for("the run at x60", lambda: self.page()["status"]["speed"] == "x60")
        before = self.state()["t_ms"]
        # Reloaded with start options in the address: they fill the restart
        # form and nothing else; no file is taken from an address.
        self.browser.get(self.base + "/?start=2016-12-31T23:59:50Z&receiver=coldstart&scenario=/etc/passwd")
        wait_for("the reloaded page running past the time before the reload",
                 lambda: (lambda p: p["state"] == "running" and p["t_ms"] > before + 500)(self.page()))
        if self.browser.js("return document.getElementById('speed-choice').value;") != "60":
            raise Failure("after a reload the speed list does not show x60")
        form = self.browser.js("return [document.getElementById('start-at').value,"
                               " document.getElementById('receiver-choice').value,"
                               " document.getElementById('restart-note').textContent];")
        if form[:2] != ["2016-12-31T23:59:50Z", "coldstart"] or "Not taken from the address: scenario" not in form[2]:
            raise Failure(f"restart form from the address: {form}")
        if self.board()["start"] != START or self.state()["t_ms"] < before:
            raise Failure("the address restarted the board")
        self.browser.js("const s = document.getElementById('speed-choice'); s.value = 'realtime';"
                        "s.dispatchEvent(new Event('change'));")
        wait_for("the run at real time", lambda: self.page()["status"]["speed"] == "realtime")
        self.browser.js(HOOK_DOWNLOADS)

    def console_announces_only_news(self):
        self.browser.js("""window.__console = {added: 0, removed: 0, text: 0};
new MutationObserver(ms => ms.forEach(m => { window.__console.added += m.addedNodes.length;
  window.__console.removed += m.removedNodes.length; if (m.type === 'characterData') window.__console.text++; }))
  .observe(document.getElementById('console'), {childList: true, subtree: true, characterData: true});
window.__consoleLines = state.consoleLines;""")
        time.sleep(2)  # status frames arrive meanwhile; what they change is the assertion
        got = self.browser.js("return [window.__console, state.consoleLines - window.__consoleLines,"
                              " document.getElementById('console').childElementCount];")
        changes, fresh, kept = got
        if changes["added"] != min(fresh, kept) or changes["text"] or changes["removed"] > changes["added"]:
            raise Failure(f"{fresh} new console lines, the log changed by {changes}")

    def refusals(self):
        cases = [
            (b"not json", 400), (b'{"command": 5}', 400), (b'{"command": "fix sideways"}', 400),
            (b'{"command": "sensor 300,1000,50"}', 400), (json.dumps({"command": "x" * 300}).encode(), 400),
            (json.dumps({"command": "pause", "pad": "x" * 4000}).encode(), 413),
        ]
        for body, want in cases:
            got = self.post(body)
            if got != want:
                raise Failure(f"POST {body[:40]!r}: {got}, expected {want}")
        if self.post(b'{"command": "run"}', "text/plain") != 415:
            raise Failure("a command not sent as JSON was taken")
        if request("GET", self.base + "/../etc/passwd")[0] != 404 or request("GET", self.base + "/api/nothing")[0] != 404:
            raise Failure("a path outside the page was served")
        status, _ = request("GET", self.base + "/api/state", headers={"Host": "elsewhere.example:80"})
        if status != 403:
            raise Failure(f"a request for another host got {status}")
        t = self.state()["t_ms"]
        wait_for("the run going on after the refusals", lambda: self.state()["t_ms"] > t)

    def streams_bounded(self):
        def open_stream():
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            c.request("GET", "/api/stream")
            r = c.getresponse()
            if r.status == 200:
                r.read1(64)  # the first frame
            c.stream = r  # the response holds the socket: dropped, it would close the stream
            c.close = r.close
            return c, r.status

        def open_given_back():
            # A stream the browser dropped just before (the reload's) counts
            # until the server next writes to it: a refusal may be that one.
            c, status = open_stream()
            if status == 503:
                c.close()
                return None
            return c, status

        # The page holds one; up to MAX_STREAMS in all.
        opened = []
        try:
            for _ in range(MAX_STREAMS - 1):
                c, status = wait_for(f"stream {len(opened) + 2} of {MAX_STREAMS} taken", open_given_back, timeout=10,
                                     every=0.2)
                opened.append(c)
                if status != 200:
                    raise Failure(f"stream {len(opened) + 1} of {MAX_STREAMS} refused: {status}")
            c, status = open_stream()
            c.close()
            if status != 503:
                raise Failure(f"stream {MAX_STREAMS + 1} got {status}, expected 503")
        finally:
            for c in opened:
                c.close()
        # Closed streams are given back once the server next writes to them.
        wait_for("a stream after the others closed", lambda: (lambda cs: (cs[0].close(), cs[1] == 200)[1])(
            open_stream()), timeout=30, every=0.5)

    def restart(self):
        before = self.state()["t_ms"]
        self.browser.type("#start-at", "2021-07-01T03:00:00Z")
        self.browser.click("#restart")
        # The same process runs again from power-on with the new start and
        # the loaded scenario; the page reconnects by itself.
        wait_for("the board restarted from power-on", lambda: self.state_or_none(lambda s: s["t_ms"] < before))
        wait_for("the new date on the page", lambda: self.page()["lcd"][0].startswith("2021/07/01"), timeout=45)
        if self.sim.poll() is not None:
            raise Failure(f"gpsclock-sim ended with {self.sim.returncode} on restart")
        # The new run's record: the loaded events as they come due, in time order.
        record = wait_for("the loaded scenario's first two events in the new run's record",
                          lambda: (lambda r: r if len(r) >= 2 else None)(self.browser.js("return state.record;")),
                          timeout=60)
        if record[:2] != self.loaded_events[:2]:
            raise Failure(f"the new run's record begins {record[:2]}, the loaded file {self.loaded_events[:2]}")

    def halted_controls(self):
        self.command("fault hard")
        wait_for("the run halted", lambda: self.page()["state"].startswith("halted"))
        disabled = self.browser.js("return ['ctl-run', 'ctl-receiver', 'ctl-sensor', 'ctl-restart']"
                                   ".map(id => document.getElementById(id).disabled);")
        if disabled != [True, True, True, False]:
            raise Failure(f"halted: run, receiver, sensor, restart disabled = {disabled}")
        # The last screens stay, struck through and said to be the last.
        marks = self.browser.js("return [...document.querySelectorAll('.panel')].map(p => p.dataset.mark);")
        label = self.page()["led_label"]
        if marks != ["halted", "halted"] or not label.startswith("halted; last shown "):
            raise Failure(f"halted: displays marked {marks}, LED labelled {label!r}")
        if self.post(b'{"command": "fix off"}') != 409:
            raise Failure("a halted run took a board command")
        if "refused" not in self.command("run"):
            raise Failure(f"'run' on a halted board got {self.page()['reply']!r}")
        self.browser.type("#start-at", START)
        self.browser.click("#restart")
        wait_for("the run going after the restart", lambda: self.page()["state"] == "running", timeout=30)

    def state_or_none(self, test):
        try:
            return test(self.state())
        except OSError:
            return None  # between the old server and the new one

    def no_board(self, how):
        # The displays go dark at the next animation frame after the link is lost.
        p = wait_for(f"'no board' on the page ({how})", lambda: (lambda p: p if p["link"] == "lost" and not any(
            p["segments"]) else None)(self.page()), timeout=20)
        if any(p["segments"]) or p["led_label"] != "no board" or any(l != "no board" for l in p["lcd"]):
            raise Failure(f"{how}: the page still shows {p['segments']} {p['led_label']!r} {p['lcd']}")
        wait_for("the dark displays drawn", lambda: self.page()["drawn"])
        if any(sum(r) for r in self.browser.js(LIT_DOTS)["cells"]):
            raise Failure(f"{how}: LCD dots still lit")
        marks = self.browser.js("return [...document.querySelectorAll('.panel')].map(p => p.dataset.mark);")
        if marks != ["no board", "no board"]:
            raise Failure(f"{how}: displays marked {marks}")
        controls = self.browser.js("return [...document.querySelectorAll('fieldset')].map(f => f.disabled);")
        banner = self.browser.js("return document.getElementById('link-banner').textContent;")
        if not all(controls) or not banner.startswith("No board"):
            raise Failure(f"{how}: controls disabled {controls}, banner {banner!r}")

    def board_back(self):
        wait_for("the board back on the page", lambda: (lambda p: p["link"] == "up" and p["lcd"][0].strip()
                                                        and p["led"])(self.page()), timeout=45)
        if self.browser.js("return [...document.querySelectorAll('fieldset')].some(f => f.disabled);"):
            raise Failure("controls still disabled with the board back")

    def dead_server(self):
        # A server that hangs: the page finds out by itself.
        self.sim.send_signal(signal.SIGSTOP)
        try:
            self.no_board("server stopped")
        finally:
            self.sim.send_signal(signal.SIGCONT)
        self.board_back()
        # A server that is killed, then a new one on the same address.
        self.sim.terminate()
        if self.sim.wait(timeout=10) != 128 + signal.SIGTERM:
            raise Failure(f"gpsclock-sim ended with {self.sim.returncode} on SIGTERM")
        self.no_board("server killed")
        self.start_sim(self.port)
        self.board_back()

    def run_axe(self, where):
        if not self.axe:
            print(f"info: axe-core not found: the page at {where} was not checked with it", flush=True)
            return
        with open(self.axe) as f:
            self.browser.js(f.read() + "\nwindow.axe = axe;")
        result = self.browser.js_async("const done = arguments[arguments.length - 1];"
                                       "axe.run(document).then(r => done(r.violations.map(v => "
                                       "({id: v.id, nodes: v.nodes.map(n => n.target.join(' ')).slice(0, 3)}))),"
                                       " e => done([{id: 'axe failed', nodes: [String(e)]}]));")
        if result:
            raise Failure(f"axe-core at {where}: {result}")

    def phone_width(self):
        # Everything open, for the checker to see all of it.
        self.browser.js("document.getElementById('command-help').open = true;"
                        "document.getElementById('logic').open = true;")
        wait_for("the logic view drawn", lambda: self.browser.js("return logic.view !== null;"))
        self.run_axe("1200 px")
        self.browser.cdp("Emulation.setDeviceMetricsOverride",
                         {"width": 320, "height": 800, "deviceScaleFactor": 2, "mobile": True})
        try:
            time.sleep(0.5)  # the page lays itself out again
            got = self.browser.js("""
const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.right, r.width]; };
const c = document.getElementById('logic-canvas');
return {width: document.documentElement.scrollWidth, inner: window.innerWidth,
        led: box(document.getElementById('led')), lcd: [...document.querySelectorAll('.lcd-row')].map(box),
        canvas: [c.width, c.getBoundingClientRect().width, window.devicePixelRatio]};""")
            if got["inner"] != 320 or got["width"] > 320:
                raise Failure(f"at 320 px the page is {got['width']} px wide")
            for name, (left, right, width) in [("LED", got["led"])] + [(f"LCD row {i}", b) for i, b in
                                                                     enumerate(got["lcd"])]:
                if left < 0 or right > 320 or width < 240:
                    raise Failure(f"{name} at {left:.0f}..{right:.0f} px of 320")
            pixels, css, dpr = got["canvas"]
            if css > 320 or abs(pixels - round(css * dpr)) > 1:
                raise Failure(f"logic canvas {pixels} px for {css} CSS px at {dpr}: its labels are scaled")
            self.run_axe("320 px")
        finally:
            self.browser.cdp("Emulation.clearDeviceMetricsOverride", {})

    def take_screenshot(self):
        """The picture for the README: the clock running, the logic view open
        and held with its cursors on a MAX7219 burst."""
        self.browser.s("POST", "/window/rect", {"width": 1200, "height": 1750})
        self.browser.get(self.base + "/")
        wait_for("the clock screen for the picture", lambda: self.page()["lcd"][2].endswith("F1,A"), timeout=45)
        self.browser.js("document.getElementById('logic').open = true;")
        wait_for("the logic view's history", lambda: self.browser.js("return logic.hist !== null;"))
        self.browser.js("const s = document.getElementById('logic-span'); s.value = '2';"
                        "const w = document.getElementById('trig-wire'); w.value = 'PB13_LED_LOAD';"
                        "w.dispatchEvent(new Event('change'));")
        wait_for("a triggered view", lambda: self.browser.js("return logic.trigger.at !== null;"))
        time.sleep(1.5)
        self.browser.js("document.getElementById('logic-hold').checked = true; logic.follow = false;"
                        "logic.cursors.a = logic.trigger.at; logic.cursors.b = Math.round(logic.trigger.at + 300e3);"
                        "updateLogic(); window.scrollTo(0, 0);")
        time.sleep(1)
        png = base64.b64decode(self.browser.s("GET", "/screenshot"))
        with open(self.screenshot, "wb") as f:
            f.write(png)


# A sigrok-cli annotation in the words of the page's decoders, or None.
def sigrok_word(decoder, text):
    if decoder == "i2c":
        fixed = {"Start": "S", "Start repeat": "Sr", "Stop": "P", "ACK": "ACK", "NACK": "NACK"}
        if text in fixed:
            return fixed[text]
        m = re.match(r"(Address|Data) (read|write): ([0-9A-F]{2})$", text)
        return f"{m.group(1)[0]}{m.group(2)[0].upper()} {m.group(3)}" if m else None
    if decoder == "max7219":
        m = re.match(r"Digit (\d): ([0-9A-F]{2})$", text)
        return f"digit{int(m.group(1)) - 1}={m.group(2)}" if m else text
    if decoder == "uart":
        return text if re.fullmatch(r"[0-9A-F]{2}", text) else None
    return None


def find(env, names):
    if os.environ.get(env):
        return os.environ[env]
    for n in names:
        path = shutil.which(n)
        if path:
            return path
    return None


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    screenshot = sys.argv[sys.argv.index("--screenshot") + 1] if "--screenshot" in sys.argv else None
    chromium = find("GPSCLOCK_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])
    chromedriver = find("GPSCLOCK_CHROMEDRIVER", ["chromedriver"])
    if not chromium or not chromedriver:
        print("browser test: chromium or chromedriver not found (scripts/setup.sh installs the Debian packages "
              "chromium and chromium-driver; or set GPSCLOCK_CHROMIUM and GPSCLOCK_CHROMEDRIVER)")
        return 1
    browser = None
    with tempfile.TemporaryDirectory(prefix="gpsclock-web-test-") as tmp:
        run = Run(sys.argv[1], screenshot, tmp)
        try:
            run.start_sim()
            run.start_browser(chromium, chromedriver, os.path.join(tmp, "profile"))
            browser = run.browser
            run.check("page shows the clock; the LED reads as a time", run.clock_shown)
            run.check("every control says what it does, every group has a name", run.controls_described)
            run.check("logic view opens", run.open_logic_view)
            run.check("fix buttons change the board and show its fix", run.fix_control)
            run.check("PPS, silence and sensor toggles show the board's state", run.toggles_show_board)
            run.check("command line takes the scenario words, refuses bad ones", run.command_line)
            run.check("paused page equals the JSON state of the same instant", run.paused_equals_state)
            run.check("logic view decodes as sigrok-cli; its VCD is the server's", run.logic_decodes_as_sigrok)
            run.check("wheel zoom, drag pan, cursors and their time", run.zoom_pan_cursors)
            run.check("decoders resynchronise on small waveforms", run.decoders_resynchronise)
            run.check("edge trigger places and holds the view", run.trigger)
            run.check("single step by 250 ms with Enter", run.step)
            run.check("saved scenario replays with --scenario to the same screens", run.scenario_replays)
            run.check("LED hundredths at every phase at max speed; speed list after a reload",
                      run.high_speed_and_reload)
            run.check("console announces only new lines", run.console_announces_only_news)
            run.check("bad requests refused, run unharmed", run.refusals)
            run.check("streams bounded and given back", run.streams_bounded)
            run.check("ten tabs on one board, each on one connection", run.ten_tabs)
            run.check("restart with a new --start and the loaded scenario", run.restart)
            run.check("a halted board's controls are disabled; restart works", run.halted_controls)
            run.check("no board, no time: a stopped and a killed server", run.dead_server)
            run.check("reflows to 320 px; axe-core finds nothing at 1200 and 320 px", run.phone_width)
            if screenshot:
                run.take_screenshot()
            if run.sim.poll() is not None:
                run.failed += 1
                print(f"FAIL - gpsclock-sim ended with {run.sim.returncode}")
        except Failure as e:
            run.failed += 1
            print(f"FAIL - setting up: {e}")
        finally:
            if browser:
                browser.quit()
            for p in reversed(run.procs):
                if p.poll() is None:
                    p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if hasattr(run, "sim"):
                err = run.sim.stderr.read()
                # Asked to stop (SIGTERM), it ends cleanly, with its server threads and an open
                # stream: exit code 128 + 15, as every run a stop signal ends.
                if run.sim.returncode != 128 + signal.SIGTERM or "Sanitizer" in err:
                    run.failed += 1
                    print(f"FAIL - gpsclock-sim ended with {run.sim.returncode} after SIGTERM")
                if run.failed:
                    print("gpsclock-sim stderr:\n" + err[-3000:])
    print(f"{run.passed} passed, {run.failed} failed")
    return 1 if run.failed else 0


if __name__ == "__main__":
    sys.exit(main())
