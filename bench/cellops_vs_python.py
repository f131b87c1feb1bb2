#!/usr/bin/python3
"""Cell-op batches of a Release gateway against a Python script making the same edits with
`json`, side by side in one run:

  adds:  n `add`s appended to a notebook of 100 cells;
  mixed: n ops on the same notebook, in turn an add after a cell, an add before one, an add at
         the start, an update, a merge, a toggle and a delete (anchors name cells of the
         notebook and cells the batch added);

each on a notebook no kernel holds (the gateway reads, edits and writes the file) and on one held
for a kernel (edited in memory, told to the kernel's clients, saved shortly after), for n =
5,000, 20,000 and 160,000. Each side's figure runs until the edited notebook is on disk. The
gateway's, on a file: the POST round trip of the batch, which answers once the file is written;
on a held notebook: the POST, then a GET of the notebook's model, which answers once the held
notebook is saved (else the watch loop saves it 300 ms after the last change); that the file
changed on disk is checked after each. The POST alone is printed beside it. The script's: reading
the batch's text and the notebook, the edits (cells found through a dict, their order kept in a
linked list, as a competent script would), and writing the notebook in the gateway's stored form
(sorted keys, one blank of indent). The two notebooks must end with the same cells in the same
order.

    bench/cellops_vs_python.py [--tolvar PATH] [--rounds N] [--sizes 5000,20000,160000]

Rounds interleave the two, the side that goes first alternating from round to round. Prints the
medians, the ratio gateway / script (below 1: the gateway is ahead), and the growth of each from
one size to the next (time ratio, and the exponent of n it fits: 1 is linear). Build with `make
build` first; the held case needs Debian's ipykernel."""
import argparse
import json
import math
import os
import shutil
import statistics
import sys
import tempfile
import time

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sides import DEFAULT_TOLVAR, IPYKERNEL, Tolvar, in_turn  # noqa: E402

TIMEOUT = 3600
BASE_CELLS = 100


def base_notebook():
    cells = [{"cell_type": "code", "execution_count": None, "id": f"b{i}", "metadata": {},
              "outputs": [], "source": f"x = {i}\n"} for i in range(BASE_CELLS)]
    return {"cells": cells, "metadata": {"kernelspec": {"name": "python3"}}, "nbformat": 4,
            "nbformat_minor": 5}


def adds(n):
    return [{"op": "add", "cell": {"id": f"n{i}", "source": f"y = {i}\n"}} for i in range(n)]


def mixed(n):
    ops = []
    for i in range(n):
        kind = i % 7
        new = f"n{i}"
        # Anchors: cells of the notebook, and cells this batch added a little earlier.
        old = f"b{(i * 37) % BASE_CELLS}" if i % 2 else f"n{max(0, i - 7 - (i % 5) * 7)}"
        if kind == 0:
            ops.append({"op": "add", "after": old, "cell": {"id": new, "source": "a"}})
        elif kind == 1:
            ops.append({"op": "add", "before": old, "cell": {"id": new, "cell_type": "markdown",
                                                            "source": "# b"}})
        elif kind == 2:
            ops.append({"op": "add", "at": "start", "cell": {"id": new, "source": "s"}})
        elif kind == 3:
            ops.append({"op": "update", "id": old, "source": f"u{i}"})
        elif kind == 4:
            ops.append({"op": "merge", "id": old, "metadata": {"tags": [f"t{i}"], "k": {"v": i}}})
        elif kind == 5:
            ops.append({"op": "toggle", "id": old, "key": ["collapsed"]})
        else:
            ops.append({"op": "delete", "id": f"n{i - 4}"})  # an add at the start of this round
    return ops


def python_edit(path, body):
    """The same batch with `json`, by the same rules, the way a competent script would: cells
    found through a dict of id to cell, and their order kept as a doubly linked list (keyed by the
    cell object), so that an add next to an anchor, at the start or at the end, and a delete, each
    cost the same however long the notebook; an update or merge of a missing id appends it as a
    new cell. The ids added, and the ids of the cells in the end."""
    ops = json.loads(body)["ops"]
    with open(path) as f:
        nb = json.load(f)
    # The order of the cells: nxt[k] and prv[k] for the cell of key k = id(cell); key 0 is the
    # list's ends.
    cell_of, nxt, prv = {}, {0: 0}, {0: 0}

    def link(cell, after):
        k = id(cell)
        cell_of[k] = cell
        b = nxt[after]
        nxt[after], prv[k], nxt[k], prv[b] = k, after, b, k

    def unlink(cell):
        k = id(cell)
        a, b = prv.pop(k), nxt.pop(k)
        nxt[a], prv[b] = b, a
        del cell_of[k]

    by_id = {}
    for c in nb["cells"]:
        link(c, prv[0])
        by_id.setdefault(c.get("id"), c)
    added = []

    def existing(cid):
        cell = by_id.get(cid)
        if cell is None:
            cell = by_id[cid] = {"id": cid, "cell_type": "code", "source": "", "metadata": {},
                                 "outputs": [], "execution_count": None}
            link(cell, prv[0])
        return cell

    for op in ops:
        kind = op["op"]
        if kind == "add":
            cell = dict(op["cell"])
            cell.setdefault("cell_type", "code")
            cell.setdefault("source", "")
            cell.setdefault("metadata", {})
            if cell["cell_type"] == "code":
                cell.setdefault("outputs", [])
                cell.setdefault("execution_count", None)
            added.append(cell["id"])
            if "after" in op:
                anchor = by_id.get(op["after"])
                after = prv[0] if anchor is None else id(anchor)
            elif "before" in op:
                anchor = by_id.get(op["before"])
                after = prv[0] if anchor is None else prv[id(anchor)]
            else:
                after = 0 if op.get("at") == "start" else prv[0]
            link(cell, after)
            by_id[cell["id"]] = cell
        elif kind == "update":
            existing(op["id"]).update({k: v for k, v in op.items() if k not in ("op", "id")})
        elif kind == "merge":
            merge(existing(op["id"]).setdefault("metadata", {}), op["metadata"])
        elif kind == "toggle":
            cell = by_id.get(op["id"])
            if cell is not None:
                meta = cell.setdefault("metadata", {})
                if op["key"][0] in meta:
                    del meta[op["key"][0]]
                else:
                    meta[op["key"][0]] = True
        elif kind == "delete":
            cell = by_id.pop(op["id"], None)
            if cell is not None:
                unlink(cell)
    cells, k = [], nxt[0]
    while k:
        cells.append(cell_of[k])
        k = nxt[k]
    nb["cells"] = cells
    text = json.dumps(nb, sort_keys=True, indent=1, ensure_ascii=False) + "\n"
    with open(path, "w") as f:
        f.write(text)
    return added, [c["id"] for c in cells]


