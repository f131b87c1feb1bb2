// Two connections of the JupyterLab client library to one kernel, each running the same cell
// `rounds` times at once, both counting every iopub stream line they hear, their own and the
// other's. The library drops the handling of a message once it has seen a message of another
// session, so a line lost here is a message it took for one of another kernel.
// Usage: node lab_two_clients.mjs BASE_URL KERNEL_ID CODE ROUNDS
// Prints one JSON line: for each client, the lines it heard of each client's requests.
import { KernelManager, ServerConnection } from "@jupyterlab/services";
import WebSocket from "ws";

const [baseUrl, kernelId, code, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const serverSettings = ServerConnection.makeSettings({
  baseUrl,
  wsUrl: baseUrl.replace(/^http/, "ws"),
  WebSocket,
  fetch,
  Request,
  Headers,
});

const managers = [new KernelManager({ serverSettings }), new KernelManager({ serverSettings })];
const clients = await Promise.all(managers.map((m) => m.connectTo({ model: { id: kernelId, name: "" } })));
const owner = new Map();  // request msg_id -> index of the client that sent it
const heard = clients.map(() => clients.map(() => 0));
const idles = clients.map(() => 0);
let allIdle;
const quiet = new Promise((resolve) => (allIdle = resolve));
const errors = [];
clients.forEach((kernel, i) => {
  kernel.iopubMessage.connect((_, msg) => {
    const from = owner.get(msg.parent_header.msg_id);
    if (from === undefined) return;
    if (msg.header.msg_type === "status" && msg.content.execution_state === "idle") {
      idles[i] += 1;
      if (idles.every((n) => n === owner.size)) allIdle();
    }
    if (msg.header.msg_type !== "stream") return;
    heard[i][from] += msg.content.text.split("\n").filter((l) => l.length > 0).length;
  });
});
for (const kernel of clients) {
  await new Promise((resolve) => {
    if (kernel.connectionStatus === "connected") return resolve();
    kernel.connectionStatusChanged.connect((_, s) => s === "connected" && resolve());
  });
}

// Every request of both clients is sent before any is done, so that their outputs interleave.
const futures = [];
for (let r = 0; r < rounds; ++r) {
  clients.forEach((kernel, i) => {
    const future = kernel.requestExecute({ code });
    owner.set(future.msg.header.msg_id, i);
    futures.push(future.done.catch((e) => errors.push(String(e))));
  });
}
await Promise.all(futures);
// Each client hears the idle status of every request, its own and the other's; one whose
// handling was dropped never counts them all, and the caller's time limit ends the run.
await quiet;
console.log(JSON.stringify({ heard, errors }));
for (const kernel of clients) kernel.dispose();
for (const m of managers) m.dispose();
process.exit(0);
