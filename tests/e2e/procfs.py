"""What the tests and benchmarks read from /proc about other processes. A process may end between
two reads, or while one is read, and then each reader here answers "gone": a file of it that is
missing (ENOENT), a read that fails with ESRCH (it ended after the file was opened), or a stat line
that comes back empty or cut short. Any other error (a process of another user that may not be
looked at) is raised, not taken for an end. Plain Python: kernels of the tests import it too."""
import os
import time

# What reading a file of a process that has ended raises.
GONE = (FileNotFoundError, ProcessLookupError)


def read(path, mode="r"):
    """The whole file `path` of /proc; None once the process (or thread) it belongs to has gone."""
    try:
        with open(path, mode) as f:
            return f.read()
    except GONE:
        return None


def stat_fields(pid):
    """The fields of /proc/PID/stat from the state on (index 0: field 3 of proc(5), the state; 11
    and 12: user and system time; 19: the start time); None once the process has gone. The name
    before them, in parentheses, may hold anything, spaces and parentheses included."""
    line = read(f"/proc/{pid}/stat")
    if line is None:
        return None
    _, paren, rest = line.rpartition(")")
    fields = rest.split()
    # Empty, or cut before the start time: read as its process vanished.
    return fields if paren and len(fields) >= 20 else None


def state(pid):
    """The state letter of process `pid` ("R", "S", "Z", ...); None once it has gone."""
    fields = stat_fields(pid)
    return fields[0] if fields else None


def running(pid):
    """Whether process `pid` runs: neither gone nor ended and left for its parent to reap."""
    return state(pid) not in (None, "Z", "X", "x")


def process_gone(pid):
    """Whether process `pid` has ended: gone, or a zombie (a gateway reaps its children, and a
    zombie still answers kill(0))."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return not running(pid)


def cpu_ticks(pid):
    """User and system time process `pid` (all its threads) has used, in clock ticks; None once it
    has gone."""
    fields = stat_fields(pid)
    return None if fields is None else int(fields[11]) + int(fields[12])


def written(pid):
    """Bytes process `pid` has written so far (its `wchar`), to pipes and files alike; None once
    it has gone."""
    text = read(f"/proc/{pid}/io")
    for line in (text or "").splitlines():
        if line.startswith("wchar:"):
            return int(line.split()[1])
    return None


def processor_waits(pid):
    """How long each thread of process `pid` now alive has waited, runnable, for a processor
    since it started, in seconds by thread id (the second field of its schedstat); empty once
    the process has gone. A machine's load shows here; a thread that waits for anything else
    does not."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except GONE:
        return {}
    out = {}
    for task in tasks:
        fields = (read(f"/proc/{pid}/task/{task}/schedstat") or "").split()
        if len(fields) >= 2:
            out[int(task)] = int(fields[1]) / 1e9
    return out


def status(pid):
    """The lines of /proc/PID/status as a dict ("VmRSS" -> "1234 kB"); None once it has gone."""
    text = read(f"/proc/{pid}/status")
    if not text:
        return None
    return {k: v.strip() for k, _, v in (line.partition(":") for line in text.splitlines())}


def status_kib(pid, key="VmRSS"):
    """A size of /proc/PID/status in KiB ("VmRSS", "VmHWM", "RssAnon"); None once the process has
    gone, or where the system gives no such line."""
    value = (status(pid) or {}).get(key)
    return None if value is None else int(value.split()[0])


def command_line(pid):
    """The arguments process `pid` was started with; none once it has gone (or is a zombie)."""
    raw = read(f"/proc/{pid}/cmdline", "rb")
    return raw.decode(errors="replace").split("\0")[:-1] if raw else []


def process_ids():
    """The processes /proc lists now (any may be gone by the time it is looked at)."""
    return [int(e) for e in os.listdir("/proc") if e.isdigit()]


def processes_with(argv):
    """The processes whose command line is exactly `argv` now."""
    return [pid for pid in process_ids() if command_line(pid) == list(argv)]


