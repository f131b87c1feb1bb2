#!/usr/bin/python3
"""What one request costs the gateway as it grows, and what it goes on costing once its client
has gone: each shape below at four sizes, each twice the one before, against a Release gateway
the script starts itself on a temporary served root it fills itself (a fresh gateway for every
size and measure, so that work a request left running cannot land on the next figure).

For each size it prints the answer's status, the wall time and the gateway's processor time
(utime + stime of its /proc/PID/stat, from before the request is sent until the answer is read
and the gateway's time has stopped rising), and the ratio of that time to the size before; a size
that costs under 2 s is run `--repeat` times (5), each on a fresh gateway, and the least counts.
Then, at the largest size, the same request is sent again and its connection closed 1 s later
(an abandoning client); the gateway's time from then on is watched until it stops rising for
2 s, or for at most `--watch` seconds (20). A request not answered within `--cap` seconds (30) is
closed, its figure printed as a floor ("> 27.41") and the larger sizes of its shape skipped.

Exceptions: the line-hash editor of the Luau kernel is measured on the kernel's process, and
"after" is the kernel's time after an interrupt sent 1 s into the batch. The ignore-patterns
shape is a product by nature: it is held to its request's deadline (`--search-deadline`, 10 s)
instead, which bounds its wall time (at most the deadline, and 5% more for the request's own
handling) and so its processor time to the deadline on each of the search's walker threads (one
per processor, at most 12); its 4,000 files make the largest size cost more than the deadline
where the matching is not bounded by it.

Each figure is counted in clock ticks (10 ms) and may be a tick off, which moves the ratio of two
small ones by much: a ratio is judged by the least it can be (the larger figure a tick less, the
smaller a tick more; "at least"), and not at all where the larger figure is under `--noise`
seconds (0.05). The summary gives, per shape, the time at the largest size, the worst ratio per
doubling so judged, the time after the client left, and PASS when the shape grows at most 2.5x
per doubling and costs under 1 s at its largest size (for the ignore shape: no size past its
deadline), and under 1 s after the client left; FAIL otherwise.

    bench/request_costs.py [--bin build/release/tolvar] [--only a,b] [--scale 0.25]
                           [--cap 30] [--watch 20] [--list]

Build with `make build` first. The whole run takes up to about 20 minutes at full size on a
gateway where every shape is quadratic, and a few minutes where none is."""
import argparse
import base64
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

import requests
import websocket

from sides import DEFAULT_TOLVAR, bound_port, cpu_seconds, execute_content, message

LIMIT_RATIO = 2.5
LIMIT_CPU = 1.0
LIMIT_AFTER = 1.0
LINGER = 1.0  # how long an abandoning client waits before it closes
DEADLINE_SLACK = 1.05  # the request's own handling beside the walk its deadline bounds
# The search's walker threads: one per processor it may run on, at most 12.
WALK_THREADS = min(len(os.sched_getaffinity(0)), 12)
REPEAT_BELOW = 2.0  # a size whose figure is under this many seconds is measured `--repeat` times
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n fake").decode()


def deep(n, leaf="x"):
    """A relative path of n missing folders and a leaf: "a/a/.../x"."""
    return "a/" * n + leaf


def jbody(value):
    return json.dumps(value, separators=(",", ":")).encode()


def write_nb(path, cells, metadata=None):
    with open(path, "w") as f:
        json.dump({"cells": cells, "metadata": metadata or {}, "nbformat": 4,
                   "nbformat_minor": 5}, f)


def code_cell(cid, metadata=None):
    return {"cell_type": "code", "execution_count": None, "id": cid, "metadata": metadata or {},
            "outputs": [], "source": ""}


