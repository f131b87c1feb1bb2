#!/usr/bin/python3
"""What the only client of a kernel gets of a flood of printed lines while it reads slowly,
through the gateway and through Debian's jupyter-server (with its iopub rate limit, as it ships),
side by side in one run: a 1 GB print of large lines, and a flood of tiny ones. Run after a
Release build (`make build`):

    bench/print_flood_vs_jupyter_server.py [--tolvar PATH] [--rate 200000] [--slow 60]
        [--limit 300] [--rounds 1] [--floods large,tiny,forged] [--tiny-lines 300000]
        [--sides tolvar,tolvar bound,jupyter-server]

The client, a WebSocket of the kernel's channels, runs

    for i in range(1, 10001): print('#%d ' % i + 'y' * 100000, flush=True)
    print('all done')

(large: 10,000 messages of 100 KB), or

    for i in range(1, 300001): print('#%d y' % i, flush=True)
    print('all done')

(tiny: a message for each line of a few bytes), or has the project's test kernel that sends what
a kernel must not (tests/e2e/forging_kernel.py) run `flood 100000 15` (forged: 1,500,000 tiny
signed lines "#N y", 100,000 a second, then "all done"; faster than either server relays them).
What the gateway holds of tiny messages is counted at what each costs it besides its bytes: a
peak resident size far above the large flood's would show what is not. The client reads
`--rate` bytes a second (200 KB/s) for `--slow` seconds (60), then as fast as it can, until the
cell's idle reaches it or `--limit` seconds (300) after it began reading fast. Each run starts a
fresh server and kernel; rounds take turns, the server that goes first alternating.
The gateway runs each flood twice, its kernel bound to a notebook ("tolvar bound": the cell's
outputs captured into the notebook's one cell) and not: what a bound kernel holds is counted as
an unbound one's is, and its peak stays within the same bound.
Printed per server: the lines the client got, the lines missing under a loss notice and those
missing with none (a notice is the gateway's "[tolvar] KERNEL OUTPUT LOST: ..." stream, or
jupyter-server's "IOPub data rate exceeded" warning; a gap counts as told when a notice came
between the lines on either side of it), whether `all done` and the idle came and when (from the
cell's start), the server's peak resident size, and the ratios gateway over jupyter-server."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from relay_attack import FAST, PRINT_CELL, Client, verdict, warm_up  # noqa: E402
from sides import (  # noqa: E402
    DEFAULT_TOLVAR, IPYKERNEL, JupyterServer, Tolvar, notebook_of_one_cell, take_turns)
from procfs import status_kib  # noqa: E402

CELL = "c1"



def tiny_cell(lines):
    return f"for i in range(1, {lines + 1}): print('#%d y' % i, flush=True)\nprint('all done')"


FORGING = ["/usr/bin/python3", os.path.join(HERE, "..", "tests", "e2e", "forging_kernel.py"), "-f",
           "{connection_file}"]
FORGED_RATE, FORGED_SECONDS = 100_000, 15


def floods(args):
    """Each flood's name, kernel, cell and the numbers of its lines."""
    def lines(last):
        return {"mark": "line", "first": 1, "last": last, "end": "all done"}
    out = {"large": (IPYKERNEL, PRINT_CELL, lines(10000)),
           "tiny": (IPYKERNEL, tiny_cell(args.tiny_lines), lines(args.tiny_lines)),
           "forged": (FORGING, f"flood {FORGED_RATE} {FORGED_SECONDS}",
                      lines(FORGED_RATE * FORGED_SECONDS))}
    return [(name, *out[name]) for name in args.floods.split(",")]


def flood(name, make, args, tmp, code, spec, bound=False):
    folder = tempfile.mkdtemp(prefix=f"{name.replace(' ', '-')}-", dir=tmp)
    log = open(os.path.join(folder, "stderr.log"), "w+")
    server = client = None
    try:
        server = make(folder, log)
        if bound:
            notebook_of_one_cell(os.path.join(folder, "root", "flood.ipynb"), CELL)
            kid, _ = server.create_kernel({"argv": server.argv, "path": "flood.ipynb"})
        else:
            kid, _ = server.create_kernel()
        client = Client(server, kid, "reader", [(args.slow, args.rate), (0, FAST)])
        warm_up([client])
        client.start(args.rate)
        cell = uuid.uuid4().hex
        start = time.monotonic()
        client.execute(code, msg_id=cell, cell_id=CELL if bound else None)
        fast_at = start + args.slow
        while time.monotonic() < fast_at and not client.cut:
            time.sleep(0.2)
        client.set_pace(FAST, last=True)
        while (cell not in client.idle and not client.cut
               and time.monotonic() < fast_at + args.limit):
            time.sleep(0.2)
        peak = (status_kib(server.proc.pid, "VmHWM") or 0) / 1024
        client.stop()
        log.flush()
        log.seek(0)
        v = verdict(client, spec, cell, log.read())
        return {"lines": v["numbers"], "told": v["gaps_told"], "silent": v["gaps_silent"],
                "notices": v["notices"] + v["rate_limit_warnings"], "all_done": v["end"],
                "idle": client.idle[cell] - start if cell in client.idle else None,
                "cut": client.close or ("ended" if client.cut_at_end else None),
                "peak_mib": peak, "out_of_order": v["out_of_order"]}
    finally:
        if client:
            client.stop()
        if server:
            server.stop()
        log.close()
        shutil.rmtree(folder, ignore_errors=True)


