// The board page: applies the simulator's frames in order (each frame holds
// only the displays that changed) and draws on the next animation frame.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
// LED geometry as in the SVG picture: digit 44x76, 14 apart, segments 8 thick.
const DW = 44, DH = 76, GAP = 14, T = 8, HALF = DH / 2;
// Segment bits of the MAX7219 no-decode form.
const SEGMENTS = [
  ['a', 0x40, T, 0, DW - 2 * T, T], ['b', 0x20, DW - T, T, T, HALF - T - T / 2],
  ['c', 0x10, DW - T, HALF + T / 2, T, HALF - T - T / 2], ['d', 0x08, T, DH - T, DW - 2 * T, T],
  ['e', 0x04, 0, HALF + T / 2, T, HALF - T - T / 2], ['f', 0x02, 0, T, T, HALF - T - T / 2],
  ['g', 0x01, T, HALF - T / 2, DW - 2 * T, T],
];
// LCD geometry: 5x8 dots of 4 px, 1 px apart, cells 4 px apart.
const DOT = 4, PITCH = 5, CELL_W = 5 * PITCH + 4;

const state = {
  seq: 0, tMs: 0, led: null, lcd: { present: true, on: false, backlight: false, rows: [] },
  pc13: 1, violations: 0, heapFree: 0, status: null, console: [],
};
let dirty = true;
let updates = 0;

function buildLed() {
  const svg = document.getElementById('led');
  for (let i = 0; i < 8; i++) {
    const g = document.createElementNS(SVG, 'g');
    g.setAttribute('data-digit', i);
    g.setAttribute('transform', `translate(${GAP + i * (DW + GAP)},${GAP})`);
    for (const [name, bit, x, y, w, h] of SEGMENTS) {
      const r = document.createElementNS(SVG, 'rect');
      Object.entries({ x, y, width: w, height: h, rx: 3 }).forEach(([k, v]) => r.setAttribute(k, v));
      r.setAttribute('class', 'seg');
      r.dataset.seg = name;
      r.dataset.bit = bit;
      g.appendChild(r);
    }
    const dp = document.createElementNS(SVG, 'circle');
    Object.entries({ cx: DW + 6, cy: DH - T / 2, r: T / 2 + 1 }).forEach(([k, v]) => dp.setAttribute(k, v));
    dp.setAttribute('class', 'seg');
    dp.dataset.seg = 'dp';
    dp.dataset.bit = 0x80;
    g.appendChild(dp);
    svg.appendChild(g);
  }
}

// One frame from the stream: labels at once (they are what a screen reader
// or a script reads), pixels at the next animation frame.
function apply(f) {
  if (!f.full && f.seq !== state.seq + 1) console.warn(`frames ${state.seq + 1}..${f.seq - 1} missing`);
  state.seq = f.seq;
  state.tMs = f.t_ms;
  state.pc13 = f.pc13;
  state.violations = f.violations;
  state.heapFree = f.heap_free;
  if (f.led) {
    state.led = f.led;
    document.getElementById('led').setAttribute('aria-label', f.led.present ? f.led.text : '(no LED display)');
  }
  if (f.lcd) {
    state.lcd.present = f.lcd.present;
    state.lcd.on = f.lcd.on;
    state.lcd.backlight = f.lcd.backlight;
    for (const row of f.lcd.rows) {
      state.lcd.rows[row.row] = row;
      document.querySelector(`.lcd-row[data-row="${row.row}"]`).setAttribute('aria-label', row.text);
    }
  }
  if (f.status) {
    state.status = f.status;
    if (f.status.console) state.console = f.status.console;
    document.body.dataset.state = f.status.state;
  }
  document.body.dataset.tMs = f.t_ms;
  document.body.dataset.seq = f.seq;
  document.getElementById('pc13').setAttribute('aria-label', f.pc13 ? 'PC13 LED off' : 'PC13 LED on');
  updates++;
  dirty = true;
}

function drawLed() {
  const segments = state.led && state.led.present ? state.led.segments : new Array(8).fill(0);
  document.querySelectorAll('#led g').forEach((g, i) => {
    for (const s of g.children) s.classList.toggle('on', (segments[i] & Number(s.dataset.bit)) !== 0);
  });
}

