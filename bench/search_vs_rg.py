"""The measuring half of search_vs_rg.sh: GET /api/search on the running gateway against ripgrep.

    search_vs_rg.py TOLVAR TREE ROUNDS
    search_vs_rg.py --make-notebooks DIR COUNT

For each query the route (over HTTP, keep-alive) and `rg -c` with the same case rule are timed in
interleaved rounds (the order rotates every round), `rg -l` beside them for reference; the times
are medians and the ratio is route / `rg -c`. `rg -c` reads every matching line of a file; `rg -l`
stops at a file's first match, as the route does. Both must list the same files, those with a
matching line that is not UTF-8 among them (how many is printed); the one difference that is
documented is counted and checked, any other is printed and fails the run:
  - name walk: symbolic links are listed by the route only (`rg --files` leaves them out).
The gateway's resident size is printed before the searches, after the first of each query and
at the end.
"""
import http.client
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from procfs import status_kib  # noqa: E402

# label, route query, rg arguments (the same case rule)
QUERIES = [
    ("rare literal", {"q": "SO_REUSEPORT"}, ["-S", "SO_REUSEPORT"]),
    ("common literal", {"q": "return", "case": "sensitive"}, ["-s", "return"]),
    ("case-insensitive literal", {"q": "Thread", "case": "insensitive"}, ["-i", "Thread"]),
    ("regex", {"q": r"(struct|union|enum) [a-z_]+_(t|s) *\{"},
     ["-S", r"(struct|union|enum) [a-z_]+_(t|s) *\{"]),
    ("no match", {"q": "zqxj_no_such_token"}, ["-S", "zqxj_no_such_token"]),
    # Latin-1 headers and documents hold copyright lines that are not UTF-8.
    ("copyright lines", {"q": "Copyright", "case": "sensitive"}, ["-s", "Copyright"]),
    ("name walk", {}, None),
]

RG = ["rg", "--no-config", "--no-require-git", "--no-messages"]

WORDS = ("return value result data frame model train test plot figure axis thread lock "
         "queue error handle parse token buffer index array matrix vector").split()


