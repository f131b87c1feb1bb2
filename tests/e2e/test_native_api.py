"""The native API of Luau cells, driven by jupyter_client against `tolvar native-kernel` working
in a temporary directory: help, print and display; completion, inspection, completeness and
history; rg.search, rg.find and fs.read_text; the ex line-address functions."""
import json
import os

import pytest
from jupyter_client import BlockingKernelClient

from conftest import BIN
from velkin_harness import TIMEOUT, kernel_factory  # noqa: F401 (a fixture)

NO_HELP = ". Run help() for the guide and available API names.\nstack traceback:"
INTERRUPTED = "runtime error: execution interrupted"


@pytest.fixture
def work(tmp_path):
    w = tmp_path / "w"
    w.mkdir()
    (w / "a.txt").write_text("hello\nTODO x\n")
    (w / "b.rs").write_text("TODO y\n")
    return w


def start(kernel_factory, work, wrapper=()):  # noqa: F811
    k = kernel_factory(argv=[*wrapper, os.path.abspath(BIN), "native-kernel"], cwd=str(work))
    kc = BlockingKernelClient(connection_file=k.file)
    kc.load_connection_file()
    kc.start_channels()
    kc.wait_for_ready(timeout=TIMEOUT)
    return kc


@pytest.fixture
def kc(kernel_factory, work):  # noqa: F811
    client = start(kernel_factory, work)
    yield client
    client.stop_channels()


def run(kc, code):
    """(the cell's iopub outputs as (msg_type, content), the reply content)."""
    seen = []
    reply = kc.execute_interactive(code, output_hook=seen.append, timeout=TIMEOUT)
    outputs = [(m["msg_type"], m["content"]) for m in seen
               if m["msg_type"] in ("stream", "display_data", "execute_result", "error")]
    return outputs, reply["content"]


def value(kc, code):
    """The cell's "application/json" (or "text/plain" without one); the error content fails."""
    outputs, reply = run(kc, code)
    assert reply["status"] == "ok", reply
    data = [c["data"] for t, c in outputs if t == "execute_result"]
    assert len(data) == 1, outputs
    return data[0].get("application/json", data[0]["text/plain"])


def error(kc, code):
    """The evalue of a failing cell, which must be a LuaError."""
    outputs, reply = run(kc, code)
    assert reply["status"] == "error", (code, outputs)
    assert reply["ename"] == "LuaError", reply
    return reply["evalue"]


def shell_reply(kc, msg_type, content):
    msg = kc.session.msg(msg_type, content)
    kc.shell_channel.send(msg)
    while True:
        reply = kc.get_shell_msg(timeout=TIMEOUT)
        if reply["parent_header"].get("msg_id") == msg["header"]["msg_id"]:
            return reply["content"]


# Help, print and display

@pytest.mark.parametrize("code,text", [
    ("print()", "\n"),
    ("print(nil, false, 3, 2.5)", "nil\tfalse\t3\t2.5\n"),
    ("print(1/0, 0/0)", "inf\tNaN\n"),
    ("print(1e23, 2^63)", "1" + "0" * 23 + "\t9223372036854776000\n"),
    ("print(1, setmetatable({}, {__tostring = function() error('no') end}))", None),
])
def test_print(kc, code, text):
    outputs, reply = run(kc, code)
    streams = [c for t, c in outputs if t == "stream"]
    if text is None:
        assert streams == [] and reply["status"] == "error"
    else:
        assert streams == [{"name": "stdout", "text": text}]


def test_help(kc):
    entry = value(kc, 'help("rg.find")')
    assert entry == ("rg.find(options?) -> {paths, complete}\nNative file discovery. Options also "
                     "accept pattern. No external rg/fd executable is used.")
    guide = value(kc, "help()")
    assert guide.startswith("# Tolvar Luau quick start")
    assert 'exts={"*.rs"}' in guide and "\n## API index\n\n" in guide
    assert guide.endswith("print(...)\n")
    empty = error(kc, 'help("")')
    assert empty.startswith('runtime error: No help for ""' + NO_HELP)
    assert empty.endswith("\n")
    assert error(kc, 'help("\\0")').startswith('runtime error: No help for "\\u{0}"' + NO_HELP)


