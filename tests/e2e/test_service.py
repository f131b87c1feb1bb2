"""`tolvar service …` against a fake systemctl first on PATH and a temporary HOME."""
import os
import re
import stat
import subprocess

import pytest

from conftest import BIN

USAGE = ("usage: tolvar service <install|uninstall|start|stop|restart|status> [install options]\n"
         "install options: [--host H] [--port N] [--root DIR] [--workdir DIR] [--token-file PATH] "
         "[--trust-loopback] [--tls] [--exec-allow CMDS] [--env-file PATH] [--autorun DIR]")
DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

FAKE_SYSTEMCTL = """#!/bin/sh
printf '%s\\n' "$*" >> "$FAKE_SYSTEMCTL_LOG"
if [ "$2" = "$FAKE_SYSTEMCTL_FAIL_ON" ]; then
  echo "fake systemctl failing" >&2
  exit "$FAKE_SYSTEMCTL_CODE"
fi
exit 0
"""


class Env:
    def __init__(self, tmp_path):
        self.base = tmp_path
        self.home = tmp_path / "home"
        self.bin = tmp_path / "bin"
        self.log = tmp_path / "systemctl.log"
        self.home.mkdir()
        self.bin.mkdir()
        fake = self.bin / "systemctl"
        fake.write_text(FAKE_SYSTEMCTL)
        fake.chmod(0o755)
        self.env = {"HOME": str(self.home), "PATH": f"{self.bin}:/usr/bin:/bin",
                    "FAKE_SYSTEMCTL_LOG": str(self.log)}
        self.unit = self.home / ".config" / "systemd" / "user" / "tolvar.service"

    def run(self, *args, program=None, env=None, cwd=None):
        full_env = dict(self.env, **(env or {}))
        for key in [k for k, v in full_env.items() if v is None]:
            del full_env[key]
        p = subprocess.run([program or BIN, "service", *args], executable=BIN,
                           capture_output=True, env=full_env, cwd=cwd or self.base, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def calls(self):
        if not self.log.exists():
            return []
        lines = self.log.read_text().splitlines()
        self.log.unlink()
        return lines


@pytest.fixture
def env(tmp_path):
    assert os.path.isabs(BIN), "TOLVAR_BIN must be an absolute path"
    return Env(tmp_path)


def unit_text(exec_start, workdir, bin_dir):
    return ("[Unit]\nDescription=tolvar Jupyter gateway\n\n[Service]\n"
            f"ExecStart={exec_start}\nWorkingDirectory={workdir}\n"
            f'Environment="PATH={bin_dir}:{DEFAULT_PATH}"\n'
            "Restart=on-failure\nKillSignal=SIGINT\n\n[Install]\nWantedBy=default.target\n")


def test_install_writes_unit_token_and_drives_systemctl(env):
    root = env.base / "r"
    root.mkdir()
    code, out, err = env.run("install", "--root", "r", "--token-file", "keys/token",
                             "--trust-loopback", "--exec-allow", "git,ls", "--port", "+8080")
    assert (code, err) == (0, "")
    assert out == f"installed {env.unit}\n"
    assert env.calls() == ["--user daemon-reload", "--user enable tolvar.service",
                           "--user restart tolvar.service"]
    token = env.base / "keys" / "token"
    bin_path = BIN
    exec_start = " ".join(f'"{w}"' for w in [
        bin_path, "--host", "127.0.0.1", "--port", "8080", "--root", str(root.resolve()),
        "--exec-allow", "git,ls", "--token-file", str(token), "--trust-loopback"])
    assert env.unit.read_text() == unit_text(exec_start, str(env.base.resolve()),
                                             os.path.dirname(bin_path))
    assert re.fullmatch(r"[0-9a-f]{32}\n", token.read_text())
    assert stat.S_IMODE(token.stat().st_mode) == 0o600

    # Installing again keeps the token and protects the file once more.
    first = token.read_text()
    token.chmod(0o644)
    code, _, err = env.run("install", "--token-file", str(token))
    assert (code, err) == (0, "")
    assert token.read_text() == first
    assert stat.S_IMODE(token.stat().st_mode) == 0o600


def test_unit_quotes_unusual_values(env):
    work = env.base / "my dir"
    work.mkdir()
    # Found on PATH by its bare name: any regular file called tolvar will do.
    os.symlink(BIN, env.bin / "tolvar")
    code, _, err = env.run("install", "--host", 'a "b" $HOME', "--exec-allow", "100%",
                           "--autorun", "back\\slash", "--workdir", "my dir", program="tolvar")
    assert (code, err) == (0, "")
    text = env.unit.read_text()
    exec_line = next(line for line in text.splitlines() if line.startswith("ExecStart="))
    assert exec_line.startswith(f'ExecStart="{env.bin}/tolvar" "--host" "a \\"b\\" $$HOME" ')
    assert exec_line.endswith('"--exec-allow" "100%%" "--autorun" "back\\\\slash"')
    assert f"WorkingDirectory={str(work.resolve()).replace(' ', chr(92) + 'x20')}\n" in text
    assert f'Environment="PATH={env.bin}:{DEFAULT_PATH}"\n' in text


def test_env_file_wraps_the_command_in_bash(env):
    quoted_root = env.base / "it's"
    quoted_root.mkdir()
    (env.base / "vars.env").write_text("A=1\n")
    code, _, err = env.run("install", "--root", str(quoted_root), "--env-file", "vars.env")
    assert (code, err) == (0, "")
    bin_path = BIN
    root_word = "'" + str(quoted_root.resolve()).replace("'", "'\"'\"'") + "'"
    shell = (f"set -a; . {env.base.resolve() / 'vars.env'}; exec {bin_path} --host 127.0.0.1 "
             f"--port 8787 --root {root_word} --exec-allow git")
    quoted = '"' + shell.replace("%", "%%").replace("\\", "\\\\").replace('"', '\\"') \
        .replace("$", "$$") + '"'
    assert f'ExecStart="/bin/bash" "-c" {quoted}\n' in env.unit.read_text()


@pytest.mark.parametrize("args, message", [
    ([], USAGE),
    (["bogus"], USAGE),
    (["start", "now"], USAGE),
    (["uninstall", "--all"], USAGE),
    (["install", "--port"], "--port needs a value\n" + USAGE),
    (["install", "--verbose"], "unknown install option --verbose\n" + USAGE),
    (["install", "--port", "65536"], "--port must be a number"),
    (["install", "--port", "-1"], "--port must be a number"),
    (["install", "--port", ""], "--port must be a number"),
    (["install", "--root", "afile"], "files root not found: {base}/afile"),
    (["install", "--env-file", "nope.env"], "environment file not found: {base}/nope.env"),
    (["start"], "tolvar service is not installed"),
    (["status"], "tolvar service is not installed"),
])
def test_misuse_prints_the_reason_and_exits_2(env, args, message):
    (env.base / "afile").write_text("x")
    code, out, err = env.run(*args)
    assert (code, out) == (2, "")
    assert err == message.format(base=env.base) + "\n"
    assert env.calls() == []
    assert not env.unit.exists()


def test_home_must_be_set(env):
    for args in (["install"], ["status"], ["uninstall"]):
        assert env.run(*args, env={"HOME": None}) == (2, "", "HOME is not set\n")


def test_control_words_and_statuses(env):
    assert env.run("install")[0] == 0
    env.calls()
    for word in ("start", "stop", "restart", "status"):
        assert env.run(word) == (0, "", "")
        assert env.calls() == [f"--user {word} tolvar.service"]

    # status passes systemctl's own exit status through and adds nothing.
    code, out, err = env.run("status", env={"FAKE_SYSTEMCTL_FAIL_ON": "status",
                                            "FAKE_SYSTEMCTL_CODE": "3"})
    assert (code, out, err) == (3, "", "fake systemctl failing\n")

    code, out, err = env.run("restart", env={"FAKE_SYSTEMCTL_FAIL_ON": "restart",
                                             "FAKE_SYSTEMCTL_CODE": "1"})
    assert (code, out) == (2, "")
    assert err == ("fake systemctl failing\n"
                   "systemctl restart tolvar.service exited with exit status: 1\n")


def test_failed_install_step_stops_and_leaves_the_unit(env):
    code, out, err = env.run("install", env={"FAKE_SYSTEMCTL_FAIL_ON": "enable",
                                             "FAKE_SYSTEMCTL_CODE": "4"})
    assert (code, out) == (2, "")
    assert err.endswith("systemctl enable tolvar.service exited with exit status: 4\n")
    assert env.calls() == ["--user daemon-reload", "--user enable tolvar.service"]
    assert env.unit.exists()


def test_systemctl_missing(env):
    code, out, err = env.run("start", env={"PATH": str(env.base / "empty")})
    assert (code, err) == (2, "tolvar service is not installed\n")
    env.unit.parent.mkdir(parents=True)
    env.unit.write_text("")
    code, out, err = env.run("start", env={"PATH": str(env.base / "empty")})
    assert (code, out) == (2, "")
    assert err == "cannot run systemctl: No such file or directory (os error 2)\n"


def test_uninstall(env):
    assert env.run("install")[0] == 0
    env.calls()
    code, out, err = env.run("uninstall", env={"FAKE_SYSTEMCTL_FAIL_ON": "disable",
                                               "FAKE_SYSTEMCTL_CODE": "5"})
    assert (code, out) == (0, f"removed {env.unit}\n")
    assert env.calls() == ["--user disable --now tolvar.service", "--user daemon-reload"]
    assert not env.unit.exists()
    # Without a unit file it still disables, reloads and reports.
    assert env.run("uninstall") == (0, f"removed {env.unit}\n", "")
    assert env.calls() == ["--user disable --now tolvar.service", "--user daemon-reload"]
