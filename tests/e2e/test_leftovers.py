"""What a gateway leaves behind: the processes its kernels and command chains started, once a
kernel is deleted or restarted or the gateway ends (one or two SIGTERMs, kill -9), and the files it
wrote in the temporary folder, which a later gateway removes only when their owner provably no
longer runs (also from another PID namespace sharing that folder).

Each test runs gateways of its own with a TMPDIR of its own. The processes looked for carry a
marker of their own in their command line (`sleep 300.<random digits>`), found by scanning /proc."""
import os
import random
import signal
import subprocess
import threading
import uuid

import pytest
import requests

from conftest import BIN, SLOWDOWN, Server, eventually, gateway_env
from procfs import children, command_line, listening_ports, process_ids, running, state, status
from test_channels import Client
from test_kernels import IPYKERNEL, Gateway

# The most a process the gateway started may outlive a kill -9 of it: about 2 s, the keeper's
# second between SIGTERM and SIGKILL and its walk of /proc. That walk and the keeper's own start
# on its turn are the sanitized executable's steps, stretched as the gateway's are: beside a flood
# on four processors, the keeper took more than 2 s to end a chain that ends on SIGTERM.
AFTER_KILL_9 = 2.0 * SLOWDOWN


def marker():
    """A `sleep` duration no other process on the machine uses: 300 s and random digits."""
    return f"300.{random.randrange(10**9):09d}"


def alive(argv):
    """The live (not zombie) processes whose command line is exactly `argv`."""
    return [pid for pid in process_ids() if command_line(pid) == list(argv) and running(pid)]


@pytest.fixture
def sleeps():
    """Markers of `sleep` processes for the test; whatever still carries one at the end is
    killed, so a failing test leaves nothing running."""
    made = []

    def make():
        made.append(marker())
        return made[-1]

    yield make
    for mark in made:
        for pid in alive(["sleep", mark]):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def gone_within(argv, limit, what):
    eventually(lambda: not alive(argv), timeout=limit, what=what)


# A kernel and the cell that starts `sleep MARK` as a child of it, in its process group.
KERNELS = {
    "ipykernel": ({"argv": IPYKERNEL},
                  'import subprocess\nsubprocess.Popen(["sleep", "{mark}"])'),
    "luau": ({"name": "luau"}, 'os.execute("sleep {mark} &")'),
}


def delete(g, kid):
    g.delete(kid)


def restart(g, kid):
    r = g.post(f"/api/kernels/{kid}/restart")
    assert r.status_code == 200, r.text


def one_sigterm(g, kid):
    g.srv.proc.send_signal(signal.SIGTERM)
    assert g.srv.proc.wait(timeout=60) == 0


def two_sigterms(g, kid):
    g.srv.proc.send_signal(signal.SIGTERM)
    g.srv.proc.send_signal(signal.SIGTERM)
    g.srv.proc.wait(timeout=60)


def kill_9(g, kid):
    g.srv.proc.kill()
    g.srv.proc.wait()


# How the kernel ends, and how long its child may outlive that.
ENDINGS = {
    "delete": (delete, 30),
    "restart": (restart, 30),
    "one sigterm": (one_sigterm, 30),
    "two sigterms": (two_sigterms, 30),
    "kill -9": (kill_9, AFTER_KILL_9),
}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("kind", KERNELS)
def test_a_kernel_ends_with_its_process_group(tmp_path, sleeps, kind, ending):
    spec, cell = KERNELS[kind]
    end, limit = ENDINGS[ending]
    g = Gateway(tmp_path)
    try:
        kid = g.create(spec)["id"]
        mark = sleeps()
        client = Client(g, kid, uuid.uuid4().hex)
        try:
            # Not waited for: the Luau cell ends only once its background child lets go of
            # the cell's output.
            client.execute(cell.replace("{mark}", mark))
            eventually(lambda: alive(["sleep", mark]), what="the kernel's child to start")
        finally:
            client.ws.close()
        end(g, kid)
        gone_within(["sleep", mark], limit, f"the child of the {kind} kernel to end")
    finally:
        if g.srv.proc.poll() is None:
            g.srv.stop()


