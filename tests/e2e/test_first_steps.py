"""The README's commands, run from the README's own text.

"First steps" is every sh block between its begin and end marks, in order, as one bash script
against a gateway started as the tour's start line says. Each example (between "<!-- example
NAME" and "<!-- example NAME end -->") is its sh blocks and its start line in the order they
stand: the blocks before the start line run before the gateway starts, the others against it; an
example without a start line runs against a gateway started as the tour's if it addresses one.

As `make run` does, every gateway runs in a folder of its own (the repository's stand-in), not in
the served root, and with the environment the start line gives, without the tests' `python` and
`nimbrel`. The README's address, its paths under /tmp, the executable `make
run` builds and the home folder are replaced by this test's, so the text stays copy-pasteable and
the test runs beside others."""
import json
import os
import pwd
import re
import signal
import subprocess

import pytest
import requests

from conftest import BIN, eventually, run_tolvar

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")
ADDRESS = "127.0.0.1:8787"
TIMEOUT = 600
# A start line: `make run`, perhaps after a mkdir and with environment assignments before it.
START = r'^ +(?:mkdir -p /tmp/\S+ && )?(?P<env>(?:[A-Z_]+=\S+ )*)make run ARGS="(?P<args>[^"\n]*)"$'
BLOCK = r"^```sh\n(?P<sh>.*?)^```$"


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def first_steps():
    """The tour's start line (environment, arguments) and the sh blocks of the section."""
    text = readme()
    section = re.search(r"<!-- first-steps:begin.*?-->(.*?)<!-- first-steps:end -->", text, re.S)
    assert section, "README has no first-steps marks"
    start = re.search(START, text[:section.start()], re.M)
    assert start, "README shows no start command for the tour"
    blocks = [m.group("sh") for m in re.finditer(BLOCK, section.group(1), re.S | re.M)]
    return (start.group("env"), start.group("args")), blocks


def examples():
    """Each example's items in order: ("start", (env, args)) or ("sh", script)."""
    found = {}
    for m in re.finditer(r"<!-- example (\S+) .*?-->(.*?)<!-- example \1 end -->", readme(),
                         re.S):
        items = []
        for item in re.finditer(f"(?:{START})|(?:{BLOCK})", m.group(2), re.S | re.M):
            if item.group("sh") is None:
                items.append(("start", (item.group("env"), item.group("args"))))
            else:
                items.append(("sh", item.group("sh")))
        assert m.group(1) not in found, f"two examples named {m.group(1)}"
        found[m.group(1)] = items
    return found