def merge(target, patch):
    for k, v in patch.items():
        if v is None:
            target.pop(k, None)
        elif isinstance(v, dict):
            inner = target.get(k)
            if not isinstance(inner, dict):
                inner = target[k] = {}
            merge(inner, v)
        else:
            target[k] = v


class Held:
    """A notebook held for a kernel: reset through a PUT, which the watcher adopts."""

    def __init__(self, gw, rel):
        self.gw, self.rel = gw, rel
        r = requests.post(gw.url + "/api/kernels", json={"argv": IPYKERNEL, "path": rel},
                          timeout=TIMEOUT)
        r.raise_for_status()
        self.kid = r.json()["id"]

    def reset(self, text):
        r = requests.put(f"{self.gw.url}/api/contents/{self.rel}", json={"content": text},
                         timeout=TIMEOUT)
        r.raise_for_status()

    def close(self):
        requests.delete(f"{self.gw.url}/api/kernels/{self.kid}", timeout=TIMEOUT)


def file_id(path):
    """What changes when a file is written again (a save renames a new file over it)."""
    st = os.stat(path)
    return st.st_ino, st.st_mtime_ns, st.st_size


def ids_in(path):
    with open(path) as f:
        return [c["id"] for c in json.load(f)["cells"]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvar", default=DEFAULT_TOLVAR)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sizes", default="5000,20000,160000")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    tmp = tempfile.mkdtemp(prefix="tolvar-cellops-")
    gw = Tolvar(os.path.abspath(args.tolvar), tmp)
    root = os.path.join(tmp, "root")
    base = json.dumps(base_notebook(), sort_keys=True, indent=1) + "\n"
    held = None
    try:
        with open(os.path.join(root, "held.ipynb"), "w") as f:
            f.write(base)
        held = Held(gw, "held.ipynb")
        results = {}
        for workload, make in (("adds", adds), ("mixed", mixed)):
            for n in sizes:
                body = json.dumps({"ops": make(n)}).encode()
                for target in ("file", "held"):
                    rel = "file.ipynb" if target == "file" else "held.ipynb"
                    path = os.path.join(root, rel)
                    peer = os.path.join(tmp, "peer.ipynb")
                    ours, answered, theirs = [], [], []
                    for r in range(args.rounds):
                        if target == "file":
                            with open(path, "w") as f:
                                f.write(base)
                        else:
                            held.reset(base)
                        with open(peer, "w") as f:
                            f.write(base)
                        before = file_id(path)
                        got = {}
                        for side in in_turn(("tolvar", "python"), r):
                            start = time.perf_counter()
                            if side == "python":
                                got["python"] = python_edit(peer, body)
                                theirs.append(time.perf_counter() - start)
                                continue
                            resp = requests.post(f"{gw.url}/api/cells/{rel}", data=body,
                                                 headers={"content-type": "application/json"},
                                                 timeout=TIMEOUT)
                            posted = time.perf_counter() - start
                            resp.raise_for_status()
                            if target == "held":
                                # A read of the notebook saves it first.
                                requests.get(f"{gw.url}/api/contents/{rel}",
                                             timeout=TIMEOUT).raise_for_status()
                            ours.append(time.perf_counter() - start)
                            answered.append(posted)
                            got["tolvar"] = resp.json()["added_ids"]
                        assert file_id(path) != before, f"{rel} was not written"
                        assert got["tolvar"] == got["python"][0], "the two made different cells"
                        assert ids_in(path) == got["python"][1], \
                            "the two notebooks on disk differ in their cells"
                    results[workload, target, n] = (statistics.median(ours),
                                                    statistics.median(theirs))
                    t, p = results[workload, target, n]
                    mine = f"tolvar {t * 1000:9.1f} ms" + \
                        (f" (POST {statistics.median(answered) * 1000:7.1f} ms)"
                         if target == "held" else " " * 19)
                    peer = f"python {p * 1000:9.1f} ms   tolvar/python {t / p:6.2f}"
                    print(f"{workload:5} {target:4} n={n:>7}: {mine}   {peer}", flush=True)
        print("\ngrowth from one size to the next (time ratio; exponent of n, 1 = linear):")
        for workload in ("adds", "mixed"):
            for target in ("file", "held"):
                parts = []
                for a, b in zip(sizes, sizes[1:]):
                    for who, k in (("tolvar", 0), ("python", 1)):
                        ta, tb = results[workload, target, a][k], results[workload, target, b][k]
                        parts.append(f"{who} {a}->{b}: x{tb / ta:5.2f} "
                                     f"(n^{math.log(tb / ta) / math.log(b / a):.2f})")
                print(f"{workload:5} {target:4} " + "   ".join(parts))
    finally:
        if held:
            held.close()
        gw.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
