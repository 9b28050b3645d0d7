// The logic view: the board's wires over the history this page has taken
// from the server, zoomed and panned like a logic analyzer's, with a time
// ruler, two cursors, an edge trigger, decoders and a VCD of what is shown.
'use strict';

// Each group's decoder is made at the history's start and then fed the
// changes as they come (see Decoding below).
const GROUPS = {
  lcd: { name: 'LCD', wires: ['PB9_LCD_SCL', 'PB8_LCD_SDA'], decoder: i2cDecoder('LCD') },
  bme: { name: 'BME280', wires: ['PB7_BME_SCL', 'PB6_BME_SDA'], decoder: i2cDecoder('BME280') },
  led: { name: 'MAX7219', wires: ['PB12_LED_DIN', 'PB14_LED_CLK', 'PB13_LED_LOAD'], decoder: max7219Decoder },
  pps: { name: 'PPS', wires: ['PB4_PPS'], decoder: ppsDecoder },
  rx: { name: 'RX', wires: ['PA3_GPS_RX'], decoder: uartDecoder(1e9 / 9600) },
};
const MAX7219_REGISTERS = { 0: 'no-op', 9: 'decode', 10: 'intensity', 11: 'scan', 12: 'shutdown', 15: 'test' };
// What the page keeps: the newest changes, up to these.
const HISTORY_NS = 30e9, HISTORY_EDGES = 1500000;
const MIN_SPAN_NS = 1000;  // 1 us across the view
const LIST_MAX = 1000;     // decoded entries listed at once

const logic = {
  wires: null,      // names of the wires held (those of the groups the board has)
  hist: null,       // { from, to, initial: [], edges: [[ns]] }, contiguous
  version: 0,
  view: null,       // { from, to } ns
  follow: true,
  cursors: { a: null, b: null },
  trigger: { wire: '', edge: 'rise', single: false, at: null },
  decodings: {},    // group: { hist, feed, out, upTo }
  busy: false,
};

// ---- History ----

function wireIndex(name) { return logic.wires.indexOf(name); }

