"""`tolvar native-kernel`: the Luau kernel driven by jupyter_client and signed pyzmq sockets."""
import math
import os
import re
import signal
import time

import pytest
from jupyter_client import BlockingKernelClient

from conftest import BIN, run_tolvar
from velkin_harness import TIMEOUT, kernel_factory  # noqa: F401 (a fixture)

USAGE = "native kernel: usage: tolvar native-kernel -f CONNECTION_FILE\n"
BANNER = ("Luau with native skelda and ordane. Start with help(); use help('ex.edit_file') for "
          "function details. Globals persist; local variables are cell-local.")
INTERRUPTED = "runtime error: execution interrupted"
ADDRESS = r"0x[0-9a-f]+"


def shown(pattern, text):
    """Whether `text` is `pattern`, where "@" stands for an address."""
    return re.fullmatch(re.escape(pattern).replace("@", ADDRESS), text) is not None


@pytest.fixture
def luau(kernel_factory, tmp_path):  # noqa: F811
    """A native kernel working in the test's temporary directory."""
    return kernel_factory(argv=[os.path.abspath(BIN), "native-kernel"], cwd=str(tmp_path))


class Client:
    """A shell, a control socket and an iopub subscriber on one kernel."""

    def __init__(self, k):
        self.k = k
        self.sub = k.subscriber()
        self.shell = k.dealer("shell")
        self.control = k.dealer("control")

    def start(self, code, **content):
        """Sends an execute_request; returns it once its execute_input (or busy) is out."""
        req = self.k.send(self.shell, "execute_request", dict(code=code, **content))
        while True:
            msg = self.k.recv(self.sub)
            if msg["parent_header"].get("msg_id") != req["header"]["msg_id"]:
                continue
            self.seen = [msg]
            if msg["msg_type"] == "execute_input" or content.get("silent"):
                return req

    def finish(self, req):
        """The rest of the request's iopub messages up to idle, and its reply."""
        msgs = self.seen + self.k.iopub_until_idle(self.sub, req)
        reply = self.k.recv(self.shell)
        assert reply["parent_header"]["msg_id"] == req["header"]["msg_id"]
        return msgs, reply

    def run(self, code, **content):
        return self.finish(self.start(code, **content))

    def outcome(self, code, **content):
        """(execute_result data or None, error content or None, reply content)."""
        msgs, reply = self.run(code, **content)
        results = [m["content"]["data"] for m in msgs if m["msg_type"] == "execute_result"]
        errors = [m["content"] for m in msgs if m["msg_type"] == "error"]
        assert len(results) + len(errors) <= 1, msgs
        return (results[0] if results else None, errors[0] if errors else None, reply["content"])

    def value(self, code):
        data, error, _ = self.outcome(code)
        assert error is None, error
        return data["text/plain"]


# The command line

@pytest.mark.parametrize("args", [
    ["-f"], ["--file", "x.json"], ["-x", "c.json"], ["c.json"],
])
def test_usage(args):
    assert run_tolvar(["native-kernel", *args]) == (1, "", USAGE)


def test_missing_connection_file_fails_after_the_worker_started(tmp_path):
    code, out, err = run_tolvar(["native-kernel", "-f", str(tmp_path / "none.json")])
    assert (code, out) == (1, "")
    assert err.startswith(f"native kernel: cannot read connection file {tmp_path}/none.json: ")
    assert err.count("\n") == 1


# Kernel information and jupyter_client

def test_jupyter_client_runs_cells_and_reads_kernel_info(luau):
    kc = BlockingKernelClient(connection_file=luau.file)
    kc.load_connection_file()
    kc.start_channels()
    try:
        kc.wait_for_ready(timeout=TIMEOUT)
        kc.kernel_info()
        info = kc.get_shell_msg(timeout=TIMEOUT)["content"]
        assert (info["implementation"], info["implementation_version"], info["banner"]) == (
            "tolvar-luau", "0.1.17", BANNER)
        assert list(info["language_info"].items()) == [
            ("name", "luau"), ("version", "0.736"), ("mimetype", "text/x-lua"),
            ("file_extension", ".luau"), ("codemirror_mode", "lua")]
        assert info["supported_features"] == []
        seen = []
        for code in ["x = 1 + 1", "x", "_VERSION"]:
            reply = kc.execute_interactive(code, output_hook=seen.append, timeout=TIMEOUT)
            assert reply["content"]["status"] == "ok"
        results = [(m["content"]["execution_count"], m["content"]["data"])
                   for m in seen if m["msg_type"] == "execute_result"]
        assert results == [(2, {"text/plain": "2", "application/json": 2}),
                           (3, {"text/plain": "Luau 0.736", "application/json": "Luau 0.736"})]
    finally:
        kc.stop_channels()


