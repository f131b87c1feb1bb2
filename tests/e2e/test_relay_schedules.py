"""The relay's promise table over schedules: fixed seeds of relay_schedules, run side by side,
each on a gateway of its own, by the driver of test_relay and held to its invariants
(check_schedule). A file of its own, so that its slow phases run beside the other rows."""
from concurrent.futures import ThreadPoolExecutor

from relay_schedules import generate
from test_relay import check_schedule, replay, run_schedule

# Seeds CI runs, side by side: a sole Luau client reading 10 KB/s for 130 s, bound, while the
# cell sends 400 MB (past the gateway's backlog, so that the kernel's publisher waits for it past
# its patience); four ipykernel clients at 200 KB/s for 104 s, then one stopped for 65 s, one
# leaving, requests, and input() answered after the flood; Luau's 1 MB displays to a fast client
# beside one reading 2 MB/s for 137 s and one stopped for 15 s, both holding it back.
SEEDS = (20, 467, 1022)


def test_schedules_keep_the_promises(tmp_path):
    with ThreadPoolExecutor(len(SEEDS)) as pool:
        runs = list(pool.map(lambda seed: run_schedule(generate(seed), tmp_path / str(seed)),
                             SEEDS))
    report = []
    for run in runs:
        broken = check_schedule(run)
        print(f"{run.schedule.describe()}\n  {'; '.join(run.notes)}; gateway +"
              f"{run.gateway_growth} MiB, kernel +{run.kernel_growth} MiB")
        if broken:
            report.append("\n".join([run.schedule.describe(), *("  " + b for b in broken),
                                     "  replay: " + replay(run.schedule)]))
    assert not report, "\n".join(report)
