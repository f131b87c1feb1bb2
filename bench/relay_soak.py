#!/usr/bin/python3
"""A soak of the relay between a kernel and its WebSocket clients over random schedules: each
row is drawn from a fresh seed by tests/e2e/relay_schedules.py (the generator the relay's
promise table runs its fixed seeds from) and run on a gateway of its own by the table's driver,
then held to the same invariants (tests/e2e/test_relay.py, check_schedule): every client not cut
gets every output in order, every idle and every reply; a client is cut only for stopping 60 s
or holding others back 10 s, with the reason logged; a fast client waits for slower ones at most
10 s each; the gateway's and the Luau kernel's memory stay within their bounds. Run after a
Release build (`make build`):

    bench/relay_soak.py [--tolvar PATH] [--minutes M] [--parallel P] [--seed S ...]

`--minutes` (default 30) runs fresh seeds, `--parallel` rows side by side (default 2), until the
time is up (rows under way finish); `--seed` runs the given seeds once each instead, to replay a
seed that broke. Prints each row as it ends, then every seed that broke an invariant with what it
broke, where its gateway's log lies, and how to replay it; exits 1 when any broke."""
import argparse
import os
import random
import shutil
import sys
import tempfile
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")
RELEASE = os.path.join(HERE, "..", "build", "release", "tolvar")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tolvar", default=os.environ.get("TOLVAR_BIN") or RELEASE)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--parallel", type=int, default=2)
    ap.add_argument("--seed", type=int, action="append", help="replay these seeds instead")
    args = ap.parse_args()
    # The table's gateway harness reads the executable from the environment when imported.
    os.environ["TOLVAR_BIN"] = os.path.abspath(args.tolvar)
    sys.path.insert(0, E2E)
    import test_relay  # noqa: E402
    from relay_schedules import generate  # noqa: E402

    lock = threading.Lock()
    broke = []

    def one(seed):
        schedule = generate(seed)
        base = Path(tempfile.mkdtemp(prefix=f"relay-soak-{seed}-"))
        began = time.monotonic()
        try:
            run = test_relay.run_schedule(schedule, base)
            broken = test_relay.check_schedule(run)
        except Exception as e:  # a row that could not run is reported as broken, not lost
            run, broken = None, [f"the row failed to run: {e!r}"]
        took = time.monotonic() - began
        with lock:
            state = "BROKE" if broken else "ok"
            print(f"[{time.strftime('%H:%M:%S')}] seed {seed}: {state} in {took:.0f} s"
                  + (f"; gateway +{run.gateway_growth} MiB, kernel +{run.kernel_growth} MiB"
                     if run else ""), flush=True)
            if broken:
                print(schedule.describe())
                for b in broken:
                    print("  " + b)
                print(f"  log: {base / 'stderr.log'}\n  replay: "
                      f"{test_relay.replay(schedule)}", flush=True)
                broke.append((schedule, broken, base))
            else:
                shutil.rmtree(base, ignore_errors=True)

    if args.seed:
        seeds = iter(args.seed)
        until = float("inf")
    else:
        draw = random.SystemRandom()
        seeds = iter(lambda: draw.randrange(1 << 32), None)
        until = time.monotonic() + args.minutes * 60
    ran = 0
    with ThreadPoolExecutor(max(1, args.parallel)) as pool:
        running = set()
        while True:
            while len(running) < args.parallel and time.monotonic() < until:
                seed = next(seeds, None)
                if seed is None:
                    break
                running.add(pool.submit(one, seed))
                ran += 1
            if not running:
                break
            _, running = wait(running, return_when=FIRST_COMPLETED)
    print(f"\n{ran} schedules, {len(broke)} broke an invariant")
    for schedule, broken, base in broke:
        print(f"  seed {schedule.seed}: {broken[0]}  (replay: {test_relay.replay(schedule)})")
    sys.exit(1 if broke else 0)


if __name__ == "__main__":
    main()