def test_a_kernel_child_that_left_the_group_is_left_alone(tmp_path, sleeps):
    g = Gateway(tmp_path)
    try:
        kid = g.create({"name": "luau"})["id"]
        mark = sleeps()
        client = Client(g, kid, uuid.uuid4().hex)
        try:
            client.run(f'os.execute("setsid sleep {mark} >/dev/null 2>&1 &")')
        finally:
            client.ws.close()
        eventually(lambda: alive(["sleep", mark]), what="the kernel's child to start")
        g.delete(kid)
        assert alive(["sleep", mark])
    finally:
        g.srv.stop()


def keeper_of(pid):
    """The process id of the gateway `pid`'s keeper, its child in a mode of its own."""
    for child in children(pid):
        if command_line(child)[1:] == ["process-keeper"]:
            return child
    raise AssertionError("the gateway has no keeper")


def keeper_gone(pid):
    """Ended (reaped by init once its parent is gone), its number free or taken by another."""
    return command_line(pid)[1:] != ["process-keeper"]


# Command chains and the programs they run: the allow-list, and the body with `{mark}`.
CHAINS = {
    "sleep": ("git,sleep", {"cmds": ["sleep {mark}"]}),
    "git alias": ("git", {"cmds": ["git -c alias.s='!sleep {mark}' s"]}),
    "with a time limit": ("git,sleep", {"cmds": ["sleep {mark}"], "timeout": 3}),
}


@pytest.mark.parametrize("chain", CHAINS)
def test_a_running_chain_ends_with_a_killed_gateway(tmp_path, sleeps, chain):
    allowed, body = CHAINS[chain]
    mark = sleeps()
    body = {k: ([c.replace("{mark}", mark) for c in v] if k == "cmds" else v)
            for k, v in body.items()}
    (tmp_path / "root").mkdir()
    srv = Server(tmp_path / "root", args=["--exec-allow", allowed],
                 env=dict(os.environ, TMPDIR=str(tmp_path)))

    def post():
        try:
            requests.post(srv.url + "/api/exec", json=body, timeout=120)
        except requests.ConnectionError:
            pass  # the gateway is killed while the chain runs

    poster = threading.Thread(target=post)
    poster.start()
    try:
        eventually(lambda: alive(["sleep", mark]), what="the chain to start")
        keeper = keeper_of(srv.proc.pid)
        srv.proc.kill()
        srv.proc.wait()
        gone_within(["sleep", mark], AFTER_KILL_9, "the chain to end")
        # Its work done, the keeper ends too.
        eventually(lambda: keeper_gone(keeper), what="the keeper to end")
    finally:
        if srv.proc.poll() is None:
            srv.proc.kill()
            srv.proc.wait()
        poster.join()


# A terminal whose program leaves a job behind that ignores the hang-up (nohup) and is no job of
# the shell any more (disown), then stays: `{job}` and `{shell}` are markers.
TERMINAL = ["bash", "-c", "nohup sleep {job} >/dev/null 2>&1 & disown; exec sleep {shell}"]


def start_terminal(url, job, shell):
    argv = [a.replace("{job}", job).replace("{shell}", shell) for a in TERMINAL]
    r = requests.post(url + "/api/terminals", json={"argv": argv}, timeout=60)
    assert r.status_code in (200, 201), r.text
    eventually(lambda: alive(["sleep", job]) and alive(["sleep", shell]),
               what="the terminal's job to start")
    return r.json()["name"]


