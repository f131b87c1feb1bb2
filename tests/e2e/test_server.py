"""Server start-up and shutdown through the real executable: silence, signals, binding,
HTTP/1.1 and HTTP/2 on one port, TLS with ALPN and the self-signed certificate, the drain, running
out of descriptors."""
import mmap
import os
import resource
import signal
import socket
import ssl
import subprocess
import time

import pytest
import requests

from conftest import (BIN, Abandoned, GatewayExited, Server, bound_port, eventually, gateway_env,
                      run_tolvar)
from procfs import listening_ports

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# SETTINGS with an initial window of 0, then HEADERS on stream 1 (END_HEADERS, END_STREAM):
# GET /files/big.bin over http, authority "localhost". The answer cannot flow, so the stream
# stays open until the stall limit (60 s) or the drain's grace period ends it.
STALLED_STREAM = (b"\x00\x00\x06\x04\x00\x00\x00\x00\x00" + b"\x00\x04\x00\x00\x00\x00"
                  + b"\x00\x00\x1d\x01\x05\x00\x00\x00\x01"
                  + b"\x82\x86\x44\x0e/files/big.bin\x41\x09localhost")


def big_file(root):
    with open(root / "big.bin", "wb") as f:
        f.truncate(20_000_000)
HEADERS = 1
GOAWAY = 7


def curl(*args):
    p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                        "--max-time", "60", *args], capture_output=True, text=True, timeout=90)
    return p.stdout


