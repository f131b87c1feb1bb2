#!/usr/bin/python3
"""The contents routes of the gateway against Debian's jupyter-server, side by side in one run:

  (a) GET /api/contents/{dir} of a folder of 100,000 empty files (the listing);
  (b) PUT of a 10.5 MB notebook (about 4,000 code cells with outputs), each server in its own
      body form: ours {"content": text}, jupyter-server's {"type": "notebook", "format": "json",
      "content": object}.

    bench/contents_vs_jupyter_server.py [--tolvar PATH] [--rounds N] [--files N] [--cells N]
                                        [--deadline S]

Prints the median of each measurement per server and the ratio tolvar / jupyter-server. Rounds
take turns, the server that goes first alternating from round to round; a request not answered
within --deadline seconds (600) makes its figure "incomplete" (no ratio), and the run goes on.
Without python3-jupyter-server only the gateway's figures are printed. Build with `make build`
first."""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sides import (  # noqa: E402
    DEFAULT_TOLVAR, JupyterServer, Tolvar, attempt, cell, in_turn, median, ratio)


def make_notebook(cells):
    """About 2.6 KB per cell: a source and a stream output of some lines each."""
    out = []
    for i in range(cells):
        out.append({
            "cell_type": "code", "execution_count": i + 1, "id": f"c{i:07d}", "metadata": {},
            "source": [f"x_{i} = compute({i}, 'value {j}')\n" for j in range(12)],
            "outputs": [{"name": "stdout", "output_type": "stream",
                         "text": [f"line {j} of cell {i}: " + "result " * 12 + "\n"
                                  for j in range(18)]}],
        })
    return {"cells": out, "metadata": {"kernelspec": {"name": "python3", "language": "python",
                                                      "display_name": "Python 3"}},
            "nbformat": 4, "nbformat_minor": 5}


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def listing(server, deadline):
    r = requests.get(f"{server.url}/api/contents/many", headers=server.headers,
                     timeout=deadline)
    r.raise_for_status()
    return r


def put(server, body, deadline):
    r = requests.put(f"{server.url}/api/contents/big.ipynb", data=body,
                     headers={**server.headers, "content-type": "application/json"},
                     timeout=deadline)
    r.raise_for_status()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--cells", type=int, default=4_000)
    ap.add_argument("--deadline", type=float, default=600,
                    help="seconds a request may take before its figure is incomplete")
    args = ap.parse_args()

    nb = make_notebook(args.cells)
    bodies = {"tolvar": json.dumps({"content": json.dumps(nb)}).encode(),
              "jupyter-server": json.dumps({"type": "notebook", "format": "json",
                                            "content": nb}).encode()}
    print(f"notebook: {args.cells} cells, {len(json.dumps(nb)) / 1e6:.1f} MB; "
          f"listing: {args.files} files; median of {args.rounds}")

    tmp = tempfile.mkdtemp(prefix="contents-bench-")
    servers = []
    try:
        servers.append(Tolvar(args.tolvar, os.path.join(tmp, "tolvar")))
        try:
            import jupyter_server  # noqa: F401
            servers.append(JupyterServer(os.path.join(tmp, "jupyter")))
        except ImportError:
            print("python3-jupyter-server is not installed: the gateway alone")
        for server in servers:
            root = os.path.join(tmp, "tolvar" if server.name == "tolvar" else "jupyter", "root")
            many = os.path.join(root, "many")
            os.makedirs(many)
            for i in range(args.files):
                open(os.path.join(many, f"f{i:06d}.txt"), "wb").close()
        # Once untimed: it warms the caches of both the same way, and the listing is checked
        # (the client's own parsing of it is not what is measured).
        for server in servers:
            got = attempt(f"{server.name}: listing", listing, server, args.deadline)
            assert got is None or len(got.json()["content"]) == args.files
            attempt(f"{server.name}: PUT", put, server, bodies[server.name], args.deadline)
        times = {s.name: ([], []) for s in servers}
        for n in range(args.rounds):
            for server in in_turn(servers, n):
                times[server.name][0].append(attempt(
                    f"{server.name}: listing", timed,
                    lambda s=server: listing(s, args.deadline)))
        for n in range(args.rounds):
            for server in in_turn(servers, n):
                times[server.name][1].append(attempt(
                    f"{server.name}: PUT", timed,
                    lambda s=server: put(s, bodies[s.name], args.deadline)))
        results = {name: (median(lst), median(wr)) for name, (lst, wr) in times.items()}

        def ms(v):
            return None if v is None else v * 1000

        for name, (lst, wr) in results.items():
            print(f"{name:>15}: listing {cell(ms(lst), '.1f', 10)} ms   "
                  f"PUT {cell(ms(wr), '.1f', 10)} ms")
        if len(results) == 2:
            ours, theirs = results["tolvar"], results["jupyter-server"]
            print(f"{'ratio':>15}: listing {ratio(ours[0], theirs[0], '.3f', 10)}×    "
                  f"PUT {ratio(ours[1], theirs[1], '.3f', 10)}×   (goals: ≤ 0.05×, ≤ 0.1×)")
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