def test_comm_info_has_no_comms(luau):
    c = Client(luau)
    comm = luau.request(c.shell, "comm_info_request", {"target_name": "x"})
    assert comm["content"] == {"status": "ok", "comms": {}}



def test_subshells_are_refused(luau):
    c = Client(luau)

    def control(msg_type, content):
        return list(luau.request(c.control, msg_type, content)["content"].items())

    assert control("create_subshell_request", {}) == [
        ("status", "error"), ("ename", "SubshellsNotSupported"),
        ("evalue", "kernel subshells are not supported"), ("traceback", [])]
    assert control("list_subshell_request", {}) == [("status", "ok"), ("subshell_id", [])]
    assert control("delete_subshell_request", {"subshell_id": "x"}) == [
        ("status", "error"), ("ename", "SubshellNotFound"), ("evalue", 'Unknown subshell_id "x"'),
        ("traceback", [])]
    refused = [("status", "error"), ("ename", "SubshellCreationError"),
               ("evalue", "Luau subshells are not supported yet"), ("traceback", [])]
    executed = refused + [("execution_count", 0), ("user_expressions", {}), ("payload", [])]
    header = {"subshell_id": "x"}
    req = luau.send(c.shell, "execute_request", {"code": "1"}, header=header)
    assert list(luau.recv(c.shell)["content"].items()) == executed
    assert [(m["msg_type"], m["content"]) for m in luau.iopub_until_idle(c.sub, req)] == [
        ("status", {"execution_state": "busy"}), ("error", dict(executed)),
        ("status", {"execution_state": "idle"})]
    # A comm message gets nothing; the kernel_info_reply is the error alone.
    luau.send(c.shell, "comm_msg", {"comm_id": "c", "data": {}}, header=header)
    assert list(luau.request(c.shell, "kernel_info_request", header=header)[
        "content"].items()) == refused
    assert c.value("1 + 1") == "2"  # the main shell still serves


# Results and errors

TEXT_AND_JSON = [
    ("x = 1 + 1", None),
    ("x", {"text/plain": "2", "application/json": 2}),
    ("x = 2\nreturn x", {"text/plain": "2", "application/json": 2}),
    ('1, "a", true', {"text/plain": "1\ta\ttrue"}),
    ("1, 2", {"text/plain": "1\t2"}),
    ("nil", {"text/plain": "nil", "application/json": None}),
    ("{1, 2, 3}", {"text/plain": "table: @", "application/json": [1, 2, 3]}),
    ("{}", {"text/plain": "table: @", "application/json": {}}),
    ("{x = 1, [2] = 3}", {"text/plain": "table: @"}),
    ("math.floor", {"text/plain": "function: @"}),
    ("0.1 + 0.2", {"text/plain": "0.30000000000000004", "application/json": 0.30000000000000004}),
    ("1e21", {"text/plain": "1" + "0" * 21, "application/json": 1e21}),
    ("1e-7", {"text/plain": "0.0000001", "application/json": 1e-7}),
    ("-0", {"text/plain": "-0", "application/json": -0.0}),
    ("1/0", {"text/plain": "inf", "application/json": None}),
    ("-1/0", {"text/plain": "-inf", "application/json": None}),
    ("0/0", {"text/plain": "NaN", "application/json": None}),
    ("2^63", {"text/plain": "9223372036854776000", "application/json": 9.223372036854776e18}),
    ("1e23", {"text/plain": "1" + "0" * 23, "application/json": 1e23}),
    ("1e100", {"text/plain": "1" + "0" * 100, "application/json": 1e100}),
    ("2.0", {"text/plain": "2", "application/json": 2}),
    ("integer.create(-7)", {"text/plain": "-7", "application/json": -7}),
    ("vector.create(1, 2.5, 3)", {"text/plain": "vector(1, 2.5, 3)",
                                  "application/json": [1, 2.5, 3]}),
    ('"é"', {"text/plain": "é", "application/json": "é"}),
]


def test_values_become_mime_bundles(luau):
    c = Client(luau)
    for code, want in TEXT_AND_JSON:
        data, error, reply = c.outcome(code)
        assert error is None and reply["status"] == "ok", (code, error)
        if want is None:
            assert data is None, code
            continue
        assert list(data) == list(want), code
        assert shown(want["text/plain"], data["text/plain"]), (code, data)
        if "application/json" in want:
            got, expect = data["application/json"], want["application/json"]
            assert got == expect and type(got) is type(expect), (code, got)
            if isinstance(expect, float):
                assert math.copysign(1, got) == math.copysign(1, expect), code