class Gateway:
    """A gateway serving `root`, started in it (so that its kernels start there too), with its
    temporary files and standard error in `tmp`."""

    def __init__(self, binary, tmp, root):
        self.log = open(os.path.join(tmp, "gateway.log"), "wb")
        env = dict(os.environ, TMPDIR=tmp, HOME=tmp)
        self.proc = subprocess.Popen([binary, "--port", "0", "--root", root], cwd=root, env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        self.port = bound_port(self.proc, log=self.log.name)
        self.url = f"http://127.0.0.1:{self.port}"
        self.pid = self.proc.pid

    def stop(self):
        # A second signal ends it within a second whatever its handlers still do; kill is the
        # last resort for one stuck in a loop (its keeper then ends its kernels).
        for sig, wait in ((signal.SIGTERM, 3), (signal.SIGTERM, 3), (signal.SIGKILL, 30)):
            if self.proc.poll() is not None:
                break
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                pass
        self.log.close()


def raw_request(method, target, body=b"", headers=None):
    head = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    if body:
        head += ["Content-Type: application/json", f"Content-Length: {len(body)}"]
    head += [f"{k}: {v}" for k, v in (headers or {}).items()]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def exchange(port, request, wait):
    """Sends `request` on a connection of its own and reads until the gateway closes it or `wait`
    seconds have passed, then closes it: (status or None, whole answer read, the answer's
    text)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    data = b""
    done = False
    try:
        sock.sendall(request)
        deadline = time.monotonic() + wait
        sock.setblocking(False)
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([sock], [], [], left)[0]:
                continue
            try:
                chunk = sock.recv(1 << 16)
            except (BlockingIOError, InterruptedError):
                continue
            except ConnectionResetError:
                done = True
                break
            if not chunk:
                done = True
                break
            data += chunk
    finally:
        sock.close()
    status = None
    if data.startswith(b"HTTP/1.1 "):
        status = int(data[9:12])
    text = data.partition(b"\r\n\r\n")[2].decode(errors="replace")
    return status, done, text


def settle(pid, quiet, limit):
    """Waits until the process's time has not risen for `quiet` seconds, or `limit` seconds have
    passed: (its time then, whether it was still rising at the limit)."""
    start = time.monotonic()
    last = cpu_seconds(pid)
    since = start
    while True:
        time.sleep(min(0.1, quiet / 4))
        now = time.monotonic()
        cpu = cpu_seconds(pid)
        if cpu > last + 0.015:
            last, since = cpu, now
        elif now - since >= quiet:
            return cpu, False
        if now - start >= limit:
            return cpu, True


# The shapes. `setup(root, n)` fills the served root before the gateway starts; `ready(gw, n)`
# does what the request needs on the running gateway (a kernel, an MCP session) and returns it;
# `request(n, ctx)` is the bytes of the request.

class Shape:
    measure = "gateway"  # whose time is counted
    deadline = None      # for a product: the request's deadline in seconds

    def __init__(self, name, what, sizes, request, setup=None, ready=None, unit="n"):
        self.name, self.what, self.sizes, self.unit = name, what, sizes, unit
        self.request_of, self.setup_of, self.ready_of = request, setup, ready

    def setup(self, root, n):
        if self.setup_of:
            self.setup_of(root, n)

    def ready(self, gw, n):
        return self.ready_of(gw, n) if self.ready_of else None

    def request(self, n, ctx):
        return self.request_of(n, ctx)


def get(target):
    return lambda n, ctx: raw_request("GET", target(n, ctx) if callable(target) else target)


def post(target, body, method="POST"):
    return lambda n, ctx: raw_request(method, target, jbody(body(n)))


def quoted(path):
    return urllib.parse.quote(path, safe="/")


def luau_kernel(gw, n, path=None):
    body = {"name": "luau"} if path is None else {"name": "luau", "path": path}
    r = requests.post(gw.url + "/api/kernels", json=body, timeout=120)
    r.raise_for_status()
    return r.json()


def bound_kernel(gw, n):
    """A Luau kernel bound to nb.ipynb: its relative paths start at the notebook's folder."""
    return luau_kernel(gw, n, "nb.ipynb")


def mcp_session(gw, n):
    r = requests.post(gw.url + "/mcp", timeout=60, json={
        "jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                   "clientInfo": {"name": "bench", "version": "0"}}})
    r.raise_for_status()
    return {"Mcp-Session-Id": r.headers["mcp-session-id"],
            "MCP-Protocol-Version": r.json()["result"]["protocolVersion"]}


def mcp_create(n, headers):
    return raw_request("POST", "/mcp", jbody({
        "jsonrpc": "2.0", "id": 2, "method": "tools/call",
        "params": {"name": "create",
                   "arguments": {"dlgname": deep(n, "x.ipynb"), "language": "luau"}}}), headers)


def one_cell_nb(root, n, metadata=None):
    write_nb(os.path.join(root, "nb.ipynb"), [code_cell("c1", metadata)])


def many_cells_nb(root, n):
    write_nb(os.path.join(root, "nb.ipynb"), [code_cell(f"c{i}") for i in range(n)])


def keyed_cell_nb(root, n):
    one_cell_nb(root, n, {f"m{i}": i for i in range(n)})


def src_file(root, n):
    with open(os.path.join(root, "src.txt"), "w") as f:
        f.write("source\n")


def ops(make):
    return post("/api/cells/nb.ipynb", lambda n: {"ops": make(n)})


def ignored_tree(files):
    """A .gitignore of n patterns `*aI*b` over `files` files in 10 folders."""
    def setup(root, n):
        with open(os.path.join(root, ".gitignore"), "w") as f:
            f.writelines(f"*a{i}*b\n" for i in range(n))
        for d in range(10):
            os.makedirs(os.path.join(root, f"d{d}"))
        for j in range(files):
            with open(os.path.join(root, f"d{j % 10}", f"{'a' * 40}{j}b.txt"), "w") as f:
                f.write("x\n")
    return setup


class Editor(Shape):
    """A batch of n `a` or `c` commands of the Luau kernel's line-hash editor on an n-line file,
    each on the original line `line` (a Luau expression of the command's number i), which the
    commands before it have moved to `at`; sent in a cell of a few hundred bytes, the commands
    made by a cell before it, which is not counted."""
    measure = "kernel"

    def __init__(self, name, command, where, line, at, sizes):
        super().__init__(name, f"Luau ex.edit_file: n `{command}` commands in one batch, "
                         f"{where} (kernel cpu; after: after an interrupt)", sizes, None,
                         unit="commands")
        self.command, self.line, self.at = command, line, at

    def setup(self, root, n):
        with open(os.path.join(root, "ed.txt"), "w") as f:
            f.writelines(f"line {i}\n" for i in range(1, n + 1))

    def ready(self, gw, n):
        model = luau_kernel(gw, n)
        sid = "bench"
        url = gw.url.replace("http://", "ws://") + \
            f"/api/kernels/{model['id']}/channels?session_id={sid}"
        ws = websocket.create_connection(url, timeout=120)
        kernel = {"id": model["id"], "pid": model["pid"], "ws": ws, "session": sid}
        prep = (f"cmds = {{}}\nfor i = 1, {n} do\n"
                f"  local line, at = {self.line}, {self.at}\n"
                f"  cmds[i] = {{ex.lnhash(at, 'line ' .. line), '{self.command}', 'new ' .. i}}\n"
                "end\nreturn #cmds")
        status, _ = run_cell(kernel, prep, 300)
        if status != "ok":
            raise RuntimeError(f"the cell making the commands ended {status}")
        return kernel

    def cell(self):
        return "local r = ex.edit_file('ed.txt', cmds)\nreturn r.changed"


def send_cell(kernel, code):
    msg_id = os.urandom(16).hex()
    kernel["ws"].send(message(kernel["session"], "execute_request", execute_content(code),
                              msg_id=msg_id))
    return msg_id


def await_cell(kernel, msg_id, wait):
    """The reply's status once the kernel is idle after the cell, or None after `wait` s."""
    ws = kernel["ws"]
    deadline = time.monotonic() + wait
    status = idle = None
    while not (status and idle):
        left = deadline - time.monotonic()
        if left <= 0:
            return None, False
        ws.settimeout(left)
        try:
            m = json.loads(ws.recv())
        except websocket.WebSocketTimeoutException:
            return None, False
        if m["parent_header"].get("msg_id") != msg_id:
            continue
        kind = m["header"]["msg_type"]
        if kind == "execute_reply":
            status = m["content"]["status"]
            if status == "error":
                print(f"    error: {m['content'].get('ename')}: "
                      f"{m['content'].get('evalue', '')[:200]}", flush=True)
        elif kind == "status" and m["content"]["execution_state"] == "idle":
            idle = True
    return status, True


def run_cell(kernel, code, wait):
    return await_cell(kernel, send_cell(kernel, code), wait)


def shapes(binary, search_deadline):
    deadline_ms = int(search_deadline * 1000)
    kernel_argv = ["/bin/sh", "-c", 'exec "$0" native-kernel -f "$1"', binary,
                   "{connection_file}"]
    out = [
        Shape("search-up-missing", "GET /api/search?up=x&path= a missing path of n levels",
              [250, 500, 1000, 2000], get(lambda n, _: f"/api/search?up=x&path={deep(n)}"),
              unit="levels"),
        Shape("copy-from-missing", 'POST /api/contents/dst.txt {"copy_from": "a/" * n + "x"}',
              [4000, 8000, 16000, 32000],
              post("/api/contents/dst.txt", lambda n: {"copy_from": deep(n)}), unit="levels"),
        Shape("rename-to-deep", 'PATCH /api/contents/src.txt {"path": "a/" * n + "x"}',
              [4000, 8000, 16000, 32000],
              post("/api/contents/src.txt", lambda n: {"path": deep(n)}, "PATCH"),
              setup=src_file, unit="levels"),
        Shape("kernel-path", 'POST /api/kernels {"name": "luau", "path": "a/" * n + "x.ipynb"}',
              [4000, 8000, 16000, 32000],
              post("/api/kernels", lambda n: {"name": "luau", "path": deep(n, "x.ipynb")}),
              unit="levels"),
        Shape("mcp-create", "MCP tools/call create, dlgname of n levels",
              [2000, 4000, 8000, 16000], mcp_create, ready=mcp_session, unit="levels"),
        Shape("cells-context", "GET /api/cells/nb.ipynb?fields=id&context=N, N cells",
              [10000, 20000, 40000, 80000],
              get(lambda n, _: f"/api/cells/nb.ipynb?fields=id&context={n}"),
              setup=many_cells_nb, unit="cells"),
        Shape("ops-toggle", "POST /api/cells/nb.ipynb: n toggle ops on one cell, distinct keys",
              [10000, 20000, 40000, 80000],
              ops(lambda n: [{"op": "toggle", "id": "c1", "key": [f"k{i}"]} for i in range(n)]),
              setup=one_cell_nb, unit="ops"),
        Shape("ops-meta", "POST /api/cells/nb.ipynb: n meta ops, distinct keys",
              [10000, 20000, 40000, 80000],
              ops(lambda n: [{"op": "meta", "metadata": {f"k{i}": i}} for i in range(n)]),
              setup=one_cell_nb, unit="ops"),
        Shape("ops-merge", "POST /api/cells/nb.ipynb: n merge ops on one cell, distinct keys",
              [2500, 5000, 10000, 20000],
              ops(lambda n: [{"op": "merge", "id": "c1", "metadata": {f"k{i}": i}}
                             for i in range(n)]),
              setup=one_cell_nb, unit="ops"),
        Shape("ops-attach", "POST /api/cells/nb.ipynb: n attach ops on one cell, distinct ids",
              [2500, 5000, 10000, 20000],
              ops(lambda n: [{"op": "attach", "id": "c1", "attid": f"a{i}.png",
                              "data": {"image/png": PNG}} for i in range(n)]),
              setup=one_cell_nb, unit="ops"),
        Shape("ops-toggle-on-keys",
              "POST /api/cells/nb.ipynb: 1,000 toggle ops on a cell holding M metadata keys",
              [12500, 25000, 50000, 100000],
              ops(lambda n: [{"op": "toggle", "id": "c1", "key": [f"k{i}"]}
                             for i in range(1000)]),
              setup=keyed_cell_nb, unit="keys"),
        Shape("terminal-env", "POST /api/terminals, env of n keys",
              [12500, 25000, 50000, 100000],
              post("/api/terminals", lambda n: {"argv": ["/bin/sh", "-c", "exec sleep 600"],
                                                "env": {f"K{i}": "v" for i in range(n)}}),
              unit="keys"),
        Shape("kernel-env", 'POST /api/kernels {"name": "luau"}, env of n keys',
              [6250, 12500, 25000, 50000],
              post("/api/kernels", lambda n: {"name": "luau",
                                              "env": {f"K{i}": "v" for i in range(n)}}),
              unit="keys"),
        Shape("kernel-argv", 'POST /api/kernels, an argument holding "{connection_file}" n times',
              [20000, 40000, 80000, 160000],
              post("/api/kernels", lambda n: {"argv": kernel_argv + ["{connection_file}" * n]}),
              unit="times"),
        Shape("terminal-rcfile", 'POST /api/terminals, an argument holding "{rcfile}" n times',
              [20000, 40000, 80000, 160000],
              post("/api/terminals", lambda n: {
                  "argv": ["/bin/sh", "-c", "exec sleep 600", "sh", "{rcfile}" * n],
                  "rc": "true\n"}),
              unit="times"),
        Shape("ignore-patterns",
              f"GET /api/search, a .gitignore of P patterns *aN*b over 4,000 files "
              f"(deadline {search_deadline:g} s)",
              [2000, 4000, 8000, 16000],
              get(f"/api/search?timeout_ms={deadline_ms}"), setup=ignored_tree(4000),
              unit="patterns"),
        Editor("editor-a-top", "a", "all after line 1", "1", "1", [4000, 8000, 16000, 32000]),
        Editor("editor-a", "a", "one after each line", "i", "2 * i - 1",
               [4000, 8000, 16000, 32000]),
        Editor("editor-c", "c", "one on each line", "i", "i", [4000, 8000, 16000, 32000]),
    ]
    next(s for s in out if s.name == "ignore-patterns").deadline = search_deadline
    # URL paths of n missing levels, up to the 16 KB request line.
    levels = [875, 1750, 3500, 7000]
    out += [
        Shape("url-contents", "GET /api/contents/ + a missing path of n levels", levels,
              get(lambda n, _: "/api/contents/" + quoted(deep(n))), unit="levels"),
        Shape("url-cells", "GET /api/cells/ + a missing notebook path of n levels", levels,
              get(lambda n, _: "/api/cells/" + quoted(deep(n, "x.ipynb"))), unit="levels"),
        Shape("url-search", "GET /api/search?path= a missing path of n levels", levels,
              get(lambda n, _: "/api/search?path=" + quoted(deep(n))), unit="levels"),
        Shape("url-realpath", "GET /api/kernels/ID/realpath?path= a missing path of n levels",
              levels, get(lambda n, k: f"/api/kernels/{k['id']}/realpath?path=" +
                          quoted(deep(n))), setup=one_cell_nb, ready=bound_kernel,
              unit="levels"),
    ]
    return out


class Run:
    """One gateway, its served root filled for one size of one shape."""

    def __init__(self, binary, shape, n):
        self.tmp = tempfile.mkdtemp(prefix="tolvar-costs-")
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(self.root)
        self.gw = self.ctx = None
        try:
            shape.setup(self.root, n)
            self.gw = Gateway(binary, self.tmp, self.root)
            self.ctx = shape.ready(self.gw, n)
        except BaseException:
            self.close()
            raise

    def close(self):
        if isinstance(self.ctx, dict) and "ws" in self.ctx:
            try:
                self.ctx["ws"].close()
            except (OSError, websocket.WebSocketException):
                pass
        if self.gw is not None:
            self.gw.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def measure(binary, shape, n, cap):
    """{status, wall, cpu, capped} for one request of size n on a fresh gateway."""
    run = Run(binary, shape, n)
    try:
        if shape.measure == "kernel":
            pid = run.ctx["pid"]
            cpu0, wall0 = cpu_seconds(pid), time.monotonic()
            status, done = run_cell(run.ctx, shape.cell(), cap)
            wall = time.monotonic() - wall0
            cpu1 = settle(pid, 0.3, 5)[0] if done else cpu_seconds(pid)
            return {"status": status or "-", "wall": wall, "cpu": cpu1 - cpu0,
                    "capped": not done}
        pid = run.gw.pid
        request = shape.request(n, run.ctx)
        cpu0, wall0 = cpu_seconds(pid), time.monotonic()
        status, done, text = exchange(run.gw.port, request, cap)
        wall = time.monotonic() - wall0
        cpu1 = settle(pid, 0.3, 5)[0] if done else cpu_seconds(pid)
        if status is not None and status >= 500:
            print(f"    {status}: {text.strip()[:200]}", flush=True)
        return {"status": status or "-", "wall": wall, "cpu": cpu1 - cpu0, "capped": not done}
    finally:
        run.close()


def abandoned(binary, shape, n, watch):
    """The time the gateway (the kernel, for the editor) spends after the client of a request of
    size n left 1 s into it (after an interrupt sent 1 s into the cell): (seconds, still rising
    at the end of the watch, the wall time watched)."""
    run = Run(binary, shape, n)
    try:
        if shape.measure == "kernel":
            pid = run.ctx["pid"]
            send_cell(run.ctx, shape.cell())
            time.sleep(LINGER)
            requests.post(f"{run.gw.url}/api/kernels/{run.ctx['id']}/interrupt", timeout=60)
        else:
            pid = run.gw.pid
            exchange(run.gw.port, shape.request(n, run.ctx), LINGER)
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        cpu1, rising = settle(pid, 2.0, watch)
        return cpu1 - cpu0, rising, time.monotonic() - t0
    finally:
        run.close()


def fmt_cpu(r):
    return "-" if r is None else (f"> {r['cpu']:.2f}" if r["capped"] else f"{r['cpu']:.2f}")


def ratios(results, noise):
    """The ratio of each size's time to the one before, and the least it can be: each figure is
    counted in clock ticks and may be off by one, so the larger one may be a tick more than its
    true time and the smaller a tick less. (ratio, least or None where the larger figure is
    under `noise`), or None where either is missing or a floor."""
    tick = 1 / os.sysconf("SC_CLK_TCK")
    out = [None]
    for a, b in zip(results, results[1:]):
        if a is None or b is None or a["capped"] or b["capped"]:
            out.append(None)
            continue
        r = b["cpu"] / max(a["cpu"], tick)
        least = (b["cpu"] - tick) / (a["cpu"] + tick) if b["cpu"] >= noise else None
        out.append((r, least))
    return out


def fmt_ratio(r):
    return "-" if r is None else f"{r[0]:.2f}x"


def fmt_least(r):
    return "-" if r is None or r[1] is None else f"{r[1]:.2f}x"


def bench(binary, shape, scale, cap, watch, noise, repeat):
    sizes = [max(1, round(n * scale)) for n in shape.sizes]
    print(f"\n{shape.name}: {shape.what}", flush=True)
    print(f"  {shape.unit:>10} {'status':>8} {'wall s':>9} {'cpu s':>9} {'ratio':>9} "
          f"{'at least':>9}  each run", flush=True)
    results = []
    for n in sizes:
        if results and (results[-1] is None or results[-1]["capped"]):
            results.append(None)
            print(f"  {n:>10} skipped: the size before passed the cap of {cap:g} s", flush=True)
            continue
        # A cheap figure is a few clock ticks, and a loaded machine's shared caches and cores add
        # tens of percent to it, never take any away: the least of `repeat` runs counts.
        runs = [measure(binary, shape, n, cap)]
        while len(runs) < repeat and not runs[-1]["capped"] and runs[-1]["cpu"] < REPEAT_BELOW:
            runs.append(measure(binary, shape, n, cap))
        r = min(runs, key=lambda run: run["cpu"])
        results.append(r)
        rr = ratios(results, noise)[-1]
        each = " ".join(f"{run['cpu']:.2f}" for run in runs) if len(runs) > 1 else ""
        print(f"  {n:>10} {str(r['status']):>8} {r['wall']:>9.2f} {fmt_cpu(r):>9} "
              f"{fmt_ratio(rr):>9} {fmt_least(rr):>9}  {each}".rstrip(), flush=True)
    after, rising, watched = abandoned(binary, shape, sizes[-1], watch)
    who = "the kernel" if shape.measure == "kernel" else "the gateway"
    event = "an interrupt 1 s into the cell" if shape.measure == "kernel" else \
        "the client left 1 s into the request"
    print(f"  after {event} ({sizes[-1]} {shape.unit}): {who} spent {after:.2f} s of cpu in "
          f"{watched:.1f} s" + (" (still rising at the end of the watch)" if rising else ""),
          flush=True)
    return summarize(shape, sizes, results, after, rising, noise)


def summarize(shape, sizes, results, after, rising, noise):
    worst = max((r[1] for r in ratios(results, noise) if r is not None and r[1] is not None),
                default=None)
    last = results[-1]
    why = []
    if last is None or last["capped"]:
        why.append("capped")
    if shape.deadline is not None:
        bound = shape.deadline * DEADLINE_SLACK
        over = [n for n, r in zip(sizes, results)
                if r is None or r["capped"] or r["wall"] > bound
                or r["cpu"] > bound * WALK_THREADS]
        if over:
            why.append(f"past its deadline at {over[0]}")
    else:
        if worst is not None and worst > LIMIT_RATIO:
            why.append(f"{worst:.1f}x per doubling")
        if last is not None and not last["capped"] and last["cpu"] >= LIMIT_CPU:
            why.append(f"{last['cpu']:.2f} s at the largest")
    if after >= LIMIT_AFTER:
        why.append(f"{after:.2f} s after")
    # A skipped size has as its figure the floor of the one that passed the cap.
    measured = [(n, r) for n, r in zip(sizes, results) if r is not None]
    cpu = fmt_cpu(last) if last is not None else \
        f"{fmt_cpu(measured[-1][1])} at {measured[-1][0]}"
    return {"name": shape.name, "largest": f"{sizes[-1]} {shape.unit}", "cpu": cpu,
            "worst": "-" if worst is None else f"{worst:.2f}x",
            "after": f"{after:.2f}" + ("+" if rising else ""),
            "verdict": "PASS" if not why else "FAIL: " + ", ".join(why)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=DEFAULT_TOLVAR, help="the gateway (a Release build)")
    ap.add_argument("--only", help="comma-separated shape names (--list names them)")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every size")
    ap.add_argument("--cap", type=float, default=30.0, help="wall seconds a request may take")
    ap.add_argument("--watch", type=float, default=20.0,
                    help="at most this many seconds watched after the client left")
    ap.add_argument("--noise", type=float, default=0.05,
                    help="a ratio whose larger time is under this many seconds is not judged")
    ap.add_argument("--repeat", type=int, default=5,
                    help=f"runs of a size whose time is under {REPEAT_BELOW:g} s (the least "
                    "counts)")
    ap.add_argument("--search-deadline", type=float, default=10.0,
                    help="the deadline of the ignore-patterns search, in seconds")
    ap.add_argument("--list", action="store_true", help="print the shapes and end")
    args = ap.parse_args()
    binary = os.path.abspath(args.bin)
    all_shapes = shapes(binary, args.search_deadline)
    if args.list:
        for s in all_shapes:
            print(f"{s.name:<20} {s.what}")
        return
    chosen = all_shapes
    if args.only:
        names = args.only.split(",")
        unknown = set(names) - {s.name for s in all_shapes}
        if unknown:
            sys.exit(f"unknown shapes: {', '.join(sorted(unknown))} (--list names them)")
        chosen = [s for s in all_shapes if s.name in names]
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary}: no such executable (make build, or --bin)")
    print(f"{binary}; {os.cpu_count()} cpus, load average {os.getloadavg()[0]:.1f}; "
          f"cap {args.cap:g} s per request, watch {args.watch:g} s after the client left, "
          f"scale {args.scale:g}", flush=True)
    # Ended from outside, the run still stops the gateway it has running and removes its root.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("ended by SIGTERM"))
    start = time.monotonic()
    rows = [bench(binary, s, args.scale, args.cap, args.watch, args.noise, args.repeat)
            for s in chosen]
    print(f"\nsummary ({time.monotonic() - start:.0f} s; limits: {LIMIT_RATIO}x per doubling, "
          f"under {LIMIT_CPU:g} s at the largest, under {LIMIT_AFTER:g} s after the client left; "
          f"the ignore shape within its deadline)")
    print(f"{'shape':<20} {'largest':>16} {'cpu s':>17} {'worst ratio':>12} {'after s':>8}  "
          "verdict")
    for r in rows:
        print(f"{r['name']:<20} {r['largest']:>16} {r['cpu']:>17} {r['worst']:>12} "
              f"{r['after']:>8}  {r['verdict']}")


if __name__ == "__main__":
    main()
