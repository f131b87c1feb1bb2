"""Schedules for the relay's promise table: what a kernel's cell sends and what each of its
WebSocket clients does meanwhile, phase by phase (reading as fast as it can, at 2 MB/s, 200 KB/s
or 10 KB/s, stopped for 5, 15 or 65 s), joining late, leaving, answering `input()`, sending
requests and interrupts. `generate(seed)` draws one from a seed, so that a row that breaks a
promise is replayed from its seed alone; test_relay_schedules.py runs a few fixed seeds and
bench/relay_soak.py fresh ones for as long as it is given. Plain data: nothing here talks to a
gateway.

Every row has a slow phase longer than the longest limit on its kernel's path, so that each
layer that may let a reader go is reached while a reader still takes bytes."""
import random
from dataclasses import dataclass, field

# The order of limits the relay keeps, in seconds, measured from the last byte a reader took:
# a client holding others back is cut once it has held them back this long in all;
HOLD_CUT = 10
# a client that takes nothing while frames wait for it is gone after this long;
GONE_CUT = 60
# the gateway's backlog drops only after nothing moved for this long;
BACKLOG_PATIENCE = 90
# the kernel framework's publisher lets its subscriber (the gateway) go only after this long.
PUBLISHER_PATIENCE = 120

# Reading paces, bytes a second; None: as fast as it can, 0: stopped.
PACES = {"fast": None, "2MB/s": 2_000_000, "200KB/s": 200_000, "10KB/s": 10_000}
STOPS = (5, 15, GONE_CUT + 5)
# The frame cap past which the gateway and the kernel framework send a notice in place of an
# output.
FRAME_CAP = 64 << 20
# Output sizes, from a line to past the frame cap. ipykernel's larger ones are printed lines.
SIZES = {"luau": (1_000, 10_000, 100_000, 1_000_000, 4_000_000, 40_000_000, 70_000_000),
         "ipykernel": (1_000, 10_000, 100_000, 1_000_000, 4_000_000, 70_000_000)}
# What one row's cell sends at most. A built-in kernel waits for its subscriber, so it may send
# past the gateway's backlog (256 MiB) and make its own publisher wait; ipykernel's publisher
# drops past 1000 queued messages instead, so its cells stay far within what the gateway reads
# without pausing, and any output missing there is the gateway's loss.
BUDGET = {"luau": (40 << 20, 420 << 20), "ipykernel": (8 << 20, 48 << 20)}
# Small messages cost the gateway more than their bytes: their count stays modest.
MAX_COUNT = 20_000
REQUESTS = ("kernel_info", "complete", "interrupt")


@dataclass(frozen=True)
class Phase:
    seconds: float
    pace: str  # a key of PACES, or "stop"

    @property
    def rate(self):
        return 0 if self.pace == "stop" else PACES[self.pace]

    def __str__(self):
        return f"{self.pace}:{self.seconds:g}s"


@dataclass(frozen=True)
class Plan:
    """One client: joins `join` seconds after the cell is sent (0: before), then reads phase by
    phase and as fast as it can once they are over; leaves (closes its socket) at `leave`
    seconds, if given; sends `requests` ((seconds, kind) pairs); answers `input()` when asked
    (the first client, which sends the cell)."""
    join: float = 0
    phases: tuple = ()
    leave: float = None
    requests: tuple = ()

    def pace_at(self, t):
        """Bytes a second at `t` seconds after the cell (None: as fast as it can, 0: stopped);
        None also before it joins and after it leaves (the caller asks `present`)."""
        at = self.join
        for p in self.phases:
            if t < at + p.seconds:
                return p.rate
            at += p.seconds
        return None

    def present(self, t):
        return t >= self.join and (self.leave is None or t < self.leave)

    def stops(self):
        """(begins, seconds) of each stop."""
        out, at = [], self.join
        for p in self.phases:
            if p.pace == "stop":
                out.append((at, p.seconds))
            at += p.seconds
        return out

    def slow_until(self):
        """When its last phase ends: it reads as fast as it can from then on."""
        return self.join + sum(p.seconds for p in self.phases)

    def __str__(self):
        parts = [f"join@{self.join:g}s"] if self.join else []
        parts += [str(p) for p in self.phases] + ["fast"]
        if self.leave is not None:
            parts.append(f"leave@{self.leave:g}s")
        parts += [f"{kind}@{t:g}s" for t, kind in self.requests]
        return " ".join(parts)