function drawLcd() {
  const lit = state.lcd.present && state.lcd.backlight;
  document.getElementById('lcd').classList.toggle('lit', lit);
  const on = '#f0f4ff', off = lit ? '#3a7cf0' : '#1e3050';
  document.querySelectorAll('.lcd-row').forEach((canvas) => {
    const ctx = canvas.getContext('2d');
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    const row = state.lcd.rows[Number(canvas.dataset.row)];
    for (let c = 0; c < 20; c++) {
      for (let y = 0; y < 8; y++) {
        const bits = row && state.lcd.present && state.lcd.on ? parseInt(row.dots.substr((c * 8 + y) * 2, 2), 16) : 0;
        for (let x = 0; x < 5; x++) {
          ctx.fillStyle = bits & (0x10 >> x) ? on : off;
          ctx.fillRect(c * CELL_W + x * PITCH, y * PITCH, DOT, DOT);
        }
      }
    }
  });
}

function drawStatus() {
  const t = state.tMs;
  document.getElementById('time').textContent = `${Math.floor(t / 1000)}.${String(t % 1000).padStart(3, '0')} s`;
  document.getElementById('violations').textContent = state.violations;
  document.getElementById('heap').textContent = state.heapFree;
  document.getElementById('pc13').classList.toggle('on', state.pc13 === 0);
  if (state.status) {
    document.getElementById('speed').textContent = state.status.speed;
    document.getElementById('state').textContent = state.status.state;
  }
  document.getElementById('console').textContent = state.console.join('\n');
}

function draw() {
  if (dirty) {
    dirty = false;
    drawLed();
    drawLcd();
    drawStatus();
    // What is drawn is the state up to this frame (for scripts that read the pixels).
    document.body.dataset.drawnSeq = state.seq;
  }
  requestAnimationFrame(draw);
}

function connect() {
  const source = new EventSource('/api/stream');
  source.onmessage = (e) => apply(JSON.parse(e.data));
  source.onerror = () => {
    document.getElementById('state').textContent = 'disconnected';
    document.body.dataset.state = 'disconnected';
    // The browser retries by itself unless the server refused the stream.
    if (source.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  };
}

async function send(command) {
  const reply = document.getElementById('reply');
  try {
    const r = await fetch('/api/command', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ command }),
    });
    const body = await r.json();
    reply.textContent = r.ok ? `sent: ${command}` : `refused: ${body.error}`;
  } catch (err) {
    reply.textContent = `not sent: ${err}`;
  }
}

function wireControls() {
  document.querySelectorAll('button[data-command]').forEach((b) => {
    b.addEventListener('click', () => send(b.dataset.command));
  });
  const value = (id) => document.getElementById(id).value.trim();
  const on = (id, f) => document.getElementById(id).addEventListener('click', f);
  on('step', () => send(`step ${value('step-by')}`));
  on('set-speed', () => send(`speed ${value('speed-factor') || value('speed-choice')}`));
  on('restart', () => send(`restart ${value('start-at')} ${value('receiver-choice')}`));
  on('set-faults', () => send(`faults ${value('faults')}`));
  on('set-sensor', () => send(`sensor ${value('sensor-t')},${value('sensor-p')},${value('sensor-h')}`));
  document.getElementById('start-at').value = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
}

buildLed();
wireControls();
connect();
requestAnimationFrame(draw);
setInterval(() => {
  document.getElementById('rate').textContent = updates;
  updates = 0;
}, 1000);

// ---- Logic view: the chosen wires over the last window, decoded. ----

const GROUPS = {
  lcd: { wires: ['PB9_LCD_SCL', 'PB8_LCD_SDA'], decode: (w) => decodeI2c(w[0], w[1], 'LCD') },
  bme: { wires: ['PB7_BME_SCL', 'PB6_BME_SDA'], decode: (w) => decodeI2c(w[0], w[1], 'BME280') },
  led: { wires: ['PB12_LED_DIN', 'PB14_LED_CLK', 'PB13_LED_LOAD'], decode: (w) => decodeMax7219(w[0], w[1], w[2]) },
  pps: { wires: ['PB4_PPS'], decode: (w) => w[0].edges.filter((_, i) => (i % 2 === 0) !== (w[0].initial === 1))
    .map((t) => ({ from: t, to: t, text: 'PPS' })) },
  rx: { wires: ['PA3_GPS_RX'], decode: (w) => decodeUart(w[0], 1e9 / 9600) },
};
const MAX7219_REGISTERS = { 0: 'no-op', 9: 'decode', 10: 'intensity', 11: 'scan', 12: 'shutdown', 15: 'test' };
let logicWindow = null;
let logicBusy = false;

