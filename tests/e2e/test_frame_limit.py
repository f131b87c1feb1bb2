"""A message too big for a kernel: each part of a message the gateway sends a kernel is read there
within 64 MiB, and a larger one would end the kernel's connection for good. Such a message is not
sent: the request that asked for it fails at once with the limit named, and the kernel serves on.
Each path that sends client text to a kernel, with both kernels (the built-in Luau kernel and
Debian's ipykernel as the default `nimbrel` kernel)."""
import json
import uuid

import pytest
import requests

from conftest import SLOWDOWN, Server, eventually
from test_channels import Client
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


def refusal(code_text, **more):
    """The error of an execute request whose code is `code_text`: its content is the part past
    the limit."""
    content = {"code": code_text, "silent": False, "store_history": True, "user_expressions": {},
               "allow_stdin": False, "stop_on_error": False, **more}
    size = len(json.dumps(content, separators=(",", ":"), ensure_ascii=False).encode())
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
