"""Held execute_requests through the toy kernel: reported as started and never run, answered when
released, when their time runs out or when the kernel is interrupted; only requests of a higher
priority overtake them."""
import time

import pytest

from velkin_harness import kernel, kernel_factory  # noqa: F401

BUSY = ("status", {"execution_state": "busy"})
IDLE = ("status", {"execution_state": "idle"})


def of(k, sub, req, count):
    """(msg_type, content) of the next `count` iopub messages of `req`."""
    out = []
    while len(out) < count:
        msg = k.recv(sub)
        if msg["parent_header"].get("msg_id") == req["header"]["msg_id"]:
            out.append((msg["msg_type"], msg["content"]))
    return out


def until_idle(k, sub, req):
    return [(m["msg_type"], m["content"]) for m in k.iopub_until_idle(sub, req)]


def hold(k, shell, sub, code="out x", priority=None, **content):
    """Sends a held execute_request and returns it once it is reported as started."""
    metadata = {"hold": True}
    if priority is not None:
        metadata["priority"] = priority
    req = k.send(shell, "execute_request", dict(code=code, **content), metadata=metadata)
    started = of(k, sub, req, 1 if content.get("silent") else 2)
    assert started[0] == BUSY
    return req, started[1:]


def settled(k, shell):
    """Every request sent before on `shell` has reached the shell's queue."""
    assert k.request(shell, "kernel_info_request")["content"]["status"] == "ok"


def release(k, req, status=None):
    content = {"msg_id": req["header"]["msg_id"]}
    if status is not None:
        content["status"] = status
    return k.request(k.dealer("control"), "release_request", content)["content"]


def reply_of(k, shell, req):
    reply = k.recv(shell)
    assert reply["parent_header"]["msg_id"] == req["header"]["msg_id"]
    return list(reply["content"].items())


OK_REPLY = [("status", "ok"), ("execution_count", None), ("user_expressions", {}),
            ("payload", [])]


def error_reply(count, ename, evalue):
    return [("status", "error"), ("execution_count", count), ("ename", ename),
            ("evalue", evalue), ("traceback", []), ("user_expressions", {}), ("payload", [])]


def aborted(count):
    return [("status", "aborted"), ("execution_count", count), ("user_expressions", {}),
            ("payload", [])]