// Index of the first change at or after t.
function firstAtOrAfter(edges, t) {
  let lo = 0, hi = edges.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (edges[mid] < t) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// Level of wire k just after time t (each change flips it).
function levelAfter(k, t) {
  const h = logic.hist;
  const n = firstAtOrAfter(h.edges[k], t + 1);
  return h.initial[k] ^ (n & 1);
}

// Takes a window from the server into the history: appended when it joins
// on, the history started anew when there is a gap (a fast run outpaces
// the page's requests) or the board went back in time (a restart).
function takeWindow(w) {
  // A change at the very instant the board stopped may be taken down only
  // after the window was cut: the window is held up to just before it.
  for (const x of w.wires) {
    while (x.edges.length && x.edges[x.edges.length - 1] >= w.to_ns) x.edges.pop();
  }
  w.to_ns = Math.max(w.from_ns, w.to_ns - 1);
  if (w.truncated) {
    // Cut inside the server's limit: keep what is whole, up to the last change taken.
    const last = Math.max(...w.wires.map((x) => (x.edges.length ? x.edges[x.edges.length - 1] : w.from_ns)));
    for (const x of w.wires) x.edges = x.edges.filter((t) => t < last);
    w.to_ns = Math.max(w.from_ns, last - 1);
  }
  const h = logic.hist;
  if (!h || w.from_ns > h.to || w.to_ns < h.to) {
    logic.hist = { from: w.from_ns, to: w.to_ns, initial: w.wires.map((x) => x.initial),
      edges: w.wires.map((x) => x.edges.slice()) };
  } else {
    w.wires.forEach((x, k) => {
      const from = firstAtOrAfter(x.edges, h.to + 1);
      for (let i = from; i < x.edges.length; i++) h.edges[k].push(x.edges[i]);
    });
    h.to = w.to_ns;
  }
  trimHistory();
  logic.version++;
}

function trimHistory() {
  const h = logic.hist;
  const count = () => h.edges.reduce((n, e) => n + e.length, 0);
  while (h.to - h.from > HISTORY_NS || count() > HISTORY_EDGES) {
    const cut = h.from + Math.max((h.to - h.from) / 4, 1);
    h.edges.forEach((e, k) => {
      const n = firstAtOrAfter(e, cut);
      h.initial[k] ^= n & 1;
      e.splice(0, n);
    });
    h.from = cut;
  }
}

window.logicBoardRestarted = () => {
  logic.decodings = {};
  logic.hist = null;
  logic.view = null;
  logic.follow = true;
  logic.version++;
};

function spanSetting() { return Number($('logic-span').value) * 1e6; }

async function acquire() {
  if (!$('logic').open || logic.busy || $('logic-hold').checked || state.link !== 'up') return;
  logic.busy = true;
  try {
    if (!logic.wires) {
      const r = await ask('wires');
      if (!r.wires) throw new Error(r.error);
      const names = r.wires;
      logic.wires = Object.values(GROUPS).flatMap((g) => g.wires).filter((n) => names.includes(n));
      fillTriggerWires();
    }
    if (!logic.wires.length) {
      info('this board has none of the wires the logic view shows');
      return;
    }
    // From the end of the history to now, with room for the time the
    // board runs on meanwhile (what overlaps is taken once).
    const h = logic.hist;
    const behind = h ? state.tMs * 1e6 - h.to : Infinity;
    const spanMs = Math.min(1000, Math.max(1, Math.ceil(behind / 1e6) + 500));
    const r = await ask('trace', { span_ms: spanMs, wires: logic.wires.join(',') });
    if (r.trace) {
      takeWindow(r.trace);
      info(r.trace.truncated ? 'a window was cut short: too many changes' : '');
      updateLogic();
    } else {
      info(r.pending || r.error);
    }
  } catch (err) {
    info(`no window: ${err.message || err}`);
  } finally {
    logic.busy = false;
  }
}

function info(text) { $('logic-info').textContent = text; }

// ---- The view ----

function shownGroups() {
  if (!logic.wires) return [];
  return [...document.querySelectorAll('#logic-groups input[data-group]')].filter((c) => c.checked)
    .map((c) => c.dataset.group).filter((g) => GROUPS[g].wires.every((n) => logic.wires.includes(n)));
}

// The latest edge of the trigger wire that starts a burst (none in the
// tenth of the span before it) and leaves the rest of the span held.
function findTrigger(span) {
  const t = logic.trigger;
  const h = logic.hist;
  const k = wireIndex(t.wire);
  if (k < 0) return null;
  const e = h.edges[k];
  const matches = (i) => {
    if (t.edge === 'any') return true;
    const rose = (h.initial[k] ^ (i & 1)) === 0;  // the level before change i was 0
    return rose === (t.edge === 'rise');
  };
  let i = firstAtOrAfter(e, h.to - 0.9 * span + 1) - 1;
  for (; i >= 0; i--) {
    if (!matches(i) || e[i] - 0.1 * span < h.from) continue;
    let j = i - 1;
    while (j >= 0 && !matches(j)) j--;
    if (j < 0 || e[j] < e[i] - 0.1 * span) return e[i];
  }
  return null;
}

function clampView(from, to) {
  const h = logic.hist;
  let span = Math.max(MIN_SPAN_NS, to - from);
  const maxSpan = Math.max(h.to - h.from, spanSetting(), MIN_SPAN_NS);
  span = Math.min(span, maxSpan * 1.1);
  // Half a span of room on either side of what is held, no more.
  const lo = h.from - span / 2, hi = h.to + span / 2;
  from = Math.min(Math.max(from, lo), hi - span);
  return { from, to: from + span };
}

function placeView() {
  const h = logic.hist;
  if (!h) return;
  if (logic.follow || !logic.view) {
    const span = spanSetting();
    const t = logic.trigger;
    if (t.wire) {
      const at = findTrigger(span);
      if (at !== null) {
        t.at = at;
        logic.view = { from: at - 0.1 * span, to: at + 0.9 * span };
        $('trig-info').textContent = `triggered at ${fmtMs(at)}`;
        if (t.single) {
          $('logic-hold').checked = true;
          logic.follow = false;
          $('trig-info').textContent = `stopped at the trigger, ${fmtMs(at)}`;
        }
      } else {
        $('trig-info').textContent = 'waiting for a trigger edge';
        if (!logic.view) logic.view = { from: h.to - span, to: h.to };
      }
    } else {
      logic.view = { from: Math.max(h.from, h.to - span), to: Math.max(h.from, h.to - span) + span };
    }
  }
  $('logic-live').setAttribute('aria-pressed', logic.follow ? 'true' : 'false');
}

function setView(from, to) {
  if (!logic.hist) return;
  logic.view = clampView(from, to);
  logic.follow = false;
  updateLogic();
}

function zoom(factor, anchor) {
  const v = logic.view;
  if (!v) return;
  const at = anchor === undefined ? (v.from + v.to) / 2 : anchor;
  setView(at - (at - v.from) * factor, at + (v.to - at) * factor);
}

function pan(fraction) {
  const v = logic.view;
  if (!v) return;
  const d = (v.to - v.from) * fraction;
  setView(v.from + d, v.to + d);
}

// ---- Time text ----

function fmtMs(ns) { return `${(ns / 1e6).toFixed(6)} ms`; }

function fmtSpan(ns) {
  const a = Math.abs(ns);
  if (a >= 1e9) return `${(ns / 1e9).toPrecision(6)} s`;
  if (a >= 1e6) return `${(ns / 1e6).toPrecision(6)} ms`;
  if (a >= 1e3) return `${(ns / 1e3).toPrecision(6)} \u00b5s`;
  return `${ns.toFixed(0)} ns`;
}

// A ruler step of 1, 2 or 5 times a power of ten, about `want` ns.
function niceStep(want) {
  const p = Math.pow(10, Math.floor(Math.log10(want)));
  for (const m of [1, 2, 5, 10]) if (m * p >= want) return m * p;
  return 10 * p;
}

function rulerText(t, step) {
  const decimals = Math.max(0, Math.ceil(-Math.log10(step / 1e9) - 1e-9));
  return `${(t / 1e9).toFixed(decimals)} s`;
}

// ---- Drawing ----

const LAYOUT = { ruler: 22, row: 22, note: 18, right: 8 };

function logicLayout(canvas) {
  const css = canvas.getBoundingClientRect().width || canvas.width;
  const narrow = css < 560;
  return { width: css, narrow, left: narrow ? 62 : 112 };
}

function wireLabel(name, narrow) { return narrow ? name.replace(/^P[A-D]\d+_/, '') : name; }

function drawLogic() {
  const canvas = $('logic-canvas');
  const groups = shownGroups();
  const L = logicLayout(canvas);
  const height = LAYOUT.ruler + groups.reduce((n, g) => n + GROUPS[g].wires.length * LAYOUT.row + LAYOUT.note, 0) + 6;
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(L.width * dpr);
  canvas.height = Math.round(Math.max(height, 40) * dpr);
  canvas.style.height = `${Math.max(height, 40)}px`;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.fillStyle = '#0c0c0c';
  ctx.fillRect(0, 0, L.width, height);
  const h = logic.hist, v = logic.view;
  if (!h || !v) return;
  const plotW = L.width - L.left - LAYOUT.right;
  const x = (t) => L.left + ((t - v.from) / (v.to - v.from)) * plotW;
  ctx.font = '12px ui-monospace, monospace';
  // What is not held, greyed.
  ctx.fillStyle = '#262626';
  if (v.from < h.from) ctx.fillRect(x(v.from), LAYOUT.ruler, x(h.from) - x(v.from), height);
  if (v.to > h.to) ctx.fillRect(x(h.to), LAYOUT.ruler, x(v.to) - x(h.to), height);
  drawRuler(ctx, L, v, x, height);
  let y = LAYOUT.ruler + 2;
  for (const g of groups) {
    for (const name of GROUPS[g].wires) {
      drawWire(ctx, wireIndex(name), y, x, v, L);
      ctx.fillStyle = '#c8c8c8';
      ctx.fillText(wireLabel(name, L.narrow), 4, y + 15);
      y += LAYOUT.row;
    }
    drawDecoded(ctx, g, y, x, v, L);
    y += LAYOUT.note;
  }
  drawCursors(ctx, x, v, height);
}

function drawRuler(ctx, L, v, x, height) {
  const plotW = L.width - L.left - LAYOUT.right;
  const step = niceStep(((v.to - v.from) * (L.narrow ? 90 : 120)) / plotW);
  ctx.strokeStyle = '#555';
  ctx.fillStyle = '#c8c8c8';
  ctx.beginPath();
  let lastEnd = -Infinity;
  for (let t = Math.ceil(v.from / step) * step; t <= v.to; t += step) {
    const px = Math.round(x(t)) + 0.5;
    ctx.moveTo(px, LAYOUT.ruler - 6);
    ctx.lineTo(px, height);
    const text = rulerText(t, step);
    const w = ctx.measureText(text).width;
    if (px - w / 2 > lastEnd && px + w / 2 < L.width) {
      ctx.fillText(text, Math.max(L.left, px - w / 2), 12);
      lastEnd = px + w / 2 + 6;
    }
  }
  ctx.stroke();
}

function drawWire(ctx, k, y, x, v, L) {
  const h = logic.hist;
  const e = h.edges[k];
  const yOf = (l) => y + (l ? 3 : LAYOUT.row - 5);
  const right = L.width - LAYOUT.right;
  let i = firstAtOrAfter(e, Math.max(v.from, h.from));
  let level = h.initial[k] ^ (i & 1);
  ctx.save();
  ctx.beginPath();
  ctx.rect(L.left, y, right - L.left, LAYOUT.row);
  ctx.clip();
  ctx.strokeStyle = '#5d5';
  ctx.beginPath();
  let px = x(Math.max(v.from, h.from));
  ctx.moveTo(px, yOf(level));
  const end = Math.min(v.to, h.to);
  while (i < e.length && e[i] <= end) {
    const ex = x(e[i]);
    // Changes closer than a pixel: one bar from low to high.
    let n = 0;
    while (i + n < e.length && e[i + n] <= end && x(e[i + n]) - ex < 1) n++;
    ctx.lineTo(ex, yOf(level));
    if (n > 1) {
      ctx.moveTo(ex, yOf(0));
      ctx.lineTo(ex, yOf(1));
      ctx.moveTo(ex, yOf(level ^ (n & 1)));
    } else {
      ctx.lineTo(ex, yOf(level ^ 1));
    }
    level ^= n & 1;
    i += n;
  }
  ctx.lineTo(x(end), yOf(level));
  ctx.stroke();
  ctx.restore();
}

function drawDecoded(ctx, g, y, x, v, L) {
  const entries = decodedFor(g);
  const right = L.width - LAYOUT.right;
  let i = firstEntryFrom(entries, v.from);
  ctx.save();
  ctx.beginPath();
  ctx.rect(L.left, y, right - L.left, LAYOUT.note);
  ctx.clip();
  let lastEnd = -Infinity;
  for (; i < entries.length && entries[i].from <= v.to; i++) {
    const d = entries[i];
    const x0 = x(d.from), x1 = Math.max(x(d.to), x0 + 2);
    if (x1 < lastEnd) continue;
    ctx.fillStyle = d.error ? '#6b1d1d' : '#3d3418';
    ctx.fillRect(x0, y + 1, x1 - x0, LAYOUT.note - 3);
    const w = ctx.measureText(d.short).width;
    if (w + 4 <= x1 - x0 || (x1 - x0 < 3 && x0 > lastEnd + 2)) {
      ctx.fillStyle = '#ffd166';
      ctx.fillText(d.short, w + 4 <= x1 - x0 ? (x0 + x1 - w) / 2 : x0 + 3, y + 13);
      lastEnd = Math.max(x1, x0 + w + 8);
    } else {
      lastEnd = x1;
    }
  }
  ctx.restore();
}

function drawCursors(ctx, x, v, height) {
  for (const [name, colour] of [['a', '#4dd0e1'], ['b', '#f48fb1']]) {
    const t = logic.cursors[name];
    if (t === null || t < v.from || t > v.to) continue;
    const px = Math.round(x(t)) + 0.5;
    ctx.strokeStyle = colour;
    ctx.setLineDash([4, 3]);
    ctx.beginPath();
    ctx.moveTo(px, LAYOUT.ruler - 4);
    ctx.lineTo(px, height);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = colour;
    ctx.fillText(name.toUpperCase(), px + 3, LAYOUT.ruler + 10);
  }
  const at = logic.trigger.at;
  if (logic.trigger.wire && at !== null && at >= v.from && at <= v.to) {
    ctx.fillStyle = '#ffab40';
    const px = x(at);
    ctx.beginPath();
    ctx.moveTo(px - 5, LAYOUT.ruler - 8);
    ctx.lineTo(px + 5, LAYOUT.ruler - 8);
    ctx.lineTo(px, LAYOUT.ruler - 1);
    ctx.fill();
  }
}

// ---- Decoded entries ----

// A group's entries over the history, decoding only what is new since the
// last call; a new history starts its decoders anew, a trimmed one drops
// the entries before its start.
function decodedFor(g) {
  const h = logic.hist;
  let d = logic.decodings[g];
  if (!d || d.hist !== h) {
    const ks = GROUPS[g].wires.map(wireIndex);
    d = logic.decodings[g] = { hist: h, out: [], upTo: h.from - 1,
      feed: GROUPS[g].decoder(ks.map((k) => h.initial[k]), h.from, ks) };
  }
  if (d.upTo < h.to) d.upTo = d.feed(d.upTo, h.to, d.out);
  if (d.out.length && d.out[0].to < h.from) {
    const keep = d.out.findIndex((e) => e.to >= h.from);
    d.out.splice(0, keep < 0 ? d.out.length : keep);
  }
  return d.out;
}

// The first of `entries` (in time order) that may reach into [t, ...):
// none lasts longer than a UART frame.
function firstEntryFrom(entries, t) {
  let lo = 0, hi = entries.length;
  const from = t - 2e6;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (entries[mid].from < from) lo = mid + 1; else hi = mid;
  }
  while (lo < entries.length && entries[lo].to < t) lo++;
  return lo;
}