ERRORS = [
    ("x = = 1", "SyntaxError", r'syntax error: \[string "cell_1"\]:1: .+'),
    ("setmetatable({}, {__tostring = function() return {} end})", "LuaError",
     r"runtime error: '__tostring' must return a string"),
    ('"\\255"', "LuaError", r"error converting Lua string to .+"),
    ("undefined_fn()", "LuaError",
     r'runtime error: \[string "cell_4"\]:1: attempt to call a nil value\nstack traceback:\n.+'),
    ("error({})", "LuaError", rf"runtime error: table: {ADDRESS}\nstack traceback:\n.+"),
]


def test_errors_keep_their_count(luau):
    c = Client(luau)
    for n, (code, ename, evalue) in enumerate(ERRORS, 1):
        data, error, reply = c.outcome(code)
        assert data is None
        assert (error["ename"], reply["status"], reply["execution_count"]) == (ename, "error", n)
        assert re.fullmatch(evalue, error["evalue"], re.S), (code, error["evalue"])
        assert error["traceback"] == [error["evalue"]]
        assert (reply["ename"], reply["evalue"], reply["traceback"]) == (
            error["ename"], error["evalue"], error["traceback"])


def test_error_of_the_third_cell_carries_its_traceback(luau):
    c = Client(luau)
    c.value("1")
    c.value("2")
    _, error, reply = c.outcome('error("boom")')
    assert error["ename"] == "LuaError"
    assert error["evalue"].startswith(
        'runtime error: [string "cell_3"]:1: boom\nstack traceback:\n\t')
    assert error["traceback"] == [error["evalue"]]
    assert reply["execution_count"] == 3


# levels of the stack when `error` raises: error itself, the calls of f, the chunk
@pytest.mark.parametrize("levels", [21, 22, 32])
def test_deep_tracebacks_keep_ten_levels_at_each_end(luau, levels):
    c = Client(luau)
    calls = levels - 2
    code = ("local function f(n) if n == 1 then error('deep') end local r = f(n - 1) "
            f"return r end\nf({calls})")
    _, error, _ = c.outcome(code)
    lines = error["evalue"].split("\nstack traceback:", 1)[1].split("\n\t")[1:]
    skipped = [line for line in lines if line.startswith("...")]
    if levels <= 21:
        assert (len(lines), skipped) == (levels, [])
    else:
        assert len(lines) == 21
        assert lines[10] == f"...\t(skipping {levels - 20} levels)"
        assert lines[0] == "[C]: in function 'error'"
        assert lines[-1].startswith('[string "cell_1"]:2: in function <')


def test_user_expressions_answer_in_order(luau):
    c = Client(luau)
    exprs = {"a": "1 + 1", "b": 3, "c": "undefined_fn()", "d": "local q = 1",
             "e": "y * 10"}
    _, _, reply = c.outcome("y = 4", user_expressions=exprs)
    got = reply["user_expressions"]
    assert list(got) == ["a", "b", "c", "d", "e"]
    assert got["a"] == {"status": "ok", "data": {"text/plain": "2", "application/json": 2},
                        "metadata": {}}
    bad = "runtime error: user expression must be a string"
    assert got["b"] == {"status": "error", "ename": "LuaError", "evalue": bad,
                        "traceback": [bad]}
    assert (got["c"]["status"], got["c"]["ename"]) == ("error", "LuaError")
    assert got["c"]["evalue"].startswith(
        'runtime error: [string "expression_c"]:1: attempt to call a nil value')
    assert got["c"]["traceback"] == [got["c"]["evalue"]]
    assert got["d"] == {"status": "ok", "data": {"text/plain": "nil"}, "metadata": {}}
    assert got["e"]["data"]["text/plain"] == "40"
    # A failing cell evaluates none of them.
    _, error, reply = c.outcome("error('no')", user_expressions={"a": "1"})
    assert error and "user_expressions" not in reply


def test_execution_counts(luau):
    c = Client(luau)
    msgs, reply = c.run("10")
    counts = [m["content"]["execution_count"] for m in msgs
              if m["msg_type"] in ("execute_input", "execute_result")]
    assert counts == [1, 1] and reply["content"]["execution_count"] == 1
    # Unstored executions keep the count and run under the last stored one's name.
    msgs, reply = c.run("error('quiet')", silent=True)
    assert reply["content"]["execution_count"] == 1
    assert 'string "cell_1"' in reply["content"]["evalue"]
    assert "execute_input" not in [m["msg_type"] for m in msgs]
    msgs, reply = c.run("11", store_history=False)
    assert [m["content"]["execution_count"] for m in msgs
            if m["msg_type"] in ("execute_input", "execute_result")] == [1, 1]
    assert reply["content"]["execution_count"] == 1
    msgs, reply = c.run("12")
    assert [m["content"]["execution_count"] for m in msgs
            if m["msg_type"] in ("execute_input", "execute_result")] == [2, 2]
    assert reply["content"]["execution_count"] == 2