def test_display(kc):
    outputs, _ = run(kc, 'display({["text/markdown"] = "**hello**"})')
    assert outputs == [("display_data", {"data": {"text/markdown": "**hello**"}, "metadata": {},
                                         "transient": {}})]
    assert error(kc, 'display({"a"})').startswith("runtime error: display expects a MIME bundle\n")


# Completion, inspection, completeness and history

def test_front_end_requests(kc):
    cases = [("rg.", 3, ["rg.find", "rg.search"], 0, 3), ("x = pr", 6, ["print"], 4, 6),
             ("éx", 2, [], 0, 2)]
    for code, cursor, matches, start, end in cases:
        reply = shell_reply(kc, "complete_request", {"code": code, "cursor_pos": cursor})
        assert reply == {"status": "ok", "matches": matches, "cursor_start": start,
                         "cursor_end": end, "metadata": {}}, code
    found = shell_reply(kc, "inspect_request", {"code": "help(rg.search)", "cursor_pos": 7,
                                                "detail_level": 0})
    assert found["found"] is True
    assert found["data"]["text/plain"].startswith("rg.search(pattern, options?) -> ")
    missing = shell_reply(kc, "inspect_request", {"code": "math.floor", "cursor_pos": 4,
                                                  "detail_level": 0})
    assert missing == {"status": "ok", "found": False, "data": {}, "metadata": {}}
    for code, status in [("for i = 1, 3 do", {"status": "incomplete", "indent": "    "}),
                         ("x = = 1", {"status": "invalid"}), ("1 + 1", {"status": "complete"})]:
        assert shell_reply(kc, "is_complete_request", {"code": code}) == status, code
    for code in ["a = 1", "b = 2", "c = 3"]:
        run(kc, code)
    history = shell_reply(kc, "history_request", {"hist_access_type": "tail", "n": 2,
                                                  "output": False, "raw": True})
    assert history == {"status": "ok", "history": [[0, 2, "b = 2"], [0, 3, "c = 3"]]}


def test_interrupt_reaches_a_loop_that_a_completion_waits_behind(kc):
    kc.execute("while true do end")
    while True:
        msg = kc.get_iopub_msg(timeout=TIMEOUT)
        if msg["msg_type"] == "execute_input":
            break
    complete = kc.session.msg("complete_request", {"code": "rg.", "cursor_pos": 3})
    kc.shell_channel.send(complete)
    kc.control_channel.send(kc.session.msg("interrupt_request", {}))
    # The two replies come from different tasks: either may be first.
    replies = {r["msg_type"]: r["content"] for r in
               [kc.get_shell_msg(timeout=TIMEOUT) for _ in range(2)]}
    assert (replies["execute_reply"]["ename"], replies["execute_reply"]["evalue"]) == (
        "KeyboardInterrupt", INTERRUPTED)
    assert replies["complete_reply"]["matches"] == ["rg.find", "rg.search"]


# Search and reading