def test_what_a_terminal_left_running_ends_with_a_killed_gateway(tmp_path, sleeps):
    (tmp_path / "root").mkdir()
    srv = Server(tmp_path / "root", env=dict(os.environ, TMPDIR=str(tmp_path)))
    try:
        job, shell = sleeps(), sleeps()
        start_terminal(srv.url, job, shell)
        srv.proc.kill()
        srv.proc.wait()
        gone_within(["sleep", job], AFTER_KILL_9, "the terminal's job to end")
        gone_within(["sleep", shell], AFTER_KILL_9, "the terminal's program to end")
    finally:
        if srv.proc.poll() is None:
            srv.proc.kill()
            srv.proc.wait()


def reaped(pid):
    """Neither running nor left a zombie: its number is free, or another process's."""
    return state(pid) != "Z" and keeper_gone(pid)


def test_a_killed_keeper_is_replaced_and_the_next_ends_everything(tmp_path, sleeps):
    """A keeper killed is reaped, logged and replaced by one told every kernel session, chain
    group and terminal session still running: a kill -9 of the gateway then leaves nothing."""
    (tmp_path / "root").mkdir()
    log = tmp_path / "stderr.log"
    srv = Server(tmp_path / "root", args=["--exec-allow", "sleep"], log=log,
                 env=dict(os.environ, TMPDIR=str(tmp_path)))
    kernel_child, chain, job, shell = sleeps(), sleeps(), sleeps(), sleeps()

    def post_chain():
        try:
            requests.post(srv.url + "/api/exec", json={"cmds": [f"sleep {chain}"]}, timeout=120)
        except requests.ConnectionError:
            pass  # the gateway is killed while the chain runs

    poster = threading.Thread(target=post_chain)
    try:
        r = requests.post(srv.url + "/api/kernels", json={"name": "luau"}, timeout=120)
        assert r.status_code == 201, r.text
        client = Client(srv, r.json()["id"], uuid.uuid4().hex)
        try:
            client.execute(f'os.execute("sleep {kernel_child} &")')
            eventually(lambda: alive(["sleep", kernel_child]), what="the kernel's child to start")
        finally:
            client.ws.close()
        poster.start()
        eventually(lambda: alive(["sleep", chain]), what="the chain to start")
        start_terminal(srv.url, job, shell)

        first = keeper_of(srv.proc.pid)
        os.kill(first, signal.SIGKILL)
        eventually(lambda: reaped(first), what="the killed keeper to be reaped")

        def replaced():
            try:
                return keeper_of(srv.proc.pid)
            except AssertionError:
                return None

        second = eventually(replaced, what="a new keeper")
        assert second != first
        assert "process keeper ended (signal: 9 (SIGKILL))" in log.read_text()

        srv.proc.kill()
        srv.proc.wait()
        for mark, what in ((kernel_child, "the kernel's child"), (chain, "the chain"),
                           (job, "the terminal's job"), (shell, "the terminal's program")):
            gone_within(["sleep", mark], AFTER_KILL_9, f"{what} to end")
        eventually(lambda: keeper_gone(second), what="the second keeper to end")
    finally:
        if srv.proc.poll() is None:
            srv.proc.kill()
            srv.proc.wait()
        if poster.ident is not None:
            poster.join()


