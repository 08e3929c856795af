// A stand-in for the desktop server in the page's protocol test: a WebSocket server on loopback that
// records every text message and answers each with "OK\r\n", as the real server acknowledges a batch.
import { WebSocketModule } from './web_common.mjs';

const { WebSocketServer } = WebSocketModule;

export const ACK = 'OK\r\n';

export function startStandin(port) {
  return new Promise((resolve, reject) => {
    const wss = new WebSocketServer({ host: '127.0.0.1', port });
    const standin = {
      port,
      messages: [],        // every message, in arrival order
      connections: [],     // per connection: { socket, messages }
      acknowledge: true,
      take() { const m = this.messages; this.messages = []; return m; },
      // Drops every client without a close handshake, as a lost network would.
      dropClients() { for (const c of this.connections) c.socket.terminate(); },
      open() { return this.connections.filter((c) => c.socket.readyState === 1).length; },
      close() { return new Promise((r) => { this.dropClients(); wss.close(() => r()); }); }
    };
    wss.on('connection', (socket) => {
      const conn = { socket, messages: [] };
      standin.connections.push(conn);
      socket.on('message', (data, isBinary) => {
        const text = isBinary ? '<binary>' : data.toString('utf8');
        conn.messages.push(text);
        standin.messages.push(text);
        if (standin.acknowledge) socket.send(ACK);
      });
    });
    wss.on('listening', () => resolve(standin));
    wss.on('error', reject);
  });
}