def await_processes(argv, count=1, timeout=60.0):
    """The processes whose command line is exactly `argv`, once at least `count` show it. A
    process a shell forks shows the shell's command line until it has started its program, which
    may come after what the shell prints next: a look right after that output can miss it.
    TimeoutError when fewer show it within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        pids = processes_with(argv)
        if len(pids) >= count:
            return pids
        if time.monotonic() > deadline:
            raise TimeoutError(f"{len(pids)} of {count} processes {list(argv)} after {timeout} s")
        time.sleep(0.02)


def children(pid):
    """The child processes of process `pid`, of all its threads; none once it has gone (a thread
    that ends meanwhile is passed over)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except GONE:
        return []
    out = []
    for task in tasks:
        out += [int(c) for c in (read(f"/proc/{pid}/task/{task}/children") or "").split()]
    return out


def descriptors(pid):
    """What the open descriptors of process `pid` point to, by number ("socket:[123]",
    "/path"); those closed meanwhile are passed over, and none once it has gone. A
    PermissionError for another user's process when this one may not trace it."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except GONE:
        return {}
    out = {}
    for fd in fds:
        try:
            out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except GONE:
            pass
    return out


def listening_ports(pid):
    """The TCP ports process `pid` listens on: its socket descriptors matched against the
    listening rows of its own network namespace's tables. Empty once it has ended; a
    PermissionError for another user's process when this one may not trace it."""
    inodes = {t[8:-1] for t in descriptors(pid).values() if t.startswith("socket:[")}
    ports = set()
    for table in ("tcp", "tcp6"):
        # A table is missing also where the system has no IPv6.
        for row in (read(f"/proc/{pid}/net/{table}") or "").splitlines()[1:]:
            cols = row.split()
            if cols[3] == "0A" and cols[9] in inodes:
                ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def tcp_states(pid):
    """The TCP connections of the network namespace process `pid` lives in, as
    {(local port, remote port): state}, the state as proc(5) writes it ("01" established, "04"
    FIN-WAIT-1 once the local side has closed, ...). A side that closed is seen here at once,
    where its peer hears of it only once it has read what came before. Empty once it has
    ended."""
    out = {}
    for table in ("tcp", "tcp6"):
        for row in (read(f"/proc/{pid}/net/{table}") or "").splitlines()[1:]:
            cols = row.split()
            local, remote = cols[1].rsplit(":", 1)[1], cols[2].rsplit(":", 1)[1]
            out[(int(local, 16), int(remote, 16))] = cols[3]
    return out


def holdings(pid):
    """What process `pid` holds now, as lines of text, for the report of one that did not end
    when told to: each thread's name, state, the kernel function it sleeps in and its kernel
    stack (where the system shows it), its open descriptors, and its children with their states
    and command lines. Empty once it has gone."""
    try:
        tasks = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except GONE:
        return []
    out = [f"process {pid} ({state(pid)}): {' '.join(command_line(pid))[:300]}"]
    for task in tasks:
        base = f"/proc/{pid}/task/{task}"
        try:
            name = (read(f"{base}/comm") or "?").strip()
            fields = (read(f"{base}/stat") or "").rpartition(")")[2].split()
            wchan = (read(f"{base}/wchan") or "").strip() or "-"
            syscall = (read(f"{base}/syscall") or "").split()[:1]
        except OSError as e:  # a stack or syscall another user's process keeps to itself
            out.append(f"  thread {task}: unreadable ({e})")
            continue
        out.append(f"  thread {task} {name}: state {fields[0] if fields else '?'}, wchan {wchan}"
                   f", syscall {syscall[0] if syscall else '?'}")
        try:
            stack = read(f"{base}/stack") or ""
        except OSError:
            stack = ""
        out += [f"    {frame}" for frame in stack.splitlines()[:6]]
    try:
        fds = descriptors(pid)
    except OSError as e:
        fds = {}
        out.append(f"  descriptors unreadable ({e})")
    out += [f"  fd {fd} -> {target}" for fd, target in sorted(fds.items())]
    for child in children(pid):
        out.append(f"  child {child} ({state(child)}): {' '.join(command_line(child))[:300]}")
    return out


def holders(target):
    """The processes that hold a descriptor pointing to `target` ("pipe:[123]"), with a command
    line each; those that end meanwhile, or that this one may not look into, are passed over."""
    out = []
    for pid in process_ids():
        try:
            if target in descriptors(pid).values():
                out.append((pid, " ".join(command_line(pid))[:300]))
        except OSError:
            pass
    return out