# Inside a PID namespace of its own (and a user namespace, where this process's user may steer
# the numbers new processes get): a keeper whose writer ends, a kept session leader that outlives
# SIGTERM, and then a new process that takes the leader's number once it is free and leads a
# session of its own. The script prints whether that process survived the keeper.
NUMBER_TAKEN = r"""
import os, select, signal, subprocess, sys, time
keeper = subprocess.Popen([sys.argv[1], "process-keeper"], stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL)
leader = subprocess.Popen(
    [sys.executable, "-c", "import signal, threading; "
     "signal.signal(signal.SIGTERM, lambda *_: print('term', flush=True)); "
     "print('ready', flush=True); threading.Event().wait()"],
    stdout=subprocess.PIPE, start_new_session=True)
assert leader.stdout.readline() == b"ready\n"
with open(f"/proc/{leader.pid}/stat") as f:
    start = f.read().rsplit(")", 1)[1].split()[19]
keeper.stdin.write(sys.argv[2].format(id=leader.pid, start=start).encode())
keeper.stdin.close()  # the writer's end
if not select.select([leader.stdout], [], [], 60)[0]:
    sys.exit("the keeper sent no SIGTERM")
assert leader.stdout.readline() == b"term\n"
# The keeper has sent its SIGTERM; it waits for its SIGKILL until the number is taken, by a
# process that starts in a later clock tick than the writer's end (start times come in ticks).
os.kill(keeper.pid, signal.SIGSTOP)
tick = lambda: time.clock_gettime_ns(time.CLOCK_BOOTTIME) * os.sysconf("SC_CLK_TCK") // 10**9
now = tick()
while tick() == now:
    time.sleep(0.001)
leader.kill()
leader.wait()
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(leader.pid - 1))
taker = subprocess.Popen(["sleep", "300"], start_new_session=True)
assert taker.pid == leader.pid, (taker.pid, leader.pid)
os.kill(keeper.pid, signal.SIGCONT)
keeper.wait()
print("survived" if taker.poll() is None else f"ended {taker.returncode}", flush=True)
taker.kill()
"""

STEERED = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc",
           "--kill-child"]


@pytest.mark.parametrize("line", ["+{id} {start}\n", "+{id}\n"],
                         ids=["with the leader's start", "number alone"])
def test_the_keeper_spares_a_process_that_took_a_kept_number(line):
    p = subprocess.run(STEERED + ["/bin/sh", "-c", "echo 100 > /proc/sys/kernel/ns_last_pid"],
                       capture_output=True, timeout=60)
    if p.returncode != 0:
        pytest.skip(f"{' '.join(STEERED)} with ns_last_pid is not allowed here: "
                    f"{p.stderr.decode(errors='replace').strip()}")
    p = subprocess.run(STEERED + ["/usr/bin/python3", "-c", NUMBER_TAKEN, BIN, line],
                       capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    assert p.stdout.decode().strip() == "survived"


def owned(tmp, kinds=("tolvar-kernel-", "tolvar-rc-")):
    return sorted(p.name for p in tmp.iterdir() if p.name.startswith(kinds))


def leave_files(url):
    """A Luau kernel (its connection file) and a terminal with a start-up file (its folder)."""
    r = requests.post(url + "/api/kernels", json={"name": "luau"}, timeout=120)
    assert r.status_code == 201, r.text
    r = requests.post(url + "/api/terminals", timeout=60,
                      json={"argv": ["sh", "-c", "sleep 600"], "rc": "a secret\n"})
    assert r.status_code in (200, 201), r.text


def test_a_dead_gateways_files_go_at_the_next_start(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp))
    for name in ("killed", "next"):
        (tmp_path / name).mkdir()
    killed = Server(tmp_path / "killed", env=env)
    try:
        leave_files(killed.url)
        left = owned(tmp)
        assert [n.split("-")[1] for n in left] == ["kernel", "rc"]
    finally:
        killed.proc.kill()
        killed.proc.wait()
    # Files whose name tells no gateway stay.
    foreign = ["tolvar-kernel-0123456789abcdef0123456789abcdef.json", "tolvar-rc-notes"]
    (tmp / foreign[0]).write_text("{}")
    (tmp / foreign[1]).mkdir()
    assert owned(tmp) == sorted(left + foreign)
    nxt = Server(tmp_path / "next", env=env)
    try:
        assert owned(tmp) == sorted(foreign)
    finally:
        nxt.stop()
    assert owned(tmp) == sorted(foreign)


# A PID namespace of its own, with a /proc that shows it: as in a container sharing /tmp.
UNSHARE = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"]


