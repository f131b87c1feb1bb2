// Drives the gateway's MCP endpoint with the official TypeScript SDK client: initialize, list
// the tools, run one py call, end the session with DELETE. Prints one JSON line of what it saw.
// Usage: node mcp_client.mjs http://127.0.0.1:PORT/mcp
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.argv[2]);
const client = new Client({ name: "tolvar-e2e", version: "0.0.0" });
const transport = new StreamableHTTPClientTransport(url);
await client.connect(transport);
const sessionId = transport.sessionId;
const listed = await client.listTools();
const ran = await client.callTool({ name: "py", arguments: { code: "print(6*7)" } });
await transport.terminateSession();
await client.close();
console.log(JSON.stringify({
  sessionId,
  server: client.getServerVersion(),
  tools: listed.tools.map((t) => t.name),
  result: ran,
}));
