"""The tests' reader of /proc: a process that ends while it is read is gone, however the read
shows it, and any other failure is raised."""
import io
import os
import subprocess
import time

import pytest

import procfs
from conftest import eventually

LINE = "{pid} (a (b) c) {state} 1 1 1 0 -1 4194304 90 0 0 0 1 2 0 0 20 0 1 0 777 8 9 0\n"


def serve(monkeypatch, outcome):
    """Every /proc file procfs opens gives `outcome`: its text, or the error it raises."""
    def fake_open(path, mode="r"):
        if isinstance(outcome, BaseException):
            raise outcome
        return io.BytesIO(outcome.encode()) if "b" in mode else io.StringIO(outcome)
    monkeypatch.setattr(procfs, "open", fake_open, raising=False)


# This process answers kill(0): only what its files show decides.
@pytest.mark.parametrize("outcome, gone", [
    (ProcessLookupError(3, "No such process"), True),  # ended after the file was opened
    (FileNotFoundError(2, "No such file or directory"), True),
    ("", True),
    ("12 (a (b) c", True),
    ("12 (a (b) c) S 1 1 1 0", True),  # cut before the start time
    (LINE.format(pid=12, state="Z"), True),
    (LINE.format(pid=12, state="S"), False),
])
def test_a_process_that_vanishes_while_it_is_read_is_gone(monkeypatch, outcome, gone):
    serve(monkeypatch, outcome)
    pid = os.getpid()
    assert procfs.process_gone(pid) is gone
    assert procfs.running(pid) is not gone
    if gone and not isinstance(outcome, str):
        assert procfs.stat_fields(pid) is None and procfs.status(pid) is None
        assert procfs.command_line(pid) == [] and procfs.children(pid) == []
        assert procfs.listening_ports(pid) == set()


def test_fields_are_read_past_a_name_that_holds_parentheses(monkeypatch):
    serve(monkeypatch, LINE.format(pid=12, state="S"))
    fields = procfs.stat_fields(os.getpid())
    assert (fields[0], fields[19], procfs.cpu_ticks(os.getpid())) == ("S", "777", 3)


def test_a_failure_other_than_an_end_is_raised(monkeypatch):
    serve(monkeypatch, PermissionError(13, "Permission denied"))
    for read in (procfs.process_gone, procfs.stat_fields, procfs.status, procfs.command_line):
        with pytest.raises(PermissionError):
            read(os.getpid())


def test_a_child_is_running_then_gone_as_a_zombie_and_once_reaped():
    child = subprocess.Popen(["sleep", "600"])
    try:
        assert procfs.running(child.pid) and not procfs.process_gone(child.pid)
        # Popen returns once the exec is under way: the new command line is set a moment later.
        eventually(lambda: procfs.command_line(child.pid) == ["sleep", "600"],
                   what="the child's command line")
        child.kill()
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)  # ended, not reaped
        assert procfs.state(child.pid) == "Z" and procfs.process_gone(child.pid)
    finally:
        child.kill()
        child.wait()
    assert procfs.process_gone(child.pid)


def test_a_process_forked_by_a_shell_is_awaited_until_its_program_runs():
    # The shell prints, then starts its program only when told: what a shell's `cmd & echo`
    # may do at any time.
    nap = f"600.{os.getpid()}{time.monotonic_ns() % 10**6:06d}"
    shell = subprocess.Popen(["/bin/sh", "-c", f"echo started; read go; exec sleep {nap}"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert shell.stdout.readline() == b"started\n"
        assert procfs.processes_with(["sleep", nap]) == []
        with pytest.raises(TimeoutError):
            procfs.await_processes(["sleep", nap], timeout=0.2)
        shell.stdin.write(b"go\n")
        shell.stdin.flush()
        assert procfs.await_processes(["sleep", nap]) == [shell.pid]
    finally:
        shell.kill()
        shell.wait()