def test_held_request_is_started_never_run_and_released(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    kernel.execute(shell, sub, "out counted")
    req, started = hold(kernel, shell, sub, "out x")
    assert started == [("execute_input", {"code": "out x", "execution_count": 1})]
    # Other requests are served meanwhile, and nothing more comes for the held one.
    info = kernel.send(shell, "kernel_info_request")
    assert kernel.recv(shell)["parent_header"]["msg_id"] == info["header"]["msg_id"]
    while True:
        msg = kernel.recv(sub)
        assert msg["parent_header"].get("msg_id") != req["header"]["msg_id"], msg
        if msg["parent_header"].get("msg_id") == info["header"]["msg_id"] and \
                msg["content"] == {"execution_state": "idle"}:
            break
    assert release(kernel, req, "ok") == {"status": "ok", "found": True}
    assert reply_of(kernel, shell, req) == OK_REPLY
    assert until_idle(kernel, sub, req) == [IDLE]
    assert release(kernel, req, "ok") == {"status": "ok", "found": False}


def test_silent_held_request_shows_no_input(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    req, started = hold(kernel, shell, sub, "out x", silent=True)
    assert started == []
    assert release(kernel, req) == {"status": "ok", "found": True}
    assert reply_of(kernel, shell, req) == OK_REPLY
    assert until_idle(kernel, sub, req) == [IDLE]


@pytest.mark.parametrize("how, error", [
    ("ok", None),
    ("Error", None),
    ("whatever", None),
    ("error", ("HoldError", "released with status error")),
    ("timeout", ("HoldTimeout", "held execution timed out")),
    ("interrupt", ("KeyboardInterrupt", "")),
])
def test_outcomes_of_a_hold(kernel_factory, how, error):
    k = kernel_factory(env={"VELKIN_HOLD_TIMEOUT": "2"} if how == "timeout" else {})
    sub = k.subscriber()
    shell = k.dealer("shell")
    k.execute(shell, sub, "out counted")
    start = time.monotonic()
    req, _ = hold(k, shell, sub)
    queued = k.send(shell, "execute_request", {"code": "out queued"})
    settled(k, shell)
    if how == "timeout":
        pass
    elif how == "interrupt":
        assert k.request(k.dealer("control"), "interrupt_request")["content"] == {"status": "ok"}
    else:
        # A msg_id that nothing holds changes nothing.
        assert k.request(k.dealer("control"), "release_request", {"msg_id": "other"})[
            "content"] == {"status": "ok", "found": False}
        assert release(k, req, how) == {"status": "ok", "found": True}
    if error is None:
        assert reply_of(k, shell, req) == OK_REPLY
        assert until_idle(k, sub, req) == [IDLE]
        # The queued request runs once the hold has ended.
        assert reply_of(k, shell, queued)[:2] == [("status", "ok"), ("execution_count", 2)]
        return
    ename, evalue = error
    assert reply_of(k, shell, req) == error_reply(1, ename, evalue)
    if how == "timeout":
        assert time.monotonic() - start > 1.9
    assert until_idle(k, sub, req) == [
        ("error", {"ename": ename, "evalue": evalue, "traceback": []}), IDLE]
    assert reply_of(k, shell, queued) == aborted(1)
    assert until_idle(k, sub, queued) == [BUSY, IDLE]


def test_only_a_higher_priority_overtakes_a_hold(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    held, _ = hold(kernel, shell, sub, priority=2)
    same = kernel.send(shell, "execute_request", {"code": "out same"}, metadata={"priority": 2})
    higher = kernel.send(shell, "execute_request", {"code": "out higher"},
                         metadata={"priority": 3})
    # The higher one runs at once; the other waits behind the hold.
    assert reply_of(kernel, shell, higher)[:2] == [("status", "ok"), ("execution_count", 1)]
    assert ("stream", {"name": "stdout", "text": "higher\n"}) in until_idle(kernel, sub, higher)
    settled(kernel, shell)
    # Not held yet, so not released: it is held normally afterwards.
    assert release(kernel, same) == {"status": "ok", "found": False}
    assert release(kernel, held) == {"status": "ok", "found": True}
    assert reply_of(kernel, shell, held) == OK_REPLY
    assert reply_of(kernel, shell, same)[:2] == [("status", "ok"), ("execution_count", 2)]


def test_a_higher_held_request_takes_the_slot_and_the_earlier_is_aborted(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    kernel.execute(shell, sub, "out counted")
    earlier, _ = hold(kernel, shell, sub, priority=2)
    later = kernel.send(shell, "execute_request", {"code": "out later"},
                        metadata={"hold": True, "priority": 3})
    assert reply_of(kernel, shell, earlier) == aborted(1)
    assert until_idle(kernel, sub, earlier) == [IDLE]
    assert of(kernel, sub, later, 2) == [
        BUSY, ("execute_input", {"code": "out later", "execution_count": 1})]
    assert release(kernel, earlier) == {"status": "ok", "found": False}
    assert release(kernel, later) == {"status": "ok", "found": True}
    assert reply_of(kernel, shell, later) == OK_REPLY
    assert until_idle(kernel, sub, later) == [IDLE]


def test_hold_must_be_true(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    for value in (False, "true", 1):
        req = kernel.send(shell, "execute_request", {"code": "out ran"},
                          metadata={"hold": value})
        assert reply_of(kernel, shell, req)[0] == ("status", "ok")
        assert ("stream", {"name": "stdout", "text": "ran\n"}) in until_idle(kernel, sub, req)


def test_sigterm_answers_a_held_request_and_exits(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    req, _ = hold(kernel, shell, sub)
    kernel.proc.terminate()
    assert dict(reply_of(kernel, shell, req))["ename"] == "KeyboardInterrupt"
    assert kernel.wait() == 0
