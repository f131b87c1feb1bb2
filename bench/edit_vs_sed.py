"""ex.edit_file and ex.view_file in a Luau cell of `tolvar native-kernel` against `sed -i` and
against reading the file, on one file of short lines.

    /usr/bin/python3 bench/edit_vs_sed.py TOLVAR [LINES] [ROUNDS]

TOLVAR is a release build of the executable; LINES defaults to 160,000, ROUNDS (at least 3) to
7. The cases:
- one line changed: ex.edit_file with one c command against `sed -i 'Nc\\...'`;
- 1,000 lines changed: one ex.edit_file call with 1,000 c commands spread over the file against
  one `sed -i` with the same 1,000 commands;
- one line changed, preview: as the first, with inplace=false (nothing written), against the
  same `sed -i`;
- one line viewed: ex.view_file of one line in the middle against fs.read_text of the file, both
  in the kernel.
Both sides are timed in processor time, so that other work on the machine counts for neither:
the kernel's as what its threads spent over a cell that makes the one call, which builds the
whole result table (a collection runs before it, in a cell of its own), read from
/proc/PID/task/*/schedstat; sed's as what the finished child spent (user and system). The file
is written afresh before every timed run, untimed. Rounds are interleaved, the order of the two
sides alternating from round to round; times are medians; the ratio is kernel / peer."""
import glob
import os
import resource
import subprocess
import sys
import tempfile

from sides import NativeKernel, interleaved_medians

NEW = "CHANGED LINE"


def main():
    tolvar = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 160_000
    rounds = max(3, int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    text = "".join(f"line {i} of the text\n" for i in range(1, count + 1))
    middle = count // 2
    spread = [1 + k * (count // 1000) for k in range(1000)]
    with tempfile.TemporaryDirectory() as tmp, NativeKernel(tolvar, tmp) as kernel:
        path = os.path.join(tmp, "f.txt")
        script = os.path.join(tmp, "many.sed")
        with open(script, "w") as f:
            f.write("".join(f"{n}c\\\n{NEW}\n" for n in spread))

        def reset():
            with open(path, "w") as f:
                f.write(text)

        def kernel_seconds():
            total = 0
            for stat in glob.glob(f"/proc/{kernel.proc.pid}/task/*/schedstat"):
                try:
                    with open(stat) as f:
                        total += int(f.read().split()[0])
                except OSError:
                    pass  # a thread that ended meanwhile
            return total / 1e9

        def timed(call):
            kernel.cell("collectgarbage('collect')")
            t = kernel_seconds()
            kernel.cell(f"local r = {call}")
            return kernel_seconds() - t

        def children_seconds():
            r = resource.getrusage(resource.RUSAGE_CHILDREN)
            return r.ru_utime + r.ru_stime

        def sed(*args):
            t = children_seconds()
            subprocess.run(["sed", "-i", *args, path], check=True)
            return children_seconds() - t

        def afresh(side):
            return lambda: (reset(), side())[1]

        one = f"{{{{ONE, 'c', '{NEW}'}}}}"
        cases = [
            ("one line changed", lambda: timed(f"ex.edit_file('f.txt', {one})"),
             lambda: sed(f"{middle}c\\{NEW}"), "sed -i"),
            ("1,000 lines changed", lambda: timed("ex.edit_file('f.txt', MANY)"),
             lambda: sed("-f", script), "sed -i"),
            ("one line, preview", lambda: timed(f"ex.edit_file('f.txt', {one}, "
                                                "{inplace = false})"),
             lambda: sed(f"{middle}c\\{NEW}"), "sed -i"),
            ("one line viewed", lambda: timed(f"ex.view_file('f.txt', {middle}, {middle})"),
             lambda: timed("fs.read_text('f.txt')"), "read"),
        ]
        lines = text.splitlines()
        kernel.cell(f"ONE = ex.lnhash({middle}, {lines[middle - 1]!r})\nMANY = {{}}\n" +
                    "".join(f"table.insert(MANY, {{ex.lnhash({n}, {lines[n - 1]!r}), 'c', "
                            f"'{NEW}'}})\n" for n in spread))
        load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
        print(f"{count} lines, {len(text)} bytes, {rounds} interleaved rounds, medians; "
              f"load average {load}")
        print(f"{'case':22} {'kernel ms':>10} {'peer':>7} {'peer ms':>8} {'ratio':>6}")
        for label, ours, theirs, peer in cases:
            k, p = interleaved_medians(rounds, [afresh(ours), afresh(theirs)])
            print(f"{label:22} {k * 1e3:>10.1f} {peer:>7} {p * 1e3:>8.1f} {k / p:>6.2f}",
                  flush=True)
        # Both sides made the same change.
        reset()
        kernel.cell("ex.edit_file('f.txt', MANY)")
        with open(path) as f:
            ours = f.read()
        reset()
        sed("-f", script)
        with open(path) as f:
            assert ours == f.read(), "the two sides wrote different files"


if __name__ == "__main__":
    main()