function showList() {
  const v = logic.view;
  const list = $('logic-decoded');
  const entries = [];
  let held = 0;
  for (const g of shownGroups()) {
    const all = decodedFor(g);
    held += all.length;
    for (let i = firstEntryFrom(all, v.from); i < all.length && all[i].from <= v.to; i++) entries.push(all[i]);
  }
  entries.sort((a, b) => a.from - b.from);
  const shown = entries.slice(0, LIST_MAX);
  list.replaceChildren(...shown.map((d) => {
    const li = document.createElement('li');
    li.textContent = `${(d.from / 1e6).toFixed(4)} ms  ${d.text}`;
    if (d.error) li.className = 'error';
    return li;
  }));
  $('decoded-count').textContent = `${entries.length} entries in the view, of ${held} decoded over the ` +
    `${fmtSpan(logic.hist.to - logic.hist.from)} held` +
    (entries.length > shown.length ? `; the list shows the first ${shown.length}: zoom in for the rest` : '');
  $('logic-canvas').setAttribute('aria-label', `logic view from ${fmtMs(v.from)} to ${fmtMs(v.to)}, ` +
    `${entries.length} decoded entries; the list below has them`);
}

function showCursors() {
  const { a, b } = logic.cursors;
  for (const [name, t] of [['a', a], ['b', b]]) {
    const input = $(`cursor-${name}`);
    if (document.activeElement !== input) input.value = t === null ? '' : (t / 1e6).toFixed(6);
  }
  $('cursor-delta').textContent = a !== null && b !== null
    ? `B - A: ${fmtSpan(b - a)}${b !== a ? ` (${(1e9 / Math.abs(b - a)).toPrecision(4)} Hz)` : ''}` : 'B - A: -';
}

