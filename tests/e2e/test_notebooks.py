"""Held notebooks with Debian's ipykernel (the default `nimbrel` kernel): binding, the outputs of
execute requests written into their cells, saving shortly after each change and at once before
searches and at shutdown, outside edits, failed saves, and crashes of the gateway.

One gateway serves most tests; each test works in a folder of its own and ends the kernels it
starts."""
import contextlib
import errno
import json
import os
import re
import signal
import subprocess
import uuid

import pytest
import requests

from conftest import Server
from procfs import process_gone
from raw_ws import BIG_RECEIVE_BUFFER, RawReader, frames_of, read_all
from test_channels import Client, is_status
from test_kernels import STUB_ARGV, Gateway, eventually, gateway_fixture

TIMEOUT = 120


gw = gateway_fixture("notebooks")


def notebook(*cells):
    return {"cells": list(cells), "metadata": {}, "nbformat": 4, "nbformat_minor": 5}


def code(cell_id, source="", **more):
    cell = {"cell_type": "code", "execution_count": None, "metadata": {}, "outputs": [],
            "source": source, **more}
    if cell_id is not None:
        cell["id"] = cell_id
    return cell


def markdown(cell_id, source):
    return {"cell_type": "markdown", "id": cell_id, "metadata": {}, "source": source}


def write_nb(path, nb):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(nb))


def stored_form(text):
    """The one text a notebook is written in: keys sorted, one blank of indent, a final line feed."""
    return json.dumps(json.loads(text), sort_keys=True, indent=1, ensure_ascii=False) + "\n"


