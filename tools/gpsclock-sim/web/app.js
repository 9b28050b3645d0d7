// The board page: applies the simulator's frames in order (each frame holds
// only the displays that changed) and draws on the next animation frame.
// Without a live link to the board it shows no time at all.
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
// Lit and unlit dots, and the panel, with the backlight on and off: lit
// against unlit at 3:1 or more either way.
const LCD_COLOURS = { lit: { on: '#f4f7ff', off: '#2c63c8', panel: '#2f6fdf' },
  dark: { on: '#c9d4ea', off: '#1e3050', panel: '#1a2a4a' } };

const $ = (id) => document.getElementById(id);

const state = {
  seq: 0, tMs: 0, led: null, lcd: { present: true, on: false, backlight: false, rows: [] },
  pc13: 1, violations: 0, heapFree: 0, status: null,
  link: 'connecting', consoleLines: 0, record: [],
};
let dirty = true;
let updates = 0;

function buildLed() {
  const svg = $('led');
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

// The LED's digits ("02.192277", dots after the digits they follow) as a
// listener would want them: "02:19:22.77".
function readableLed(text) {
  const digits = text.replace(/\./g, '');
  if (!text.trim()) return 'LED blank';
  if (/^-{8}$/.test(digits)) return 'no time';
  const m = /^(\d\d)(\d\d)(\d\d)(\d\d|--)$/.exec(digits);
  if (!m) return `LED shows ${text}`;
  return m[4] === '--' ? `${m[1]}:${m[2]}:${m[3]}, hundredths not shown` : `${m[1]}:${m[2]}:${m[3]}.${m[4]}`;
}

// What marks both displays: nothing while the board runs, "no board"
// without one, the end of a run over its last screens.
function displayMark() {
  if (state.link !== 'up') return 'no board';
  const s = state.status ? state.status.state : '';
  if (s === 'ended') return 'run ended';
  if (s.startsWith('halted')) return 'halted';
  return '';
}

function setLedLabel() {
  const led = $('led');
  const mark = displayMark();
  let raw = '';
  let label;
  if (state.link !== 'up') label = 'no board';
  else if (!state.led || !state.led.present) label = '(no LED display)';
  else {
    raw = state.led.text;
    label = readableLed(raw);
  }
  led.dataset.text = raw;
  led.setAttribute('aria-label', mark && state.link === 'up' ? `${mark}; last shown ${label}` : label);
  document.querySelectorAll('.panel').forEach((p) => {
    if (mark) p.dataset.mark = mark; else delete p.dataset.mark;
  });
}

function setLcdLabels() {
  document.querySelectorAll('.lcd-row').forEach((c) => {
    const row = state.lcd.rows[Number(c.dataset.row)];
    c.setAttribute('aria-label', state.link === 'up' && row ? row.text : state.link === 'up' ? '' : 'no board');
  });
}

// One frame from the stream: labels at once (they are what a screen reader
// or a script reads), pixels at the next animation frame.
function apply(f) {
  if (!f.full && f.seq !== state.seq + 1) console.warn(`frames ${state.seq + 1}..${f.seq - 1} missing`);
  if (state.link !== 'up') linkUp();
  if (f.full && f.t_ms < state.tMs) boardRestarted();
  state.seq = f.seq;
  state.tMs = f.t_ms;
  state.pc13 = f.pc13;
  state.violations = f.violations;
  state.heapFree = f.heap_free;
  if (f.led) {
    state.led = f.led;
    setLedLabel();
  }
  if (f.lcd) {
    state.lcd.present = f.lcd.present;
    state.lcd.on = f.lcd.on;
    state.lcd.backlight = f.lcd.backlight;
    for (const row of f.lcd.rows) state.lcd.rows[row.row] = row;
    setLcdLabels();
  }
  if (f.status) applyStatus(f.status, f.full);
  document.body.dataset.tMs = f.t_ms;
  document.body.dataset.seq = f.seq;
  $('pc13').setAttribute('aria-label', f.pc13 ? 'PC13 LED off' : 'PC13 LED on');
  updates++;
  dirty = true;
}

function applyStatus(s, full) {
  const stateChanged = !state.status || state.status.state !== s.state;
  state.status = s;
  document.body.dataset.state = s.state;
  if (stateChanged) setLedLabel();
  if (s.console) showConsole(s.console, s.console_lines, full);
  if (s.record) {
    state.record = s.record;
    $('record-count').textContent = s.record.length ? `${s.record.length} board events recorded` : 'no board events yet';
  }
  showControls(s, stateChanged);
}

// The console keeps its lines; only the new ones are added, so a screen
// reader hears each line once.
function showConsole(lines, total, full) {
  const box = $('console');
  if (full || total < state.consoleLines) {
    box.replaceChildren();
    state.consoleLines = total - lines.length;
  }
  const fresh = Math.min(lines.length, total - state.consoleLines);
  for (const line of lines.slice(lines.length - fresh)) {
    const div = document.createElement('div');
    div.textContent = line;
    box.appendChild(div);
  }
  while (box.childElementCount > Math.max(lines.length, 1)) box.firstElementChild.remove();
  state.consoleLines = total;
  if (fresh) box.scrollTop = box.scrollHeight;
}

function boardRestarted() {
  state.consoleLines = 0;
  unrecorded.length = 0;
  if (window.logicBoardRestarted) window.logicBoardRestarted();
}

// ---- The link to the board ----

function linkUp() {
  state.link = 'up';
  document.body.dataset.link = 'up';
  $('link-banner').textContent = '';
  setLedLabel();
  setLcdLabels();
  dirty = true;
  if (state.status) showControls(state.status, true);
}

function linkLost(why) {
  if (state.link === 'lost') return;
  state.link = 'lost';
  document.body.dataset.link = 'lost';
  $('state').textContent = 'no board';
  $('link-banner').textContent = `No board: ${why}. The displays show nothing until it answers again; reconnecting.`;
  setLedLabel();
  setLcdLabels();
  dirty = true;
  showControls(state.status, true);
}

// connect() and send(command) are link.js's: one WebSocket per page for
// the frames, the commands and the logic view's questions.

async function sendShown(command) {
  const reply = $('reply');
  const r = await send(command);
  if (r.ok && /^(faults|burst)\b/.test(command)) unrecorded.push([state.tMs, command]);
  reply.textContent = r.ok ? `sent: ${command}` : `refused: ${command}: ${r.error}`;
  return r;
}

// ---- Drawing ----

function drawLed() {
  const live = state.link === 'up' && state.led && state.led.present;
  const segments = live ? state.led.segments : new Array(8).fill(0);
  document.querySelectorAll('#led g').forEach((g, i) => {
    for (const s of g.children) s.classList.toggle('on', (segments[i] & Number(s.dataset.bit)) !== 0);
  });
}

function drawLcd() {
  const live = state.link === 'up' && state.lcd.present;
  const lit = live && state.lcd.backlight;
  const colours = lit ? LCD_COLOURS.lit : LCD_COLOURS.dark;
  document.querySelector('.lcd-panel').style.background = colours.panel;
  document.querySelectorAll('.lcd-row').forEach((canvas) => {
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = colours.panel;
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    const row = state.lcd.rows[Number(canvas.dataset.row)];
    for (let c = 0; c < 20; c++) {
      for (let y = 0; y < 8; y++) {
        const bits = row && live && state.lcd.on ? parseInt(row.dots.substr((c * 8 + y) * 2, 2), 16) : 0;
        for (let x = 0; x < 5; x++) {
          ctx.fillStyle = bits & (0x10 >> x) ? colours.on : colours.off;
          ctx.fillRect(c * CELL_W + x * PITCH, y * PITCH, DOT, DOT);
        }
      }
    }
  });
}

function drawStatus() {
  const t = state.tMs;
  $('time').textContent = `${Math.floor(t / 1000)}.${String(t % 1000).padStart(3, '0')} s`;
  $('violations').textContent = state.violations;
  $('heap').textContent = state.heapFree;
  $('pc13').classList.toggle('on', state.link === 'up' && state.pc13 === 0);
  if (state.status && state.link === 'up') {
    $('speed').textContent = state.status.speed;
    $('state').textContent = state.status.state;
  }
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

// ---- Controls: each shows the board's state ----

const edited = new Set();  // fields the user has typed in and not yet sent
let startShown = false;

function press(el, on) { el.setAttribute('aria-pressed', on ? 'true' : 'false'); }

function showSpeed(speed) {
  const choice = $('speed-choice');
  if (document.activeElement === choice || edited.has('speed-factor')) return;
  const value = speed === 'realtime' || speed === 'max' ? speed : speed.replace(/^x/, '');
  const listed = [...choice.options].some((o) => o.value === value && o.value !== 'custom');
  choice.value = listed ? value : 'custom';
  $('speed-factor').hidden = $('set-speed').hidden = listed;
  if (!listed) $('speed-factor').value = value;
}

function runOver(s) { return !s || s.state === 'ended' || s.state.startsWith('halted'); }

function showControls(s, force) {
  const lost = state.link !== 'up';
  const over = runOver(s);
  const b = s && s.board ? s.board : {};
  const why = lost ? 'no board' : over ? `the run has ${s ? s.state.replace(/:.*/, '') : 'not started'}: restart it` : '';
  $('ctl-run').disabled = lost || over;
  $('ctl-receiver').disabled = lost || over || !b.receiver;
  $('ctl-sensor').disabled = lost || over || !b.sensor;
  $('ctl-command').disabled = lost;
  $('ctl-restart').disabled = lost;
  $('record-save').disabled = false;
  for (const id of ['ctl-run', 'ctl-receiver', 'ctl-sensor']) $(id).title = why;
  if (!s) return;
  press(document.querySelector('[data-command="run"]'), s.state === 'running');
  press(document.querySelector('[data-command="pause"]'), s.state === 'paused' || s.state === 'stepping');
  showSpeed(s.speed);
  for (const word of ['on', 'off', 'none']) press(document.querySelector(`[data-command="fix ${word}"]`), b.fix === word);
  press($('pps-toggle'), b.pps);
  press($('silence-toggle'), b.silent);
  press($('sensor-toggle'), b.sensor_present);
  if (b.sensor_values) {
    ['sensor-t', 'sensor-p', 'sensor-h'].forEach((id, i) => {
      if (!edited.has(id) && document.activeElement !== $(id)) $(id).value = b.sensor_values[i];
    });
  }
  // The run's own start, once: a restart then runs the same again.
  if (!startShown && b.start) {
    startShown = true;
    if (!edited.has('start-at')) $('start-at').value = b.start;
  }
  showRestartScenario(b.restart_scenario);
  if (force) document.body.dataset.controls = `${s.state}`;
}

function showRestartScenario(count) {
  const note = $('restart-note');
  const loaded = count !== undefined && count >= 0;
  $('scenario-forget').hidden = !loaded;
  const parts = [];
  if (addressNote) parts.push(addressNote);
  parts.push(loaded ? `The restart runs the loaded scenario (${count} events) in place of the run's own.`
    : 'The restart runs the run\u2019s own scenario, if it has one.');
  note.textContent = parts.join(' ');
}

function wireControls() {
  document.querySelectorAll('button[data-command]').forEach((b) => {
    b.addEventListener('click', () => sendShown(b.dataset.command));
  });
  const value = (id) => $(id).value.trim();
  const submit = (id, make) => $(id).addEventListener('submit', async (e) => {
    e.preventDefault();
    const command = make();
    if (!command) return;
    const r = await sendShown(command);
    if (r.ok) e.target.querySelectorAll('input').forEach((i) => edited.delete(i.id));
  });
  document.querySelectorAll('input:not([type]), input[type="text"]').forEach((i) => {
    i.addEventListener('input', () => edited.add(i.id));
  });
  submit('step-form', () => `step ${value('step-by')}`);
  submit('speed-form', () => `speed ${value('speed-factor')}`);
  $('speed-choice').addEventListener('change', () => {
    const v = $('speed-choice').value;
    $('speed-factor').hidden = $('set-speed').hidden = v !== 'custom';
    if (v === 'custom') {
      $('speed-factor').focus();
    } else {
      edited.delete('speed-factor');
      sendShown(`speed ${v}`);
    }
  });
  submit('faults-form', () => `faults ${value('faults')}`);
  submit('sensor-form', () => `sensor ${value('sensor-t')},${value('sensor-p')},${value('sensor-h')}`);
  const toggle = (id, on, off) => $(id).addEventListener('click', () => {
    sendShown($(id).getAttribute('aria-pressed') === 'true' ? off : on);
  });
  toggle('pps-toggle', 'pps on', 'pps off');
  toggle('silence-toggle', 'silence on', 'silence off');
  toggle('sensor-toggle', 'sensor on', 'sensor off');
  $('restart-form').addEventListener('submit', (e) => {
    e.preventDefault();
    edited.delete('start-at');
    sendShown(`restart ${value('start-at')} ${value('receiver-choice')}`.trim());
  });
  $('scenario-file').addEventListener('change', () => loadScenario($('scenario-file').files[0]));
  $('scenario-forget').addEventListener('click', async () => {
    $('scenario-file').value = '';
    await sendShown('scenario keep');
  });
  $('record-save').addEventListener('click', () => {
    if (!state.record.length) {
      $('reply').textContent = 'nothing to save yet: no board events so far';
      return;
    }
    saveFile('gpsclock-scenario.txt', scenarioText(), 'text/plain');
  });
  wireCommandLine();
}

// ---- The command line ----

// Every word the board takes, with an example and what it does.
const WORDS = [
  ['fix on', 'receiver has a 3D fix'], ['fix off', 'time without fix (status V)'],
  ['fix none', 'no time at all'], ['pps off', 'PPS pulses stop'], ['pps on', 'PPS pulses come again'],
  ['pps +300ms', 'the next PPS edge 300 ms late (-300ms: early); sentences stay'],
  ['silence on', 'receiver sends nothing'], ['silence off', 'receiver sends again'],
  ['leap', 'a leap second 23:59:60 at the end of the receiver\u2019s UTC day'],
  ['rmc drop', 'the next RMC not sent'], ['rmc corrupt', 'the next RMC with a wrong checksum'],
  ['rmc trailing', 'the next RMC with ",1,99" after its checksum'],
  ['rmc short', 'the next RMC cut after its fifth field'], ['rmc letters', 'the next RMC with seconds "5F"'],
  ['gga drop', 'the next GGA not sent'], ['gga corrupt', 'the next GGA with a wrong checksum'],
  ['gga trailing', 'the next GGA with bytes after its checksum'], ['gga short', 'the next GGA cut short'],
  ['gga letters', 'the next GGA with fix "F" and satellites "FF"'],
  ['sensor 30,1000,60', 'the BME280 measures T degC, P hPa, H %RH'], ['sensor off', 'the BME280 stops answering'],
  ['sensor on', 'the BME280 answers again'], ['fault hard', 'raise a hard fault: the run stops'],
  ['faults corrupt=0.01,drop=0.01', 'a --faults list from now on (rates, silence=FROM+LENGTH, nopps=, burst=)'],
  ['burst', 'the next epoch all at once'], ['pause', 'stop virtual time'], ['run', 'let virtual time run'],
  ['step 250ms', 'pause, then run this much'], ['speed 60', 'realtime, max or a factor'],
  ['restart 2019-12-31T14:59:50Z', 'run again from power-on with this --start'],
  ['restart 2019-12-31T14:59:50Z coldstart', 'the same with this --receiver (m8, gps, nmea21, coldstart, overfill)'],
  ['scenario 10s pps off', 'add a scenario line to the next restart'],
  ['scenario clear', 'the next restart runs no scenario'], ['scenario keep', 'the next restart runs the run\u2019s own'],
];
const commands = [];
let commandAt = 0;

function wireCommandLine() {
  const list = $('command-words');
  const dl = $('command-list');
  for (const [words, what] of WORDS) {
    const option = document.createElement('option');
    option.value = words;
    option.label = what;
    list.appendChild(option);
    const dt = document.createElement('dt');
    const code = document.createElement('code');
    code.textContent = words;
    dt.appendChild(code);
    const dd = document.createElement('dd');
    dd.textContent = what;
    dl.append(dt, dd);
  }
  const input = $('command');
  $('command-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const command = input.value.trim().replace(/\s+/g, ' ');
    if (!command) return;
    commands.push(command);
    commandAt = commands.length;
    if (/^\d/.test(command)) {
      $('reply').textContent = `refused: ${command}: a line with a time belongs to a scenario; ` +
        `"scenario ${command}" adds it to the next restart`;
      return;
    }
    const word = command.split(' ')[0];
    if (runOver(state.status) && !['restart', 'scenario'].includes(word)) {
      $('reply').textContent = `refused: ${command}: the run is over; only restart and scenario are taken`;
      return;
    }
    const r = await sendShown(command);
    if (r.ok) input.value = '';
  });
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
    if (!commands.length) return;
    e.preventDefault();
    commandAt = Math.max(0, Math.min(commands.length, commandAt + (e.key === 'ArrowUp' ? -1 : 1)));
    input.value = commands[commandAt] || '';
  });
}