class Frames:
    """Reads HTTP/2 frames off a socket, keeping what arrived beyond the frame looked for."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def until(self, frame_type):
        """True once a frame of `frame_type` arrived; False when the connection ends first."""
        while True:
            while len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) < 9 + length:
                    break
                kind = self.buf[3]
                self.buf = self.buf[9 + length:]
                if kind == frame_type:
                    return True
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.buf += chunk


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_silent_start_and_clean_stop(server_factory, sig):
    srv = server_factory()
    assert curl("--http1.1", srv.url + "/nothing") == "1.1 404"
    assert srv.stop(sig) == (0, "", "")


def test_no_options_in_empty_folder_serves_on_the_default_port(tmp_path):
    # The default port is fixed: where another process holds it, there is nothing to test.
    proc = subprocess.Popen([BIN], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        try:
            port = bound_port(proc)
        except GatewayExited as e:
            if e.stderr.startswith("bind failed:") and "Address already in use" in e.stderr:
                pytest.skip("port 8787 is taken on this machine")
            raise
        assert port == 8787
        assert curl("--http1.1", "http://127.0.0.1:8787/nothing") == "1.1 404"
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out, err) == (0, b"", b"")


def test_http1_and_http2_prior_knowledge_share_the_port(server):
    assert curl("--http1.1", server.url + "/nothing") == "1.1 404"
    assert curl("--http2-prior-knowledge", server.url + "/nothing") == "2 404"
    assert curl("--http1.1", "-X", "POST", "--data-binary", "x", server.url + "/nothing") == "1.1 404"


def test_second_instance_on_the_same_port_fails_to_bind(server, tmp_path):
    code, out, err = run_tolvar(["--port", str(server.port), "--root", str(tmp_path)])
    assert code != 0 and out == ""
    assert err.startswith("bind failed: ") and err.endswith("\n") and err.count("\n") == 1
    assert "Address already in use" in err


def test_a_listener_of_another_process_is_not_taken_for_the_gateway(tmp_path):
    # The tests read the gateway's port from its own socket: a gateway that could not bind the
    # port asked for fails to start, though something listens there.
    with socket.socket() as other:
        other.bind(("127.0.0.1", 0))
        other.listen()
        with pytest.raises(GatewayExited) as failed:
            Server(tmp_path, args=["--port", str(other.getsockname()[1])])
    assert failed.value.stderr.startswith("bind failed: ")
    assert "Address already in use" in failed.value.stderr


def test_port_zero_binds_a_free_port(tmp_path):
    proc = subprocess.Popen([BIN, "--port", "0", "--root", str(tmp_path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        port = bound_port(proc)
        assert port != 0 and listening_ports(proc.pid) == {port}
        assert curl("--http1.1", f"http://127.0.0.1:{port}/nothing") == "1.1 404"
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out, err) == (0, b"", b"")


def test_ipv4_wildcard_host(server_factory):
    srv = server_factory(["--host", "0.0.0.0"])
    assert curl("--http2-prior-knowledge", srv.url + "/nothing") == "2 404"
    assert srv.stop() == (0, "", "")


def test_ipv6_loopback_literal(server_factory):
    srv = server_factory(["--host", "::1"], connect_host="::1")
    assert curl("--http1.1", "-g", srv.url + "/nothing") == "1.1 404"
    assert srv.stop() == (0, "", "")


def test_host_name_is_resolved_before_binding(server_factory):
    srv = server_factory(["--host", "localhost"], connect_host="localhost")
    assert curl("--http1.1", srv.url + "/nothing") == "1.1 404"
    assert srv.stop() == (0, "", "")


def test_bracketed_ipv6_is_a_host_name_and_fails(tmp_path):
    code, out, err = run_tolvar(["--host", "[::1]", "--port", "0",
                                 "--root", str(tmp_path)])
    assert code != 0 and out == ""
    assert err.startswith("bind failed: ")


def tls_connect(port, alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=60)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def test_tls_alpn_and_self_signed_p256_certificate(server_factory, tmp_path):
    srv = server_factory(["--tls"])
    with tls_connect(srv.port, ["h2", "http/1.1"]) as s:
        assert s.selected_alpn_protocol() == "h2"
        der = s.getpeercert(binary_form=True)
    with tls_connect(srv.port, ["http/1.1"]) as s:
        assert s.selected_alpn_protocol() == "http/1.1"
    https = f"https://127.0.0.1:{srv.port}/nothing"
    assert curl("-k", "--http2", https) == "2 404"
    assert curl("-k", "--http1.1", https) == "1.1 404"
    pem = tmp_path / "cert.pem"
    pem.write_text(ssl.DER_cert_to_PEM_cert(der))
    text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", str(pem)],
                          capture_output=True, text=True, check=True).stdout
    assert "NIST CURVE: P-256" in text
    assert "ecdsa-with-SHA256" in text
    assert "IP Address:127.0.0.1, DNS:localhost" in text
    assert srv.stop() == (0, "", "")


def test_idle_keep_alive_connection_does_not_hold_the_drain(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as s:
        s.sendall(b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 404")
        assert server.stop() == (0, "", "")
        assert s.recv(4096) == b""


def test_second_signal_stops_waiting_for_open_connections(server, tmp_path):
    big_file(tmp_path)
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as s:
        # An HTTP/2 stream whose answer cannot flow keeps the connection busy.
        frames = Frames(s)
        s.sendall(PREFACE + STALLED_STREAM)
        assert frames.until(HEADERS)  # answered, but no byte of the file can follow
        server.proc.send_signal(signal.SIGTERM)
        assert frames.until(GOAWAY)
        assert server.proc.poll() is None  # still draining (5 s of grace): the stream is open
        began = time.monotonic()
        assert server.stop(signal.SIGINT) == (0, "", "")
        assert time.monotonic() - began < 3  # at once, not after the grace period


@pytest.mark.parametrize("tls", [True, False])
def test_drain_closes_open_connections_after_the_grace_period(server_factory, tmp_path, tls):
    big_file(tmp_path)
    srv = server_factory(["--tls"] if tls else [])
    with (tls_connect(srv.port, ["h2"]) if tls
          else socket.create_connection(("127.0.0.1", srv.port), timeout=60)) as s:
        frames = Frames(s)
        s.sendall(PREFACE + STALLED_STREAM)
        assert frames.until(HEADERS)
        srv.proc.send_signal(signal.SIGTERM)
        assert frames.until(GOAWAY)
        # No second signal: the grace period ends the connection.
        assert srv.proc.wait(timeout=60) == 0
    assert srv.stop() == (0, "", "")


def sanitized():
    """Whether the executable carries the sanitizers, whose checks need descriptors of their own
    (a pipe to probe memory): starved of them, they report faults that are not there."""
    with open(BIN, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"AddressSanitizer") != -1


# The descriptors a gateway short of them may open.
DESCRIPTORS = 128


def gateway_short_of_descriptors(tmp_path):
    """A gateway held to DESCRIPTORS descriptors, and the file of its standard error; skipped for
    an executable with the sanitizers."""
    if sanitized():
        pytest.skip("the sanitizers fail without descriptors: run it with TOLVAR_BIN set to the "
                    "release build (make build)")
    log = tmp_path / "stderr.log"
    with open(log, "wb") as err:
        proc = subprocess.Popen(
            [BIN, "--port", "0", "--root", str(tmp_path)], stdout=subprocess.DEVNULL, stderr=err,
            env=gateway_env(dict(os.environ, TMPDIR=str(tmp_path))),
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                  (DESCRIPTORS, DESCRIPTORS)))
    return proc, log


def test_a_kernel_start_short_of_descriptors_is_refused_at_once_and_said(tmp_path):
    """Luau kernels are started until the gateway, near its descriptor limit, refuses one, beside
    0 to 14 idle connections, so that each step of a start in turn is the one that finds no
    descriptor (its ports, its file, its process, its connections to the kernel): every refusal
    is a 500 that standard error tells, and none waits for the kernel's connection deadline."""
    proc, log = gateway_short_of_descriptors(tmp_path)
    http = requests.Session()  # one connection, made while descriptors are to spare
    try:
        port = bound_port(proc, log=log)
        url = f"http://127.0.0.1:{port}"
        assert http.get(url + "/api/kernels", timeout=60).json() == []
        refusals = 0
        for held in range(15):
            idle = [socket.create_connection(("127.0.0.1", port), timeout=60)
                    for _ in range(held)]
            kernels = []
            try:
                while True:
                    said = log.read_text().count(" failed to start: ")
                    r = http.post(url + "/api/kernels", json={"name": "luau"}, timeout=120)
                    if r.status_code == 201:
                        kernels.append(r.json()["id"])
                        continue
                    assert r.status_code == 500, r.text
                    assert log.read_text().count(" failed to start: ") == said + 1, \
                        (held, r.text, log.read_text()[-2000:])
                    refusals += 1
                    break
            finally:
                for kid in kernels:
                    assert http.delete(f"{url}/api/kernels/{kid}", timeout=60).status_code == 204
                for s in idle:
                    s.close()
        assert refusals == 15
    finally:
        http.close()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
    assert "Too many open files" in log.read_text()
    assert not list(tmp_path.glob("tolvar-kernel-*"))