function updateLogic() {
  if (!logic.hist) return;
  placeView();
  drawLogic();
  showList();
  showCursors();
}

// ---- Decoders ----

// The changes of the wires `ks` in (after, upTo], in time order, as
// [time, index in ks].
function changesIn(ks, after, upTo) {
  const h = logic.hist;
  const out = [];
  ks.forEach((k, j) => {
    const e = h.edges[k];
    for (let i = firstAtOrAfter(e, after + 1); i < e.length && e[i] <= upTo; i++) out.push([e[i], j]);
  });
  if (ks.length > 1) out.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  return out;
}

function hex(v) { return v.toString(16).toUpperCase().padStart(2, '0'); }

function entry(from, to, group, short, rest, error) {
  return { from, to, short, text: `${group} ${rest || short}`, error: !!error };
}

// A decoder: made with the wires' levels at the history's start, then fed
// the changes in (after, upTo]; it adds its entries to `out` and returns
// the time it has taken the changes up to.

// START (S), repeated START (Sr), STOP (P), address and data bytes each
// with its ACK or NACK, as sigrok's i2c decoder gives them. Nothing before
// the first START: a history that begins inside a transfer is not guessed at.
function i2cDecoder(name) {
  return (levels, from, ks) => {
    let bits = 0, value = 0, start = 0, first = false, inFrame = false, read = false;
    return (after, upTo, out) => {
      for (const [t, j] of changesIn(ks, after, upTo)) {
        levels[j] ^= 1;
        const rose = levels[j] === 1;
        if (j === 1 && levels[0] === 1) {  // SDA moving while SCL is high
          if (rose) {
            if (inFrame) out.push(entry(t, t, name, 'P'));
            inFrame = false;
          } else {
            out.push(entry(t, t, name, inFrame ? 'Sr' : 'S'));
            inFrame = true;
            first = true;
          }
          bits = 0;
          value = 0;
        } else if (j === 0 && rose && inFrame) {
          if (bits === 0) start = t;
          if (bits < 8) {
            value = (value << 1) | levels[1];
            bits++;
            if (bits === 8) {
              if (first) read = (value & 1) === 1;
              const short = first ? `A${read ? 'R' : 'W'} ${hex(value >> 1)}` : `D${read ? 'R' : 'W'} ${hex(value)}`;
              out.push(entry(start, t, name, short));
            }
          } else {
            out.push(entry(t, t, name, levels[1] === 0 ? 'ACK' : 'NACK'));
            first = false;
            bits = 0;
            value = 0;
          }
        }
      }
      return upTo;
    };
  };
}

