// bench/ws_baseline_server.js -- the baseline for the WebSocket benchmark: a server written with
// the npm `ws` package that answers every message with "OK\r\n".
// Usage: node ws_baseline_server.js <port>
'use strict';
const path = require('path');
const nodeModules = process.env.Q_NODE_MODULES || path.join(__dirname, '..', 'tests', 'node', 'node_modules');
const { WebSocketServer } = require(path.join(nodeModules, 'ws'));

const port = Number(process.argv[2]);
const server = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });
server.on('connection', (ws) => {
  ws._socket.setNoDelay(true);
  ws.on('message', () => ws.send('OK\r\n'));
});
server.on('listening', () => process.stdout.write('listening\n'));
