"""A message too big for a kernel: each part of a message the gateway sends a kernel is read there
within 64 MiB, and a larger one would end the kernel's connection for good. Such a message is not
sent: the request that asked for it fails at once with the limit named, and the kernel serves on.
Each path that sends client text to a kernel, with both kernels (the built-in Luau kernel and
Debian's ipykernel as the default `nimbrel` kernel)."""
import base64
import json
import os
import re
import socket
import uuid

import pytest
import requests

from conftest import SLOWDOWN, Server, eventually
from raw_ws import close_of
from test_channels import Client, channels_url
from test_kernels import gateway_fixture
from test_mcp import Session, scoped_tool
from test_notebooks import code, notebook, write_nb

TIMEOUT = 120
CAP = 64 << 20
# Well within what the gateway takes and holds, for an answer that needs no kernel.
ANSWERED = 60 * SLOWDOWN

gw = gateway_fixture("frame_limit")


@pytest.fixture(autouse=True)
def no_kernels_left(gw):
    yield
    for k in requests.get(gw.url + "/api/kernels", timeout=60).json():
        requests.delete(f"{gw.url}/api/kernels/{k['id']}", timeout=60)


def content_size(code_text, **more):
    """The size of the content of the execute request an agent's code `code_text` makes."""
    content = {"code": code_text, "silent": False, "store_history": True, "user_expressions": {},
               "allow_stdin": False, "stop_on_error": False, **more}
    return len(json.dumps(content, separators=(",", ":"), ensure_ascii=False).encode())


def refusal(code_text, **more):
    """The error of an execute request whose code is `code_text`: its content is the part past
    the limit."""
    size = content_size(code_text, **more)
    assert size > CAP
    return (f"execute_request not sent: its content of {size} bytes is past the kernel's frame "
            f"limit of 64 MiB ({CAP} bytes)")


class SessionCalls:
    """The tools of an MCP session."""

    def __init__(self, gw):
        self.session = Session(gw)

    def call(self, tool, code_text, timeout=TIMEOUT):
        s = self.session
        s.next_id += 1
        r = requests.post(
            s.gw.url + "/mcp",
            data=json.dumps({"jsonrpc": "2.0", "id": s.next_id, "method": "tools/call",
                             "params": {"name": tool, "arguments": {"code": code_text}}}),
            headers={"content-type": "application/json", "mcp-session-id": s.id,
                     "mcp-protocol-version": s.version}, timeout=timeout)
        assert r.status_code == 200, r.text[:500]
        result = r.json()["result"]
        return result["content"][-1]["text"], result["isError"]


class DialogCalls:
    """The tools of the dialog endpoint, which serves one dialog without sessions."""

    def __init__(self, gw):
        self.gw = gw

    def call(self, tool, code_text, timeout=TIMEOUT):
        del timeout  # the helper's own
        return scoped_tool(self.gw, "big.ipynb", tool, code=code_text)


# The code each language runs, of `n` bytes of text, and a small one with what it prints.
BIG = {"lua": lambda n: 'return #"' + "x" * n + '"', "py": lambda n: "len('" + "x" * n + "')"}
SMALL = ("print(6*7)", "42\n")


@pytest.mark.parametrize("surface,tool", [(SessionCalls, "lua"), (SessionCalls, "py"),
                                          (DialogCalls, "lua")])
def test_an_agents_code_too_big_for_the_kernel_is_refused_and_the_kernel_serves_on(
        gw, surface, tool):
    calls = surface(gw)
    text, error = calls.call(tool, SMALL[0])
    assert (text, error) == (SMALL[1], False)
    big = BIG[tool](CAP)
    text, error = calls.call(tool, big, timeout=ANSWERED)
    assert error
    assert text == refusal(big)
    del big
    assert calls.call(tool, SMALL[0]) == (SMALL[1], False)
    [kernel] = requests.get(gw.url + "/api/kernels", timeout=60).json()
    assert kernel["execution_state"] == "alive"


def test_a_notebook_cell_too_big_for_the_kernel_ends_its_autorun_and_the_kernel_serves_on(
        tmp_path):
    source = "x = '" + "x" * CAP + "'"
    write_nb(tmp_path / "auto" / "big.ipynb",
             notebook(code("big", source), code("after", "print('never')")))
    log = tmp_path / "stderr.log"
    srv = Server(tmp_path, args=["--autorun", "/auto"], log=log)
    try:
        line = f"autorun auto/big.ipynb: {refusal(source)}"
        del source
        eventually(lambda: line in log.read_text(), timeout=TIMEOUT, what="the run's failure")
        [kernel] = requests.get(srv.url + "/api/kernels", timeout=60).json()
        client = Client(srv, kernel["id"], uuid.uuid4().hex)
        _, got = client.run("print(6*7)")
        assert [m["content"]["text"] for m in got
                if m["header"]["msg_type"] == "stream"] == ["42\n"]
        client.close()
        assert [l for l in log.read_text().splitlines() if l.startswith("autorun ")] == [line]
    finally:
        code_, _, _ = srv.stop()
    assert code_ == 0