// 16-bit frames shifted in on CLK rising while LOAD is low, latched by
// LOAD rising. A frame already under way when the history starts is
// dropped unless all of its 16 bits are held.
function max7219Decoder(levels, from, ks) {
  let shift = 0, bits = 0, start = null, whole = levels[2] === 1;
  return (after, upTo, out) => {
    for (const [t, j] of changesIn(ks, after, upTo)) {
      levels[j] ^= 1;
      const rose = levels[j] === 1;
      if (j === 1 && rose && levels[2] === 0) {
        if (start === null) start = t;
        shift = ((shift << 1) | levels[0]) & 0xffff;
        bits++;
      } else if (j === 2 && !rose) {
        whole = true;
        shift = 0;
        bits = 0;
        start = null;
      } else if (j === 2 && rose) {
        if (bits >= 16 || (whole && bits > 0)) {
          const reg = (shift >> 8) & 0xf, data = shift & 0xff;
          const what = reg >= 1 && reg <= 8 ? `digit${reg - 1}` : MAX7219_REGISTERS[reg] || `reg${hex(reg)}`;
          if (bits === 16) out.push(entry(start, t, 'MAX7219', `${what}=${hex(data)}`));
          else out.push(entry(start, t, 'MAX7219', `${bits} bits`, `frame of ${bits} bits, not 16`, true));
        }
        whole = true;
        start = null;
        bits = 0;
      }
    }
    return upTo;
  };
}

