#!/usr/bin/python3
"""Whether the gateway gives its memory back after bursts: its resident size 2, 5 and 10 s after
each load, against the bound 2 x idle + 16 MiB. Run after a Release build (`make build`):

    bench/memory_after_bursts.py [--tolvar PATH] [--series N] [--loads NAME,...] [--flood S]
                                 [--tunables T ...]

The loads, in this order, each series (default 2) on the same process:
  bodies     five rounds of PUT then GET of a 17.3 MB text file (a JSON string full of escapes);
  listings   twenty GETs of a folder of 100,000 files;
  parallel   eight clients at once, each fetching the 17.3 MB file three times (big answers built
             on several of the server's threads together);
  stalled    a Luau kernel prints without end to two WebSocket clients, one reading as fast as it
             can, one that never reads (a 4 KiB receive buffer), for --flood seconds (8); then
             DELETE. The load ends when the gateway has ended the stalled client's connection
             (seconds later: it waits for the close frame to be written), and no request follows:
             what the connections and the kernel held goes back with none.
Each --tunables value (a GLIBC_TUNABLES string, "" for the executable as built) runs a process of
its own, one after the other, so that allocator settings can be compared without rebuilding.
Prints VmRSS and its anonymous part (MiB) per load and "within" or "ABOVE" against the bound."""
import argparse
import json
import os
import socket
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import requests
import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from conftest import bound_port  # noqa: E402
from procfs import status_kib, tcp_states  # noqa: E402

DEFAULT_TOLVAR = os.path.join(HERE, "..", "build", "release", "tolvar")
TIMEOUT = 600
AFTER = (2, 5, 10)


def kib(pid, key):
    """A size of the gateway's, which must still run."""
    value = status_kib(pid, key)
    if value is None:
        raise RuntimeError(f"no {key} of process {pid}: it has ended")
    return value


def rss_mib(pid):
    return tuple(kib(pid, k) / 1024 for k in ("VmRSS", "RssAnon"))