// Level of a wire just after time t (its changes flip it).
function levelAt(wire, t) {
  let n = 0;
  while (n < wire.edges.length && wire.edges[n] <= t) n++;
  return (wire.initial === 1) !== (n % 2 === 1) ? 1 : 0;
}

// The changes of several wires in time order, with every level after each.
function merged(wires) {
  const events = [];
  wires.forEach((w, k) => w.edges.forEach((t) => events.push([t, k])));
  events.sort((a, b) => a[0] - b[0]);
  const levels = wires.map((w) => w.initial);
  return events.map(([t, k]) => {
    const before = levels[k];
    levels[k] ^= 1;
    return { t, wire: k, rose: before === 0, levels: levels.slice() };
  });
}

function hex(v) { return v.toString(16).toUpperCase().padStart(2, '0'); }

function decodeI2c(scl, sda, name) {
  const out = [];
  let bits = 0, value = 0, from = 0, first = false, inFrame = false;
  for (const e of merged([scl, sda])) {
    const [c, d] = e.levels;
    if (e.wire === 1 && c === 1) {  // SDA moving while SCL is high: START or STOP
      out.push({ from: e.t, to: e.t, text: e.rose ? `${name} P` : `${name} S` });
      inFrame = !e.rose;
      first = !e.rose;
      bits = 0;
      value = 0;
    } else if (e.wire === 0 && e.rose && inFrame) {
      if (bits === 0) from = e.t;
      if (bits < 8) {
        value = (value << 1) | d;
        bits++;
      } else {
        const ack = d === 0 ? 'A' : 'N';
        const text = first ? `${hex(value >> 1)}${value & 1 ? 'R' : 'W'} ${ack}` : `${hex(value)} ${ack}`;
        out.push({ from, to: e.t, text: `${name} ${text}` });
        first = false;
        bits = 0;
        value = 0;
      }
    }
  }
  return out;
}

function decodeMax7219(din, clk, load) {
  const out = [];
  let shift = 0, from = null;
  for (const e of merged([din, clk, load])) {
    if (e.wire === 1 && e.rose) {
      if (from === null) from = e.t;
      shift = ((shift << 1) | e.levels[0]) & 0xffff;
    } else if (e.wire === 2 && e.rose && from !== null) {
      const reg = (shift >> 8) & 0xf, data = shift & 0xff;
      const what = reg >= 1 && reg <= 8 ? `digit${reg - 1}` : MAX7219_REGISTERS[reg] || `reg${hex(reg)}`;
      out.push({ from, to: e.t, text: `MAX7219 ${what}=${hex(data)}` });
      from = null;
    }
  }
  return out;
}

// 8N1 frames: a falling edge from idle starts one; bits sampled mid-way.
function decodeUart(rx, bitNs) {
  const out = [];
  let i = 0;
  const falls = rx.edges.filter((_, n) => (n % 2 === 0) === (rx.initial === 1));
  while (i < falls.length) {
    const start = falls[i];
    let value = 0;
    for (let b = 0; b < 8; b++) value |= levelAt(rx, start + (b + 1.5) * bitNs) << b;
    const stop = levelAt(rx, start + 9.5 * bitNs);
    const ch = value >= 0x20 && value < 0x7f ? String.fromCharCode(value) : value === 13 ? '\\r' : value === 10 ? '\\n' : '';
    out.push({ from: start, to: start + 10 * bitNs, text: `RX ${hex(value)}${ch ? ` '${ch}'` : ''}${stop ? '' : ' framing error'}` });
    while (i < falls.length && falls[i] < start + 9.5 * bitNs) i++;
  }
  return out;
}

function chosenGroups() {
  return [...document.querySelectorAll('#logic-groups input[data-group]')].filter((c) => c.checked)
    .map((c) => c.dataset.group);
}