def make_notebooks(folder, count):
    rnd = random.Random(7)
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        cells = []
        for j in range(rnd.randint(4, 30)):
            if rnd.random() < 0.3:
                src = [f"## {' '.join(rnd.choices(WORDS, k=3)).title()}\n",
                       " ".join(rnd.choices(WORDS, k=40)) + "\n"]
                cells.append({"cell_type": "markdown", "id": f"m{i}-{j}", "metadata": {},
                              "source": src})
            else:
                lines = [f"def f_{i}_{j}(x):\n"]
                lines += [f"    {w} = x + {k}\n" for k, w in enumerate(rnd.choices(WORDS, k=8))]
                lines.append("    return x\n" if rnd.random() < 0.5 else "    pass\n")
                if rnd.random() < 0.01:
                    lines.append("# SO_REUSEPORT\n")
                cells.append({"cell_type": "code", "id": f"c{i}-{j}", "metadata": {},
                              "execution_count": j, "outputs": [], "source": lines})
        nb = {"cells": cells, "metadata": {"kernelspec": {"name": "python3"}},
              "nbformat": 4, "nbformat_minor": 5}
        with open(os.path.join(folder, f"nb-{i:04d}.ipynb"), "w") as f:
            json.dump(nb, f, indent=1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    """The resident size of a process that must still run."""
    kib = status_kib(pid, "VmRSS")
    if kib is None:
        raise RuntimeError(f"no resident size of process {pid}: it has ended")
    return kib / 1024


class Gateway:
    def __init__(self, exe, tree, env):
        self.port = free_port()
        self.proc = subprocess.Popen([exe, "--port", str(self.port), "--root", tree], cwd=tree,
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the gateway did not start: " +
                                       self.proc.stderr.read().decode(errors="replace"))
                time.sleep(0.05)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def search(self, params):
        """Seconds from request to the whole answer, and the paths."""
        q = urllib.parse.urlencode({**params, "timeout_ms": "60000"})
        t0 = time.perf_counter()
        self.conn.request("GET", "/api/search?" + q)
        r = self.conn.getresponse()
        body = r.read()
        t = time.perf_counter() - t0
        if r.status != 200:
            raise RuntimeError(f"{params}: {r.status} {body[:300]!r}")
        doc = json.loads(body)
        if not doc["complete"]:
            raise RuntimeError(f"{params}: the deadline cut the search short")
        return t, set(doc["paths"])

    def stop(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait(timeout=30)


def run_rg(args, tree, env):
    """Seconds and stdout of one rg run in the tree."""
    t0 = time.perf_counter()
    p = subprocess.run(RG + args, cwd=tree, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    if p.returncode not in (0, 1):
        raise RuntimeError(f"rg {args} exited with {p.returncode}")
    return t, p.stdout


def rg_paths(out, counted):
    """The listed paths as the route writes them (non-UTF-8 bytes as U+FFFD)."""
    paths = set()
    for line in out.split(b"\n"):
        if not line:
            continue
        if counted:
            line = line.rsplit(b":", 1)[0]
        paths.add(line.decode("utf-8", "replace"))
    return paths


def non_utf8_matches(rg_args, tree, env):
    """How many files have a line that rg matches and that is not valid UTF-8 (one rg run)."""
    p = subprocess.run(RG + ["-N", "--with-filename", "-0"] + rg_args, cwd=tree, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    files = set()
    for line in p.stdout.split(b"\n"):
        path, _, text = line.partition(b"\0")
        try:
            text.decode("utf-8")
        except UnicodeDecodeError:
            files.add(path)
    return len(files)


def compare(label, ours, theirs, rg_args, tree, env, links):
    """'yes', with the documented differences counted; exits on any other difference."""
    only_rg, only_ours = theirs - ours, ours - theirs
    notes, bad = [], []
    if rg_args is None:
        if only_ours:
            undocumented = only_ours - links
            bad += [f"route only: {p}" for p in sorted(undocumented)[:10]]
            if len(only_ours) > len(undocumented):
                notes.append(f"{len(only_ours) - len(undocumented)} links listed by the route only")
        bad += [f"rg only: {p}" for p in sorted(only_rg)[:10]]
    else:
        bad += [f"route only: {p}" for p in sorted(only_ours)[:10]]
        bad += [f"rg only: {p}" for p in sorted(only_rg)[:10]]
        if not bad:
            n = non_utf8_matches(rg_args, tree, env)
            if n:
                notes.append(f"{n} with a non-UTF-8 matching line")
    if bad:
        print(f"{label}: the file sets differ:\n  " + "\n  ".join(bad), file=sys.stderr)
        sys.exit(1)
    return "yes" + (f" ({'; '.join(notes)})" if notes else "")


def main():
    if sys.argv[1] == "--make-notebooks":
        make_notebooks(sys.argv[2], int(sys.argv[3]))
        return
    exe, tree, rounds = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    # The same environment for both: no configuration, no global excludes from the real home.
    home = tempfile.mkdtemp(prefix="search-bench-home-")
    env = {k: v for k, v in os.environ.items()
           if k not in ("RIPGREP_CONFIG_PATH", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL")}
    env["HOME"] = home
    links = set()
    nfiles = 0
    for d, dirs, files in os.walk(tree):
        for n in dirs + files:
            p = os.path.join(d, n)
            if os.path.islink(p):
                links.add(os.path.relpath(p, tree).encode("utf-8", "surrogateescape")
                          .decode("utf-8", "replace"))
            elif n in files:
                nfiles += 1
    print(f"tree: {tree}: {nfiles} files, {len(links)} links; {os.cpu_count()} processors; "
          f"{rounds} rounds")

    gw = Gateway(exe, tree, env)
    try:
        rss0 = rss_mib(gw.proc.pid)
        for _, _, rg_args in QUERIES:  # warm the page cache
            run_rg(rg_args and ["-c"] + rg_args or ["--files"], tree, env)
        same = {}
        for label, params, rg_args in QUERIES:
            _, ours = gw.search(params)
            if rg_args is None:
                theirs = rg_paths(run_rg(["--files"], tree, env)[1], False)
            else:
                theirs = rg_paths(run_rg(["-c"] + rg_args, tree, env)[1], True)
            same[label] = (len(ours), compare(label, ours, theirs, rg_args, tree, env, links))
        rss1 = rss_mib(gw.proc.pid)

        times = {label: ([], [], []) for label, _, _ in QUERIES}
        for r in range(rounds):
            for label, params, rg_args in QUERIES:
                runs = [lambda: gw.search(params)[0]]
                if rg_args is None:
                    runs += [lambda: run_rg(["--files"], tree, env)[0]]
                else:
                    runs += [lambda a=rg_args: run_rg(["-c"] + a, tree, env)[0],
                             lambda a=rg_args: run_rg(["-l"] + a, tree, env)[0]]
                order = list(range(len(runs)))
                order = order[r % len(order):] + order[:r % len(order)]
                for k in order:
                    times[label][k].append(runs[k]())
        rss2 = rss_mib(gw.proc.pid)
    finally:
        gw.stop()

    print(f"{'query':<26} {'files':>7} {'route':>8} {'rg -c':>8} {'rg -l':>8} {'ratio':>6}  "
          "same files")
    worst = 0.0
    for label, params, rg_args in QUERIES:
        ours, c, l_ = (statistics.median(t) if t else None for t in times[label])
        ratio = ours / c
        worst = max(worst, ratio)
        l_text = f"{l_:7.3f}s" if l_ is not None else f"{'-':>8}"
        print(f"{label:<26} {same[label][0]:>7} {ours:7.3f}s {c:7.3f}s {l_text} {ratio:6.2f}  "
              f"{same[label][1]}")
    print("(name walk: rg --files in the rg -c column)")
    print(f"worst ratio {worst:.2f}")
    limit = 2 * rss0 + 32
    print(f"gateway RSS: {rss0:.1f} MiB before, {rss1:.1f} MiB after the first "
          f"{len(QUERIES)} searches, "
          f"{rss2:.1f} MiB after all rounds (bound 2x before + 32 MiB = {limit:.1f} MiB): "
          f"{'within' if max(rss1, rss2) <= limit else 'OVER'}")


if __name__ == "__main__":
    main()
