#!/usr/bin/env python3
"""The --web page in a real browser: gpsclock-sim paced at real time on a
free port, headless Chromium driven through chromedriver (W3C WebDriver over
HTTP). Checks that the page's display texts equal the JSON state of the same
virtual instant, that a control changes the board as the scenario event
does, that a reload finds the run still going, and that bad requests and
extra streams are refused without harm.

usage: browser_test.py GPSCLOCK_SIM [--screenshot FILE.png]
Chromium and chromedriver are found on PATH, or named by GPSCLOCK_CHROMIUM
and GPSCLOCK_CHROMEDRIVER."""

import base64
import http.client
import json
import os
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
DEADLINE = time.monotonic() + 270  # the whole test, whatever happens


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
        status, data = request(method, self.url + path, body, {"Content-Type": "application/json"}, timeout=30)
        value = json.loads(data).get("value") if data else None
        if status != 200:
            raise Failure(f"webdriver {method} {path}: {status} {value}")
        return value

    def s(self, method, path, payload=None):
        return self.call(method, f"/session/{self.session}{path}", payload)

    def get(self, url):
        self.s("POST", "/url", {"url": url})

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def click(self, css):
        el = self.s("POST", "/element", {"using": "css selector", "value": css})
        self.s("POST", f"/element/{list(el.values())[0]}/click", {})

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
        drawn: document.body.dataset.seq === document.body.dataset.drawnSeq,
        led: led.getAttribute('aria-label'), lcd: rows, segments: segments};
