"""rg.search and rg.find in a Luau cell of `tolvar native-kernel` against ripgrep on one tree.

    /usr/bin/python3 bench/native_search_vs_rg.py TOLVAR [TREE] [ROUNDS]

TOLVAR is a release build of the executable; TREE defaults to /usr/include; ROUNDS (at least 3,
default 5). Each query runs as a cell that builds the whole result table and returns its length
(so the time includes every match table made in Luau, but no rendering of the result), timed
from the client as the round trip of the execute request. ripgrep runs the same query with
--json (every match with its spans, as the cell gets them), and rg --files for the listing; it
is timed alone, from its start to its exit, writing into a pipe whose reader throws the bytes
away in large reads (its output is counted in a separate run that is not timed). Rounds are
interleaved, the order of the two sides alternating from round to round; times are medians; the
ratio is kernel / ripgrep. The counts of both sides are printed when they differ; the one
difference to expect: symbolic links to files are listed by rg.find and left out by
`rg --files`."""
import os
import subprocess
import sys
import tempfile
import time

from sides import NativeKernel, interleaved_medians

RG = ["rg", "--no-config", "--no-require-git", "--no-messages"]

# label, the Luau call (its options), ripgrep arguments for the same query
QUERIES = [
    ("rare literal", 'rg.search("SO_REUSEPORT", {root = ROOT})', ["-s", "SO_REUSEPORT"]),
    ("common literal", 'rg.search("int", {root = ROOT})', ["-s", "int"]),
    ("case-insensitive", 'rg.search("thread", {root = ROOT, case_sensitive = false})',
     ["-i", "thread"]),
    ("regex", r'rg.search("(struct|union|enum) [a-z_]+_(t|s) *\\{", {root = ROOT})',
     ["-s", r"(struct|union|enum) [a-z_]+_(t|s) *\{"]),
    ("with context", 'rg.search("SO_REUSEPORT", {root = ROOT, before_context = 2, '
     'after_context = 2})', ["-s", "-B", "2", "-A", "2", "SO_REUSEPORT"]),
    ("listing", "rg.find({root = ROOT})", None),
]


def rg_command(args, tree):
    return RG + (["--files"] if args is None else ["--json"] + args) + [tree]


def time_rg(args, tree):
    """Seconds from ripgrep's start to its exit; its output is read in 1 MiB pieces and dropped."""
    t = time.perf_counter()
    p = subprocess.Popen(rg_command(args, tree), stdout=subprocess.PIPE)
    fd = p.stdout.fileno()
    while os.read(fd, 1 << 20):
        pass
    p.wait()
    elapsed = time.perf_counter() - t
    p.stdout.close()
    assert p.returncode in (0, 1), f"rg exited with {p.returncode}"
    return elapsed


def count_rg(args, tree):
    """Entries of ripgrep's answer: match and context lines, or listed files (not timed)."""
    out = subprocess.run(rg_command(args, tree), stdout=subprocess.PIPE).stdout
    if args is None:
        return out.count(b"\n")
    return sum(1 for line in out.splitlines()
               if line.startswith(b'{"type":"match"') or line.startswith(b'{"type":"context"'))


def main():
    tolvar = os.path.abspath(sys.argv[1])
    tree = sys.argv[2] if len(sys.argv) > 2 else "/usr/include"
    rounds = max(3, int(sys.argv[3]) if len(sys.argv) > 3 else 5)
    with tempfile.TemporaryDirectory() as tmp, NativeKernel(tolvar, tmp) as kernel:
        kernel.cell(f"ROOT = {tree!r}")
        load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
        print(f"tree {tree}, {rounds} interleaved rounds, medians; load average {load}")
        print(f"{'query':18} {'entries':>8} {'kernel s':>9} {'rg s':>8} {'ratio':>6}")
        for label, call, rg_args in QUERIES:
            member = "paths" if rg_args is None else "matches"
            n_rg = count_rg(rg_args, tree)
            counted = {}

            def ours():
                t = time.perf_counter()
                counted["kernel"] = int(kernel.cell(f"return #{call}.{member}"))
                return time.perf_counter() - t

            k, g = interleaved_medians(rounds, [ours, lambda: time_rg(rg_args, tree)])
            n_kernel = counted["kernel"]
            if n_kernel != n_rg:
                print(f"{label}: counts differ: kernel {n_kernel}, rg {n_rg}")
            print(f"{label:18} {n_kernel:>8} {k:>9.3f} {g:>8.3f} {k / g:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