def show(name, n, f):
    if "error" in f:
        print(f"round {n + 1}, {name}: the run failed: {f['error']}", flush=True)
        return
    idle = f"{f['idle']:.1f} s" if f["idle"] is not None else "none"
    cut = f"; connection ended by the server ({f['cut']})" if f["cut"] else ""
    print(f"round {n + 1}, {name}: {f['lines']} lines, {f['told']} missing under a notice, "
          f"{f['silent']} missing without one, {f['notices']} notices, all done "
          f"{'yes' if f['all_done'] else 'no'}, idle {idle}, peak RSS {f['peak_mib']:.0f} MiB"
          f"{cut}", flush=True)


def report(names, runs, args, kind):
    what = {"large": "1 GB print (10,000 lines of 100 KB)",
            "tiny": f"tiny print ({args.tiny_lines:,} lines of a few bytes, a message each)",
            "forged": f"forged flood ({FORGED_RATE * FORGED_SECONDS:,} tiny signed lines, "
                      f"{FORGED_RATE:,} a second)"}[kind]
    print(f"\n{what}, the only client reading "
          f"{args.rate / 1e3:.0f} KB/s for {args.slow:.0f} s then fast, {args.rounds} round(s)")
    # Each of ours over the peer, the last side.
    ours, peer = names[:-1], names[-1] if len(names) > 1 else None
    print(f"  {'':36}" + "".join(f"{n:>18}" for n in names) +
          "".join(f"{f'{n}/{peer}':>30}" for n in ours if peer))

    def med(name, key):
        vals = [r.get(key) for r in runs[name]]
        if any(v is None for v in vals) or not vals:
            return None
        return statistics.median(vals)

    for label, key, fmt in (("lines delivered", "lines", ".0f"),
                            ("lines missing under a notice", "told", ".0f"),
                            ("lines missing without a notice", "silent", ".0f"),
                            ("loss notices", "notices", ".0f"),
                            ("idle after, s", "idle", ".1f"),
                            ("server peak RSS, MiB", "peak_mib", ".0f")):
        vals = [med(n, key) for n in names]
        cells = "".join(f"{'none':>18}" if v is None else f"{v:>18{fmt}}" for v in vals)
        ratio = ""
        if peer:
            b = vals[-1]
            ratio = "".join(f"{a / b:>30.3g}" if a is not None and b else f"{'-':>30}"
                            for a in vals[:-1])
        print(f"  {label:36}{cells}{ratio}")
    for label, fn in (("all done", lambda r: "yes" if r.get("all_done") else "no"),
                      ("ended by the server", lambda r: str(r["cut"]) if r.get("cut") else "-")):
        print(f"  {label:36}" + "".join(
            f"{', '.join(fn(r) for r in runs[n]):>18}" for n in names))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--rate", type=float, default=200_000, help="bytes a second the client reads")
    ap.add_argument("--slow", type=float, default=60, help="seconds at --rate, then fast")
    ap.add_argument("--limit", type=float, default=300,
                    help="seconds to wait for the idle after going fast")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--floods", default="large,tiny,forged",
                    help="which floods, in order: large, tiny, forged")
    ap.add_argument("--tiny-lines", type=int, default=300_000, help="lines of the tiny flood")
    ap.add_argument("--sides", default="tolvar,tolvar bound,jupyter-server",
                    help="which servers, of tolvar, tolvar bound and jupyter-server")
    args = ap.parse_args()
    tolvar = os.path.abspath(args.tolvar)
    if not os.access(tolvar, os.X_OK):
        sys.exit(f"no gateway at {tolvar}: run `make build` first")
    for kind, argv, code, spec in floods(args):
        print(f"{kind} flood:", flush=True)
        sides = [("tolvar", lambda d, log: Tolvar(tolvar, d, stderr=log, argv=argv)),
                 ("tolvar bound", lambda d, log: Tolvar(tolvar, d, stderr=log, argv=argv)),
                 ("jupyter-server", lambda d, log: JupyterServer(d, argv=argv, limit_rate=True))]
        sides = [s for s in sides if s[0] in args.sides.split(",")]
        runs = take_turns(sides, args.rounds, "print-flood-",
                          lambda name, make, tmp: flood(name, make, args, tmp, code, spec,
                                                        bound=name == "tolvar bound"), show)
        report([name for name, _ in sides], runs, args, kind)


if __name__ == "__main__":
    main()
