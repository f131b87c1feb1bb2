"""The kernel framework's stdin channel through the toy kernel: input requests go to the stdin
connection of the client that asked for the execution, replies find their request, interrupts
end the wait, and executions that may not ask are refused at once."""
import uuid

import pytest

from velkin_harness import TIMEOUT, kernel, kernel_factory, ready_client, running  # noqa: F401


def client(k, identity=None):
    """A shell and a stdin dealer sharing one identity, as jupyter_client's are."""
    identity = identity or uuid.uuid4().hex.encode()
    return k.dealer("shell", identity), k.dealer("stdin", identity)


def answer(k, stdin, content, parent=None):
    msg = k.session.msg("input_reply", content, parent=parent)
    k.session.send(stdin, msg)


def streams(k, sub, req):
    msgs = k.iopub_until_idle(sub, req)
    return "".join(m["content"]["text"] for m in msgs if m["msg_type"] == "stream")


def toy_error(evalue):
    return {"status": "error", "ename": "ToyError", "evalue": evalue, "traceback": []}


def test_jupyter_client_answers_a_prompt(kernel):
    with ready_client(kernel) as kc:
        msg_id = kc.execute("input Name?", allow_stdin=True)
        req = kc.get_stdin_msg(timeout=TIMEOUT)
        assert req["msg_type"] == "input_request"
        assert req["content"] == {"prompt": "Name?", "password": False}
        assert req["parent_header"]["msg_id"] == msg_id
        kc.input("Bob")  # no parent header: found by the client's identity
        reply = kc.get_shell_msg(timeout=TIMEOUT)
        assert reply["parent_header"]["msg_id"] == msg_id
        assert reply["content"]["status"] == "ok"
        texts = []
        while True:
            msg = kc.get_iopub_msg(timeout=TIMEOUT)
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            if msg["msg_type"] == "stream":
                texts.append(msg["content"]["text"])
            if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
                break
        assert texts == ["Bob\n"]


@pytest.mark.parametrize("code, prompt, password, content, by_parent, out", [
    ("input Name?", "Name?", False, {"value": "Bob"}, True, "Bob\n"),
    ("password Secret:", "Secret:", True, {"value": "pw"}, False, "pw\n"),
    ("input x", "x", False, {"value": 5}, True, "\n"),
    ("input x", "x", False, {}, False, "\n"),
    ("input ", "", False, {"value": "é\n"}, True, "é\n\n"),
])
def test_input_request_and_reply(kernel, code, prompt, password, content, by_parent, out):
    sub = kernel.subscriber()
    shell, stdin = client(kernel)
    req = kernel.send(shell, "execute_request", {"code": code + "\nout done"})
    ask = kernel.recv(stdin)
    assert ask["msg_type"] == "input_request"
    assert list(ask["content"].items()) == [("prompt", prompt), ("password", password)]
    assert ask["parent_header"] == req["header"]
    answer(kernel, stdin, content, parent=ask if by_parent else None)
    reply = kernel.recv(shell)
    assert reply["content"]["status"] == "ok"
    assert streams(kernel, sub, req) == out + "done\n"


def test_other_messages_and_stray_replies_on_stdin_are_ignored(kernel):
    sub = kernel.subscriber()
    shell, stdin = client(kernel)
    stranger = kernel.dealer("stdin")
    req = kernel.send(shell, "execute_request", {"code": "input x"})
    ask = kernel.recv(stdin)
    kernel.send(stdin, "comm_msg", {"comm_id": "c", "data": {}})
    # A reply naming no pending request, from a peer that has none, changes nothing.
    answer(kernel, stranger, {"value": "stray"}, parent={"header": {"msg_id": "nope"}})
    answer(kernel, stdin, {"value": "mine"}, parent=ask)
    assert kernel.recv(shell)["content"]["status"] == "ok"
    assert streams(kernel, sub, req) == "mine\n"


def test_interrupt_fails_the_wait_and_a_late_reply_is_dropped(kernel):
    sub = kernel.subscriber()
    shell, stdin = client(kernel)
    req = kernel.send(shell, "execute_request", {"code": "input x\nout never"})
    ask = kernel.recv(stdin)
    control = kernel.dealer("control")
    assert kernel.request(control, "interrupt_request")["content"] == {"status": "ok"}
    reply = kernel.recv(shell)
    assert reply["parent_header"]["msg_id"] == req["header"]["msg_id"]
    assert {k: reply["content"][k] for k in ("status", "ename", "evalue", "traceback")} == \
        toy_error("KeyboardInterrupt")
    assert streams(kernel, sub, req) == ""
    answer(kernel, stdin, {"value": "late"}, parent=ask)
    # Another client's request gets its own answer, whenever the late one was read.
    shell2, stdin2 = client(kernel)
    req2 = kernel.send(shell2, "execute_request", {"code": "input y"})
    ask2 = kernel.recv(stdin2)
    answer(kernel, stdin2, {"value": "second"})
    assert kernel.recv(shell2)["content"]["status"] == "ok"
    assert streams(kernel, sub, req2) == "second\n"
    assert ask2["parent_header"]["msg_id"] == req2["header"]["msg_id"]


def test_allow_stdin_false_fails_at_once_and_asks_nothing(kernel):
    sub = kernel.subscriber()
    shell, stdin = client(kernel)
    req = kernel.send(shell, "execute_request", {"code": "input x\nout never",
                                                  "allow_stdin": False})
    reply = kernel.recv(shell)
    assert {k: reply["content"][k] for k in ("status", "ename", "evalue", "traceback")} == \
        toy_error("input is unavailable: allow_stdin is false")
    assert streams(kernel, sub, req) == ""
    # The first message on stdin is the next execution's request, sent once the failure is
    # answered: it runs.
    req2 = kernel.send(shell, "execute_request", {"code": "input y", "allow_stdin": True})
    assert kernel.recv(stdin)["parent_header"]["msg_id"] == req2["header"]["msg_id"]


@pytest.mark.parametrize("how", ["interrupt", "sigterm"])
def test_without_a_stdin_connection_an_interrupt_ends_the_execution(kernel, how):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")  # this client never connects to stdin
    req = running(kernel, shell, sub, "input x")
    if how == "interrupt":
        kernel.request(kernel.dealer("control"), "interrupt_request")
    else:
        kernel.proc.terminate()
    reply = kernel.recv(shell)
    assert reply["parent_header"]["msg_id"] == req["header"]["msg_id"]
    assert reply["content"]["evalue"] == "KeyboardInterrupt"
    if how == "sigterm":
        assert kernel.wait() == 0
    else:
        assert kernel.execute(shell, sub, "out next")[1]["content"]["status"] == "ok"


def test_a_stdin_connection_made_later_gets_the_request(kernel):
    sub = kernel.subscriber()
    identity = uuid.uuid4().hex.encode()
    shell = kernel.dealer("shell", identity)
    req = running(kernel, shell, sub, "input late?")
    stdin = kernel.dealer("stdin", identity)
    ask = kernel.recv(stdin)
    assert ask["content"] == {"prompt": "late?", "password": False}
    answer(kernel, stdin, {"value": "here"})
    assert kernel.recv(shell)["content"]["status"] == "ok"
    assert streams(kernel, sub, req) == "here\n"  # after the "go" that running() read
