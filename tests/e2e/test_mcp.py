"""The MCP endpoint with sessions (POST and DELETE /mcp) over raw HTTP, with Debian's ipykernel
started as the default `nimbrel` kernel: the exact JSON-RPC answers, the Origin rule, the tool
list, the kernel tools and the rendering of their output, startup code, and concurrent calls.

One gateway serves the module; each test ends the kernels it starts."""
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest
import requests
import websocket

from conftest import HERE, Server
from test_kernels import DEFAULT_ADVICE, Gateway

TIMEOUT = 120
V = "2025-06-18"
INSTRUCTIONS = (
    "py runs Python/IPython; lua runs bundled Luau. Either starts its language's kernel when none "
    "is current, stopped at session end. There is one current kernel; a language mismatch errors "
    "without switching. create accepts language=python or luau; an omitted language reuses an "
    "existing binding or defaults to Python for a new one. A dlgname execution override applies "
    "to one call only. Python startup/inspectors never run in Luau. For native API usage and "
    "examples, run lua with code=help(); help('ex.edit_file') returns function details.")


@pytest.fixture(scope="module")
def gw(tmp_path_factory):
    g = Gateway(tmp_path_factory.mktemp("mcp"))
    yield g
    g.srv.stop()


@pytest.fixture(autouse=True)
def no_kernels_left(gw):
    yield
    for k in requests.get(gw.url + "/api/kernels", timeout=60).json():
        requests.delete(f"{gw.url}/api/kernels/{k['id']}", timeout=60)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Session:
    """One MCP session over raw HTTP."""

    def __init__(self, gw, tolvar=None, version=V):
        self.gw = gw
        self.next_id = 1
        params = {"protocolVersion": version, "capabilities": {},
                  "clientInfo": {"name": "test", "version": "0"}}
        if tolvar is not None:
            params["tolvar"] = tolvar
        r = self.post({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": params},
                      session=False)
        assert r.status_code == 200, r.text
        self.id = r.headers["mcp-session-id"]
        self.version = r.json()["result"]["protocolVersion"]

    def post(self, body, session=True, headers=None, raw=None):
        h = {"content-type": "application/json"}
        if session:
            h["mcp-session-id"] = self.id
            h["mcp-protocol-version"] = self.version
        h.update(headers or {})
        data = raw if raw is not None else json.dumps(body)
        return requests.post(self.gw.url + "/mcp", data=data, headers=h, timeout=TIMEOUT)

    def rpc(self, method, params=None, **kw):
        self.next_id += 1
        body = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            body["params"] = params
        return self.post(body, **kw)

    def tool(self, name, **args):
        r = self.rpc("tools/call", {"name": name, "arguments": args})
        assert r.status_code == 200, r.text
        return r.json()["result"]

    def text(self, name, **args):
        result = self.tool(name, **args)
        assert [i["type"] for i in result["content"]] == ["text"], result
        return result["content"][0]["text"], result["isError"]

    def ok(self, name, **args):
        text, error = self.text(name, **args)
        assert not error, text
        return text

    def error(self, name, **args):
        text, error = self.text(name, **args)
        assert error, text
        return text

    def delete(self):
        return requests.delete(self.gw.url + "/mcp", headers={"mcp-session-id": self.id},
                               timeout=TIMEOUT)


def kernels(gw):
    return requests.get(gw.url + "/api/kernels", timeout=60).json()


def test_initialize_answers_exactly(gw):
    r = requests.post(gw.url + "/mcp", json={"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                             "params": {"protocolVersion": V}}, timeout=TIMEOUT)
    assert r.status_code == 200
    sid = r.headers["mcp-session-id"]
    assert re.fullmatch(r"[0-9a-f]{32}", sid)
    assert r.headers["content-type"] == "application/json"
    assert len(INSTRUCTIONS) == 535
    assert r.content.decode() == compact({
        "jsonrpc": "2.0", "id": 1, "result": {
            "protocolVersion": V, "capabilities": {"tools": {}},
            "serverInfo": {"name": "tolvar", "version": "0.1.17"},
            "instructions": INSTRUCTIONS}})
    # Other versions, and none, negotiate the newest; an initialize without id still answers.
    for params in ({"protocolVersion": "1999-01-01"}, {"protocolVersion": 3}, {}):
        r = requests.post(gw.url + "/mcp", json={"method": "initialize", "params": params},
                          timeout=TIMEOUT)
        assert r.status_code == 200
        assert r.json()["id"] is None
        assert r.json()["result"]["protocolVersion"] == "2025-11-25"


def test_envelope_and_session_refusals(gw):
    s = Session(gw)
    url = gw.url + "/mcp"
    cases = [
        # body, headers, status, answer
        ("[]", {}, 400, {"jsonrpc": "2.0", "id": None, "error": {
            "code": -32600, "message": "batch requests are not supported"}}),
        ('"x"', {}, 400, {"jsonrpc": "2.0", "id": None, "error": {
            "code": -32600, "message": "batch requests are not supported"}}),
        ('{"jsonrpc":"2.0","id":1,"method":"ping"}', {}, 400, {"jsonrpc": "2.0", "id": 1, "error": {
            "code": -32000, "message": "missing Mcp-Session-Id"}}),
        ('{"jsonrpc":"2.0","id":1,"method":"ping"}', {"mcp-session-id": ""}, 400,
         {"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": "missing Mcp-Session-Id"}}),
        ('{"jsonrpc":"2.0","id":"a","method":"ping"}', {"mcp-session-id": "f" * 32}, 404,
         {"jsonrpc": "2.0", "id": "a", "error": {"code": -32000, "message": "unknown Mcp-Session-Id"}}),
        ('{"jsonrpc":"2.0","id":2,"method":"ping"}',
         {"mcp-session-id": s.id, "mcp-protocol-version": "2025-11-25"}, 400,
         {"jsonrpc": "2.0", "id": 2, "error": {
             "code": -32000, "message": "expected MCP-Protocol-Version 2025-06-18"}}),
        ('{"jsonrpc":"2.0","id":2,"method":"ping"}',
         {"mcp-session-id": s.id, "mcp-protocol-version": ""}, 400,
         {"jsonrpc": "2.0", "id": 2, "error": {
             "code": -32000, "message": "expected MCP-Protocol-Version 2025-06-18"}}),
        ('{"jsonrpc":"2.0","id":null,"method":"ping"}', {"mcp-session-id": s.id}, 200,
         {"jsonrpc": "2.0", "id": None, "result": {}}),
        ('{"jsonrpc":"2.0","id":3,"method":"resources/list"}', {"mcp-session-id": s.id}, 200,
         {"jsonrpc": "2.0", "id": 3, "error": {
             "code": -32601, "message": "method not found: resources/list"}}),
        ('{"id":4}', {"mcp-session-id": s.id}, 200, {"jsonrpc": "2.0", "id": 4, "error": {
            "code": -32601, "message": "method not found: "}}),
        ('{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"py"}}',
         {"mcp-session-id": s.id}, 400, None),
        ('{"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"py"}}',
         {"mcp-session-id": s.id}, 400, {"jsonrpc": "2.0", "id": None, "error": {
             "code": -32600, "message": "tools/call needs a string or number id"}}),
        ('{"jsonrpc":"2.0","id":true,"method":"tools/call","params":{"name":"lua"}}',
         {"mcp-session-id": s.id}, 400, {"jsonrpc": "2.0", "id": True, "error": {
             "code": -32600, "message": "tools/call needs a string or number id"}}),
        ('{"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"list_kernels"}}',
         {"mcp-session-id": s.id}, 200, {"jsonrpc": "2.0", "id": None, "result": {
             "content": [{"type": "text", "text": "no kernels"}], "isError": False}}),
    ]
    for body, headers, status, answer in cases:
        r = requests.post(url, data=body, headers=headers, timeout=TIMEOUT)
        if answer is None:  # py with a number id but no code: a tool error, not a refusal
            assert r.status_code == 200, (body, r.text)
            assert r.json()["result"]["content"][0]["text"] == "missing required argument code"
            continue
        assert (r.status_code, r.content.decode()) == (status, compact(answer)), body
        assert "mcp-session-id" not in r.headers
    # Notifications, an empty body and calls without id: 202 with an empty body, nothing run.
    for body in ('{"jsonrpc":"2.0","method":"notifications/initialized"}', "",
                 '{"jsonrpc":"2.0","method":"tools/call","params":{"name":"py","arguments":'
                 '{"code":"1"}}}',
                 '{"jsonrpc":"2.0","id":9,"method":"notifications/cancelled",'
                 '"params":{"requestId":1}}'):
        r = requests.post(url, data=body, headers={"mcp-session-id": s.id}, timeout=TIMEOUT)
        assert (r.status_code, r.content) == (202, b""), body
    assert kernels(gw) == []
    r = requests.post(url, data='{"jsonrpc":"2.0","method":"notifications/initialized"}',
                      timeout=TIMEOUT)
    assert r.status_code == 400
    r = requests.get(url, timeout=TIMEOUT)
    assert (r.status_code, r.headers["allow"]) == (405, "POST,DELETE")


def test_initialize_refreshes_a_known_session_and_delete_ends_it(gw):
    s = Session(gw)
    s.ok("create", dlgname="keep.ipynb")
    again = requests.post(gw.url + "/mcp", json={
        "jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-11-25"}}, headers={"mcp-session-id": s.id},
        timeout=TIMEOUT)
    assert again.headers["mcp-session-id"] == s.id
    s.version = "2025-11-25"
    assert s.ok("list_kernels").endswith("  <- current")
    unknown = requests.post(gw.url + "/mcp", json={"jsonrpc": "2.0", "id": 1, "method": "initialize"},
                            headers={"mcp-session-id": "0" * 32}, timeout=TIMEOUT)
    assert unknown.headers["mcp-session-id"] not in (s.id, "0" * 32)

    # Another loopback name for this gateway passes the access check but not the Origin rule,
    # which wants the Host's own text; another port passes neither.
    port = gw.url.rsplit(":", 1)[1]
    foreign = requests.delete(gw.url + "/mcp", headers={"mcp-session-id": s.id,
                                                       "origin": f"http://localhost:{port}"},
                              timeout=TIMEOUT)
    assert (foreign.status_code, foreign.content) == (403, b"")
    foreign = requests.delete(gw.url + "/mcp", headers={"mcp-session-id": s.id,
                                                       "origin": "http://127.0.0.1:1"},
                              timeout=TIMEOUT)
    assert (foreign.status_code, foreign.content) == (403, b'{"message":"forbidden"}')
    assert requests.delete(gw.url + "/mcp", timeout=TIMEOUT).status_code == 404
    r = s.delete()
    assert (r.status_code, r.content) == (204, b"")
    assert s.delete().status_code == 404
    r = s.rpc("ping")
    assert (r.status_code, r.json()["error"]["message"]) == (404, "unknown Mcp-Session-Id")


def test_origin_rule_behind_the_token(tmp_path):
    srv = Server(tmp_path, args=["--token", "sekrit"])
    try:
        url = srv.url + "/mcp"
        body = {"jsonrpc": "2.0", "id": 7, "method": "initialize"}
        foreign = {"origin": "http://evil.example:1"}
        r = requests.post(url, json=body, headers={**foreign, "authorization": "token sekrit"},
                          timeout=TIMEOUT)
        assert (r.status_code, r.content.decode()) == (403, compact({
            "jsonrpc": "2.0", "id": 7,
            "error": {"code": -32000, "message": "Origin does not match Host"}}))
        # An origin that is not readable text fails too.
        r = requests.post(url, json=body, headers={"origin": b"http://127.0.0.1\xff",
                                                   "authorization": "token sekrit"},
                          timeout=TIMEOUT)
        assert r.status_code == 403 and r.json()["error"]["code"] == -32000
        # Without the token, the access check answers first.
        r = requests.post(url, json=body, headers=foreign, timeout=TIMEOUT)
        assert (r.status_code, r.json()) == (403, {"message": "forbidden"})
        own = {"origin": f"http://127.0.0.1:{srv.port}", "authorization": "token sekrit"}
        r = requests.post(url, json=body, headers=own, timeout=TIMEOUT)
        assert r.status_code == 200
    finally:
        srv.stop()


def expected_tools():
    def prop(t, description, enum=None):
        out = {"type": t}
        if enum:
            out["enum"] = enum
        out["description"] = description
        return out

    def schema(props, required=None):
        out = {"type": "object", "additionalProperties": False, "properties": props}
        if required:
            out["required"] = required
        return out

    omit = "Exact dialog name/path, kernel id, or unique id prefix; omit for current"
    exec_schema = schema({"code": prop("string", "Code to execute"), "dlgname": prop(
        "string", "One-call override: use the existing kernel bound here without changing the "
        "current kernel")}, ["code"])
    return [
        {"name": "list_kernels", "description": "List Tolvar kernels, including dialog bindings "
         "and which kernel is current for this MCP session.",
         "inputSchema": {"type": "object", "properties": {}, "additionalProperties": False}},
        {"name": "create", "description": "Create (or get) the kernel bound to a dialog name/path "
         "and make it current. Plain py/lua execution starts its own kernel when none is current. "
         "New kernels default to Python; language=luau selects bundled Luau. An existing binding "
         "is reused unchanged; an explicit language mismatch errors. A kernel this call creates is "
         "stopped when the MCP session ends unless autoclose is false; existing kernels are never "
         "claimed for autoclose.",
         "inputSchema": schema({
             "dlgname": prop("string", "Dialog name or path used as the kernel binding"),
             "autoclose": prop("boolean", "Stop this kernel when the MCP session ends (default "
                               "true; ignored when the kernel already existed)"),
             "language": prop("string", "Language for a new kernel (default python); when "
                              "explicit, must match an existing binding", ["python", "luau"])},
             ["dlgname"])},
        {"name": "use_kernel", "description": "Select an already-running kernel as current for "
         "this MCP session, without changing or restarting it.",
         "inputSchema": schema({"kernel": prop(
             "string", "Exact dialog name/path, kernel id, or unique id prefix")}, ["kernel"])},
        {"name": "delete_kernel", "description": "Stop a kernel permanently and forget it. With no "
         "argument, stops this MCP session's current kernel.",
         "inputSchema": schema({"kernel": prop("string", omit)})},
        {"name": "py", "description": "Run Python/IPython code, preserving kernel state across "
         "calls. Starts a Python kernel when none is current, stopped at session end. A selected "
         "non-Python kernel is an error, not a language switch. Code runs as an IPython cell: "
         "magics work as written, e.g. %%bash.", "inputSchema": exec_schema},
        {"name": "lua", "description": "Run Luau code in the bundled native kernel. Start with "
         "help() for the usage guide and examples; help('ex.edit_file') gives function details. "
         "Provides persistent globals and native rg.search/rg.find, fs.read_text, "
         "ex.view_file/ex.edit_file, ex.view_cell/ex.edit_cell, ex.edit_text, os.execute, and "
         "io.popen APIs. Starts a Luau kernel when none is current, stopped at session end. A "
         "selected non-Luau kernel is an error, not a language switch. local variables are "
         "cell-local; Python startup/inspectors do not run.", "inputSchema": exec_schema},
        {"name": "restart", "description": "Restart a kernel under the same id with a fresh "
         "interpreter. MCP creation provenance survives the restart.",
         "inputSchema": schema({"kernel": prop("string", omit)})},
        {"name": "interrupt", "description": "Send SIGINT to a kernel, normally to interrupt a "
         "concurrently running py or lua call.",
         "inputSchema": schema({"kernel": prop("string", omit)})},
    ]


def test_tools_list_is_exact(gw):
    s = Session(gw)
    r = s.rpc("tools/list")
    assert r.status_code == 200
    assert r.content.decode() == compact({"jsonrpc": "2.0", "id": s.next_id,
                                          "result": {"tools": expected_tools()}})


def test_python_session_runs_code_and_renders_output(gw):
    s = Session(gw)
    result = s.tool("py", code="print(6*7)")
    kid = kernels(gw)[0]["id"]
    assert result == {"content": [
        {"type": "text", "text": f"created kernel {kid} language=python\n"},
        {"type": "text", "text": "42\n"}], "isError": False}
    assert s.ok("py", code="x = 5") == ""
    assert s.ok("py", code="x * 2") == "10"
    assert s.ok("py", code="import sys; print('a'); print('b', file=sys.stderr); x") == (
        "<stdout>\na\n</stdout>\n<stderr>\nb\n</stderr>\n<execute_result>\n5\n</execute_result>")
    trace = s.ok("py", code="1/0")
    assert "\x1b" not in trace and "ZeroDivisionError" in trace, trace
    html = s.ok("py", code="from IPython.display import HTML; HTML('<b>hi</b>')")
    assert html == "<b>hi</b>"
    png = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\0" * 16).decode()
    got = s.tool("py", code=(
        "import base64; from IPython.display import Image, display; print('pic'); "
        f"display(Image(data=base64.b64decode('{png}'), format='png'))"))
    assert got["isError"] is False
    assert got["content"][0]["type"] == "text" and got["content"][0]["text"].startswith(
        "<stdout>\npic\n</stdout>\n<display_data>\n<IPython.core.display.Image object>")
    # The data as the kernel sent it (IPython ends its base64 with a line feed).
    image = got["content"][1]
    assert (list(image), image["data"].strip(), image["mimeType"]) == (
        ["type", "data", "mimeType"], png, "image/png")
    assert s.error("lua", code="print(1)") == (
        f"kernel {kid} uses python, not luau; select a matching kernel with use_kernel or create")
    line = s.ok("list_kernels")
    assert line == f"{kid}  alive  language=python  connections=1  <- current"
    assert s.ok("interrupt") == f"interrupt sent to kernel {kid}"
    assert s.ok("restart", kernel=kid[:8]) == f"restarted kernel {kid}"
    assert s.ok("py", code="print('fresh' if 'x' not in dir() else 'stale')") == "fresh\n"
    assert s.ok("delete_kernel") == f"deleted kernel {kid}"
    assert kernels(gw) == []
    assert s.error("interrupt") == "no current kernel: call create or use_kernel first"
    # Without a current kernel the next py call starts one again.
    assert s.tool("py", code="1")["content"][0]["text"].startswith("created kernel ")
    assert s.delete().status_code == 204


def test_dialogs_selection_and_connection_counts(gw):
    a, b, c = Session(gw), Session(gw), Session(gw)
    text = a.ok("create", dlgname="nb/d.ipynb", autoclose=False)
    kid = re.fullmatch(r"created kernel (\S+) for nb/d.ipynb language=python", text).group(1)
    assert b.ok("create", dlgname="nb/d.ipynb", language="python") == (
        f"using existing kernel {kid} for nb/d.ipynb language=python")
    assert c.ok("use_kernel", kernel="nb/d.ipynb") == (
        f"current kernel {kid} (nb/d.ipynb) language=python")
    url = gw.url.replace("http://", "ws://") + f"/api/kernels/{kid}/channels"
    clients = [websocket.create_connection(url, timeout=TIMEOUT) for _ in range(2)]
    try:
        line = a.ok("list_kernels")
        assert line == (f"{kid}  alive  language=python  connections=5  dlgname=nb/d.ipynb"
                        "  <- current")
        assert [k["connections"] for k in kernels(gw)] == [5]
        assert gw.model(kid)["connections"] == 5
        r = gw.post("/api/kernels", {"path": "nb/d.ipynb"})
        assert (r.status_code, r.json()["connections"]) == (200, 5)
        r = gw.post(f"/api/kernels/{kid}/restart")
        assert (r.status_code, r.json()["connections"]) == (200, 5)
    finally:
        for ws in clients:
            ws.close()
    # A py call naming a dialog runs there without changing the current kernel.
    other = Session(gw)
    assert other.ok("py", code="print('here')", dlgname="nb/d.ipynb") == "here\n"
    assert other.error("restart") == "no current kernel: call create or use_kernel first"
    assert other.error("lua", code="1", dlgname="nb/d.ipynb").startswith(f"kernel {kid} uses python")
    assert b.ok("delete_kernel", kernel="nb/d.ipynb") == f"deleted kernel {kid}"
    # Deleting through a tool clears the kernel from every session.
    assert c.error("interrupt") == "no current kernel: call create or use_kernel first"


def test_a_dialog_held_by_a_dead_kernel_gets_a_new_one(gw):
    (gw.root / "nb" / "held.ipynb").write_text(json.dumps(
        {"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5}))
    model = gw.create({"path": "nb/held.ipynb"})
    os.kill(model["pid"], signal.SIGKILL)
    deadline = time.monotonic() + TIMEOUT
    while gw.model(model["id"])["execution_state"] != "dead" and time.monotonic() < deadline:
        time.sleep(0.05)
    s = Session(gw)
    # A dead holder neither answers for the dialog nor keeps a new kernel from binding it.
    made = re.search(r"created kernel (\S+) for nb/held.ipynb",
                     s.ok("create", dlgname="nb/held.ipynb"))
    assert made and made.group(1) != model["id"]
    assert gw.model(made.group(1))["path"] == "nb/held.ipynb"
    assert sorted(k["id"] for k in kernels(gw)) == sorted([model["id"], made.group(1)])


def test_tool_error_texts(gw):
    s = Session(gw)
    kid = re.search(r"kernel (\S+) for", s.ok("create", dlgname="e.ipynb")).group(1)
    cases = [
        ("foo", {}, 'unknown tool "foo"'),
        ("Py", {"code": "1"}, 'unknown tool "Py"'),
        ("", {}, 'unknown tool ""'),
        ("create", {}, "missing required argument dlgname"),
        ("create", {"dlgname": None}, "missing required argument dlgname"),
        ("create", {"dlgname": ""}, "dlgname must not be empty"),
        ("create", {"dlgname": 3}, "dlgname must be a string"),
        ("create", {"dlgname": "x", "autoclose": "false"}, "autoclose must be a boolean"),
        ("create", {"dlgname": "x", "language": 1}, "language must be a string"),
        ("create", {"dlgname": "x", "language": "Python"}, "language must be python or luau"),
        ("create", {"dlgname": "e.ipynb", "language": "luau"},
         f"kernel {kid} uses python, not luau; select a matching kernel with use_kernel or create"),
        ("use_kernel", {}, "missing required argument kernel"),
        ("use_kernel", {"kernel": ""}, "kernel must not be empty"),
        ("use_kernel", {"kernel": []}, "kernel must be a string"),
        ("use_kernel", {"kernel": "nope\n"}, 'no kernel matching "nope\\n"'),
        ("delete_kernel", {"kernel": 1}, "kernel must be a string"),
        ("restart", {"kernel": {}}, "kernel must be a string"),
        ("interrupt", {"kernel": True}, "kernel must be a string"),
        ("interrupt", {"kernel": "zz"}, 'no kernel matching "zz"'),
        ("py", {}, "missing required argument code"),
        ("py", {"code": None}, "missing required argument code"),
        ("lua", {"code": 5}, "code must be a string"),
        ("py", {"code": "1", "dlgname": 2}, "dlgname must be a string"),
        ("py", {"code": "1", "dlgname": "none.ipynb"},
         'no running kernel is bound to "none.ipynb"; call create first'),
        ("lua", {"code": "1"},
         f"kernel {kid} uses python, not luau; select a matching kernel with use_kernel or create"),
    ]
    for name, args, want in cases:
        assert s.error(name, **args) == want, (name, args)
    # Members a tool does not read are ignored, and an empty code runs the empty cell.
    assert s.ok("py", code="", extra=1) == ""
    assert s.ok("list_kernels", anything=[1]).startswith(kid)
    assert len(kernels(gw)) == 1


def test_startup_code(gw):
    loud = Session(gw, tolvar={"startup": "print('ready')", "env": {"MCP_T": "v"}})
    result = loud.tool("py", code="import os; print(os.environ['MCP_T'], os.environ['TOLVAR_LAUNCHER'])")
    texts = [i["text"] for i in result["content"]]
    assert texts[0].startswith("created kernel ") and texts[1:] == ["ready\n", "v mcp\n"]
    quiet = Session(gw, tolvar={"startup": "print('ready')", "quiet": True})
    texts = [i["text"] for i in quiet.tool("py", code="print(1)")["content"]]
    assert texts[0].startswith("created kernel ") and texts[1:] == ["1\n"]
    # The create tool runs it too, and a restart of a kernel the session made.
    made = [i["text"] for i in loud.tool("create", dlgname="s.ipynb", autoclose=False)["content"]]
    assert made[0].startswith("created kernel ") and made[1:] == ["ready\n"]
    kid = made[0].split()[2]
    assert loud.tool("restart")["content"][1] == {"type": "text", "text": "ready\n"}
    assert quiet.ok("restart", kernel=kid) == f"restarted kernel {kid}"
    before = len(kernels(gw))

    failing = Session(gw, tolvar={"startup": "print('half'); raise ValueError('bad start')"})
    text = failing.error("py", code="1")
    assert text.startswith("startup failed; the kernel was stopped:\n<stdout>\nhalf\n</stdout>\n<error>")
    assert "ValueError" in text and "bad start" in text
    assert failing.error("py", code="1", dlgname="x") == (
        'no running kernel is bound to "x"; call create first')
    assert len(kernels(gw)) == before
    assert failing.ok("list_kernels").count("<- current") == 0
    text = failing.error("create", dlgname="f.ipynb")
    assert text.startswith("startup failed; the kernel was stopped:\n")
    assert len(kernels(gw)) == before

    dying = Session(gw, tolvar={"startup": "import os; os._exit(3)"})
    text = dying.error("py", code="1")
    assert text in ("kernel became dead during execution",
                    "kernel channels closed during execution"), text
    assert len(kernels(gw)) == before
    assert dying.ok("list_kernels").count("<- current") == 0


def test_a_python_kernel_that_cannot_start_says_what_to_do(gw):
    # The session's kernels run without the module nimbrel.
    s = Session(gw, tolvar={"env": {"PYTHONPATH": ""}})
    for tool, args in [("py", {"code": "1"}), ("create", {"dlgname": "p.ipynb"})]:
        assert s.error(tool, **args) == (
            "kernel exited before it was ready (exit status: 1)" + DEFAULT_ADVICE), tool
    assert kernels(gw) == []
    # The session goes on: Luau needs no Python.
    result = s.tool("lua", code="return 1")
    assert not result["isError"] and result["content"][-1]["text"] == "1", result


def test_lua_runs_in_the_native_kernel(gw):
    s = Session(gw, tolvar={"startup": "print('never in luau')"})
    result = s.tool("lua", code="print(6*7)")
    kid = kernels(gw)[0]["id"]
    assert [i["text"] for i in result["content"]] == [
        f"created kernel {kid} language=luau\n", "42\n"]
    assert s.error("py", code="1") == (
        f"kernel {kid} uses luau, not python; select a matching kernel with use_kernel or create")
    made = s.ok("create", dlgname="l.ipynb", language="luau")
    assert re.fullmatch(r"created kernel \S+ for l.ipynb language=luau", made)
    # An omitted language reuses the binding; an explicit other one is refused.
    assert s.ok("create", dlgname="l.ipynb").startswith("using existing kernel ")
    assert "uses luau, not python" in s.error("create", dlgname="l.ipynb", language="python")
    assert s.ok("lua", code="x = 2; print(x + 1)") == "3\n"


def waiting_startup(flag, then):
    """Startup code that waits for `flag` to exist, then runs `then`."""
    return f"import os, time\nwhile not os.path.exists({str(flag)!r}): time.sleep(0.05)\n{then}"


def test_concurrent_first_calls_start_one_kernel(gw, tmp_path):
    # The first call's startup waits for the flag, so the second call arrives while the kernel is
    # being made and waits for it: both carry the note, only the maker the startup output.
    flag = tmp_path / "go"
    s = Session(gw, tolvar={"startup": waiting_startup(flag, "print('once')")})
    first = Call(s, 101, "py", code="print(0)")
    wait_for(lambda: kernels(gw), "the first call's kernel")
    second = Call(s, 102, "py", code="print(1)")
    wait_queued(s, 102)
    flag.touch()
    texts = [[i["text"] for i in c.result().json()["result"]["content"]] for c in (first, second)]
    [k] = kernels(gw)
    note = f"created kernel {k['id']} language=python\n"
    assert texts == [[note, "once\n", "0\n"], [note, "1\n"]]
    # A call sent once the kernel is current carries no note.
    assert s.ok("py", code="print(2)") == "2\n"


def test_concurrent_first_lua_calls_start_one_kernel(gw, tmp_path):
    # A py call whose startup waits for the flag and then fails holds the session's creation;
    # the two lua calls queued behind it make one Luau kernel, and both carry its note.
    flag = tmp_path / "go"
    s = Session(gw, tolvar={"startup": waiting_startup(flag, "raise ValueError('no')")})
    held = Call(s, 201, "py", code="print(0)")
    wait_for(lambda: kernels(gw), "the held call's kernel")
    calls = [Call(s, 202 + i, "lua", code=f"print({i})") for i in range(2)]
    for c in calls:
        wait_queued(s, c.rid)
    flag.touch()
    assert held.result().json()["result"]["isError"]
    results = [c.result().json()["result"] for c in calls]
    [k] = kernels(gw)
    assert k["language"] == "luau"
    note = f"created kernel {k['id']} language=luau\n"
    assert [[i["text"] for i in r["content"]] for r in results] == [[note, "0\n"], [note, "1\n"]]
    assert s.ok("lua", code="print(2)") == "2\n"


def test_a_waiting_startup_holds_up_no_other_session(gw, tmp_path):
    flag = tmp_path / "go"
    slow = Session(gw, tolvar={"startup": waiting_startup(flag, "")})
    done = {}
    t = threading.Thread(target=lambda: done.setdefault("slow", slow.tool("py", code="print(2)")))
    t.start()
    try:
        # The slow session's kernel is registered, and its startup waits for the flag.
        deadline = time.monotonic() + TIMEOUT
        while not kernels(gw) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert kernels(gw)
        fast = Session(gw)
        assert fast.tool("py", code="print(1)")["content"][-1]["text"] == "1\n"
        assert fast.ok("create", dlgname="other.ipynb").startswith("created kernel ")
        assert "slow" not in done
    finally:
        flag.touch()
        t.join(TIMEOUT)
    assert done["slow"]["content"][-1]["text"] == "2\n"


def wait_for(pred, what):
    deadline = time.monotonic() + TIMEOUT
    while not pred():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)


def log_has(gw, line):
    return line in gw.log.read_text(errors="replace").splitlines()


def log_count(gw, text):
    return gw.log.read_text(errors="replace").count(text)


class Call(threading.Thread):
    """One tools/call of a session, answered on a thread of its own."""

    def __init__(self, s, rid, name, **args):
        super().__init__(daemon=True)
        self.s, self.rid, self.name, self.args, self.answer = s, rid, name, args, None
        self.start()

    def run(self):
        while True:
            self.answer = self.s.post({"jsonrpc": "2.0", "id": self.rid, "method": "tools/call",
                                       "params": {"name": self.name, "arguments": self.args}})
            # A probe of wait_queued that came first holds the id for a moment.
            if self.answer.status_code != 400 or "in flight" not in self.answer.text:
                break

    def result(self):
        self.join(TIMEOUT)
        assert self.answer is not None, "the call was not answered"
        return self.answer


def cancel(s, request_id):
    r = s.post({"jsonrpc": "2.0", "method": "notifications/cancelled",
                "params": {"requestId": request_id, "reason": "test"}})
    assert (r.status_code, r.content) == (202, b"")


def spin(flag):
    """Code that marks it has started, then runs until interrupted."""
    return f"open({str(flag)!r}, 'w').close()\nwhile True: pass"


def wait_queued(s, rid):
    """Waits until call `rid` of session `s` is in flight: a probe with the same id (and no code,
    so it ends at once when it is not refused) is refused."""
    def refused():
        r = s.post({"jsonrpc": "2.0", "id": rid, "method": "tools/call",
                    "params": {"name": "py", "arguments": {}}})
        return r.status_code == 400
    wait_for(refused, f"call {rid} in flight")


def test_cancelling_a_running_call(gw, tmp_path):
    s = Session(gw)
    s.tool("py", code="x = 1")
    kid = kernels(gw)[0]["id"]
    flag = tmp_path / "running"
    running = Call(s, 7, "py", code=spin(flag))
    wait_for(flag.exists, "the loop to start")
    # A second call under the same id is refused; the first runs on.
    r = s.post({"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                "params": {"name": "py", "arguments": {"code": "print(1)"}}})
    assert r.status_code == 400
    assert r.json() == {"jsonrpc": "2.0", "id": 7, "error": {
        "code": -32600, "message": "request id 7 is already in flight"}}
    # Neither the text "7" nor an unknown key names the call.
    cancel(s, "7")
    cancel(s, 99)
    cancel(s, [7])
    assert running.is_alive()
    cancel(s, 7)
    r = running.result()
    assert (r.status_code, r.content) == (202, b"")
    wait_for(lambda: log_has(gw, f"MCP request 7 cancelled during execution"), "the line")
    assert log_has(gw, f"MCP session {s.id} cancelling request 7 on kernel {kid}")
    assert s.ok("py", code="print(x)") == "1\n"

    # A text id is cancelled by the same text only, and shown with its quotes.
    flag.unlink()
    running = Call(s, "7", "py", code=spin(flag))
    wait_for(flag.exists, "the loop to start")
    cancel(s, 7)
    cancel(s, "7")
    r = running.result()
    assert (r.status_code, r.content) == (202, b"")
    wait_for(lambda: log_has(gw, 'MCP request "7" cancelled during execution'), "the line")
    assert log_has(gw, f'MCP session {s.id} cancelling request "7" on kernel {kid}')
    assert log_count(gw, f"cancelling request 7 on kernel {kid}") == 1
    assert s.ok("py", code="print(x + 1)") == "2\n"


def test_cancelling_a_queued_call_interrupts_no_one(gw, tmp_path):
    s1 = Session(gw)
    assert s1.ok("create", dlgname="shared.ipynb").startswith("created kernel ")
    kid = kernels(gw)[0]["id"]
    s2 = Session(gw)
    s2.ok("use_kernel", kernel=kid)
    flag = tmp_path / "running"
    first = Call(s1, 1, "py", code=spin(flag))
    wait_for(flag.exists, "the loop to start")
    queued = Call(s2, "q", "py", code="print('q')")
    wait_queued(s2, "q")
    cancel(s2, "q")
    r = queued.result()
    assert (r.status_code, r.content) == (202, b"")
    assert log_has(gw, 'MCP request "q" cancelled before execution')
    assert f"MCP session {s2.id} cancelling" not in gw.log.read_text(errors="replace")
    assert first.is_alive()
    # The interrupt for the first call lands in it, not in the call queued behind it.
    behind = Call(s2, "r", "py", code="print('r')")
    wait_queued(s2, "r")
    cancel(s1, 1)
    assert (first.result().status_code, first.result().content) == (202, b"")
    r = behind.result()
    assert r.status_code == 200, r.text
    assert r.json()["result"] == {"content": [{"type": "text", "text": "r\n"}], "isError": False}


def test_a_call_whose_client_went_away_leaves_no_entry(gw, tmp_path):
    s = Session(gw)
    s.tool("py", code="x = 1")
    flag = tmp_path / "running"
    body = json.dumps({"jsonrpc": "2.0", "id": 5, "method": "tools/call",
                       "params": {"name": "py", "arguments": {"code": spin(flag)}}}).encode()
    with socket.create_connection(("127.0.0.1", gw.srv.port), timeout=TIMEOUT) as c:
        c.sendall((f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   f"Mcp-Session-Id: {s.id}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
                  + body)
        wait_for(flag.exists, "the loop to start")
    # The abandoned call's entry is gone: the id can be used again.
    wait_for(lambda: s.post({"jsonrpc": "2.0", "id": 5, "method": "tools/call",
                             "params": {"name": "py", "arguments": {}}}).status_code == 200,
             "the entry to go")
    assert s.ok("interrupt").startswith("interrupt sent to kernel ")
    assert s.ok("py", code="print(x)") == "1\n"


def test_ending_a_session_stops_its_autoclose_kernels_and_calls(gw, tmp_path):
    s = Session(gw)
    kept = s.ok("create", dlgname="b.ipynb", autoclose=False).split()[2]
    flag = tmp_path / "running"
    running = Call(s, 1, "py", code=spin(flag))
    wait_for(flag.exists, "the loop to start")
    assert s.delete().status_code == 204
    r = running.result()
    assert r.status_code == 200
    assert r.json()["result"] == {
        "content": [{"type": "text", "text": "request cancelled"}], "isError": True}
    assert [k["id"] for k in kernels(gw)] == [kept]
    requests.delete(f"{gw.url}/api/kernels/{kept}", timeout=60)

    # Made with autoclose (A), made without (B), only selected (C); another session has A current.
    s = Session(gw)
    a = s.ok("create", dlgname="a.ipynb").split()[2]
    b = s.ok("create", dlgname="b.ipynb", autoclose=False).split()[2]
    other = Session(gw)
    c = other.ok("create", dlgname="c.ipynb", autoclose=False).split()[2]
    s.ok("use_kernel", kernel=c)
    other.ok("use_kernel", kernel=a)
    assert s.delete().status_code == 204
    assert sorted(k["id"] for k in kernels(gw)) == sorted([b, c])
    assert other.error("interrupt") == "no current kernel: call create or use_kernel first"
    assert s.delete().status_code == 404

    # An autoclose kernel already deleted through the kernel routes.
    s = Session(gw)
    d = s.ok("create", dlgname="d.ipynb").split()[2]
    gw.delete(d)
    assert s.delete().status_code == 204


SCOPED_INSTRUCTIONS = (
    "Tools run in the kernel bound to this URL's dialog: py for Python/IPython, lua for Luau. "
    "State persists across calls. The first execution creates its language's kernel; mismatches "
    "error without replacing it. There is no kernel selection: this surface serves one dialog. "
    "For native API usage and examples, run lua with code=help(); help('ex.edit_file') returns "
    "function details.")


def scoped(gw, path, method, params=None, version=V, rid=1):
    body = {"jsonrpc": "2.0", "method": method}
    if rid is not None:
        body["id"] = rid
    if params is not None:
        body["params"] = params
    h = {"content-type": "application/json"}
    if version is not None:
        h["mcp-protocol-version"] = version
    return requests.post(f"{gw.url}/mcp/{path}", data=json.dumps(body), headers=h,
                         timeout=TIMEOUT)


def scoped_tool(gw, path, name, **args):
    r = scoped(gw, path, "tools/call", {"name": name, "arguments": args})
    assert r.status_code == 200, r.text
    result = r.json()["result"]
    assert [i["type"] for i in result["content"]] == ["text"], result
    return result["content"][0]["text"], result["isError"]


def test_the_dialog_endpoint(gw):
    for asked, got in (("1999-01-01", "2025-11-25"), (V, V)):
        r = scoped(gw, "dlg.ipynb", "initialize", {"protocolVersion": asked}, version=None)
        assert r.status_code == 200
        assert "mcp-session-id" not in r.headers
        result = r.json()["result"]
        assert (result["protocolVersion"], result["instructions"]) == (got, SCOPED_INSTRUCTIONS)
    for version in (None, "2024-11-05", ""):
        r = scoped(gw, "dlg.ipynb", "tools/list", version=version)
        assert r.status_code == 400
        assert r.json() == {"jsonrpc": "2.0", "id": 1, "error": {
            "code": -32000, "message": "missing or unsupported MCP-Protocol-Version"}}
    r = scoped(gw, "dlg.ipynb", "tools/list")
    assert r.status_code == 200
    assert [t["name"] for t in r.json()["result"]["tools"]] == ["py", "lua", "interrupt"]
    r = scoped(gw, "dlg.ipynb", "notifications/initialized", rid=None)
    assert (r.status_code, r.content) == (202, b"")
    r = scoped(gw, "dlg.ipynb", "ping", rid=None, version=None)
    assert r.status_code == 400
    r = scoped(gw, "dlg.ipynb", "x/y")
    assert (r.status_code, r.json()["error"]) == (200, {
        "code": -32601, "message": "method not found: x/y"})

    assert scoped_tool(gw, "dlg.ipynb", "interrupt") == (
        'no running kernel is bound to "dlg.ipynb"', True)
    assert scoped_tool(gw, "dlg.ipynb", "nope") == ('unknown tool "nope"', True)
    assert scoped_tool(gw, "dlg.ipynb", "py") == ("missing required argument code", True)
    assert scoped_tool(gw, "dlg.ipynb", "py", code=3) == ("code must be a string", True)
    assert kernels(gw) == []

    results = {}

    def first(i):
        results[i] = scoped_tool(gw, "dlg.ipynb", "py", code=f"print({i})")

    threads = [threading.Thread(target=first, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert results == {0: ("0\n", False), 1: ("1\n", False)}
    [k] = kernels(gw)
    assert (k["path"], k["language"]) == ("dlg.ipynb", "python")
    assert scoped_tool(gw, "dlg.ipynb", "lua", code="print(1)") == (
        f"kernel {k['id']} uses python, not luau; select a matching kernel with use_kernel or "
        "create", True)
    r = scoped(gw, "dlg.ipynb", "notifications/cancelled", {"requestId": 1}, rid=None)
    assert (r.status_code, r.content) == (202, b"")
    assert scoped_tool(gw, "dlg.ipynb", "interrupt") == (f"interrupt sent to kernel {k['id']}",
                                                          False)
    # A percent-encoded path names its decoded dialog.
    assert scoped_tool(gw, "d%C3%A9j%C3%A0%20vu.ipynb", "lua", code="print(2)") == ("2\n", False)
    assert sorted(k["path"] for k in kernels(gw)) == ["dlg.ipynb", "déjà vu.ipynb"]


NODE_DIR = os.path.join(HERE, "node")
SDK = os.path.join(NODE_DIR, "node_modules", "@modelcontextprotocol", "sdk", "package.json")


def need_sdk():
    missing = (shutil.which("node") is None and "node is not installed") or (
        not os.path.exists(SDK) and "the MCP SDK is not installed (scripts/install-deps does it)")
    if missing:
        if os.environ.get("CI"):
            pytest.fail(missing)
        pytest.skip(missing)


def test_the_typescript_sdk_client_runs_python(gw):
    need_sdk()
    p = subprocess.run(["node", os.path.join(NODE_DIR, "mcp_client.mjs"), gw.url + "/mcp"],
                       capture_output=True, text=True, timeout=TIMEOUT)
    assert p.returncode == 0, p.stderr
    seen = json.loads(p.stdout.strip().splitlines()[-1])
    assert re.fullmatch(r"[0-9a-f]{32}", seen["sessionId"])
    assert seen["server"] == {"name": "tolvar", "version": "0.1.17"}
    assert seen["tools"] == [t["name"] for t in expected_tools()]
    content = seen["result"]["content"]
    assert content[0]["text"].startswith("created kernel ") and content[-1] == {
        "type": "text", "text": "42\n"}
    # The client's DELETE ended the session.
    r = requests.post(gw.url + "/mcp", json={"jsonrpc": "2.0", "id": 1, "method": "ping"},
                      headers={"mcp-session-id": seen["sessionId"]}, timeout=TIMEOUT)
    assert (r.status_code, r.json()["error"]["message"]) == (404, "unknown Mcp-Session-Id")


def test_the_typescript_sdk_client_aborts_a_running_call(gw, tmp_path):
    need_sdk()
    flag = tmp_path / "running"
    p = subprocess.run(["node", os.path.join(NODE_DIR, "mcp_cancel.mjs"), gw.url + "/mcp",
                        str(flag)], capture_output=True, text=True, timeout=TIMEOUT)
    assert p.returncode == 0, p.stderr
    seen = json.loads(p.stdout.strip().splitlines()[-1])
    assert seen["aborted"] and "the test cancels" in seen["aborted"]
    assert seen["next"]["content"] == [{"type": "text", "text": "5\n"}]
    sid = seen["sessionId"]
    text = gw.log.read_text(errors="replace")
    assert re.search(rf"^MCP session {sid} cancelling request \d+ on kernel \S+$", text, re.M)
    assert re.search(r"^MCP request \d+ cancelled during execution$", text, re.M)