# How far within the limit a message is: at it, a byte within it, and a few hundred bytes within
# it, where the kernel's echo of the code, with the headers around it, passes the limit.
WITHIN = [0, 1, 300]


def lua_of_content(size):
    """Luau code whose request's content is `size` bytes, and the number it returns."""
    n = size - content_size(BIG["lua"](0))
    return BIG["lua"](n), n


@pytest.mark.parametrize("within", WITHIN)
def test_the_builtin_kernel_answers_an_agents_code_just_within_the_limit_and_serves_on(
        gw, within):
    calls = SessionCalls(gw)
    big, n = lua_of_content(CAP - within)
    assert content_size(big) == CAP - within
    text, error = calls.call("lua", big)
    del big
    assert not error
    # The kernel's echo of the code on its output, with the headers around it, would pass the
    # limit: a notice stands in its place, before the cell's result.
    assert re.fullmatch(r"<stderr>\n\[execute_input of \d+ bytes not sent: one message holds at "
                        rf"most {CAP} bytes\]\n</stderr>\n<execute_result>\n{n}\n"
                        r"</execute_result>", text), text
    assert calls.call("lua", SMALL[0]) == (SMALL[1], False)
    [kernel] = requests.get(gw.url + "/api/kernels", timeout=60).json()
    assert kernel["execution_state"] == "alive"


@pytest.mark.parametrize("within", WITHIN)
def test_the_builtin_kernel_answers_a_channels_message_just_within_the_limit_and_serves_on(
        gw, within):
    kid = requests.post(gw.url + "/api/kernels", json={"name": "luau"}, timeout=60).json()["id"]
    client = Client(gw, kid, uuid.uuid4().hex)
    msg_id = uuid.uuid4().hex
    # The whole WebSocket message is what the socket bounds: padded to its size with the code.
    message = {"header": {"msg_id": msg_id, "msg_type": "execute_request",
                          "session": client.session, "username": "test", "version": "5.3",
                          "date": "2024-01-01T00:00:00Z"},
               "parent_header": {}, "metadata": {}, "channel": "shell",
               "content": {"code": BIG["lua"](0), "silent": False, "store_history": True,
                           "user_expressions": {}, "allow_stdin": False}}
    n = CAP - within - len(json.dumps(message).encode())
    message["content"]["code"] = BIG["lua"](n)
    text = json.dumps(message)
    del message
    assert len(text.encode()) == CAP - within
    client.ws.send(text)
    del text
    got = client.settle(msg_id)
    [reply] = [m for m in got if m["header"]["msg_type"] == "execute_reply"]
    assert reply["content"]["status"] == "ok", reply["content"]
    [result] = [m for m in got if m["header"]["msg_type"] == "execute_result"
                and m["parent_header"].get("msg_id") == msg_id]
    assert result["content"]["data"]["text/plain"] == str(n)
    _, after = client.run(SMALL[0])
    assert [m["content"]["text"] for m in after if m["header"]["msg_type"] == "stream"] == \
        [SMALL[1]]
    client.close()
    assert gw_model(gw, kid)["execution_state"] == "alive"


def gw_model(gw, kid):
    r = requests.get(f"{gw.url}/api/kernels/{kid}", timeout=60)
    assert r.status_code == 200, r.text
    return r.json()


def raw_channels(gw, kid):
    """A channels WebSocket on a plain socket, its handshake answered."""
    url = channels_url(gw, kid).removeprefix("ws://")
    netloc, path = url.split("/", 1)
    host, port = netloc.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=TIMEOUT)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {netloc}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        assert chunk, answer
        answer += chunk
    assert answer.startswith(b"HTTP/1.1 101 "), answer
    return sock


def client_frame(opcode, payload):
    """A final client frame, masked with a zero key (which leaves the payload as it is)."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 1 << 16:
        head = bytes([0x80 | opcode, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def test_a_channels_message_past_the_limit_is_told_with_a_close_frame_and_the_gateway_serves_on(
        gw):
    kid = requests.post(gw.url + "/api/kernels", json={"name": "luau"}, timeout=60).json()["id"]
    sock = raw_channels(gw, kid)
    # The whole message is sent, as a client does that has not heard yet; the gateway reads past
    # it rather than leave the client a reset.
    sock.sendall(client_frame(0x1, b"x" * (CAP + 1)))
    data = b""
    while close_of(data) is None:
        chunk = sock.recv(1 << 16)
        assert chunk, data
        data += chunk
    assert close_of(data) == (1009, "message too big: a message holds at most 64 MiB "
                                     "(67108864 bytes)")
    sock.sendall(client_frame(0x8, (1009).to_bytes(2, "big")))
    while sock.recv(1 << 16):
        pass
    sock.close()
    client = Client(gw, kid, uuid.uuid4().hex)
    _, after = client.run(SMALL[0])
    assert [m["content"]["text"] for m in after if m["header"]["msg_type"] == "stream"] == \
        [SMALL[1]]
    client.close()
    assert gw_model(gw, kid)["execution_state"] == "alive"
