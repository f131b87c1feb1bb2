#!/usr/bin/python3
"""How long the gateway takes to end on signals: each case on a fresh gateway with one kernel and
an open kernel channels WebSocket, timed from the signal until the process has ended (reaped).
Run after a Release build (`make build`):

    bench/shutdown_times.py [--tolvar PATH] [--runs N]

The cases:
- `term`: SIGTERM, with ipykernel (which ends on SIGTERM);
- `term-ignored`: SIGTERM, with a kernel that ignores it (the tests' stub kernel with
  --ignore-term), which the gateway kills after its grace;
- `term-ignored-session`: SIGTERM, with ipykernel having run a cell that makes it ignore SIGTERM
  and starts a `sleep` that ignores it too: the kernel is killed after its grace, then the rest
  of its session after a second more;
- `second-term`: SIGTERM, then a second SIGTERM 0.2 s later, with a kernel that ignores it,
  timed from the second.
Prints each run's seconds and, per case, the least, the median and the most. The figures hold
for the machine's load as it was: the process's own threads and the kernels' must get a
processor to end."""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from procfs import holdings  # noqa: E402
from sides import DEFAULT_TOLVAR, IPYKERNEL, Tolvar  # noqa: E402

STUB = os.path.join(HERE, "..", "tests", "e2e", "stub_kernel.py")


IGNORE_CELL = ("import signal, subprocess\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
               "subprocess.Popen(['sleep', '600'])")


def run_cell(ws, code):
    """Runs `code` on the kernel and returns once its idle status came."""
    ws.send(json.dumps({
        "channel": "shell", "parent_header": {}, "metadata": {}, "content": {
            "code": code, "silent": False},
        "header": {"msg_id": "cell", "msg_type": "execute_request", "session": "bench",
                   "username": "bench", "version": "5.3"}}))
    while True:
        m = json.loads(ws.recv())
        if m.get("parent_header", {}).get("msg_id") == "cell" and \
                m["header"]["msg_type"] == "status" and m["content"]["execution_state"] == "idle":
            return


def one(binary, argv, second, cell=None):
    with tempfile.TemporaryDirectory() as tmp:
        peers = os.path.join(tmp, "peers")
        os.makedirs(peers)
        argv = [a.replace("{peers}", peers) for a in argv]
        gw = Tolvar(binary, tmp, stderr=open(os.path.join(tmp, "stderr"), "w"), argv=argv)
        try:
            kid, _ = gw.create_kernel()
            ws = websocket.create_connection(
                f"ws://127.0.0.1:{gw.port}/api/kernels/{kid}/channels", timeout=60)
            if cell:
                run_cell(ws, cell)
            start = time.monotonic()
            gw.proc.send_signal(signal.SIGTERM)
            if second:
                time.sleep(0.2)
                start = time.monotonic()
                gw.proc.send_signal(signal.SIGTERM)
            try:
                gw.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                raise SystemExit("the gateway did not end within 120 s:\n" +
                                 "\n".join(holdings(gw.proc.pid)))
            took = time.monotonic() - start
            ws.close()
            return took
        finally:
            gw.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    ignoring = ["/usr/bin/python3", STUB, "--ignore-term", "{peers}", "-f", "{connection_file}"]
    cases = [("term", IPYKERNEL, False, None), ("term-ignored", ignoring, False, None),
             ("term-ignored-session", IPYKERNEL, False, IGNORE_CELL),
             ("second-term", ignoring, True, None)]
    for name, argv, second, cell in cases:
        times = [one(os.path.abspath(args.tolvar), argv, second, cell) for _ in range(args.runs)]
        print(f"{name}: " + ", ".join(f"{t:.2f}" for t in times) +
              f" s; least {min(times):.2f}, median {statistics.median(times):.2f}, "
              f"most {max(times):.2f}", flush=True)


if __name__ == "__main__":
    main()