@dataclass(frozen=True)
class Schedule:
    """A row: the kernel ("luau" or "ipykernel"), bound to a notebook or not; its cell sends
    `count` outputs of `size` bytes (displays for Luau, printed lines for ipykernel), then, with
    `stdin`, asks `input()` and prints the answer; and one Plan per client."""
    seed: int
    kernel: str
    bound: bool
    size: int
    count: int
    stdin: bool
    plans: tuple = field(default_factory=tuple)

    @property
    def past_cap(self):
        return self.size > FRAME_CAP

    def longest(self):
        """The longest limit on this kernel's path."""
        return PUBLISHER_PATIENCE if self.kernel == "luau" else BACKLOG_PATIENCE

    def describe(self):
        head = (f"seed {self.seed}: {self.kernel}{' bound' if self.bound else ''}, "
                f"{self.count} x {self.size:,} B{' then input()' if self.stdin else ''}")
        return "\n".join([head] + [f"  c{i}: {p}" for i, p in enumerate(self.plans)])


def _phase(rng, long=False):
    if long:
        return Phase(0, rng.choice(("10KB/s", "200KB/s", "2MB/s")))
    if rng.random() < 0.35:
        return Phase(rng.choice(STOPS), "stop")
    return Phase(rng.choice((5, 10, 20, 40)), rng.choice(tuple(PACES)))


def generate(seed):
    """The schedule of `seed`, the same on every machine."""
    rng = random.Random(seed)
    kernel = rng.choice(("luau", "ipykernel"))
    size = rng.choice(SIZES[kernel])
    low, high = BUDGET[kernel]
    budget = rng.randint(low, high)
    count = 2 + rng.randrange(2) if size > FRAME_CAP else max(4, min(MAX_COUNT, budget // size))
    stdin = kernel == "ipykernel" and size <= FRAME_CAP and rng.random() < 0.3
    n = rng.randint(1, 4)
    plans = []
    # One client reads slowly for longer than the longest limit on the path, while it still
    # takes bytes: no layer may let it (or the gateway reading for it) go for that.
    slow = rng.randrange(n)
    longest = PUBLISHER_PATIENCE if kernel == "luau" else BACKLOG_PATIENCE
    long_phase = Phase(longest + rng.randint(5, 20), _phase(rng, long=True).pace)
    # Half the rows begin with every client at that pace: nobody holds anybody back, and the
    # kernel goes at their pace, past its backlog and its publisher's patience.
    lockstep = rng.random() < 0.5
    interrupt_left = 1
    for i in range(n):
        phases = [_phase(rng) for _ in range(rng.randint(0, 2))]
        if lockstep:
            phases.insert(0, long_phase)
        elif i == slow:
            phases.insert(rng.randint(0, len(phases)), long_phase)
        join = 0 if i == 0 or lockstep or rng.random() < 0.7 else rng.choice((2, 10, 30))
        # The first client sends the cell and answers input(): it stays.
        leave = None if i == 0 or rng.random() < 0.8 else join + rng.choice((3, 20, 70, 150))
        requests = []
        for _ in range(rng.randint(0, 2)):
            kind = rng.choice(REQUESTS)
            if kind == "interrupt":
                if not interrupt_left:
                    continue
                interrupt_left -= 1
            requests.append((join + rng.choice((1, 5, 15, 40)), kind))
        requests = tuple(r for r in sorted(requests) if leave is None or r[0] < leave)
        plans.append(Plan(join, tuple(phases), leave, requests))
    return Schedule(seed, kernel, rng.random() < 0.3, size, count, stdin, tuple(plans))