class Reader:
    """Runs README text as a reader would, with this test's folders, address and home."""

    def __init__(self, tmp_path, server_factory):
        self.tmp = tmp_path
        self.factory = server_factory
        self.home = tmp_path / "home"
        self.repo = tmp_path / "repo"  # where `make run` runs
        self.home.mkdir()
        self.repo.mkdir()
        self.env = dict(os.environ, HOME=str(self.home))
        for name in ("JUPYTER_PATH", "JUPYTER_DATA_DIR", "PYTHONPATH"):
            self.env.pop(name, None)
        self.srv = None

    def local(self, text):
        # The README's /tmp first: the executable's own path may lie under /tmp.
        text = text.replace("/tmp/", f"{self.tmp}/")
        text = text.replace("$PWD/build/release/tolvar", os.path.abspath(BIN))
        if self.srv is not None:
            text = text.replace(ADDRESS, f"127.0.0.1:{self.srv.port}")
        return text

    def start(self, env_text, args):
        """Starts the gateway of a start line: its --root is the served root, and its
        environment assignments are applied to the test's environment, $VARs expanded."""
        args = self.local(args).split()
        assert "--root" in args and "--port" not in args, args
        at = args.index("--root")
        root = args[at + 1]
        del args[at:at + 2]
        os.makedirs(root, exist_ok=True)
        env = dict(self.env)
        for assignment in self.local(env_text).split():
            name, value = assignment.split("=", 1)
            env[name] = re.sub(r"\$(\w+)", lambda v: env.get(v.group(1), ""), value)
        self.srv = self.factory(args=args, root=root, env=env, cwd=self.repo, env_as_is=True)
        return root

    def run(self, blocks):
        """Runs the blocks as one bash script; answers each block's output."""
        if not blocks:
            return []
        marks = [f"::readme block {i}::" for i in range(len(blocks))]
        script = "".join(f"echo '{mark}'\n{self.local(block)}\n"
                         for mark, block in zip(marks, blocks))
        proc = subprocess.Popen(["bash", "-eu", "-c", script], cwd=self.repo, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
            pytest.fail("the README's commands did not finish:\n" + out.decode(errors="replace"))
        out = out.decode(errors="replace")
        assert proc.returncode == 0, out
        parts = re.split("|".join(re.escape(m) for m in marks), out)
        return parts[1:]


def test_the_readme_first_steps_run_as_written(server_factory, tmp_path):
    (env, args), blocks = first_steps()
    assert len(blocks) >= 7, blocks
    reader = Reader(tmp_path, server_factory)
    assert re.fullmatch(r"--root (\S+)", args) and not env, (env, args)
    root = reader.start(env, args)
    said = reader.run(blocks)

    listing, kernel, other, notebook, edit, mcp, term = said[:7]
    assert "/api/kernels" in listing and "paths" in listing, listing
    # The client's URL carries the session its requests name, so the reply reaches it.
    assert "hello from Luau\n42\nexecute_reply: ok\n" in kernel, kernel
    # Another kernel: ipykernel through argv, named "", started where the gateway runs.
    model = json.loads(other.strip().splitlines()[0])
    assert (model["name"], model["language"]) == ("", "python"), model
    assert repr(str(reader.repo)) in other, other
    # The output is in the saved notebook, and the kernel's cells route shows the same.
    saved = json.load(open(os.path.join(root, "tour.ipynb")))
    assert saved["cells"][0]["outputs"] == [
        {"output_type": "stream", "name": "stdout", "text": "1024\n"}], saved
    assert "1024" in notebook, notebook
    assert '"notes.txt"' in edit and "tour.ipynb" in edit, edit
    assert open(os.path.join(root, "notes.txt")).read() == "alpha\nBETA\ngamma\n"
    assert "BETA" in edit, edit
    assert '"text":"42"' in mcp and '"isError":false' in mcp, mcp
    # The terminal started with "cwd": "" runs in the served root.
    assert '"type":"setup"' in term and "42" in term and '"type":"eof","code":0' in term, term
    assert f"{root}\r\n42\r\n" in term, term
    assert "?? " in term and '"stdout"' in term, term

    # The tour leaves its three kernels to the reader; they end with the gateway.
    srv = reader.srv
    kernels = requests.get(f"{srv.url}/api/kernels", timeout=30).json()
    assert len(kernels) == 3, kernels
    assert srv.stop()[0] == 0
    eventually(lambda: not any(alive(k["pid"]) for k in kernels), what="the kernels to end")


def check_options(reader, said):
    token, answers = said
    refused, allowed, other = answers.strip().split("\n")
    assert refused == "403 without the token", answers
    assert json.loads(allowed)["returncode"] == 0, answers
    assert json.loads(other) == {"message": "git is not on the exec allowlist"}, answers


def check_kernelspec(reader, said):
    """A Jupyter client finds the kernelspec the example wrote and runs a cell on it."""
    client = """
import sys
from jupyter_client.manager import start_new_kernel
km, kc = start_new_kernel(kernel_name="luau", startup_timeout=120)
try:
    out = []
    reply = kc.execute_interactive("print('hello') return 6 * 7", timeout=120,
                                   output_hook=lambda m: out.append(m))
    print(reply["content"]["status"])
    for m in out:
        if m["msg_type"] == "stream": print(m["content"]["text"], end="")
        if m["msg_type"] == "execute_result": print(m["content"]["data"]["text/plain"])
finally:
    kc.stop_channels()
    km.shutdown_kernel(now=True)
"""
    ran = subprocess.run(["/usr/bin/python3", "-c", client], env=reader.env, cwd=reader.repo,
                         capture_output=True, text=True, timeout=TIMEOUT)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.split("\n")[:3] == ["ok", "hello", "42"], (ran.stdout, ran.stderr)


def check_nimbrel(reader, said):
    """The stand-in: the autorun notebook ran in its folder, and {"name": "python3"} starts."""
    made, answers = said
    outputs, created = answers.strip().split("\n")
    assert repr(os.path.join(reader.srv.root, "runs")) in outputs, answers
    model = json.loads(created)
    assert (model["name"], model["language"], model["execution_state"]) == (
        "", "python", "alive"), model


def check_git_config(reader, said):
    (status,) = said
    answer = json.loads(status.strip())
    user = pwd.getpwuid(os.geteuid()).pw_name
    # git passes the hook its own arguments, which the echo prints too.
    assert re.search(f"^run by git status as {user} ", answer["stderr"], re.M), answer


CHECKS = {"options": check_options, "kernelspec": check_kernelspec, "nimbrel": check_nimbrel,
          "git-config": check_git_config}


def test_every_example_has_its_check():
    assert sorted(examples()) == sorted(CHECKS)


@pytest.mark.parametrize("name", sorted(CHECKS))
def test_the_readme_examples_run_as_written(server_factory, tmp_path, name):
    items = examples()[name]
    starts = [i for i, (kind, _) in enumerate(items) if kind == "start"]
    assert len(starts) <= 1, items
    at = starts[0] if starts else 0
    reader = Reader(tmp_path, server_factory)
    said = reader.run([text for _, text in items[:at]])
    if starts:
        reader.start(*items[at][1])
        at += 1
    elif any(ADDRESS in text for _, text in items):
        reader.start(*first_steps()[0])
    said += reader.run([text for _, text in items[at:]])
    CHECKS[name](reader, said)


def test_the_options_table_lists_the_usage_line():
    code, _, usage = run_tolvar(["--help"])
    assert code == 2
    text = readme()
    assert f"\n    {usage.strip()}\n" in text, "README's usage line is not the executable's"
    section = text.split("<!-- options ", 1)[1].split("\n\n", 2)[1]
    listed = re.findall(r"^\| `(--[a-z-]+)", section, re.M)
    assert listed == re.findall(r"--[a-z-]+", usage), listed


@pytest.mark.parametrize("args, status", [(["native-kernel"], 1), (["service"], 2)])
def test_the_readme_quotes_the_usage_texts_as_printed(args, status):
    code, out, err = run_tolvar(args)
    assert (code, out) == (status, ""), err
    quoted = "".join(f"    {line}\n" for line in err.splitlines())
    assert f"\n\n{quoted}\n" in readme(), f"README does not quote {err!r}"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True