def test_search(kc, work):
    (work / "empty").mkdir()
    lnhash = value(kc, 'ex.lnhash(2, "TODO x")')
    result = value(kc, 'rg.search("TODO", {root = "."})')
    assert result["complete"] is True
    a_match = {"path": "a.txt", "line_number": 2, "lnhash": lnhash, "line": "TODO x",
               "kind": "match", "matches": [{"start": 0, "end": 4}]}
    as_set = {json.dumps(m, sort_keys=True) for m in result["matches"]}
    assert json.dumps(a_match, sort_keys=True) in as_set
    assert {m["path"] for m in result["matches"]} == {"a.txt", "b.rs"}
    rs = value(kc, 'rg.search("TODO", {root = ".", exts = {"*.rs"}})')
    assert [m["path"] for m in rs["matches"]] == ["b.rs"]
    assert value(kc, 'rg.search("TODO", {root = ".", max_results = 0})') == {
        "matches": [], "complete": False}
    assert value(kc, 'rg.find({root = "empty"})') == {"paths": [], "complete": True}

    members = ", ".join(f"`{m}`" for m in [
        "root", "pattern", "includes", "excludes", "exts", "hidden", "ignore", "max_depth",
        "case_sensitive", "before_context", "after_context", "max_results"])
    for code, text in [
        ('rg.search("TODO", {max_result = 1})',
         f"deserialize error: unknown field `max_result`, expected one of {members}"),
        ('rg.search("TODO", {max_results = -1})',
         "deserialize error: invalid value: integer `-1`, expected usize"),
        ('rg.search("")', "pattern may not be empty"),
        ('rg.search("TODO", {root = "nope"})', "root does not exist: nope"),
    ]:
        assert error(kc, code).startswith(text + "\nstack traceback:\n"), code


def test_an_interrupted_search_of_the_whole_tree_ends_and_the_next_works(kc):
    # /proc and /sys are left out: a special file there that fails to read (a process that has
    # gone, an attribute without data) ends the walk with its error, as any failing file does.
    kc.execute('print("searching"); rg.search("zqxj_no_such_token", {root = "/", hidden = true, '
               'excludes = {"proc/**", "sys/**"}})')
    while True:
        msg = kc.get_iopub_msg(timeout=TIMEOUT)
        if msg["msg_type"] == "stream":
            break
    kc.control_channel.send(kc.session.msg("interrupt_request", {}))
    reply = kc.get_shell_msg(timeout=TIMEOUT)["content"]
    assert (reply["ename"], reply["evalue"]) == ("KeyboardInterrupt", INTERRUPTED)
    assert len(value(kc, 'rg.search("TODO", {root = "."}).matches')) == 2


def test_read_text(kc, work):
    (work / "crlf.txt").write_bytes(b"a\r\nb\r\n")
    (work / "ff.bin").write_bytes(b"a\xff")
    assert value(kc, 'fs.read_text("crlf.txt")') == "a\r\nb\r\n"
    assert error(kc, 'fs.read_text("ff.bin")').startswith("stream did not contain valid UTF-8\n")


# Line addresses, views and edits

def test_addresses_views_and_text_edits(kc):
    assert value(kc, 'ex.lnhash(1, "abc")') == "1|41c2|"
    assert value(kc, 'ex.lnhash(0, "")') == "0|0000|"
    for code, text in [
        ('ex.view_text("a", 0)', "start_line is 1-based (must be >= 1)"),
        ('ex.view_text("a\\nb\\n", 3)', "start_line 3 is beyond EOF (file has 2 line(s))"),
        ('ex.view_text("a\\nb\\nc", 3, 2)', "end_line must be >= start_line"),
    ]:
        assert error(kc, code).startswith(text + "\n"), code
    assert value(kc, 'ex.edit_text("TODO: review\\n", "%s/TODO/DONE/g").text') == "DONE: review\n"
    assert value(kc, 'ex.edit_text("TODO: review", "%s/TODO/DONE/g").text') == "DONE: review"


def test_edit_file(kc, work):
    f = work / "f.txt"
    f.write_text("one\ntwo\n")
    run(kc, 'A = ex.view_file("f.txt", 2):match("^(%d+|%x+|)")')
    preview = value(kc, 'ex.edit_file("f.txt", {{A, "s", "two", "TWO"}}, {inplace = false})')
    assert preview["changed"] == ["f.txt"]
    assert preview["diff"].startswith("--- f.txt\n+++ f.txt\n")
    assert f.read_text() == "one\ntwo\n"
    written = value(kc, 'ex.edit_file("f.txt", {{A, "s", "two", "TWO"}}, {inplace = true})')
    assert (written["changed"], written["diff"]) == (preview["changed"], preview["diff"])
    assert f.read_text() == "one\nTWO\n"
    # A is stale now: alone, or after a command that would apply, nothing is written.
    run(kc, 'B = ex.view_file("f.txt", 1):match("^(%d+|%x+|)")')
    for code in ['ex.edit_file("f.txt", {{A, "d"}})',
                 'ex.edit_file("f.txt", {{B, "d"}, {A, "d"}})']:
        error(kc, code)
        assert f.read_text() == "one\nTWO\n", code
    assert error(kc, 'ex.edit_file("f.txt", {{1, "d"}})').startswith(
        "deserialize error: data did not match any variant of untagged enum CommandField\n")
    assert error(kc, 'ex.edit_file("f.txt", {}, {bogus = 1})').startswith(
        "deserialize error: unknown field `bogus`, expected `sw` or `inplace`\n")


