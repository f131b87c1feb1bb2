#!/usr/bin/python3
"""What ending kernels costs the gateway, against what starting them costs: against one gateway,
N Luau kernels are created (some at a time) and then all deleted (as many at a time), for each N
given; for both halves it prints the wall time and the gateway's own processor time (utime +
stime of its /proc/PID/stat, its children's not counted), and the ratio deleting / creating.

    bench/kernel_deletes.py [--bin build/release/tolvar] [--baseline OTHER_BIN]
                            [--counts 200,500] [--at-once 16]

With --baseline, a second gateway from OTHER_BIN (a build of an earlier commit, say) runs the same
rounds in the same run, one gateway after the other, and the ratios of the two are printed."""
import argparse
import concurrent.futures
import os
import shutil
import tempfile
import threading
import time

import requests

from sides import DEFAULT_TOLVAR, INCOMPLETE, Tolvar, cpu_seconds


def timed(pid, work):
    cpu0, wall0 = cpu_seconds(pid), time.monotonic()
    failures = work()
    return time.monotonic() - wall0, cpu_seconds(pid) - cpu0, failures


def create(session, url):
    r = session.post(url + "/api/kernels", json={"name": "luau"}, timeout=300)
    return r.json()["id"] if r.status_code == 201 else f"create: {r.status_code} {r.text.strip()}"


def delete(session, url, kid):
    r = session.delete(f"{url}/api/kernels/{kid}", timeout=300)
    return None if r.status_code == 204 else f"delete: {r.status_code}"


def rounds(binary, counts, at_once):
    """[(count, create wall, create cpu, delete wall, delete cpu, failed)] for one gateway."""
    base = tempfile.mkdtemp(prefix="tolvar-deletes-")
    out = []
    gw = None
    try:
        gw = Tolvar(binary, base)
        url = gw.url
        pid = gw.proc.pid
        with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
            sessions = {}

            def session():
                return sessions.setdefault(threading.get_ident(), requests.Session())

            for count in counts:
                ids = []

                def make_all():
                    got = list(pool.map(lambda _: create(session(), url), range(count)))
                    ids.extend(g for g in got if len(g) == 32)
                    return [g for g in got if len(g) != 32]

                def delete_all():
                    return [e for e in pool.map(lambda k: delete(session(), url, k), ids) if e]

                cw, cc, cf = timed(pid, make_all)
                dw, dc, df = timed(pid, delete_all)
                for e in sorted(set(cf + df))[:5]:
                    print(f"  failure: {e}", flush=True)
                # A round with failures did other work than the rounds it is set beside.
                out.append((count, cw, cc, dw, dc, bool(cf or df)))
    finally:
        if gw is not None:
            gw.stop()
        shutil.rmtree(base, ignore_errors=True)
    return out


def report(label, results):
    for count, cw, cc, dw, dc, failed in results:
        print(f"{label}: {count} kernels: create {cw:.2f} s wall, {cc:.2f} s cpu; "
              f"delete {dw:.2f} s wall, {dc:.2f} s cpu; delete/create cpu {dc / max(cc, 1e-9):.2f}"
              + (f" ({INCOMPLETE}: some failed)" if failed else ""), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=DEFAULT_TOLVAR)
    ap.add_argument("--baseline")
    ap.add_argument("--counts", default="200,500")
    ap.add_argument("--at-once", type=int, default=16)
    args = ap.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    print(f"{os.cpu_count()} cpus, {sum(e.isdigit() for e in os.listdir('/proc'))} processes, "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    this = rounds(args.bin, counts, args.at_once)
    report("this build", this)
    if args.baseline:
        base = rounds(args.baseline, counts, args.at_once)
        report("baseline", base)
        for (count, _, _, dw, dc, failed), (_, _, _, bdw, bdc, bfailed) in zip(this, base):
            if failed or bfailed:
                print(f"{count} kernels: {INCOMPLETE}: a side had failures")
                continue
            print(f"{count} kernels: deleting takes {dw / bdw:.2f}x the baseline's wall time and "
                  f"{dc / max(bdc, 1e-9):.2f}x its cpu time")


if __name__ == "__main__":
    main()
