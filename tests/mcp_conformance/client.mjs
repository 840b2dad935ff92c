// Drives one MCP server with the official TypeScript SDK client, the way an
// MCP host application would: connect over streamable HTTP, list the tools,
// call one, and print what came back as one JSON line on stdout.
//
//   node client.mjs URL API_KEY TOOL ARGUMENTS_JSON
//
// Exit status 0 when the session completed (a tool answering isError still
// counts: the caller judges the result); 1 with the error on stderr otherwise.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, apiKey, toolName, argumentsJson] = process.argv.slice(2);
if (!url || apiKey === undefined || !toolName) {
  console.error('usage: node client.mjs URL API_KEY TOOL [ARGUMENTS_JSON]');
  process.exit(2);
}

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { 'X-Api-Key': apiKey } },
});
const client = new Client({ name: 'vesk-conformance', version: '1.0.0' });
// The SDK gives up on a request after a minute of wall time, which a busy
// machine can spend before this process and the server get their turns.
// Whether a session hangs is judged by the test that runs this, by whether the
// process still works; an hour only bounds a run nobody watches.
const patience = { timeout: 60 * 60 * 1000 };

try {
  await client.connect(transport, patience);
  const listed = await client.listTools(undefined, patience);
  const result = await client.callTool({ name: toolName, arguments: JSON.parse(argumentsJson || '{}') }, undefined, patience);
  process.stdout.write(
    JSON.stringify({
      protocolVersion: transport.protocolVersion ?? null,
      server: client.getServerVersion() ?? null,
      tools: listed.tools.map((tool) => tool.name),
      result,
    }) + '\n',
  );
  await client.close();
} catch (error) {
  console.error(error instanceof Error ? error.stack || error.message : String(error));
  process.exit(1);
}