function ppsDecoder(levels, from, ks) {
  return (after, upTo, out) => {
    for (const [t] of changesIn(ks, after, upTo)) {
      levels[0] ^= 1;
      if (levels[0] === 1) out.push(entry(t, t, 'PPS', 'PPS', 'PPS rising'));
    }
    return upTo;
  };
}

// 8N1 frames: a falling edge starts one, bits sampled mid-way. Until the
// line has been seen idle for a whole frame, a falling edge may be one
// inside a frame that began before the history: no frame is taken then.
// A frame not yet all held waits for the next changes.
function uartDecoder(bitNs) {
  return (levels, from, ks) => {
    const k = ks[0];
    let synced = false, idleSince = levels[0] === 1 ? from : null, ready = -Infinity;
    return (after, upTo, out) => {
      const h = logic.hist, e = h.edges[k];
      const level = (t) => h.initial[k] ^ (firstAtOrAfter(e, t + 1) & 1);
      for (let i = firstAtOrAfter(e, after + 1); i < e.length && e[i] <= upTo; i++) {
        const t = e[i];
        if ((h.initial[k] ^ (i & 1)) === 0) {  // rose
          idleSince = t;
          continue;
        }
        if (!synced) {
          synced = idleSince !== null && t - idleSince >= 10 * bitNs;
          if (!synced) continue;
        }
        if (t < ready) continue;
        if (t + 10 * bitNs > h.to) return t - 1;
        let value = 0;
        for (let b = 0; b < 8; b++) value |= level(t + (b + 1.5) * bitNs) << b;
        const stop = level(t + 9.5 * bitNs);
        const ch = value >= 0x20 && value < 0x7f ? String.fromCharCode(value)
          : value === 13 ? '\\r' : value === 10 ? '\\n' : '';
        out.push(entry(t, t + 10 * bitNs, 'RX', stop ? hex(value) : `${hex(value)} FE`,
          `${hex(value)}${ch ? ` '${ch}'` : ''}${stop ? '' : ' framing error'}`, !stop));
        ready = t + 9.5 * bitNs;
      }
      return upTo;
    };
  };
}

