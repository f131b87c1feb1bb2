"""Command-line misuse through the real executable (the unit table covers every row), and the
start-up warning about tokens."""
import os
import shutil
import subprocess
import tempfile
from urllib.parse import quote

import pytest
import requests

from conftest import BIN, executable_for_others, run_tolvar

USAGE = ("usage: tolvar [--host H] [--port N] [--token T | --token-file PATH] [--trust-loopback] "
         "[--root DIR] [--tls] [--exec-allow CMDS] [--autorun DIR]\n")


def test_native_kernel_usage():
    code, out, err = run_tolvar(["native-kernel"])
    assert (code, out) == (1, "")
    assert err == "native kernel: usage: tolvar native-kernel -f CONNECTION_FILE\n"


@pytest.mark.parametrize("args, err", [
    (["--port", "8787", "service"], USAGE),
    (["-h"], USAGE),
    (["--help"], USAGE),
    (["--port", "65536"], "--port must be a number\n"),
    (["--port", "8o"], "--port must be a number\n"),
    (["--host"], "--host needs a value\n"),
    (["--autorun"], "--autorun needs a value\n"),
    (["--token"], "--token needs a value\n"),
    (["--token-file"], "--token-file needs a value\n"),
    (["--token", "a", "--token"], "--token needs a value\n"),
    (["--token", ""], "--token must not be empty\n"),
    (["--token", "a", "--token-file", "/no/such/file"],
     "--token and --token-file are mutually exclusive\n" + USAGE),
    (["native-kernel", "-f", "c.json", "x"],
     "native kernel: usage: tolvar native-kernel -f CONNECTION_FILE\n"),
])
def test_misuse(args, err):
    code, out, got = run_tolvar(args)
    assert (out, got) == ("", err)
    assert code == (1 if args[0] == "native-kernel" else 2)


def test_token_file_problems(tmp_path):
    empty = tmp_path / "empty"
    empty.write_text("\r\n\n")
    assert run_tolvar(["--token-file", str(empty)]) == (2, "", f"token file {empty} is empty\n")
    missing = tmp_path / "missing"
    assert run_tolvar(["--token-file", str(missing)]) == (
        2, "", f"cannot read token file {missing}: No such file or directory\n")
    # The path is reported as given, relative to the working directory.
    assert run_tolvar(["--token-file", "empty"], cwd=tmp_path) == (
        2, "", "token file empty is empty\n")


WARNING = ("warning: the token holds characters other than letters, digits, '-', '_', '.' and '~'; "
           "URLs compare their token= piece without percent-decoding, so clients that "
           "percent-encode it there (JupyterLab does on WebSocket URLs) are refused; the "
           "Authorization header is not affected\n")


def test_a_token_a_url_would_encode_is_warned_about(server_factory, tmp_path):
    token = "dG9r+ZW4/="
    srv = server_factory(["--token", token])
    url = srv.url + "/api/kernels"
    assert requests.get(url, headers={"authorization": f"token {token}"}, timeout=30).ok
    assert requests.get(f"{url}?token={token}", timeout=30).ok
    assert requests.get(f"{url}?token={quote(token, safe='')}", timeout=30).status_code == 403
    assert srv.stop()[2].startswith(WARNING)

    (tmp_path / "t").write_text(token + "\n")
    (tmp_path / "plain").write_text("A-z_0.9~\n")
    for args, warned in ((["--token-file", str(tmp_path / "t")], True),
                         (["--token-file", str(tmp_path / "plain")], False),
                         (["--token", "A-z_0.9~"], False)):
        err = server_factory(args).stop()[2]
        assert err.startswith(WARNING) == warned and err.count("warning:") == int(warned), err


def test_a_root_that_cannot_be_served_ends_the_start_at_once():
    """A missing path, a plain file, a folder the gateway may not read: each refused before the
    gateway serves, naming the root and why. Root reads every folder, so as root the gateway
    runs as nobody for the last."""
    base = tempfile.mkdtemp(prefix="tolvar-roots-")
    try:
        os.chmod(base, 0o755)
        with open(os.path.join(base, "afile"), "w") as f:
            f.write("x\n")
        os.mkdir(os.path.join(base, "locked"), 0o000)
        os.chmod(os.path.join(base, "locked"), 0o000)
        as_root = os.geteuid() == 0
        for name, why, user in [("missing", "No such file or directory (os error 2)", {}),
                                ("afile", "Not a directory (os error 20)", {}),
                                ("locked", "Permission denied (os error 13)",
                                 {"user": 65534, "group": 65534, "extra_groups": []}
                                 if as_root else {})]:
            root = os.path.join(base, name)
            program = executable_for_others() if user else BIN
            p = subprocess.run([program, "--port", "0", "--root", root], capture_output=True,
                               timeout=60, cwd=base, **user)
            assert (p.returncode, p.stdout, p.stderr.decode()) == (
                1, b"", f"served root {root}: {why}\n"), name
    finally:
        os.chmod(os.path.join(base, "locked"), 0o755)
        shutil.rmtree(base)