def test_edit_file_leaves_a_notebook_that_reads_back(kc, work):
    nb = work / "nb.ipynb"
    before = '{"cells": [{"id": "a",\n"source":\n1\n}]}\n'
    nb.write_text(before)
    run(kc, 'A = ex.view_file("nb.ipynb", 3):match("^(%d+|%x+|)")')
    for line, why in [("[" * 600 + "]" * 600, "it would nest deeper than 512 levels"),
                      ("1,", "it would not be JSON (trailing comma at line 4 column 1)")]:
        for inplace in ("true", "false"):
            code = f'ex.edit_file("nb.ipynb", {{{{A, "c", "{line}"}}}}, {{inplace = {inplace}}})'
            assert error(kc, code).startswith(
                f"edit refused: nb.ipynb would not read back as a notebook: {why}\n"), code
            assert nb.read_text() == before
    edited = value(kc, 'ex.edit_file("nb.ipynb", {{A, "c", "[[2]]"}})')
    assert edited["changed"] == ["nb.ipynb"]
    assert json.loads(nb.read_text())["cells"][0]["source"] == [[2]]


def test_lone_carriage_return_numbers_lines_as_edits_do(kc, work):
    f = work / "lone.txt"
    f.write_bytes(b"a\rb\nc\n")
    view = value(kc, 'ex.view_file("lone.txt")').split("\n")
    assert [line.split("|")[0] for line in view] == ["1", "2", "3"]
    assert [line.split("|", 2)[2] for line in view] == ["a", "b", "c"]
    address = view[1][:view[1].index("|", 2) + 1]
    edited = value(kc, f'ex.edit_file("lone.txt", {{{{"{address}", "c", "B"}}}})')
    assert edited["changed"] == ["lone.txt"]
    assert f.read_bytes() == b"a\nB\nc\n"


def test_edit_cell_and_home(kernel_factory, work):  # noqa: F811
    nb = {"cells": [{"cell_type": "code", "execution_count": None, "id": "abcdef12",
                     "metadata": {}, "outputs": [], "source": "x = 1\n"}],
          "metadata": {}, "nbformat": 4, "nbformat_minor": 5}
    (work / "nb.ipynb").write_text(json.dumps(nb, indent=4))
    home = work / "home"
    home.mkdir()
    (home / "x.txt").write_text("in home\n")
    kc = start(kernel_factory, work, wrapper=["/usr/bin/env", f"HOME={home}"])
    try:
        script = value(kc, 'ex.lnhash(1, "x = 1") .. "s/1/2/"')
        edited = value(kc, f'ex.edit_cell("nb.ipynb", "abc", "{script}")')
        assert (edited["cell"], edited["path"]) == ("abcdef12", "nb.ipynb:abcdef12")
        nb["cells"][0]["source"] = "x = 2\n"
        assert (work / "nb.ipynb").read_text() == json.dumps(nb, indent=1, sort_keys=True) + "\n"
        assert value(kc, 'ex.view_file("~/x.txt")').endswith("|in home")
    finally:
        kc.stop_channels()
    kc = start(kernel_factory, work, wrapper=["/usr/bin/env", "-u", "HOME"])
    try:
        assert error(kc, 'ex.view_file("~/x.txt")').startswith(
            "cannot expand ~: HOME is not set\n")
    finally:
        kc.stop_channels()