// ---- Scenarios: save what happened, load one for a restart ----

// What this page sent that no scenario line can say (fault lists, bursts),
// noted in a saved file as comments.
const unrecorded = [];

function scenarioText() {
  const b = state.status && state.status.board ? state.status.board : {};
  const t = state.tMs / 1000;
  return [`# gpsclock board events up to virtual time ${t.toFixed(3)} s, saved from the --web page`,
    `# replay: gpsclock-sim${b.start ? ` --start ${b.start}` : ''} --scenario THIS-FILE`,
    ...unrecorded.map(([ms, c]) => `# not replayed (give it with --faults): about ${ms}ms ${c}`),
    ...state.record, ''].join('\n');
}

function saveFile(name, text, type) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type }));
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

// Each line is checked by the board as it would be from --scenario; the
// first bad one is named and nothing of the file is kept.
async function loadScenario(file) {
  if (!file) return;
  const reply = $('reply');
  if (file.size > 256 * 1024) {
    reply.textContent = `refused: ${file.name}: larger than 256 KiB`;
    return;
  }
  const lines = (await file.text()).split(/\r\n|\r|\n/)
    .map((l, i) => [i + 1, l.replace(/#.*/, '').trim().replace(/\s+/g, ' ')]).filter(([, l]) => l);
  let r = await send('scenario clear');
  for (const [n, line] of lines) {
    if (!r.ok) break;
    r = await send(`scenario ${line}`);
    if (!r.ok) r.error = `line ${n} '${line}': ${r.error}`;
  }
  if (!r.ok) {
    await send('scenario keep');
    $('scenario-file').value = '';
    reply.textContent = `refused: ${file.name}: ${r.error}`;
    return;
  }
  reply.textContent = `loaded: ${file.name}, ${lines.length} events for the next restart`;
}

// ---- Start options from the page's address: they only fill the form ----

let addressNote = '';

function fillFromAddress() {
  const params = new URLSearchParams(location.search);
  const filled = [];
  const ignored = [];
  for (const [key, v] of params) {
    // Only the restart form's own fields: never a file, never a command.
    const field = document.querySelector(`#restart-form [data-address="${CSS.escape(key)}"]`);
    const listed = !field || field.tagName !== 'SELECT' || [...field.options].some((o) => o.value === v);
    if (field && field.type !== 'file' && v.length <= 64 && listed) {
      field.value = v;
      edited.add(field.id);
      filled.push(`${key}=${v}`);
    } else {
      ignored.push(key);
    }
  }
  if (filled.length) addressNote = `From the page's address: ${filled.join(', ')}; restart to use it.`;
  if (ignored.length) addressNote += ` Not taken from the address: ${ignored.join(', ')}.`;
  showRestartScenario(-1);
}

$('start-at').dataset.address = 'start';
$('receiver-choice').dataset.address = 'receiver';
buildLed();
wireControls();
fillFromAddress();
showControls(null, true);
connect();
requestAnimationFrame(draw);
setInterval(() => {
  $('rate').textContent = updates;
  updates = 0;
}, 1000);