// ---- VCD of what is shown ----

const VCD_HEADER = '$date gpsclock virtual board $end\n$version gpsclock-sim $end\n$timescale 1ns $end\n' +
  '$scope module board $end\n';

function vcdCode(index) {
  let code = '';
  do {
    code += String.fromCharCode(33 + (index % 94));
    index = Math.floor(index / 94);
  } while (index !== 0);
  return code;
}

// The wires shown over [from, to] (whole ns), laid out as --vcd writes a
// window: each wire's level at `from`, then the changes in time order.
function vcdOf(names, from, to) {
  const h = logic.hist;
  let text = VCD_HEADER + names.map((n, k) => `$var wire 1 ${vcdCode(k)} ${n} $end\n`).join('') +
    '$upscope $end\n$enddefinitions $end\n';
  text += `#${from}\n`;
  const changes = [];
  names.forEach((n, k) => {
    const w = wireIndex(n);
    const e = h.edges[w];
    const first = firstAtOrAfter(e, from);
    text += `${h.initial[w] ^ (first & 1)}${vcdCode(k)}\n`;
    for (let i = first; i < e.length && e[i] <= to; i++) changes.push([e[i], k, (h.initial[w] ^ (i & 1)) ^ 1]);
  });
  changes.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  let last = from;
  const lines = [];
  for (const [t, k, l] of changes) {
    if (t !== last) lines.push(`#${t}`);
    last = t;
    lines.push(`${l}${vcdCode(k)}`);
  }
  lines.push(`#${to}`);
  return `${text + lines.join('\n')}\n`;
}

function shownRange() {
  const h = logic.hist, v = logic.view;
  const from = Math.ceil(Math.max(v.from, h.from)), to = Math.floor(Math.min(v.to, h.to));
  return to >= from ? { from, to } : null;
}

function downloadVcd() {
  const names = shownGroups().flatMap((g) => GROUPS[g].wires);
  const range = logic.hist && logic.view ? shownRange() : null;
  if (!range || !names.length) {
    info(`not saved: ${!names.length ? 'no wires shown' : 'the view holds no recorded time'}`);
    return;
  }
  saveFile(`gpsclock-${range.from}ns.vcd`, vcdOf(names, range.from, range.to), 'text/plain');
  info(`saved ${names.length} wires from ${fmtMs(range.from)} to ${fmtMs(range.to)}`);
}

// ---- Wiring ----