"""

# Lit dots in each LCD cell as drawn on the canvases.
LIT_DOTS = """
return [...document.querySelectorAll('.lcd-row')].map(canvas => {
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  const cells = [];
  for (let c = 0; c < 20; c++) {
    let lit = 0;
    for (let y = 0; y < 8; y++) for (let x = 0; x < 5; x++) {
      const i = ((y * 5 + 2) * canvas.width + (c * 29 + x * 5 + 2)) * 4;
      if (data[i] > 0xe0 && data[i + 1] > 0xe0) lit++;
    }
    cells.push(lit);
  }
  return cells;
});
"""


class Run:
    def __init__(self, sim, screenshot):
        self.sim_path = sim
        self.screenshot = screenshot
        self.procs = []
        self.passed = 0
        self.failed = 0

    def start_sim(self):
        for _ in range(5):
            self.port = free_port()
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

    def post(self, body, content_type="application/json"):
        return request("POST", self.base + "/api/command", body, {"Content-Type": content_type})[0]

    def check(self, name, test):
        try:
            test()
            self.passed += 1
            print(f"ok - {name}", flush=True)
        except Failure as e:
            self.failed += 1
            print(f"FAIL - {name}: {e}", flush=True)

    # The tests, in the order they run on the one board.

    def clock_shown(self):
        wait_for("the clock screen on the page",
                 lambda: self.page()["lcd"][2].endswith("F1,A"), timeout=45)

    def fix_control(self):
        for button, cell in (("fix off", "F0,v"), ("fix on", "F1,A")):
            self.browser.click(f'button[data-command="{button}"]')
            wait_for(f"'{cell}' on the page after {button}", lambda: self.page()["lcd"][2].endswith(cell))
            row = self.state()["lcd"][2]
            if not row.endswith(cell):
                raise Failure(f"board shows {row!r} after {button}, page shows {cell!r}")

    def paused_equals_state(self):
        self.browser.click('button[data-command="pause"]')
        wait_for("the page paused", lambda: self.page()["state"] == "paused")
        state = self.state()
        page = wait_for("the page at the state's instant, drawn",
                        lambda: (lambda p: p if p["t_ms"] == state["t_ms"] and p["drawn"] else None)(self.page()),
                        timeout=20)
        for key in ("led", "lcd"):
            if page[key] != state[key]:
                raise Failure(f"{key} at {state['t_ms']} ms: page {page[key]!r}, state {state[key]!r}")
        if page["segments"] != state["led_segments"]:
            raise Failure(f"LED segments drawn {page['segments']}, state {state['led_segments']}")
        lit = self.browser.js(LIT_DOTS)
        for r, codes in enumerate(state["lcd_codes"]):
            for c, code in enumerate(codes):
                if (code == 0x20) != (lit[r][c] == 0):
                    raise Failure(f"LCD cell {r},{c} (code {code:#x}) drawn with {lit[r][c]} lit dots")
        if self.state()["t_ms"] != state["t_ms"]:
            raise Failure("virtual time moved while paused")

    def open_logic_view(self):
        self.browser.click("#logic summary")
        wait_for("the logic view's first window", lambda: self.browser.js("return logicWindow !== null;"))

    def logic_view_paused(self):
        # Still paused: the last 50 ms before the pause, decoded.
        self.browser.js("const s = document.getElementById('logic-span'); s.value = '50';"
                        "s.dispatchEvent(new Event('change'));")
        state = self.state()
        window = wait_for("a 50 ms window ending at the pause", lambda: self.browser.js(
            "return logicWindow && logicWindow.to_ns - logicWindow.from_ns === 50e6 ? logicWindow : null;"))
        if not state["t_ms"] * 1_000_000 <= window["to_ns"] < (state["t_ms"] + 1) * 1_000_000:
            raise Failure(f"window ends at {window['to_ns']} ns, the board is paused at {state['t_ms']} ms")
        decoded = self.browser.js("return [...document.querySelectorAll('#logic-decoded li')].map(li => li.textContent);")
        last = {}
        for line in decoded:
            word = line.split()[3] if len(line.split()) > 3 else ""
            if word.startswith("digit"):
                reg, data = word[len("digit"):].split("=")
                last[int(reg)] = int(data, 16)
        # Digit 7 is the leftmost; the firmware writes segments (no decode).
        shown = {k: state["led_segments"][7 - k] for k in range(8)}
        if last != shown:
            raise Failure(f"last MAX7219 digit frames decoded {last}, the display shows {shown}")
        # The VCD button fetches exactly the window shown.
        self.browser.js("window.__vcd = null; HTMLAnchorElement.prototype.click = function () { window.__vcd = this.href; };")
        self.browser.click("#logic-vcd")
        href = wait_for("the VCD link", lambda: self.browser.js("return window.__vcd;"))
        status, vcd = request("GET", href)
        if status != 200:
            raise Failure(f"VCD download: {status}")
        lines = vcd.decode().splitlines()
        names = [l.split()[4] for l in lines if l.startswith("$var")]
        if names != [w["name"] for w in window["wires"]]:
            raise Failure(f"VCD wires {names}, window wires {[w['name'] for w in window['wires']]}")
        body = lines[lines.index("$enddefinitions $end") + 1:]
        changes = [l for l in body if l[:1] in "01"]
        times = [int(l[1:]) for l in body if l.startswith("#")]
        want = len(window["wires"]) + sum(len(w["edges"]) for w in window["wires"])
        if len(changes) != want or times[0] != window["from_ns"] or times[-1] != window["to_ns"]:
            raise Failure(f"VCD holds {len(changes)} values from {times[0]} to {times[-1]}; the window "
                          f"{want} from {window['from_ns']} to {window['to_ns']}")

    def step(self):
        t0 = self.state()["t_ms"]
        self.browser.js("document.getElementById('step-by').value = '250ms';")
        self.browser.click("#step")
        wait_for("a step of 250 ms", lambda: self.state()["t_ms"] == t0 + 250)
        wait_for("the page after the step", lambda: self.page()["t_ms"] == t0 + 250)

    def reload_keeps_running(self):
        self.browser.click('button[data-command="run"]')
        wait_for("the run going again", lambda: self.page()["state"] == "running")
        before = self.state()["t_ms"]
        print("info: frames the page took in its last wall second:",
              self.browser.js("return document.getElementById('rate').textContent;"), flush=True)
        self.browser.s("POST", "/refresh", {})
        wait_for("the reloaded page running past the time before the reload",
                 lambda: (lambda p: p["state"] == "running" and p["t_ms"] > before + 500)(self.page()))

    def restart(self):
        before = self.state()["t_ms"]
        self.browser.js("document.getElementById('start-at').value = '2021-07-01T03:00:00Z';")
        self.browser.click("#restart")
        # The same process runs again from power-on with the new start; the
        # page reconnects by itself.
        wait_for("the board restarted from power-on", lambda: self.state_or_none(lambda s: s["t_ms"] < before))
        wait_for("the new date on the page", lambda: self.page()["lcd"][0].startswith("2021/07/01"), timeout=45)
        if self.sim.poll() is not None:
            raise Failure(f"gpsclock-sim ended with {self.sim.returncode} on restart")

    def state_or_none(self, test):
        try:
            return test(self.state())
        except OSError:
            return None  # between the old server and the new one

    def take_screenshot(self):
        """The picture for the README: the page running, the logic view open."""
        self.browser.s("POST", "/window/rect", {"width": 1200, "height": 1180})
        self.browser.js("const l = document.getElementById('logic'); l.open = true;"
                        "const s = document.getElementById('logic-span'); s.value = '10';"
                        "s.dispatchEvent(new Event('change'));")
        time.sleep(1.5)
        png = base64.b64decode(self.browser.s("GET", "/screenshot"))
        with open(self.screenshot, "wb") as f:
            f.write(png)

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
            return c, r.status

        def open_given_back():
            # A stream the browser dropped just before (the reload's) counts
            # until the server next writes to it: a refusal may be that one.
            c, status = open_stream()
            if status == 503:
                c.close()
                return None
            return c, status

        # The page holds one; up to eight in all.
        opened = []
        try:
            for _ in range(7):
                c, status = wait_for(f"stream {len(opened) + 2} of 8 taken", open_given_back, timeout=10, every=0.2)
                opened.append(c)
                if status != 200:
                    raise Failure(f"stream {len(opened) + 1} of 8 refused: {status}")
            c, status = open_stream()
            c.close()
            if status != 503:
                raise Failure(f"a ninth stream got {status}, expected 503")
        finally:
            for c in opened:
                c.close()
        # Closed streams are given back once the server next writes to them.
        wait_for("a stream after the others closed", lambda: (lambda cs: (cs[0].close(), cs[1] == 200)[1])(
            open_stream()), timeout=30, every=0.5)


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
    run = Run(sys.argv[1], screenshot)
    browser = None
    with tempfile.TemporaryDirectory(prefix="gpsclock-web-test-") as profile:
        try:
            run.start_sim()
            run.start_browser(chromium, chromedriver, profile)
            browser = run.browser
            run.check("page shows the clock", run.clock_shown)
            run.check("logic view opens", run.open_logic_view)
            run.check("fix off, then on, changes the status cell as on the board", run.fix_control)
            run.check("paused page equals the JSON state of the same instant", run.paused_equals_state)
            run.check("logic view decodes the LED frames shown; VCD of the shown window", run.logic_view_paused)
            run.check("single step by 250 ms", run.step)
            run.check("reload keeps the run going", run.reload_keeps_running)
            run.check("bad requests refused, run unharmed", run.refusals)
            run.check("streams bounded and given back", run.streams_bounded)
            run.check("restart with a new --start", run.restart)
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
