"""The kernel framework's shell through the toy kernel: request priorities, executions one at a
time and fully framed, the other shell requests, aborts after errors and interrupts, the shell's
own shutdown, a failing language, and the conformance suite of jupyter_kernel_test."""
import json
import os
import signal
import subprocess

import pytest

from velkin_harness import (TIMEOUT, kernel, kernel_factory, ready_client, running,  # noqa: F401
                            toy_path)

HERE = os.path.dirname(os.path.abspath(__file__))
ABORTED = "aborted"


# How long a gate cell sleeps: far longer than the requests behind it take to reach the shell.
GATE_MS = 3000


def queued_behind(k, shell, sub, requests):
    """Runs a sleeping cell and sends `requests`, (msg_type, content, metadata) each, behind it;
    returns (the cell, the requests) once a kernel_info, answered while the cell still runs,
    shows that they are all in the shell's queue."""
    gate = running(k, shell, sub, f"sleep {GATE_MS}")
    sent = [k.send(shell, t, c, metadata=m) for t, c, m in requests]
    info = k.send(shell, "kernel_info_request")
    first = k.recv(shell)
    assert first["parent_header"]["msg_id"] == info["header"]["msg_id"], "the gate ended early"
    return gate, sent


def executes(*codes, **metadata):
    return [("execute_request", {"code": c}, metadata) for c in codes]


def framed(k, sub, req):
    """(msg_type, content) of each iopub message of `req`, from busy to idle."""
    return [(m["msg_type"], m["content"]) for m in k.iopub_until_idle(sub, req)]


def replies(k, shell, count):
    """The next `count` shell replies as (parent msg_id, msg_type, content)."""
    out = []
    for _ in range(count):
        r = k.recv(shell)
        out.append((r["parent_header"]["msg_id"], r["msg_type"], r["content"]))
    return out


def send_raw(k, sock, msg_type, content):
    """A signed request whose content may be any JSON value (jupyter_client wants objects)."""
    msg = k.session.msg(msg_type, {})
    parts = [k.session.pack(p) for p in (msg["header"], {}, {}, content)]
    sock.send_multipart([b"<IDS|MSG>", k.session.sign(parts), *parts])
    return msg


def aborted_reply(count):
    return {"status": ABORTED, "execution_count": count, "user_expressions": {}, "payload": []}


BUSY = ("status", {"execution_state": "busy"})
IDLE = ("status", {"execution_state": "idle"})


# Readiness and kernel information

def test_jupyter_client_waits_until_ready_and_runs_a_cell(kernel):
    with ready_client(kernel) as kc:
        seen = []
        reply = kc.execute_interactive("out hi", output_hook=seen.append, timeout=TIMEOUT)
        assert reply["content"]["status"] == "ok"
        assert [m["content"]["text"] for m in seen if m["msg_type"] == "stream"] == ["hi\n"]


