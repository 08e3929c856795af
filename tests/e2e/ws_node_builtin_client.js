// tests/e2e/ws_node_builtin_client.js -- Node's built-in WebSocket (undici) against the server:
// sends COUNT messages, each after the acknowledgement of the one before, the first of them
// empty, then closes with 1000 and prints one line of JSON with what came and how it closed.
// Usage: node [--experimental-websocket] ws_node_builtin_client.js <url> <count>
'use strict';
const [url, countText] = process.argv.slice(2);
const count = Number(countText || 5);
const got = [];
const timer = setTimeout(() => finish('timeout', null), 20000);

function finish(error, close) {
  clearTimeout(timer);
  process.stdout.write(JSON.stringify({ error: error || null, replies: got, close }) + '\n');
  process.exit(error ? 1 : 0);
}

const ws = new WebSocket(url);
ws.onopen = () => ws.send('');
ws.onmessage = (e) => {
  got.push(typeof e.data === 'string' ? e.data : 'binary');
  if (got.length >= count) ws.close(1000);
  else ws.send('touchmove 1,1');
};
ws.onerror = (e) => finish('error ' + (e.message || e.type), null);
ws.onclose = (e) => finish(got.length < count ? 'closed early' : null, { code: e.code, clean: e.wasClean });
