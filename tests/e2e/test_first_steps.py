"""The README's "First steps", run from the README's own text: every sh block between its
begin and end marks, in order, as one bash script against a gateway on a free port. The
README's address and its scratch folder under /tmp are replaced by this test's, so the text
stays copy-pasteable and the test runs beside others."""
import json
import os
import re
import signal
import subprocess

import pytest
import requests

from conftest import eventually

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")
ADDRESS = "http://127.0.0.1:8787"
TIMEOUT = 600


def first_steps():
    """The start command's line and the sh blocks of the section, in order."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"<!-- first-steps:begin.*?-->(.*?)<!-- first-steps:end -->", text, re.S)
    assert section, "README has no first-steps marks"
    blocks = re.findall(r"^```sh\n(.*?)^```$", section.group(1), re.S | re.M)
    start = re.search(r"^ +(mkdir -p /tmp/\S+ && make run ARGS=\"(.*)\")$", text, re.M)
    assert start, "README shows no start command for the tour"
    return start.group(2), blocks


def run_script(script, cwd):
    proc = subprocess.Popen(["bash", "-eu", "-c", script], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        pytest.fail("the first steps did not finish:\n" + out.decode(errors="replace"))
    return proc.returncode, out.decode(errors="replace")


def test_the_readme_first_steps_run_as_written(server_factory, tmp_path):
    args, blocks = first_steps()
    assert len(blocks) >= 6, blocks
    # Every /tmp path of the tour (the served folder, the client scripts) moves under tmp_path.
    local = lambda s: s.replace(ADDRESS, "{url}").replace("/tmp/", f"{tmp_path}/")
    root_arg = re.fullmatch(r"--root (\S+)", local(args))
    assert root_arg, f"the tour's ARGS are only --root FOLDER, not {args!r}"
    root = root_arg.group(1)
    os.makedirs(root)
    srv = server_factory(root=root)
    marks = [f"::first-steps block {i}::" for i in range(len(blocks))]
    script = "".join(f"echo '{mark}'\n{local(block).replace('{url}', srv.url)}\n"
                     for mark, block in zip(marks, blocks))
    code, out = run_script(script, tmp_path)
    assert code == 0, out
    parts = dict(zip(marks, re.split("|".join(re.escape(m) for m in marks), out)[1:]))
    said = [parts[m] for m in marks]

    listing, kernel, notebook, edit, mcp, term = said[:6]
    assert "/api/kernels" in listing and "paths" in listing, listing
    assert "hello from Luau\n42" in kernel, kernel
    # The output is in the saved notebook, and the kernel's cells route shows the same.
    saved = json.load(open(os.path.join(root, "tour.ipynb")))
    assert saved["cells"][0]["outputs"] == [
        {"output_type": "stream", "name": "stdout", "text": "1024\n"}], saved
    assert "1024" in notebook, notebook
    assert '"notes.txt"' in edit and "tour.ipynb" in edit, edit
    assert open(os.path.join(root, "notes.txt")).read() == "alpha\nBETA\ngamma\n"
    assert "BETA" in edit, edit
    assert '"text":"42"' in mcp and '"isError":false' in mcp, mcp
    assert '"type":"setup"' in term and "42" in term and '"type":"eof","code":0' in term, term
    assert "?? " in term and '"stdout"' in term, term

    # The tour leaves its two kernels to the reader; they end with the gateway.
    kernels = requests.get(f"{srv.url}/api/kernels", timeout=30).json()
    assert len(kernels) == 2, kernels
    assert srv.stop()[0] == 0
    eventually(lambda: not any(alive(k["pid"]) for k in kernels), what="the kernels to end")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True
