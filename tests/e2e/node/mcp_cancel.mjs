// Aborts a running py call with an AbortSignal through the official TypeScript SDK client, then
// makes one more call. Prints one JSON line of what it saw.
// Usage: node mcp_cancel.mjs http://127.0.0.1:PORT/mcp FLAG_FILE
import { existsSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.argv[2]);
const flag = process.argv[3];
const client = new Client({ name: "tolvar-e2e", version: "0.0.0" });
const transport = new StreamableHTTPClientTransport(url);
await client.connect(transport);
const sessionId = transport.sessionId;
await client.callTool({ name: "py", arguments: { code: "x = 5" } });
const controller = new AbortController();
const running = client.callTool(
  { name: "py", arguments: { code: `open(${JSON.stringify(flag)}, "w").close()\nwhile True: pass` } },
  undefined,
  { signal: controller.signal, timeout: 600000 },
);
let aborted = null;
running.catch((e) => {
  aborted = String(e);
});
while (!existsSync(flag)) await new Promise((r) => setTimeout(r, 20));
controller.abort("the test cancels");
await running.catch(() => {});
const next = await client.callTool({ name: "py", arguments: { code: "print(x)" } });
await transport.terminateSession();
await client.close();
console.log(JSON.stringify({ sessionId, aborted, next }));