def test_kernel_info_on_the_shell_is_framed(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    req = kernel.send(shell, "kernel_info_request")
    reply = kernel.recv(shell)
    assert list(reply["content"]) == [
        "status", "protocol_version", "implementation", "implementation_version", "banner",
        "language_info", "help_links", "debugger", "supported_features"]
    c = reply["content"]
    assert (c["status"], c["protocol_version"], c["help_links"], c["debugger"],
            c["supported_features"]) == ("ok", "5.3", [], False, [])
    assert c["language_info"]["name"] == "toy"
    assert framed(kernel, sub, req) == [BUSY, IDLE]


def test_subshells_are_announced_when_offered(kernel_factory):
    k = kernel_factory(env={"VELKIN_TOY_SUBSHELLS": "1"})
    k.subscriber()
    reply = k.request(k.dealer("shell"), "kernel_info_request")
    assert reply["content"]["supported_features"] == ["kernel subshells"]


# Requests the engine answers itself

def test_connect_and_other_requests_are_answered_without_status(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    connect = kernel.request(shell, "connect_request")
    assert list(connect["content"]) == ["shell_port", "iopub_port", "stdin_port", "control_port",
                                        "hb_port"]
    assert connect["content"]["shell_port"] == kernel.port("shell")
    for msg_type, reply_type in [("interrupt_request", "interrupt_reply"),
                                 ("debug_request", "debug_reply"),
                                 ("a_request_b_request", "a_reply_b_reply")]:
        reply = kernel.request(shell, msg_type)
        assert (reply["msg_type"], reply["content"]) == (reply_type, {"status": "ok"})
    kernel.send(shell, "custom_message")
    # Nothing was published for any of them: the first status is the kernel_info's.
    info = kernel.send(shell, "kernel_info_request")
    assert kernel.recv(shell)["parent_header"]["msg_id"] == info["header"]["msg_id"]
    assert kernel.recv(sub)["parent_header"]["msg_id"] == info["header"]["msg_id"]


# Required fields

@pytest.mark.parametrize("msg_type, content, reply", [
    ("complete_request", {}, {
        "status": "error", "ename": "MissingField",
        "evalue": "missing required fields: code, cursor_pos", "traceback": [], "matches": [],
        "cursor_start": 0, "cursor_end": 0, "metadata": {}}),
    ("inspect_request", {"code": "x"}, {
        "status": "error", "ename": "MissingField", "evalue": "missing required fields: cursor_pos",
        "traceback": [], "found": False, "data": {}, "metadata": {}}),
    ("history_request", [], {
        "status": "error", "ename": "MissingField",
        "evalue": "missing required fields: hist_access_type", "traceback": [], "history": []}),
    ("is_complete_request", {"cod": 1}, {
        "status": "error", "ename": "MissingField", "evalue": "missing required fields: code",
        "traceback": [], "indent": ""}),
])
def test_missing_fields_are_answered_without_status(kernel, msg_type, content, reply):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    req = send_raw(kernel, shell, msg_type, content)
    got = kernel.recv(shell)
    assert got["parent_header"]["msg_id"] == req["header"]["msg_id"]
    assert list(got["content"].items()) == list(reply.items())
    info = kernel.send(shell, "kernel_info_request")
    kernel.recv(shell)
    assert kernel.recv(sub)["parent_header"]["msg_id"] == info["header"]["msg_id"]


@pytest.mark.parametrize("content, echoed", [
    ({"code": "out x", "cursor_pos": None}, {"code": "out x", "cursor_pos": 0,
                                             "detail_level": 0}),
    ({"code": 7, "cursor_pos": 3, "detail_level": 1}, {"code": "", "cursor_pos": 3,
                                                       "detail_level": 1}),
    ({"code": "a", "cursor_pos": -1, "detail_level": 1.5}, {"code": "a", "cursor_pos": 0,
                                                           "detail_level": 0}),
])
def test_inspect_fields_reach_the_language(kernel, content, echoed):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    req = kernel.send(shell, "inspect_request", content)
    reply = kernel.recv(shell)
    assert reply["content"]["data"]["application/json"] == echoed
    assert framed(kernel, sub, req) == [BUSY, IDLE]


def test_execute_without_code_aborts_what_is_queued(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    sleep, sent = queued_behind(kernel, shell, sub, [("execute_request", {"silent": False}, {}),
                                                      *executes("out 0", "out 1")])
    bad, queued = sent[0], sent[1:]
    got = replies(kernel, shell, 4)
    assert [g[0] for g in got] == [m["header"]["msg_id"] for m in [sleep, bad, *queued]]
    error = {"status": "error", "ename": "MissingField",
             "evalue": "missing required fields: code", "traceback": [], "execution_count": 1,
             "user_expressions": {}, "payload": []}
    assert list(got[1][2].items()) == list(error.items())
    assert framed(kernel, sub, bad) == [BUSY, ("error", error), IDLE]
    for q, g in zip(queued, got[2:]):
        assert g[2] == aborted_reply(1)
        assert framed(kernel, sub, q) == [BUSY, IDLE]


# Order of service

def test_priorities_order_the_queue_and_other_requests_go_first(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    cells = [("p1", 1), ("p5a", 5), ("p5b", 5), ("s9", "9")]
    # The kernel_info sent last is answered first, while the gate still runs.
    sleep, sent = queued_behind(kernel, shell, sub, [
        ("execute_request", {"code": f"out {name}"}, {"priority": priority})
        for name, priority in cells])
    order = {m["header"]["msg_id"]: name for (name, _), m in zip(cells, sent)}
    order[sleep["header"]["msg_id"]] = "gate"
    got = [order[g[0]] for g in replies(kernel, shell, 5)]
    assert got == ["gate", "p5a", "p5b", "p1", "s9"]


def test_negative_priority_goes_behind_and_true_counts_as_none(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    sleep, sent = queued_behind(kernel, shell, sub, [*executes("out low", priority=-1),
                                                      *executes("out t", priority=True),
                                                      *executes("out p")])
    low, flag, plain = sent
    got = [g[0] for g in replies(kernel, shell, 4)]
    assert got == [m["header"]["msg_id"] for m in [sleep, flag, plain, low]]


# Executions

def test_cell_is_framed_and_counted(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    code = 'out x\nresult {"text/plain": "1"}'
    req = kernel.send(shell, "execute_request", {"code": code, "user_expressions": {"a": "b"}})
    reply = kernel.recv(shell)
    assert reply["content"] == {"status": "ok", "execution_count": 1,
                                "user_expressions": {"a": "b"}, "payload": []}
    assert framed(kernel, sub, req) == [
        BUSY, ("execute_input", {"code": code, "execution_count": 1}),
        ("stream", {"name": "stdout", "text": "x\n"}),
        ("execute_result", {"execution_count": 1, "data": {"text/plain": "1"}, "metadata": {}}),
        IDLE]

    msgs, reply = kernel.execute(shell, sub, code, silent=True)
    assert [m["msg_type"] for m in msgs] == ["status", "status"]
    assert reply["content"]["execution_count"] == 1
    msgs, reply = kernel.execute(shell, sub, "out y", store_history=False)
    assert msgs[1]["content"] == {"code": "out y", "execution_count": 1}
    assert reply["content"]["execution_count"] == 1
    msgs, reply = kernel.execute(shell, sub, "out z")
    assert msgs[1]["content"]["execution_count"] == 2
    assert reply["content"]["execution_count"] == 2


@pytest.mark.parametrize("content, ran", [({"code": 5}, ""), ({"code": "out a", "silent": 1},
                                                              "a\n")])
def test_options_of_the_wrong_type_take_their_default(kernel, content, ran):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    req = kernel.send(shell, "execute_request", content)
    assert kernel.recv(shell)["content"]["status"] == "ok"
    msgs = framed(kernel, sub, req)
    assert msgs[1][0] == "execute_input"
    assert "".join(c["text"] for t, c in msgs if t == "stream") == ran


def test_silent_error_is_still_published(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    req = kernel.send(shell, "execute_request", {"code": "out hidden\nfail E V", "silent": True})
    assert kernel.recv(shell)["content"]["status"] == "error"
    assert framed(kernel, sub, req) == [
        BUSY, ("error", {"ename": "E", "evalue": "V", "traceback": []}), IDLE]


@pytest.mark.parametrize("stop_on_error", [True, False])
def test_error_aborts_the_queue_unless_asked_not_to(kernel, stop_on_error):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    kernel.execute(shell, sub, "out first")
    gate, sent = queued_behind(kernel, shell, sub, [
        ("execute_request", {"code": "fail E V", "stop_on_error": stop_on_error}, {}),
        *executes("out 0", "out 1")])
    failing, queued = sent[0], sent[1:]
    got = replies(kernel, shell, 4)
    assert [g[0] for g in got] == [m["header"]["msg_id"] for m in [gate, failing, *queued]]
    assert got[1][2] == {"status": "error", "execution_count": 3, "ename": "E", "evalue": "V",
                         "traceback": []}
    assert framed(kernel, sub, failing)[2] == ("error", {"ename": "E", "evalue": "V",
                                                         "traceback": []})
    if stop_on_error:
        assert [g[2] for g in got[2:]] == [aborted_reply(3)] * 2
    else:
        assert [g[2]["status"] for g in got[2:]] == ["ok", "ok"]
        assert [g[2]["execution_count"] for g in got[2:]] == [4, 5]
    # The queue is served normally afterwards.
    assert kernel.execute(shell, sub, "out after")[1]["content"]["status"] == "ok"


# Interrupts

def interrupt_by(k, how, shell=None):
    """Interrupts through the control channel or with SIGINT. A kernel_info answered on `shell`
    first shows that the requests sent before it on `shell` are in the shell's queue: the control
    channel is another connection, whose request may overtake them."""
    if shell is not None:
        assert k.request(shell, "kernel_info_request")["content"]["status"] == "ok"
    if how == "control":
        reply = k.request(k.dealer("control"), "interrupt_request")
        assert reply["content"] == {"status": "ok"}
    else:
        k.proc.send_signal(signal.SIGINT)


@pytest.mark.parametrize("how", ["control", "sigint"])
def test_interrupt_stops_the_cell_and_aborts_the_queue(kernel, how):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    sleep = running(kernel, shell, sub, "sleep 100000")
    queued = [kernel.send(shell, "execute_request", {"code": f"out {i}"}) for i in range(3)]
    interrupt_by(kernel, how, shell)
    got = {g[0]: g[2] for g in replies(kernel, shell, 4)}
    assert (got[sleep["header"]["msg_id"]]["status"],
            got[sleep["header"]["msg_id"]]["ename"]) == ("error", "KeyboardInterrupt")
    assert [got[q["header"]["msg_id"]] for q in queued] == [aborted_reply(1)] * 3
    # The interrupted state ends with the execution: the next cell runs.
    msgs, reply = kernel.execute(shell, sub, "out next")
    assert reply["content"]["status"] == "ok"


@pytest.mark.parametrize("how", ["control", "sigint"])
def test_interrupt_reaches_a_cell_that_a_completion_waits_behind(kernel, how):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    sleep = running(kernel, shell, sub, "sleep 100000")
    queued = kernel.send(shell, "execute_request", {"code": "out q"})
    complete = kernel.send(shell, "complete_request", {"code": "ou", "cursor_pos": 2})
    # The completion is taken (busy), so the execute sent before it is queued in the shell, and
    # the completion waits for the cell in the toy's worker.
    while True:
        msg = kernel.recv(sub)
        if msg["parent_header"].get("msg_id") == complete["header"]["msg_id"]:
            assert msg["content"] == {"execution_state": "busy"}
            break
    interrupt_by(kernel, how)
    # Without the interrupt reaching the cell nothing would come back at all.
    by_id = {g[0]: g for g in replies(kernel, shell, 3)}
    assert by_id[sleep["header"]["msg_id"]][2]["ename"] == "KeyboardInterrupt"
    assert by_id[queued["header"]["msg_id"]][2] == aborted_reply(1)
    completion = by_id[complete["header"]["msg_id"]][2]
    assert completion["matches"] == ["out"]


def test_sigterm_during_a_cell_exits_cleanly(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    sleep = running(kernel, shell, sub, "sleep 100000")
    kernel.proc.send_signal(signal.SIGTERM)
    reply = kernel.recv(shell)
    assert reply["parent_header"]["msg_id"] == sleep["header"]["msg_id"]
    assert reply["content"]["ename"] == "KeyboardInterrupt"
    assert kernel.wait() == 0
    assert kernel.all_lines() == []


# The shell's own end

def test_shell_shutdown_request_ends_the_kernel(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    sleep = running(kernel, shell, sub, "sleep 100000")
    queued = kernel.send(shell, "execute_request", {"code": "out q"})
    shutdown = kernel.send(shell, "shutdown_request", {"restart": "yes"})
    got = {g[0]: g for g in replies(kernel, shell, 3)}
    assert got[shutdown["header"]["msg_id"]][1:] == ("shutdown_reply",
                                                     {"status": "ok", "restart": False})
    assert got[queued["header"]["msg_id"]][2] == aborted_reply(1)
    assert got[sleep["header"]["msg_id"]][2]["ename"] == "KeyboardInterrupt"
    assert kernel.wait() == 0
    assert kernel.all_lines() == []


def test_a_failing_language_ends_the_kernel_that_can_run_nothing_more(kernel):
    # Its main shell has ended: a kernel that lived on, answering every request with an error,
    # would still be taken for one that serves. What it published before its end still reaches a
    # subscriber that is behind: one that takes a message at a time through a small window, after
    # a cell whose output is far more than the connection holds.
    sub = kernel.subscriber(hwm=1, rcvbuf=1 << 16)
    shell = kernel.dealer("shell")
    big = kernel.request(shell, "execute_request", {"code": "out " + "x" * 10_000_000})
    assert big["content"]["status"] == "ok"
    crash = kernel.send(shell, "execute_request", {"code": "crash"})
    heard = []
    while not heard or heard[-1] != ("execute_input", crash["header"]["msg_id"]):
        # Only the headers are read: the big messages are taken as fast as they come.
        frames = kernel.recv_frames(sub)
        header = json.loads(frames[frames.index(b"<IDS|MSG>") + 2])
        parent = json.loads(frames[frames.index(b"<IDS|MSG>") + 3])
        heard.append((header["msg_type"], parent.get("msg_id")))
    first = big["parent_header"]["msg_id"]
    of_first = [t for t, p in heard if p == first]
    assert of_first[:2] == ["status", "execute_input"] and of_first[-1] == "status"
    assert set(of_first[2:-1]) == {"stream"}  # the output, in pieces
    assert [t for t, p in heard if p != first] == ["status", "execute_input"]
    assert kernel.wait() == 1
    assert kernel.all_lines() == ["toy kernel: main shell failed: toy cell crashed"]


def test_a_client_that_left_loses_only_its_own_replies(kernel):
    sub = kernel.subscriber()
    leaving = kernel.dealer("shell")
    sleep = running(kernel, leaving, sub, "sleep 100000")
    queued = kernel.send(leaving, "execute_request", {"code": "out q"})
    assert kernel.request(leaving, "kernel_info_request")["content"]["status"] == "ok"
    leaving.close(linger=0)
    control = kernel.dealer("control")
    kernel.request(control, "kernel_info_request")
    assert kernel.request(control, "interrupt_request")["content"] == {"status": "ok"}
    # Both replies went nowhere; their iopub messages still came, and the shell goes on.
    ended = set()
    while len(ended) < 2:
        msg = kernel.recv(sub)
        parent = msg["parent_header"].get("msg_id")
        if parent not in (sleep["header"]["msg_id"], queued["header"]["msg_id"]):
            continue
        if msg["msg_type"] == "error":
            assert parent == sleep["header"]["msg_id"]
            assert msg["content"]["ename"] == "KeyboardInterrupt"
        elif msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            ended.add(parent)
    msgs, reply = kernel.execute(kernel.dealer("shell"), sub, "out still here")
    assert reply["content"]["status"] == "ok"


# Comm messages

def test_comm_message_is_published_back_before_the_next_request(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    comm = kernel.send(shell, "comm_msg", {"comm_id": "c1", "data": {"x": 1}})
    info = kernel.send(shell, "kernel_info_request")
    echoed = kernel.recv(sub)
    assert echoed["parent_header"]["msg_id"] == comm["header"]["msg_id"]
    assert (echoed["msg_type"], echoed["content"]) == ("comm_msg",
                                                       {"comm_id": "c1", "data": {"x": 1}})
    assert framed(kernel, sub, info) == [BUSY, IDLE]
    assert kernel.recv(shell)["parent_header"]["msg_id"] == info["header"]["msg_id"]


def test_other_requests_reach_the_language(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    cases = [
        ("complete_request", {"code": "out x\nsl", "cursor_pos": 8},
         {"status": "ok", "matches": ["sleep"], "cursor_start": 6, "cursor_end": 8,
          "metadata": {}}),
        ("is_complete_request", {"code": "out x\\"}, {"status": "incomplete", "indent": ""}),
        ("is_complete_request", {"code": "bogus"}, {"status": "invalid"}),
        ("comm_info_request", {}, {"status": "ok", "comms": {}}),
    ]
    for msg_type, content, expected in cases:
        req = kernel.send(shell, msg_type, content)
        reply = kernel.recv(shell)
        assert reply["content"] == expected, msg_type
        framing = [BUSY, IDLE] if msg_type != "comm_info_request" else []
        if framing:
            assert framed(kernel, sub, req) == framing
    kernel.execute(shell, sub, 'result {"text/plain": "r"}')
    kernel.execute(shell, sub, "out y")
    reply = kernel.request(shell, "history_request",
                           {"hist_access_type": "tail", "n": 1, "output": True})
    assert reply["content"] == {"status": "ok", "history": [[1, 2, ["out y", None]]]}


# Conformance

def test_jupyter_kernel_test_suite_passes(tmp_path):
    if not os.path.exists(toy_path()):
        pytest.skip("velkin-toy-kernel not built")
    env = dict(os.environ, TOY_KERNEL=toy_path(), TOY_SCRATCH=str(tmp_path))
    p = subprocess.run(["/usr/bin/python3", "-m", "unittest", "-v", "toy_conformance"], cwd=HERE,
                       env=env, capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stderr
    passed = {line.split(" (")[0] for line in p.stderr.splitlines() if line.endswith(" ... ok")}
    served = {"test_kernel_info", "test_execute_stdout", "test_execute_stderr", "test_completion",
              "test_is_complete", "test_error", "test_execute_result", "test_display_data",
              "test_history", "test_inspect", "test_clear_output"}
    assert served - {"test_history"} <= passed, p.stderr
    # Skipped: the pager, which the toy does not serve, and history access other than "tail".
    skipped = [line for line in p.stderr.splitlines() if line.endswith(" ... skipped ''")]
    assert all(line.startswith("test_pager ") or "(hist_access_type='range')" in line or
               "(hist_access_type='search')" in line for line in skipped), p.stderr
