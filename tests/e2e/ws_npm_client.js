// tests/e2e/ws_npm_client.js -- the npm `ws` client against the server: sends COUNT messages,
// each after the acknowledgement of the one before, and prints one line of JSON with what came.
// Usage: node ws_npm_client.js <url> <count>
'use strict';
const path = require('path');
const nodeModules = process.env.Q_NODE_MODULES ||
  path.join(process.env.Q_SOURCE_DIR || path.join(__dirname, '..', '..'), 'tests', 'node', 'node_modules');
const WebSocket = require(path.join(nodeModules, 'ws'));

const [url, countText] = process.argv.slice(2);
const count = Number(countText || 5);
const got = [];
const ws = new WebSocket(url);
const timer = setTimeout(() => finish('timeout'), 20000);

function finish(error) {
  clearTimeout(timer);
  process.stdout.write(JSON.stringify({ error: error || null, replies: got }) + '\n');
  try { ws.terminate(); } catch (e) { /* already gone */ }
  process.exit(error ? 1 : 0);
}

ws.on('open', () => ws.send('touchmove 1,1'));
ws.on('message', (data, isBinary) => {
  got.push({ text: data.toString('latin1'), binary: isBinary });
  if (got.length >= count) return finish();
  ws.send('touchmove 1,1');
});
ws.on('error', (e) => finish(String(e)));
ws.on('close', () => { if (got.length < count) finish('closed early'); });
