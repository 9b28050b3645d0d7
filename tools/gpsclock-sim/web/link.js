// The page's one connection to its board: a WebSocket that carries the
// frames, a heartbeat, the commands and the questions, so that each tab
// holds one connection for everything (a browser gives a host six, and ten
// tabs on one board must all work). The page defines apply(frame) and
// linkLost(why); this file defines connect(), send(command) and
// ask(what, params).
'use strict';

const link = {
  socket: null, nextId: 1, pending: new Map(), heardAt: 0,
  // A silent server for this long is gone, whatever the socket says (the
  // heartbeat comes every second when nothing else does).
  silenceMs: 3000, answerMs: 10000, retryMs: 1000,
};

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const socket = new WebSocket(`${scheme}://${location.host}/api/ws`);
  link.socket = socket;
  socket.onopen = () => { link.heardAt = Date.now(); };
  socket.onmessage = (e) => {
    if (link.socket !== socket) return;
    link.heardAt = Date.now();
    const m = JSON.parse(e.data);
    if (Array.isArray(m)) {
      for (const frame of m) apply(frame);
    } else if ('reply' in m && link.pending.has(m.reply)) {
      const answer = link.pending.get(m.reply);
      link.pending.delete(m.reply);
      answer(m);
    }
  };
  socket.onclose = () => linkDown(socket, 'the board\'s server is gone');
}

// Once per socket: every question still open is answered, the page is told,
// and a new socket is tried a moment later.
function linkDown(socket, why) {
  if (link.socket !== socket) return;
  link.socket = null;
  for (const answer of link.pending.values()) answer({ error: `not sent: ${why}` });
  link.pending.clear();
  try { socket.close(); } catch (err) { /* already closed */ }
  linkLost(why);
  setTimeout(connect, link.retryMs);
}

// A page kept in the browser's back-forward cache gives its connection
// back, and takes a new one when it is shown again.
window.addEventListener('pagehide', () => {
  const s = link.socket;
  link.socket = null;
  if (s) s.close();
});
window.addEventListener('pageshow', (e) => { if (e.persisted && !link.socket) connect(); });

setInterval(() => {
  const s = link.socket;
  if (s && s.readyState === WebSocket.OPEN && Date.now() - link.heardAt > link.silenceMs) {
    linkDown(s, 'no word from the server for 3 s');
  }
}, 500);

// One message with an id; the reply that names it, or an error.
function request(body) {
  return new Promise((resolve) => {
    const s = link.socket;
    if (!s || s.readyState !== WebSocket.OPEN) {
      resolve({ error: 'not sent: no connection to the board' });
      return;
    }
    const id = link.nextId++;
    link.pending.set(id, resolve);
    s.send(JSON.stringify({ id, ...body }));
    setTimeout(() => {
      if (link.pending.delete(id)) resolve({ error: 'no answer from the server' });
    }, link.answerMs);
  });
}

// A command as the page types it; {ok} or {ok: false, error}.
async function send(command) {
  const r = await request({ command });
  return r.ok ? { ok: true } : { ok: false, error: r.error };
}

// 'wires' (their names), 'state' (the JSON state) or 'trace' with
// {span_ms, wires}: the reply, holding `wires`, `state`, `trace` (as
// /api/trace gives it), `pending` (the recording has just started) or
// `error`.
function ask(what, params = {}) {
  return request({ ask: what, ...params });
}