def unshare_refused():
    try:
        p = subprocess.run(UNSHARE + ["true"], capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    return p.returncode != 0 and (p.stderr.decode(errors="replace").strip() or "refused")


@pytest.fixture
def unshare():
    why = unshare_refused()
    if why:
        pytest.skip(f"{' '.join(UNSHARE)} is not allowed here: {why}")


def test_a_gateway_in_another_pid_namespace_keeps_its_files(tmp_path, unshare):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = gateway_env(dict(os.environ, TMPDIR=str(tmp)))
    for name in ("inside", "host"):
        (tmp_path / name).mkdir()
    # The gateway is process 1 of its namespace, and the child of `unshare`.
    inside = subprocess.Popen(
        UNSHARE + [BIN, "--port", "0", "--root", str(tmp_path / "inside")], env=env,
        cwd=str(tmp_path / "inside"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def port_of_gateway():
        ports = set().union(*(listening_ports(pid) for pid in children(inside.pid)))
        return ports.pop() if len(ports) == 1 else None

    try:
        eventually(lambda: port_of_gateway() is not None or inside.poll() is not None,
                   timeout=60, what="the gateway in its namespace to listen")
        assert inside.poll() is None, "the gateway in its namespace ended"
        url = f"http://127.0.0.1:{port_of_gateway()}"
        leave_files(url)
        theirs = owned(tmp)
        assert len(theirs) == 2
        host = Server(tmp_path / "host", env=dict(os.environ, TMPDIR=str(tmp)))
        try:
            assert owned(tmp) == theirs
            r = requests.get(url + "/api/kernels", timeout=60)
            assert r.status_code == 200 and r.json()[0]["execution_state"] == "alive"
        finally:
            host.stop()
        assert owned(tmp) == theirs
    finally:
        # unshare itself ignores SIGTERM: the gateway, its child, gets it.
        for pid in children(inside.pid):
            os.kill(pid, signal.SIGTERM)
        inside.wait(timeout=60)


def test_a_chain_ends_with_a_killed_gateway_whose_session_lies_outside_its_namespace(
        tmp_path, sleeps, unshare):
    """A gateway started inside a PID namespace by a process outside it (as a service manager or
    a CI runner may start it) sees its own session, and so its chains' sessions, as number 0:
    the keeper must find them all the same."""
    (tmp_path / "root").mkdir()
    mark = sleeps()
    # The namespace's first process stays, so that killing the gateway, its child, ends only
    # the gateway.
    inside = subprocess.Popen(
        UNSHARE + ["/bin/sh", "-c", '"$@"; exec sleep 300', "sh", BIN, "--port", "0",
                   "--root", str(tmp_path / "root"), "--exec-allow", "sleep"],
        env=gateway_env(dict(os.environ, TMPDIR=str(tmp_path))), cwd=str(tmp_path / "root"),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def gateway():
        for first in children(inside.pid):
            for pid in children(first):
                if command_line(pid)[:1] == [BIN] and listening_ports(pid):
                    return pid
        return None

    poster = None
    try:
        pid = eventually(lambda: gateway() or inside.poll() is not None,
                         timeout=60, what="the gateway in its namespace to listen")
        assert inside.poll() is None, "the namespace ended"
        fields = status(pid)
        assert fields, "the gateway in its namespace ended"
        sessions = fields["NSsid"].split()
        assert sessions[-1] == "0", f"its session is visible inside: {sessions}"
        url = f"http://127.0.0.1:{listening_ports(pid).pop()}"

        def post():
            try:
                requests.post(url + "/api/exec", json={"cmds": [f"sleep {mark}"]}, timeout=120)
            except requests.ConnectionError:
                pass  # the gateway is killed while the chain runs

        poster = threading.Thread(target=post)
        poster.start()
        eventually(lambda: alive(["sleep", mark]), what="the chain to start")
        os.kill(pid, signal.SIGKILL)
        gone_within(["sleep", mark], AFTER_KILL_9, "the chain to end")
    finally:
        inside.kill()  # --kill-child: the whole namespace goes with it
        inside.wait(timeout=60)
        if poster is not None:
            poster.join()