function drawLogic(w) {
  const canvas = document.getElementById('logic-canvas');
  const groups = chosenGroups().filter((g) => GROUPS[g].wires.every((n) => w.wires.some((x) => x.name === n)));
  const ROW = 22, NOTE = 16, LEFT = 120;
  canvas.height = Math.max(40, groups.reduce((h, g) => h + GROUPS[g].wires.length * ROW + NOTE, 0) + 20);
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.font = '11px monospace';
  const span = Math.max(1, w.to_ns - w.from_ns);
  const x = (t) => LEFT + ((t - w.from_ns) / span) * (canvas.width - LEFT - 10);
  const decodedList = [];
  let y = 6;
  for (const g of groups) {
    const wires = GROUPS[g].wires.map((n) => w.wires.find((x2) => x2.name === n));
    for (const wire of wires) {
      ctx.fillStyle = '#999';
      ctx.fillText(wire.name, 4, y + 14);
      ctx.strokeStyle = '#4c4';
      ctx.beginPath();
      let level = wire.initial;
      const yOf = (l) => y + (l ? 3 : ROW - 5);
      ctx.moveTo(x(w.from_ns), yOf(level));
      for (const t of wire.edges) {
        ctx.lineTo(x(t), yOf(level));
        level ^= 1;
        ctx.lineTo(x(t), yOf(level));
      }
      ctx.lineTo(x(w.to_ns), yOf(level));
      ctx.stroke();
      y += ROW;
    }
    const decoded = GROUPS[g].decode(wires);
    ctx.fillStyle = '#fc6';
    let lastEnd = -Infinity;
    for (const d of decoded) {
      decodedList.push(d);
      const label = d.text.replace(/^\S+ /, '');
      if (x(d.from) < lastEnd) continue;  // no room: the list below has it
      ctx.fillText(label, x(d.from), y + 11);
      lastEnd = x(d.from) + ctx.measureText(label).width + 4;
    }
    y += NOTE;
  }
  ctx.fillStyle = '#777';
  ctx.fillText(`${(w.from_ns / 1e6).toFixed(3)} ms`, LEFT, canvas.height - 4);
  const end = `${(w.to_ns / 1e6).toFixed(3)} ms`;
  ctx.fillText(end, canvas.width - 10 - ctx.measureText(end).width, canvas.height - 4);
  decodedList.sort((a, b) => a.from - b.from);
  const list = document.getElementById('logic-decoded');
  list.replaceChildren(...decodedList.slice(-400).map((d) => {
    const li = document.createElement('li');
    li.textContent = `${(d.from / 1e6).toFixed(4)} ms  ${d.text}`;
    return li;
  }));
  canvas.setAttribute('aria-label', `logic view ${w.from_ns} to ${w.to_ns} ns, ${decodedList.length} decoded items`);
}

function chosenWires() {
  return chosenGroups().flatMap((g) => GROUPS[g].wires);
}

async function pollLogic() {
  const open = document.getElementById('logic').open;
  const hold = document.getElementById('logic-hold').checked;
  if (!open || logicBusy || (hold && logicWindow) || chosenWires().length === 0) return;
  logicBusy = true;
  try {
    const span = document.getElementById('logic-span').value;
    const r = await fetch(`/api/trace?span_ms=${span}&wires=${chosenWires().join(',')}`);
    const body = await r.json();
    const info = document.getElementById('logic-info');
    if (r.status === 200) {
      logicWindow = body;
      drawLogic(body);
      info.textContent = body.truncated ? 'window cut short: too many changes' : '';
    } else {
      info.textContent = body.error;
    }
  } catch (err) {
    document.getElementById('logic-info').textContent = `${err}`;
  } finally {
    logicBusy = false;
  }
}

document.getElementById('logic-vcd').addEventListener('click', () => {
  if (!logicWindow) return;
  const names = logicWindow.wires.map((w) => w.name).join(',');
  const a = document.createElement('a');
  a.href = `/api/trace.vcd?from_ns=${logicWindow.from_ns}&to_ns=${logicWindow.to_ns}&wires=${names}`;
  a.download = `gpsclock-${logicWindow.from_ns}ns.vcd`;
  a.click();
});
document.querySelectorAll('#logic-groups input, #logic-span').forEach((el) => el.addEventListener('change', () => {
  logicWindow = null;
  pollLogic();
}));
setInterval(pollLogic, 300);
