// The benchmark peer: the same trivial tool served by the official SDK's own
// server in its stateless streamable-HTTP mode (a fresh server and transport
// per request, JSON answers), as the SDK's documentation sets it up.
//
//   node sdk_peer_server.mjs [PORT]
//
// Binds 127.0.0.1 (port 0 by default: a free one) and prints "PORT <n>" once
// listening. Stops on SIGTERM or when stdin closes, so it never outlives the
// process that started it.
import express from 'express';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

function buildServer() {
  const server = new McpServer({ name: 'sdk_peer', version: '1.0.0' });
  server.registerTool(
    'echo',
    { description: 'Echoes the text.', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text: JSON.stringify({ data: { text }, meta: null }) }] }),
  );
  return server;
}

const app = express();
app.use(express.json());
app.post('/mcp', async (req, res) => {
  const server = buildServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  try {
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  } catch (error) {
    if (!res.headersSent) {
      res.status(500).json({ jsonrpc: '2.0', error: { code: -32603, message: 'Internal server error' }, id: null });
    }
  }
});

const listener = app.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  process.stdout.write(`PORT ${listener.address().port}\n`);
});
const stop = () => listener.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();
