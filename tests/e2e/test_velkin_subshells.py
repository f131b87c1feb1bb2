"""Subshells through the toy kernel: without them every subshell request is refused with its
error; with them requests reach a subshell by the header's "subshell_id" or by their client
session's route, and a subshell serves while the main shell is busy."""
import re
import uuid

import pytest

from velkin_harness import kernel, kernel_factory, running  # noqa: F401

BUSY = ("status", {"execution_state": "busy"})
IDLE = ("status", {"execution_state": "idle"})
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def error(ename, evalue):
    return {"status": "error", "ename": ename, "evalue": evalue, "traceback": []}


def not_found(subshell_id):
    return error("SubshellNotFound", f"Unknown subshell_id {subshell_id}")


def framed(k, sub, req):
    return [(m["msg_type"], m["content"]) for m in k.iopub_until_idle(sub, req)]


def control(k, msg_type, content=None):
    reply = k.request(k.dealer("control"), msg_type, content or {})
    assert reply["msg_type"] == msg_type.replace("_request", "_reply")
    return reply["content"]


def run(k, shell, sub, code, header=None, **content):
    """(stdout text, execute_reply content) of a cell."""
    req = k.send(shell, "execute_request", dict(code=code, **content), header=header)
    reply = k.recv(shell)
    assert reply["parent_header"]["msg_id"] == req["header"]["msg_id"]
    out = "".join(m["content"]["text"] for m in k.iopub_until_idle(sub, req)
                  if m["msg_type"] == "stream")
    return out, reply["content"]


def run_answered(k, shell, stdin, sub, code, value):
    """(stdout text, execute_reply content) of a cell that asks for input once, answered."""
    req = k.send(shell, "execute_request", {"code": code})
    ask = k.recv(stdin)
    assert ask["parent_header"]["msg_id"] == req["header"]["msg_id"]
    k.session.send(stdin, k.session.msg("input_reply", {"value": value}, parent=ask))
    reply = k.recv(shell)
    assert reply["parent_header"]["msg_id"] == req["header"]["msg_id"]
    out = "".join(m["content"]["text"] for m in k.iopub_until_idle(sub, req)
                  if m["msg_type"] == "stream")
    return out, reply["content"]


def toy_error(content):
    return (content["ename"], content["evalue"])


@pytest.fixture
def subshells(kernel_factory):
    return kernel_factory(env={"VELKIN_TOY_SUBSHELLS": "1"})


def client_session(k):
    """A subscriber, a shell connection, and a header naming a client session of its own."""
    return k.subscriber(), k.dealer("shell"), {"session": "S-" + uuid.uuid4().hex}


# A language without subshells

@pytest.mark.parametrize("msg_type, content, reply", [
    ("create_subshell_request", {},
     error("SubshellsNotSupported", "kernel subshells are not supported")),
    ("create_subshell_request", {"subshell_id": "x"},
     error("SubshellsNotSupported", "kernel subshells are not supported")),
    ("list_subshell_request", {}, {"status": "ok", "subshell_id": []}),
    ("delete_subshell_request", {"subshell_id": "x"}, not_found('"x"')),
    ("delete_subshell_request", {"subshell_id": 'a"\n'}, not_found(r'"a\"\n"')),
    ("delete_subshell_request", {}, not_found('""')),
])
def test_subshell_control_requests_without_subshells(kernel, msg_type, content, reply):
    got = control(kernel, msg_type, content)
    assert list(got.items()) == list(reply.items())


def test_shell_requests_naming_a_subshell_without_subshells(kernel):
    sub = kernel.subscriber()
    shell = kernel.dealer("shell")
    header = {"subshell_id": "x"}
    refused = error("SubshellCreationError", "toy subshells are switched off")
    req = kernel.send(shell, "execute_request", {"code": "out x"}, header=header)
    reply = kernel.recv(shell)
    execute_error = dict(refused, execution_count=0, user_expressions={}, payload=[])
    assert list(reply["content"].items()) == list(execute_error.items())
    assert framed(kernel, sub, req) == [BUSY, ("error", execute_error), IDLE]
    # Other requests get the error reply alone; messages that are not requests get nothing.
    kernel.send(shell, "comm_msg", {"comm_id": "c", "data": {}}, header=header)
    info = kernel.send(shell, "kernel_info_request", header=header)
    reply = kernel.recv(shell)
    assert reply["parent_header"]["msg_id"] == info["header"]["msg_id"]
    assert list(reply["content"].items()) == list(refused.items())
    # An empty or non-string id names the main shell. Nothing was published for the refused
    # requests: the next message on iopub is the next execution's.
    for value in ("", 5):
        req = kernel.send(shell, "execute_request", {"code": "out main"},
                          header={"subshell_id": value})
        assert kernel.recv(shell)["content"]["status"] == "ok"
        first = kernel.recv(sub)
        assert first["parent_header"]["msg_id"] == req["header"]["msg_id"]
        assert [first["msg_type"], first["content"]] == list(BUSY)
        kernel.iopub_until_idle(sub, req)