def test_running_out_of_descriptors_is_said_and_abandons_nothing(tmp_path):
    """Connections wait in the listen queue while the gateway has no descriptor to accept them
    with; what their clients gave up on meanwhile is not acted on once they are taken."""
    proc, log = gateway_short_of_descriptors(tmp_path)
    idle = []
    try:
        port = bound_port(proc, log=log)
        url = f"http://127.0.0.1:{port}"
        assert requests.get(url + "/api/kernels", timeout=60).json() == []
        # Idle connections take every descriptor left, and then some wait in the queue.
        free = DESCRIPTORS - len(os.listdir(f"/proc/{proc.pid}/fd"))
        for _ in range(free + 8):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=60))
        eventually(lambda: b"cannot accept connections" in log.read_bytes(), 60,
                   "the gateway to say it cannot accept")
        reset = Abandoned(port, "/api/kernels", {"name": "luau"})
        shut = Abandoned(port, "/api/kernels", {"name": "luau"})
        reset.hang_up("RST")
        shut.sock.shutdown(socket.SHUT_WR)  # its answer is read once it is taken
        for s in idle:
            s.close()
        idle.clear()
        answer = Abandoned.read_answer(shut.sock)
        assert answer.startswith(b"HTTP/1.1 400 "), answer
        assert requests.get(url + "/api/kernels", timeout=60).json() == []
        # A client that stays gets its kernel.
        r = requests.post(url + "/api/kernels", json={"name": "luau"}, timeout=120)
        assert r.status_code == 201, r.text
        assert [k["id"] for k in requests.get(url + "/api/kernels", timeout=60).json()] == \
            [r.json()["id"]]
    finally:
        for s in idle:
            s.close()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
    lines = log.read_text().splitlines()
    # A line when accepting fails and one when it works again, not one per attempt: as the idle
    # connections close one by one, the gateway may take a few and run short once more.
    said = [line for line in lines if "accept" in line]
    assert said and len(said) % 2 == 0 and said == [
        "cannot accept connections: Too many open files; new ones wait until some close",
        "accepting connections again"] * (len(said) // 2), lines
    assert not list(tmp_path.glob("tolvar-kernel-*"))