def load(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


def cell_of(nb, cell_id):
    return next(c for c in nb["cells"] if c.get("id") == cell_id)


def on_disk(path, check, what, timeout=30):
    """Waits until the file parses and `check` holds for it; returns the notebook."""
    def ready():
        nb = load(path)
        return nb if nb is not None and check(nb) else None
    return eventually(ready, timeout=timeout, what=what)


def connect(gw, kid):
    """A client whose requests name its own session, so that their replies reach it."""
    return Client(gw, kid, uuid.uuid4().hex)


def start_cell(client, source, cell_id=None):
    """Sends an execute request for `cell_id` (none: no cellId); its msg_id."""
    return client.send("execute_request",
                       {"code": source, "silent": False, "store_history": True,
                        "user_expressions": {}, "allow_stdin": False},
                       metadata={"cellId": cell_id} if cell_id is not None else {})


@contextlib.contextmanager
def bound(gw, rel, *cells, spec=None):
    """A notebook of `cells` at `rel`, a kernel bound to it (made from `spec` and the path), and
    a client of that kernel."""
    path = gw.root / rel
    write_nb(path, notebook(*cells))
    kid = gw.create({**(spec or {}), "path": rel})["id"]
    client = connect(gw, kid)
    client.kid = kid
    try:
        yield path, client
    finally:
        client.close()
        gw.delete(kid)


def run_cell(client, source, cell_id=None):
    """Executes `source` for `cell_id` (none: no cellId) and reads until its reply and idle status
    came; the messages of the request."""
    msg_id = start_cell(client, source, cell_id)
    got, replied, idle = [], False, False
    while not (replied and idle):
        m = client.recv()
        if m["parent_header"].get("msg_id") == msg_id:
            got.append(m)
            replied = replied or m["header"]["msg_type"] == "execute_reply"
            idle = idle or is_status(m, "idle")
    return got


def outputs(nb, cell_id):
    return cell_of(nb, cell_id).get("outputs")


def inotify_inodes(pid):
    """The inodes the process's inotify instances watch, one entry per watch."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:inotify":
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                for line in f:
                    m = re.search(r"\bino:([0-9a-f]+)", line)
                    if line.startswith("inotify") and m:
                        out.append(int(m.group(1), 16))
        except FileNotFoundError:
            continue
    return out


def test_binding_gives_missing_ids_and_writes_the_stored_form(gw):
    folder = gw.root / "bind"
    write_nb(folder / "clean.ipynb", notebook(code("k1", "1"), code("k2", "2")))
    clean_before = (folder / "clean.ipynb").stat().st_mtime_ns
    write_nb(folder / "n.ipynb", notebook(code("a"), code("a"), code(None), code(""), code(7)))
    clean = gw.create({"path": "bind/clean.ipynb"})
    model = gw.create({"path": "bind/n.ipynb"})

    def settled(nb):
        return all(isinstance(c.get("id"), str) for c in nb["cells"]) and [
            c["id"] for c in nb["cells"]][0] == "a" and nb["cells"][4]["id"] != 7
    nb = on_disk(folder / "n.ipynb", settled, "the ids to be saved")
    ids = [c["id"] for c in nb["cells"]]
    assert ids[0] == "a"
    assert all(re.fullmatch(r"[0-9a-f]{8}", i) for i in ids[1:]), ids
    assert len(set(ids)) == 5
    text = (folder / "n.ipynb").read_text()
    assert text == stored_form(text)
    # The clean notebook beside it was checked in the same turn, and left alone.
    assert (folder / "clean.ipynb").stat().st_mtime_ns == clean_before
    assert not [p for p in folder.iterdir() if ".tmp-" in p.name]
    gw.delete(model["id"])
    gw.delete(clean["id"])


def test_outputs_land_in_the_cell_of_the_request(gw):
    with bound(gw, "capture/n.ipynb", code("c1"), markdown("m1", "# title"),
               code("c2")) as (path, client):
        run_cell(client, "import time\nprint('one', flush=True)\ntime.sleep(0.3)\nprint('two')",
                 "c1")
        merged = [{"output_type": "stream", "name": "stdout", "text": "one\ntwo\n"}]
        nb = on_disk(path, lambda nb: outputs(nb, "c1") == merged, "one merged output in c1")
        assert isinstance(cell_of(nb, "c1")["execution_count"], int)

        run_cell(client, "from IPython.display import clear_output\nprint('a')\n"
                 "clear_output(wait=True)\nprint('b')", "c2")
        last = [{"output_type": "stream", "name": "stdout", "text": "b\n"}]
        on_disk(path, lambda nb: outputs(nb, "c2") == last, "only c2's last output")

        got = run_cell(client, "from IPython.display import display\n"
                       "h = display('x', display_id=True)\nh.update('y')", "c2")
        display_id = next(m["content"]["transient"]["display_id"] for m in got
                          if m["header"]["msg_type"] == "display_data")
        updated = [{"output_type": "display_data", "data": {"text/plain": "'y'"},
                    "metadata": {"did": display_id}}]
        on_disk(path, lambda nb: outputs(nb, "c2") == updated, "the updated display")

        # Neither a request without a cell nor one for a markdown cell touches the file: once a
        # later output of c1 is saved, nothing of theirs is there.
        run_cell(client, "print('no' + 'cell')")
        run_cell(client, "print('to' + 'markdown')", "m1")
        run_cell(client, "print('sentinel')", "c1")
        nb = on_disk(path, lambda nb: "sentinel" in json.dumps(outputs(nb, "c1")), "c1's sentinel")
        assert "nocell" not in path.read_text() and "tomarkdown" not in path.read_text()
        assert cell_of(nb, "m1") == markdown("m1", "# title")


def test_a_display_update_lands_where_its_display_is(gw):
    with bound(gw, "displays/n.ipynb", code("p2"), code("p3"), code("p4"),
               code("p5")) as (path, client):
        run_cell(client, "h = display('first', display_id='d1')", "p2")
        run_cell(client, "_ = display('again', display_id='d1')", "p4")
        run_cell(client, "h.update('UPDATED from p3')", "p3")
        run_cell(client, "print('sentinel')", "p5")
        nb = on_disk(path, lambda nb: outputs(nb, "p5"), "p5's sentinel")
        updated = [{"output_type": "display_data", "data": {"text/plain": "'UPDATED from p3'"},
                    "metadata": {"did": "d1"}}]
        assert outputs(nb, "p2") == updated
        assert outputs(nb, "p4") == updated
        assert outputs(nb, "p3") == []


def test_a_flood_into_a_bound_cell_reaches_every_client_and_the_saved_cell(gw):
    # The stub publishes as fast as its socket takes the messages: a gateway that stops
    # reading its iopub while it captures makes the kernel drop them, for everyone at once.
    lines = 40000
    with bound(gw, "flood/n.ipynb", code("c1"), spec={"argv": STUB_ARGV}) as (path, client):
        clients = [Client(gw, client.kid, uuid.uuid4().hex, sockopt=BIG_RECEIVE_BUFFER)
                   for _ in range(3)]
        readers = [RawReader(c.ws.sock, keep=(i == 0)) for i, c in enumerate(clients)]
        msg_id = start_cell(client, f"flood {lines}", "c1")
        for r in readers:
            r.msg_id = msg_id.encode()
        read_all(readers, TIMEOUT * 3)
        assert all(r.done for r in readers), [(r.total, r.closed) for r in readers]
        expected = "".join(f"{i}\n" for i in range(lines))
        msgs = [json.loads(f) for f in frames_of(b"".join(readers[0].kept))]
        mine = [m for m in msgs if m["parent_header"].get("msg_id") == msg_id]
        assert is_status(mine[-1], "idle")
        assert "".join(m["content"]["text"] for m in mine
                       if m["header"]["msg_type"] == "stream") == expected
        assert len({(r.total, r.digest.hexdigest()) for r in readers}) == 1
        def saved(nb):
            texts = [o.get("text", "") for o in outputs(nb, "c1")]
            return "".join(t if isinstance(t, str) else "".join(t) for t in texts)
        nb = on_disk(path, lambda nb: saved(nb) == expected, "every line in the saved cell",
                     timeout=TIMEOUT)
        assert len(outputs(nb, "c1")) == 1
        for c in clients:
            c.close()


def test_running_output_is_saved_while_the_cell_runs_and_before_a_search(gw):
    with bound(gw, "running/n.ipynb", code("c1")) as (path, client):
        marker = "mark" + uuid.uuid4().hex[:8]
        start_cell(client, f"import time\nprint('{marker}', flush=True)\n"
                           "for i in range(80):\n    print(f'tick{i}', flush=True)\n"
                           "    time.sleep(0.1)", "c1")
        # Right after the marker reaches a client, a search of the files finds it in the
        # notebook: held notebooks are saved before a search reads them.
        client.until(lambda m: m["header"]["msg_type"] == "stream" and
                     marker in m["content"]["text"])
        r = gw.get("/api/search", params={"q": marker, "path": "running"})
        assert r.status_code == 200, r.text
        assert "running/n.ipynb" in r.text
        # Steady output is saved while the cell still runs, not only when it ends.
        nb = on_disk(path, lambda nb: "tick3" in json.dumps(outputs(nb, "c1")), "ticks on disk",
                     timeout=6)
        assert "tick79" not in json.dumps(outputs(nb, "c1"))


def test_outside_edits_are_taken_in(gw):
    with bound(gw, "outside/side.ipynb", code("s1")) as (side_path, side_client), \
            bound(gw, "outside/n.ipynb", code("c1")) as (path, client):
        # Another program's version is adopted: the id it lacks is given and saved.
        write_nb(path, notebook(code("c1"), code(None, "outside")))
        nb = on_disk(path, lambda nb: "id" in nb["cells"][1], "the outside version adopted")
        run_cell(client, "print('after')", "c1")
        nb = on_disk(path, lambda nb: outputs(nb, "c1"), "the output after the outside edit")
        assert nb["cells"][1]["source"] == "outside"

        # A file that is no notebook is passed over: the next output writes the held version.
        path.write_text("{not json")
        run_cell(client, "print('over')", "c1")
        nb = on_disk(path, lambda nb: "over" in json.dumps(outputs(nb, "c1")),
                     "the held version over the broken file")
        assert nb["cells"][1]["source"] == "outside"
        write_nb(path, notebook(code(None, "valid again")))
        nb = on_disk(path, lambda nb: nb["cells"] and "id" in nb["cells"][0], "a valid version")
        assert nb["cells"][0]["source"] == "valid again"

        # Deleted while clean, the file stays deleted (the check ran: the notebook beside it
        # was saved in the same turn); deleted while dirty, it comes back.
        path.unlink()
        run_cell(side_client, "print('side')", "s1")
        on_disk(side_path, lambda nb: outputs(nb, "s1"), "the side notebook")
        assert not path.exists()
        cell = nb["cells"][0]["id"]
        run_cell(client, "print('back')", cell)
        on_disk(path, lambda nb: "back" in json.dumps(outputs(nb, cell)), "the file back")


EDIT_C2 = """print("before edit")
local v = ex.view_cell("self.ipynb", "c2")
ex.edit_cell("self.ipynb", "c2", {{string.match(v, "^(%d+|%x+|)"), "c", "DONE"}})
print("after edit")
"""


def source_of(nb, cell_id):
    source = cell_of(nb, cell_id)["source"]
    return source if isinstance(source, str) else "".join(source)


def test_an_edit_of_the_file_keeps_what_the_gateway_holds_for_other_cells(gw):
    # The kernel's editor writes the file, which lags what the gateway holds: the cell it
    # changed is taken from the file, the running cell's outputs and an answered edit of
    # another cell stay.
    with bound(gw, "editor/self.ipynb", code("c1"), code("c2", "TODO\n"), code("c3", "old\n"),
               spec={"name": "luau"}) as (path, client):
        r = requests.post(f"{gw.url}/api/cells/editor/self.ipynb", timeout=TIMEOUT,
                          json={"ops": [{"op": "update", "id": "c3", "source": "answered\n"}]})
        assert r.status_code == 200, r.text
        got = run_cell(client, EDIT_C2, "c1")
        reply = next(m for m in got if m["header"]["msg_type"] == "execute_reply")
        assert reply["content"]["status"] == "ok", reply["content"]
        printed = [{"output_type": "stream", "name": "stdout",
                    "text": "before edit\nafter edit\n"}]
        nb = on_disk(path, lambda nb: source_of(nb, "c2") == "DONE\n" and
                     outputs(nb, "c1") == printed, "the edit and the outputs on disk")
        assert cell_of(nb, "c1")["execution_count"] == reply["content"]["execution_count"]
        assert source_of(nb, "c3") == "answered\n"
        held = gw.get("/api/cells/editor/self.ipynb").json()["cells"]
        assert [c["source"] for c in held] == ["", "DONE\n", "answered\n"]
        assert held[0]["outputs"] == printed


def test_the_luau_kernel_writes_its_outputs_into_its_notebook(gw):
    with bound(gw, "luau/nb.ipynb", code("c1"), code("c2"), spec={"name": "luau"}) as (
            path, client):
        got = run_cell(client, 'print("hi")', "c1")
        streams = [m["content"] for m in got if m["header"]["msg_type"] == "stream"]
        assert streams == [{"name": "stdout", "text": "hi\n"}]
        reply = next(m for m in got if m["header"]["msg_type"] == "execute_reply")
        assert reply["content"]["status"] == "ok"
        nb = on_disk(path, lambda nb: outputs(nb, "c1"), "c1's output")
        assert outputs(nb, "c1") == [{"output_type": "stream", "name": "stdout", "text": "hi\n"}]
        assert cell_of(nb, "c1")["execution_count"] == reply["content"]["execution_count"]

        # Its shell commands see the kernel's id.
        got = run_cell(client, 'os.execute("echo $TOLVAR_KERNEL_ID")', "c2")
        text = "".join(m["content"]["text"] for m in got if m["header"]["msg_type"] == "stream")
        assert text == client.kid + "\n"
        on_disk(path, lambda nb: client.kid in json.dumps(outputs(nb, "c2")), "c2's output")


HOSTILE = """
k = get_ipython().kernel
parent = k.get_parent()
for msg_type, content in [
        ("stream", {"name": 5, "text": ["a", 1, None]}),
        ("display_data", {"data": "x", "metadata": [1], "transient": {"display_id": 3}}),
        ("update_display_data", {"transient": []}),
        ("execute_result", "not an object"),
        ("no_such_type", {"text": "ignored"}),
        ("error", {"traceback": "tb"}),
        ("stream", {"name": "stdout", "text": "x" * (8 << 20)})]:
    k.session.send(k.iopub_socket, msg_type, content, parent=parent)
"""


def test_a_kernels_odd_outputs_leave_a_notebook_that_parses(gw):
    with bound(gw, "hostile/n.ipynb", code("c1")) as (path, client):
        run_cell(client, HOSTILE, "c1")
        nb = on_disk(path, lambda nb: len(outputs(nb, "c1")) == 5, "the odd outputs")
        got = outputs(nb, "c1")
        # A message whose content is not JSON at all is told in its place.
        dropped = got.pop(2)
        assert dropped["output_type"] == "stream" and dropped["name"] == "stderr", dropped
        assert dropped["text"].startswith(
            "[tolvar] KERNEL MESSAGE DROPPED: the kernel's execute_result message on iopub "
            "could not be read: invalid message JSON"), dropped
        # An update of no display shows nothing.
        assert got[:3] == [
            {"output_type": "stream", "name": 5, "text": ["a", 1, None]},
            {"output_type": "display_data", "data": "x", "metadata": [1]},
            {"output_type": "error", "ename": None, "evalue": None, "traceback": "tb"}]
        assert got[3] == {"output_type": "stream", "name": "stdout", "text": "x" * (8 << 20)}
        # The kernel and the gateway go on as before.
        run_cell(client, "print('still')", "c1")
        on_disk(path, lambda nb: outputs(nb, "c1") == [
            {"output_type": "stream", "name": "stdout", "text": "still\n"}], "a plain output")


def test_failed_saves_are_reported_and_end_with_the_kernel(gw):
    folder = gw.root / "failing"
    path = folder / "n.ipynb"
    write_nb(path, notebook(code("c1")))
    write_nb(gw.root / "pair" / "a.ipynb", notebook())
    write_nb(gw.root / "pair" / "b.ipynb", notebook())
    kid = gw.create({"path": "failing/n.ipynb"})["id"]
    pair = [gw.create({"path": f"pair/{n}.ipynb"})["id"] for n in "ab"]
    pid = gw.srv.proc.pid
    # One watch per folder, however many notebooks it holds.
    watched = inotify_inodes(pid)
    assert watched.count(folder.stat().st_ino) == 1
    assert watched.count((gw.root / "pair").stat().st_ino) == 1
    for k in pair:
        gw.delete(k)
    eventually(lambda: (gw.root / "pair").stat().st_ino not in inotify_inodes(pid),
               what="the pair's folder unwatched")

    failure = "save failing/n.ipynb: Is a directory (os error 21)"
    clients = [connect(gw, kid), connect(gw, kid)]
    try:
        path.unlink()
        path.mkdir()
        run_cell(clients[0], "print('lost?')", "c1")
        for c in clients:
            m = c.until(lambda m: m["header"]["msg_type"] == "stream" and
                        "SAVE FAILED" in m["content"]["text"])[-1]
            assert m["channel"] == "iopub" and m["parent_header"] == {}
            assert m["content"] == {"name": "stderr", "text": f"[tolvar] SAVE FAILED: {failure}\n"}
        eventually(lambda: failure in gw.stderr(), what="the failure on standard error")
        assert "[tolvar] SAVE FAILED" not in gw.stderr()

        # With the path free, the next event writes it: nothing was lost.
        path.rmdir()
        nb = on_disk(path, lambda nb: outputs(nb, "c1"), "the notebook written again")
        assert "lost?" in json.dumps(outputs(nb, "c1"))

        # Deleted while its saves fail, the kernel's notebook stays held until one succeeds;
        # then its folder is no longer watched.
        path.unlink()
        path.mkdir()
        run_cell(clients[0], "print('still here')", "c1")
        clients[0].until(lambda m: m["header"]["msg_type"] == "stream" and
                         "SAVE FAILED" in m["content"]["text"])
    finally:
        for c in clients:
            c.close()
    gw.delete(kid)
    assert folder.stat().st_ino in inotify_inodes(pid)
    path.rmdir()
    nb = on_disk(path, lambda nb: "still here" in json.dumps(outputs(nb, "c1")),
                 "the last output saved")
    eventually(lambda: folder.stat().st_ino not in inotify_inodes(pid),
               what="the folder unwatched")


def deep_display(depth):
    """Code that displays a JSON value nested `depth` deep: {"a": {"a": ... {}}}."""
    return ("from IPython.display import display\n"
            "v = {}\n"
            f"for _ in range({depth - 1}):\n"
            "    v = {'a': v}\n"
            "display({'application/json': v}, raw=True)\n")


def depth_of(value):
    depth = 1
    while value:
        value, depth = value["a"], depth + 1
    return depth


def test_an_output_too_deep_to_read_back_is_replaced_and_the_rest_still_saves(gw):
    rel = "deep/n.ipynb"
    with bound(gw, rel, code("a"), code("b"), code("c")) as (path, client):
        # In the notebook a displayed value sits 6 levels down: 506 is as deep as it may go.
        run_cell(client, deep_display(510), "a")
        run_cell(client, deep_display(506), "c")
        run_cell(client, "print('after')", "b")
        after = [{"output_type": "stream", "name": "stdout", "text": "after\n"}]
        nb = on_disk(path, lambda nb: outputs(nb, "b") == after, "b's later output saved")
        [kept] = outputs(nb, "c")
        assert depth_of(kept["data"]["application/json"]) == 506
        [replaced] = outputs(nb, "a")
        assert replaced["output_type"] == "error", replaced
        assert "512 levels" in replaced["evalue"] and replaced["traceback"]

        # A change of another cell is taken as before.
        r = requests.post(f"{gw.url}/api/cells/{rel}", timeout=TIMEOUT,
                          json={"ops": [{"op": "update", "id": "b", "source": "print(2)"}]})
        assert r.status_code == 200, r.text
        on_disk(path, lambda nb: cell_of(nb, "b")["source"] == "print(2)", "the update saved")
        run_cell(client, "print('later')", "b")
        on_disk(path, lambda nb: "later" in json.dumps(outputs(nb, "b")), "a later output")
    # Said once, on standard error.
    said = [line for line in gw.stderr().splitlines() if rel in line]
    assert len(said) == 1 and "512 levels" in said[0], said


@pytest.fixture
def small_disk(tmp_path):
    """A gateway whose served root is a file system of 2 MiB (mounted for the test: root only)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    root = tmp_path / "root"
    root.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(root)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
    gateway = None
    try:
        gateway = Gateway(tmp_path)
        yield gateway
    finally:
        if gateway is not None:
            try:
                gateway.srv.stop()  # its kernels end with it
            finally:
                if gateway.srv.proc.poll() is None:
                    gateway.srv.proc.kill()
                    gateway.srv.proc.wait()
        subprocess.run(["umount", "--lazy", str(root)], check=True)


def fill(folder):
    """Writes a file in `folder` until its file system has no room left; the file's path."""
    filler = folder / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while True:
            os.write(fd, b"\0" * 65536)
    except OSError as e:
        assert e.errno == errno.ENOSPC, e
    finally:
        os.close(fd)
    return filler


def test_reads_answer_while_a_full_disk_fails_the_save(small_disk):
    gw = small_disk
    path = gw.root / "b.ipynb"
    write_nb(path, notebook(code("c1")))
    before = path.read_text()
    (gw.root / "notes.txt").write_text("hello from a file\n")
    kid = gw.create({"path": "b.ipynb"})["id"]
    client = connect(gw, kid)
    try:
        filler = fill(gw.root)
        run_cell(client, "print('hello from the kernel')", "c1")
        client.until(lambda m: m["header"]["msg_type"] == "stream" and
                     "SAVE FAILED" in m["content"]["text"])
        failure = "save b.ipynb: No space left on device (os error 28)"
        assert failure in gw.stderr()

        r = gw.get("/api/contents")
        assert r.status_code == 200, r.text
        assert {"b.ipynb", "notes.txt"} <= {m["name"] for m in r.json()["content"]}
        r = gw.get("/api/contents/b.ipynb", params={"fields": "content"})
        assert r.status_code == 200, r.text
        assert "hello from the kernel" in json.dumps(outputs(json.loads(r.json()["content"]), "c1"))
        r = gw.get("/api/search", params={"q": "hello"})
        assert r.status_code == 200, r.text
        assert "notes.txt" in r.text

        # Writes still fail, and say so; no file is touched.
        for rel, content in [("notes.txt", "changed\n"),
                             ("b.ipynb", json.dumps(notebook(code("c1", "changed"))))]:
            r = requests.put(f"{gw.url}/api/contents/{rel}", timeout=TIMEOUT,
                             json={"type": "file", "format": "text", "content": content})
            assert r.status_code == 500, r.text
            assert "No space left on device" in r.json()["message"]
        assert (gw.root / "notes.txt").read_text() == "hello from a file\n"

        # The save is still pending, and still said; the file is as it was.
        assert gw.stderr().count(failure) >= 2
        assert path.read_text() == before
        # With room again, the next read writes it: the last version, the write's.
        filler.unlink()
        assert gw.get("/api/contents").status_code == 200
        assert cell_of(load(path), "c1")["source"] == "changed"
    finally:
        client.close()
    gw.delete(kid)


def kernel_pids(srv):
    r = requests.get(srv.url + "/api/kernels", timeout=60)
    return [m["pid"] for m in r.json()]


def kill_orphans(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in pids:
        eventually(lambda: process_gone(pid), what=f"kernel {pid} gone")


def test_the_file_always_parses_whenever_the_gateway_dies(tmp_path):
    path = tmp_path / "n.ipynb"
    write_nb(path, notebook(code("c1")))
    for round_ in range(3):
        srv = Server(tmp_path, log=tmp_path / f"stderr{round_}.log")
        pids = []
        try:
            r = requests.post(srv.url + "/api/kernels", json={"path": "n.ipynb"}, timeout=TIMEOUT)
            assert r.status_code == 201, r.text
            kid = r.json()["id"]
            pids = kernel_pids(srv)
            client = connect(srv, kid)
            start_cell(client, f"import time\nfor i in range(100000):\n"
                               f"    print('round{round_}', i, 'x' * 200, flush=True)\n"
                               f"    time.sleep(0.005)", "c1")
            on_disk(path, lambda nb: f"round{round_}" in json.dumps(outputs(nb, "c1")),
                    "output of this round on disk")
            srv.proc.send_signal(signal.SIGKILL)
            srv.proc.wait()
            client.close()
        finally:
            if srv.proc.poll() is None:
                srv.proc.kill()
                srv.proc.wait()
            kill_orphans(pids)
        assert load(path) is not None, path.read_text()[-200:]


def test_sigterm_right_after_an_output_saves_it(tmp_path):
    path = tmp_path / "n.ipynb"
    write_nb(path, notebook(code("c1")))
    srv = Server(tmp_path, log=tmp_path / "stderr.log")
    r = requests.post(srv.url + "/api/kernels", json={"path": "n.ipynb"}, timeout=TIMEOUT)
    assert r.status_code == 201, r.text
    client = connect(srv, r.json()["id"])
    marker = "final" + uuid.uuid4().hex[:8]
    start_cell(client, f"print('{marker}')", "c1")
    client.until(lambda m: m["header"]["msg_type"] == "stream")
    code_, _, _ = srv.stop()
    assert code_ == 0
    assert marker in json.dumps(outputs(load(path), "c1"))
    assert "shutdown:" not in (tmp_path / "stderr.log").read_text()


def launcher_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        env = dict(e.split("=", 1) for e in f.read().decode().split("\0") if "=" in e)
    return env.get("TOLVAR_LAUNCHER")


def test_autorun_runs_the_notebooks_of_its_folder(tmp_path):
    auto = tmp_path / "auto"
    write_nb(auto / "A.ipynb", notebook(code("long", "import time\ntime.sleep(600)")))
    write_nb(auto / "a.ipynb", notebook(code("c1", ["print('first', ", "6*7)"]),
                                        markdown("m", "1/0"), code("c2", "1/0"),
                                        code("c3", "print('never')")))
    (auto / "b.ipynb").write_text("not a notebook")
    for other in ("X.IPYNB", ".ipynb", "sub/c.ipynb"):
        write_nb(auto / other, notebook(code("z", "print(1)")))
    log = tmp_path / "stderr.log"
    srv = Server(tmp_path, args=["--autorun", "/auto"], log=log)
    try:
        nb = on_disk(auto / "a.ipynb", lambda nb: outputs(nb, "c2"), "a.ipynb run", TIMEOUT)
        assert outputs(nb, "c1") == [{"output_type": "stream", "name": "stdout",
                                      "text": "first 42\n"}]
        assert outputs(nb, "c2")[0]["ename"] == "ZeroDivisionError"
        assert outputs(nb, "c3") == []
        eventually(lambda: "autorun auto/b.ipynb:" in log.read_text(), what="b.ipynb's failure")
        eventually(lambda: "autorun auto/a.ipynb:" in log.read_text(), what="a.ipynb's failure")
        def autorun_lines():  # the kernels write to the same standard error
            return sorted(l for l in log.read_text().splitlines() if l.startswith("autorun "))
        lines = autorun_lines()
        assert lines == ["autorun auto/a.ipynb: cell c2: ZeroDivisionError: division by zero",
                         "autorun auto/b.ipynb: not a readable notebook"]
        # The tasks make their kernels side by side: A.ipynb's may come last.
        def models_of_all():
            models = requests.get(srv.url + "/api/kernels", timeout=60).json()
            paths = sorted(m["path"] for m in models)
            return models if paths == ["auto/A.ipynb", "auto/a.ipynb", "auto/b.ipynb"] else None
        models = eventually(models_of_all, timeout=TIMEOUT, what="a kernel for each notebook")
        assert all(launcher_of(m["pid"]) == "autorun" for m in models)
        # A.ipynb's cell still runs; shutdown ends its task without a word.
        busy = next(m for m in models if m["path"] == "auto/A.ipynb")
        assert busy["execution_state"] == "alive"
        code_, _, _ = srv.stop()
        assert code_ == 0
        assert autorun_lines() == lines
    finally:
        if srv.proc.poll() is None:
            srv.proc.kill()


@pytest.mark.parametrize("folder,printed", [("../x", "autorun ../x: path escapes the served root\n"),
                                            ("nothing/here", "")])
def test_autorun_folders_that_run_nothing(tmp_path, folder, printed):
    log = tmp_path / "stderr.log"
    srv = Server(tmp_path, args=["--autorun", folder], log=log)
    assert requests.get(srv.url + "/api/kernels", timeout=60).json() == []
    code_, _, _ = srv.stop()
    assert code_ == 0
    assert log.read_text() == printed