# A language with subshells

def test_create_and_list_subshells(subshells):
    k = subshells
    made = control(k, "create_subshell_request")
    assert made["status"] == "ok" and UUID.match(made["subshell_id"]), made
    sid = made["subshell_id"]
    assert control(k, "create_subshell_request", {"subshell_id": sid}) == made
    assert control(k, "create_subshell_request", {"subshell_id": ""}) == \
        error("SubshellCreationError", "subshell_id cannot be empty")
    named = control(k, "create_subshell_request", {"subshell_id": "named"})
    assert named == {"status": "ok", "subshell_id": "named"}
    assert sorted(control(k, "list_subshell_request")["subshell_id"]) == sorted([sid, "named"])
    info = k.request(k.dealer("shell"), "kernel_info_request", header={"subshell_id": sid})
    assert info["content"]["supported_features"] == ["kernel subshells"]


def test_a_subshell_serves_while_the_main_shell_is_busy(subshells):
    k = subshells
    sub = k.subscriber()
    shell = k.dealer("shell")
    busy = running(k, shell, sub, "sleep 100000")
    # Named in the header, the subshell is made on first use, and counts on its own.
    out, reply = run(k, shell, sub, "out in sub", header={"subshell_id": "side"})
    assert (out, reply["status"], reply["execution_count"]) == ("in sub\n", "ok", 1)
    assert control(k, "list_subshell_request")["subshell_id"] == ["side"]
    assert control(k, "interrupt_request") == {"status": "ok"}
    reply = k.recv(shell)
    assert reply["parent_header"]["msg_id"] == busy["header"]["msg_id"]
    assert reply["content"]["ename"] == "KeyboardInterrupt"


def test_session_routes(subshells):
    k = subshells
    sub, shell, s = client_session(k)
    run(k, shell, sub, "out main 1")
    run(k, shell, sub, "out main 2")
    out, reply = run(k, shell, sub, "route open", header=s)
    assert reply["execution_count"] == 3  # opened from the main shell
    sid = out.strip()
    assert UUID.match(sid)
    # S's executions run in the subshell, which counts from 1; its other requests go to main.
    out, reply = run(k, shell, sub, "out routed", header=s)
    assert (out, reply["execution_count"]) == ("routed\n", 1)
    history = k.request(shell, "history_request", {"hist_access_type": "tail", "n": 1},
                        header=s)["content"]["history"]
    assert [h[2] for h in history] == ["route open"]
    # Other sessions are not routed; a header "subshell_id" wins over the route.
    assert run(k, shell, sub, "out other")[1]["execution_count"] == 4
    out, reply = run(k, shell, sub, "out named", header=dict(s, subshell_id="named"))
    assert reply["execution_count"] == 1
    # One route per session; closing needs the subshell it points to.
    _, reply = run(k, shell, sub, "route open", header=s)
    assert toy_error(reply) == ("ToyError", "this client session already has a subshell route")
    _, reply = run(k, shell, sub, "route close named", header=s)
    assert toy_error(reply) == ("ToyError", "subshell route is not active")
    # Deleting the subshell removes the route: S's executions go to main again.
    assert control(k, "delete_subshell_request", {"subshell_id": sid}) == {"status": "ok"}
    assert sorted(control(k, "list_subshell_request")["subshell_id"]) == ["named"]
    assert run(k, shell, sub, "out back", header=s)[1]["execution_count"] == 5
    # The main shell stays, whatever a delete names.
    for content in ({"subshell_id": ""}, {"subshell_id": None}, {}):
        assert control(k, "delete_subshell_request", content) == not_found('""')
    assert run(k, shell, sub, "out still")[1]["execution_count"] == 6


