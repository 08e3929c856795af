// bench/ws_baseline_server.js -- the baseline for the WebSocket benchmarks: a server written with
// the npm `ws` package that answers every message with "OK\r\n"; over TLS when given a PEM file
// holding the certificate chain and its key.
// Usage: node ws_baseline_server.js <port> [pem]
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');
const nodeModules = process.env.Q_NODE_MODULES || path.join(__dirname, '..', 'tests', 'node', 'node_modules');
const { WebSocketServer } = require(path.join(nodeModules, 'ws'));

const port = Number(process.argv[2]);
const pem = process.argv[3];
let server;
if (pem) {
  const text = fs.readFileSync(pem);
  const web = https.createServer({ cert: text, key: text });
  server = new WebSocketServer({ server: web, perMessageDeflate: false });
  web.listen(port, '127.0.0.1', () => process.stdout.write('listening\n'));
} else {
  server = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });
  server.on('listening', () => process.stdout.write('listening\n'));
}
server.on('connection', (ws) => {
  ws._socket.setNoDelay(true);
  ws.on('message', () => ws.send('OK\r\n'));
});