function fillTriggerWires() {
  const select = $('trig-wire');
  for (const n of logic.wires) {
    const o = document.createElement('option');
    o.value = n;
    o.textContent = n;
    select.appendChild(o);
  }
}

function timeAt(clientX) {
  const canvas = $('logic-canvas');
  const r = canvas.getBoundingClientRect();
  const L = logicLayout(canvas);
  const v = logic.view;
  const px = clientX - r.left;
  if (px < L.left) return null;
  return v.from + ((px - L.left) / (r.width - L.left - LAYOUT.right)) * (v.to - v.from);
}

function wireView() {
  const canvas = $('logic-canvas');
  canvas.addEventListener('wheel', (e) => {
    if (!logic.view) return;
    e.preventDefault();
    if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
      pan((e.deltaX || e.deltaY) / 500);
      return;
    }
    const at = timeAt(e.clientX);
    zoom(Math.pow(1.002, e.deltaY), at === null ? undefined : at);
  }, { passive: false });
  let drag = null;
  canvas.addEventListener('pointerdown', (e) => {
    if (!logic.view) return;
    drag = { x: e.clientX, view: { ...logic.view }, moved: false };
    canvas.setPointerCapture(e.pointerId);
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.x;
    if (Math.abs(dx) > 3) drag.moved = true;
    if (!drag.moved) return;
    const r = canvas.getBoundingClientRect();
    const L = logicLayout(canvas);
    const d = (dx / (r.width - L.left - LAYOUT.right)) * (drag.view.to - drag.view.from);
    setView(drag.view.from - d, drag.view.to - d);
  });
  canvas.addEventListener('pointerup', (e) => {
    if (drag && !drag.moved) {
      const t = timeAt(e.clientX);
      if (t !== null) {
        logic.cursors[e.shiftKey ? 'b' : 'a'] = Math.round(t);
        updateLogic();
      }
    }
    drag = null;
  });
  canvas.addEventListener('keydown', (e) => {
    if (!logic.view) return;
    const v = logic.view;
    const keys = {
      '+': () => zoom(0.5), '=': () => zoom(0.5), '-': () => zoom(2), ArrowLeft: () => pan(-0.1),
      ArrowRight: () => pan(0.1), Home: () => showAll(), End: () => followLatest(),
      a: () => { logic.cursors.a = Math.round((v.from + v.to) / 2); updateLogic(); },
      b: () => { logic.cursors.b = Math.round((v.from + v.to) / 2); updateLogic(); },
    };
    if (keys[e.key]) {
      e.preventDefault();
      keys[e.key]();
    }
  });
  const on = (id, f) => $(id).addEventListener('click', f);
  on('zoom-in', () => zoom(0.5));
  on('zoom-out', () => zoom(2));
  on('logic-all', () => showAll());
  on('logic-live', () => followLatest());
  on('logic-vcd', downloadVcd);
  $('logic-span').addEventListener('change', () => followLatest());
  $('logic-hold').addEventListener('change', () => { if (!$('logic-hold').checked) logic.trigger.at = null; acquire(); });
  document.querySelectorAll('#logic-groups input').forEach((c) => c.addEventListener('change', updateLogic));
  const trigger = () => {
    logic.trigger.wire = $('trig-wire').value;
    logic.trigger.edge = $('trig-edge').value;
    logic.trigger.single = $('trig-single').checked;
    logic.trigger.at = null;
    if (!logic.trigger.wire) $('trig-info').textContent = '';
    followLatest();
  };
  ['trig-wire', 'trig-edge', 'trig-single'].forEach((id) => $(id).addEventListener('change', trigger));
  for (const name of ['a', 'b']) {
    $(`cursor-${name}`).addEventListener('change', () => {
      const text = $(`cursor-${name}`).value.trim();
      const ms = Number(text);
      logic.cursors[name] = text === '' || !Number.isFinite(ms) ? null : Math.round(ms * 1e6);
      updateLogic();
    });
  }
}

function showAll() {
  if (!logic.hist) return;
  setView(logic.hist.from, logic.hist.to);
}

function followLatest() {
  logic.follow = true;
  updateLogic();
}

wireView();
setInterval(acquire, 300);
window.addEventListener('resize', () => updateLogic());