@pytest.mark.parametrize("delete", [False, True])
def test_a_route_closed_from_its_own_subshell(subshells, delete):
    k = subshells
    sub, shell, s = client_session(k)
    out, _ = run(k, shell, sub, "route open mine", header=s)
    assert out == "mine\n"
    # The close runs in the subshell it closes; with "delete" that subshell stops once it is done.
    out, reply = run(k, shell, sub, "route close mine" + (" delete" if delete else ""), header=s)
    assert (out, reply["status"], reply["execution_count"]) == ("closed\n", "ok", 1)
    assert control(k, "list_subshell_request")["subshell_id"] == ([] if delete else ["mine"])
    assert run(k, shell, sub, "out main", header=s)[1]["execution_count"] == 2
    out, reply = run(k, shell, sub, "route open", header=s)
    assert reply["status"] == "ok" and UUID.match(out.strip())


def test_replies_of_one_client_reach_the_request_they_name(subshells):
    k = subshells
    sub = k.subscriber()
    identity = uuid.uuid4().hex.encode()
    shell, stdin = k.dealer("shell", identity), k.dealer("stdin", identity)
    first = k.send(shell, "execute_request", {"code": "input first?"})
    ask_first = k.recv(stdin)
    second = k.send(shell, "execute_request", {"code": "input second?"},
                    header={"subshell_id": "other"})
    ask_second = k.recv(stdin)
    assert ask_second["parent_header"]["msg_id"] == second["header"]["msg_id"]
    k.session.send(stdin, k.session.msg("input_reply", {"value": "2"}, parent=ask_second))
    assert k.recv(shell)["parent_header"]["msg_id"] == second["header"]["msg_id"]
    k.session.send(stdin, k.session.msg("input_reply", {"value": "1"}))
    assert k.recv(shell)["parent_header"]["msg_id"] == first["header"]["msg_id"]
    texts = {first["header"]["msg_id"]: [], second["header"]["msg_id"]: []}
    idle = set()
    while len(idle) < 2:
        msg = k.recv(sub)
        parent = msg["parent_header"].get("msg_id")
        if parent not in texts:
            continue
        if msg["msg_type"] == "stream":
            texts[parent].append(msg["content"]["text"])
        elif msg["content"] == {"execution_state": "idle"}:
            idle.add(parent)
    assert texts == {first["header"]["msg_id"]: ["1\n"], second["header"]["msg_id"]: ["2\n"]}
    assert ask_first["content"]["prompt"] == "first?"


def test_an_interrupt_fails_every_pending_input(subshells):
    k = subshells
    identity = uuid.uuid4().hex.encode()
    shell, stdin = k.dealer("shell", identity), k.dealer("stdin", identity)
    asks = []
    reqs = []
    for header in ({}, {"subshell_id": "other"}):
        reqs.append(k.send(shell, "execute_request", {"code": "input x"}, header=header))
        asks.append(k.recv(stdin))
    assert control(k, "interrupt_request") == {"status": "ok"}
    replies = {}
    for _ in reqs:
        reply = k.recv(shell)
        replies[reply["parent_header"]["msg_id"]] = toy_error(reply["content"])
    assert replies == {r["header"]["msg_id"]: ("ToyError", "KeyboardInterrupt") for r in reqs}
    # Replies that come afterwards find nothing; another client's request gets its own answer
    # (a reply naming no pending request would go to its peer's own).
    for ask in asks:
        k.session.send(stdin, k.session.msg("input_reply", {"value": "late"}, parent=ask))
    identity2 = uuid.uuid4().hex.encode()
    shell2, stdin2 = k.dealer("shell", identity2), k.dealer("stdin", identity2)
    sub = k.subscriber()
    out, reply = run_answered(k, shell2, stdin2, sub, "input y", "fresh")
    assert (out, reply["status"]) == ("fresh\n", "ok")

def test_a_removed_subshell_still_gets_releases(subshells):
    k = subshells
    sub, shell, s = client_session(k)
    run(k, shell, sub, "route open h", header=s)
    held = k.send(shell, "execute_request", {"code": "out held"}, metadata={"hold": True},
                  header={"subshell_id": "h"})
    assert [m["msg_type"] for m in (k.recv(sub), k.recv(sub))] == ["status", "execute_input"]
    # Closed and deleted from the subshell, which cannot stop while it holds a request.
    req = k.send(shell, "execute_request", {"code": "route close h delete"},
                 metadata={"priority": 1}, header=s)
    assert k.recv(shell)["parent_header"]["msg_id"] == req["header"]["msg_id"]
    assert control(k, "list_subshell_request")["subshell_id"] == []
    assert control(k, "release_request", {"msg_id": held["header"]["msg_id"]}) == \
        {"status": "ok", "found": True}
    reply = k.recv(shell)
    assert reply["parent_header"]["msg_id"] == held["header"]["msg_id"]
    assert reply["content"]["status"] == "ok"