def big_text(size):
    """Lines of code with quotes, backslashes and tabs: every line costs the JSON codec escapes."""
    line = 'print("value\\t%d", \'quoted\' \\\\ path\\\\to\\\\file)\t# "comment"\n'
    return (line * (size // len(line) + 1))[:size]


class Gateway:
    def __init__(self, binary, tmp, tunables):
        self.root = os.path.join(tmp, "root")
        os.makedirs(self.root)
        env = dict(os.environ, TMPDIR=tmp, HOME=tmp)
        env.pop("GLIBC_TUNABLES", None)
        if tunables:
            env["GLIBC_TUNABLES"] = tunables
        self.proc = subprocess.Popen([binary, "--port", "0", "--root", self.root],
                                     env=env, stdout=subprocess.DEVNULL)
        self.port = bound_port(self.proc)
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


def check(r):
    if r.status_code >= 300:
        raise SystemExit(f"{r.request.method} {r.url}: {r.status_code} {r.text[:200]}")
    return r


def bodies(gw, text, rounds=5):
    s = requests.Session()
    for _ in range(rounds):
        check(s.put(f"{gw.url}/api/contents/big.txt", json={"content": text}, timeout=TIMEOUT))
        got = check(s.get(f"{gw.url}/api/contents/big.txt", params={"fields": "content"},
                        timeout=TIMEOUT)).json()["content"]
        if len(got) != len(text):
            raise SystemExit(f"GET big.txt: {len(got)} characters, {len(text)} written")


def listings(gw, files, rounds=20):
    s = requests.Session()
    for _ in range(rounds):
        r = check(s.get(f"{gw.url}/api/contents/many", timeout=TIMEOUT))
        if len(r.content) < files * 20:
            raise SystemExit(f"listing: {len(r.content)} bytes for {files} files")


def parallel(gw, clients=8, each=3):
    failures = []

    def client():
        s = requests.Session()
        try:
            for _ in range(each):
                check(s.get(f"{gw.url}/api/contents/big.txt", params={"fields": "content"},
                            timeout=TIMEOUT))
        except BaseException as e:  # noqa: BLE001 -- reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise SystemExit(f"parallel GETs: {failures[0]}")


LUAU_ENDLESS = 'local i = 0 while true do i = i + 1 print(i) end'


def stalled(gw, seconds):
    """Returns once the gateway has ended the stalled client's connection."""
    with requests.Session() as s:
        kid = check(s.post(f"{gw.url}/api/kernels", json={"name": "luau"},
                           timeout=TIMEOUT)).json()["id"]
    url = f"ws://127.0.0.1:{gw.port}/api/kernels/{kid}/channels"
    fast = websocket.create_connection(f"{url}?session_id=fast", timeout=TIMEOUT)
    slow = websocket.create_connection(
        f"{url}?session_id=stalled", timeout=TIMEOUT,
        sockopt=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])

    def drain():
        buf = bytearray(1 << 20)
        try:
            while fast.sock.recv_into(buf):
                pass
        except OSError:
            pass

    reader = threading.Thread(target=drain)
    reader.start()
    fast.send(json.dumps({
        "channel": "shell", "parent_header": {}, "metadata": {},
        "header": {"msg_id": "flood", "msg_type": "execute_request", "session": "fast",
                   "username": "bench", "version": "5.3"},
        "content": {"code": LUAU_ENDLESS, "silent": False}}))
    time.sleep(seconds)
    with requests.Session() as s:
        r = s.delete(f"{gw.url}/api/kernels/{kid}", timeout=TIMEOUT)
    if r.status_code != 204:
        raise SystemExit(f"DELETE: {r.status_code} {r.text[:200]}")
    reader.join(TIMEOUT)
    fast.close()
    # The gateway's side of the stalled connection, seen from here without reading from it.
    ends = (gw.port, slow.sock.getsockname()[1])
    deadline = time.monotonic() + TIMEOUT
    while tcp_states(gw.proc.pid).get(ends) == "01" and time.monotonic() < deadline:
        time.sleep(0.05)
    slow.sock.close()


def run(binary, tunables, series, text, files, flood, names):
    tmp = tempfile.mkdtemp(prefix="memory-bench-")
    gw = None
    try:
        gw = Gateway(binary, tmp, tunables)
        many = os.path.join(gw.root, "many")
        os.makedirs(many)
        for i in range(files if "listings" in names else 0):
            open(os.path.join(many, f"f{i:06d}.txt"), "wb").close()
        time.sleep(2)  # the start-up settles
        idle, idle_anon = rss_mib(gw.proc.pid)
        bound = 2 * idle + 16
        print(f"\n{tunables or 'as built'}: idle {idle:.1f} MiB (anonymous {idle_anon:.1f}); "
              f"bound 2 x idle + 16 = {bound:.1f} MiB")
        print(f"{'load':<14} {'load s':>7} {'peak':>7} | " +
              " | ".join(f"{f'{a} s after':>10} {'anon':>6}" for a in AFTER) + " | verdict")
        worst = 0.0
        loads = [("bodies", lambda: bodies(gw, text)), ("listings", lambda: listings(gw, files)),
                 ("parallel", lambda: parallel(gw)), ("stalled", lambda: stalled(gw, flood))]
        loads = [(name, load) for name, load in loads if name in names]
        for n in range(series):
            for name, load in loads:
                start = time.monotonic()
                load()
                end = time.monotonic()
                took = end - start
                peak = kib(gw.proc.pid, "VmHWM")
                cells = []
                for a in AFTER:
                    time.sleep(max(0.0, end + a - time.monotonic()))
                    cells.append(rss_mib(gw.proc.pid))
                last = cells[-1][0]
                worst = max(worst, last)
                print(f"{f'{name} {n + 1}':<14} {took:7.1f} {peak / 1024:7.1f} | " +
                      " | ".join(f"{r:10.1f} {a:6.1f}" for r, a in cells) +
                      f" | {'within' if last <= bound else 'ABOVE'}")
        print(f"worst 10 s after a load: {worst:.1f} MiB = {worst / bound:.2f} x the bound")
        return worst <= bound
    finally:
        if gw:
            gw.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--series", type=int, default=2)
    ap.add_argument("--size", type=int, default=17_300_000)
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--loads", default="bodies,listings,parallel,stalled",
                    help="which loads, of bodies, listings, parallel and stalled")
    ap.add_argument("--flood", type=float, default=8,
                    help="seconds the stalled load's kernel prints before its DELETE")
    ap.add_argument("--tunables", action="append",
                    help="a GLIBC_TUNABLES value to run the gateway with (repeatable)")
    args = ap.parse_args()
    if not os.access(args.tolvar, os.X_OK):
        raise SystemExit(f"{args.tolvar} is not an executable: run `make build` first")
    text = big_text(args.size)
    ok = True
    for tunables in args.tunables or [""]:
        ok = run(args.tolvar, tunables, args.series, text, args.files, args.flood,
                 args.loads.split(",")) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