# Interrupts and shutdown

def interrupted_while_running(luau, c, code, interrupt):
    """Runs `code` and interrupts it once it runs: (its iopub messages, its reply). A cell has no
    way yet to say that it has started, so it sets a global first, and a cell interrupted before
    it ran (which ends the same way) is tried again, later."""
    for attempt in range(1, 11):
        req = c.start("started = true\n" + code)
        time.sleep(0.05 * attempt)
        interrupt()
        msgs, reply = c.finish(req)
        if c.value("started") == "true":
            c.outcome("started = nil")
            return msgs, reply
    pytest.fail("the cell never ran before its interrupt")


@pytest.mark.parametrize("how", ["control", "sigint"])
@pytest.mark.parametrize("code", [
    "while true do end",
    "pcall(function() while true do end end)",
    "while true do pcall(function() while true do end end) end",
])
def test_interrupt_ends_a_runaway_cell(luau, how, code):
    c = Client(luau)

    def interrupt():
        # The control channel answers while the cell runs.
        debug = luau.request(c.control, "debug_request", {"command": "initialize"})
        assert debug["content"] == {"success": False, "message": "debugger not supported"}
        if how == "control":
            assert luau.request(c.control, "interrupt_request")["content"] == {"status": "ok"}
        else:
            luau.proc.send_signal(signal.SIGINT)

    msgs, reply = interrupted_while_running(luau, c, code, interrupt)
    errors = [m["content"] for m in msgs if m["msg_type"] == "error"]
    assert errors == [{"ename": "KeyboardInterrupt", "evalue": INTERRUPTED,
                       "traceback": [INTERRUPTED]}]
    assert reply["content"]["status"] == "error"
    count = [m["content"]["execution_count"] for m in msgs if m["msg_type"] == "execute_input"]
    assert reply["content"]["execution_count"] == count[0]
    assert c.value("1 + 1") == "2"
    assert luau.proc.poll() is None


def test_interrupt_reaches_a_cell_that_a_completion_waits_behind(luau):
    c = Client(luau)
    req = c.start("while true do end")
    complete = luau.send(c.shell, "complete_request", {"code": "x", "cursor_pos": 1})
    assert luau.request(c.control, "interrupt_request")["content"] == {"status": "ok"}
    replies = {}
    for _ in range(2):
        reply = luau.recv(c.shell)
        replies[reply["parent_header"]["msg_id"]] = reply
    assert replies[req["header"]["msg_id"]]["content"]["ename"] == "KeyboardInterrupt"
    assert replies[complete["header"]["msg_id"]]["content"]["status"] == "ok"


def test_globals_survive_an_interrupt(luau):
    c = Client(luau)
    c.outcome("n = 0")
    interrupted_while_running(
        luau, c, "while true do n = n + 1 end",
        lambda: luau.request(c.control, "interrupt_request"))
    assert int(c.value("n")) >= 0


@pytest.mark.parametrize("how", ["control", "shell", "control during a loop", "sigterm"])
def test_shutdown_ends_the_kernel(luau, how):
    c = Client(luau)
    c.outcome("x = 1")
    if how == "sigterm":
        c.start("while true do end")
        luau.proc.send_signal(signal.SIGTERM)
    else:
        if how == "control during a loop":
            c.start("while true do end")
        sock = c.shell if how == "shell" else c.control
        reply = luau.request(sock, "shutdown_request", {"restart": False})
        assert reply["content"] == {"status": "ok", "restart": False}
    assert luau.wait() == 0
    assert luau.all_lines() == []


# Modules

def test_require_loads_modules_and_aliases(luau, tmp_path):
    (tmp_path / "m.luau").write_text("return {answer = 42}\n")
    (tmp_path / ".luaurc").write_text('{"aliases": {"lib": "./lib"}}\n')
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "util.luau").write_text("return function(s) return s .. '!' end\n")
    c = Client(luau)
    assert c.value('require("./m").answer') == "42"
    assert c.value('require("@lib/util")("hi")') == "hi!"
    assert c.value('require("./m") == require("./m")') == "true"
    _, error, _ = c.outcome('require("./missing")')
    assert error["ename"] == "LuaError"
