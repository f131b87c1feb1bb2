"""The gateway under hostile clients and bad files, through the real executable: names that
are not its own, active pages of the tree, huge downloads and bodies, HTTP/2 clients that stall,
FIFOs, and shutdown while all that goes on. Memory figures are the process's own resident
sizes from /proc, with generous margins."""
import array
import fcntl
import json
import os
import signal
import socket
import subprocess
import termios
import threading
import time

import pytest
import requests
import websocket

from procfs import status_kib

MIB = 1024 * 1024
GRACE = 5  # seconds open connections get after the first signal
# Sanitizer builds keep freed memory in a quarantine; a small one keeps resident sizes honest.
QUIET_ASAN = dict(os.environ, ASAN_OPTIONS=":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"])))


def curl(*args):
    p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                        "--max-time", "300", *args], capture_output=True, text=True, timeout=330)
    code, size = p.stdout.split()
    return int(code), int(size)


def curl_headers(*args):
    p = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "--max-time", "60", *args],
                       capture_output=True, timeout=90)
    lines = [ln for ln in p.stdout.decode("latin-1").split("\r\n") if ln]
    headers = {}
    for ln in lines[1:]:
        name, _, value = ln.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers


def kib(pid, key):
    value = status_kib(pid, key)
    assert value is not None, f"no {key} of process {pid}: it has ended"
    return value


def rss(pid):
    return kib(pid, "VmRSS") * 1024


def peak_growth(pid, action):
    """How far the process's peak resident size rose above its size before `action`."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from the current size
    start = rss(pid)
    result = action()
    return kib(pid, "VmHWM") * 1024 - start, result


def unread(sock):
    """Bytes waiting in a socket's receive buffer."""
    n = array.array("i", [0])
    fcntl.ioctl(sock.fileno(), termios.FIONREAD, n)
    return n[0]


def stopped_within(srv, sig, limit):
    """Sends `sig` and returns (exit status, seconds it took); fails past `limit` seconds."""
    began = time.monotonic()
    srv.proc.send_signal(sig)
    code = srv.proc.wait(timeout=limit)
    return code, time.monotonic() - began


# ---- HTTP/2 frames by hand ----

DATA, HEADERS, SETTINGS = 0, 1, 4
END_STREAM, END_HEADERS = 1, 4
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big")
            + payload)


def hpack_string(text):
    data = text.encode()
    if len(data) < 127:
        return bytes([len(data)]) + data
    n, out = len(data) - 127, bytearray([127])
    while n >= 128:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    return bytes(out) + bytes([n]) + data


def request_block(method, path, authority="localhost"):
    """A header block of literal fields without indexing."""
    fields = [(":method", method), (":scheme", "http"), (":path", path),
              (":authority", authority)]
    return b"".join(b"\x00" + hpack_string(n) + hpack_string(v) for n, v in fields)


class H2:
    """A raw HTTP/2 client connection: frames out as given, frames in one at a time."""

    def __init__(self, port, settings=b""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))

    def send(self, data):
        self.sock.sendall(data)

    def next(self):
        while True:
            if len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + length:
                    f = (self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF,
                         self.buf[9:9 + length])
                    self.buf = self.buf[9 + length:]
                    return f
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                return None
            if not chunk:
                return None
            self.buf += chunk

    def close(self):
        self.sock.close()


# ---- names, pages, downloads ----

@pytest.mark.parametrize("target", ["/files/x.txt", "/api/search?q=a"])
def test_names_that_are_not_the_gateways_own_are_refused_without_token(server_factory, tmp_path,
                                                                      target):
    (tmp_path / "x.txt").write_text("a line\n")
    srv = server_factory()
    for http2 in (False, True):
        proto = ["--http2-prior-knowledge"] if http2 else ["--http1.1"]
        for host, status in [("evil.example", 403), ("evil.example:%d" % srv.port, 403),
                             ("localhost:%d" % srv.port, 200), ("127.0.0.1:%d" % srv.port, 200),
                             ("[::1]:%d" % srv.port, 200)]:
            got, _ = curl(*proto, "-H", f"Host: {host}", srv.url + target)
            assert got == status, (target, host, http2)


def test_a_name_of_its_own_passes_and_the_token_passes_anywhere(server_factory, tmp_path):
    (tmp_path / "x.txt").write_text("x")
    srv = server_factory(["--host", "0.0.0.0"])
    assert curl("-H", "Host: box.lan", srv.url + "/files/x.txt")[0] == 403
    named = server_factory(["--host", "localhost"], connect_host="localhost")
    assert curl("-H", f"Host: localhost:{named.port}", named.url + "/files/x.txt")[0] == 200
    with_token = server_factory(["--host", "0.0.0.0", "--token", "s3cret"])
    assert curl("-H", "Host: box.lan", with_token.url + "/files/x.txt?token=s3cret")[0] == 200


def test_a_token_with_trailing_white_space_is_refused(server_factory):
    srv = server_factory(["--token", "s3cret"])
    for value, status in [(b"token s3cret", b"404"), (b"token s3cret ", b"403"),
                          (b"Bearer s3cret\t", b"403")]:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as s:
            s.sendall(b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + value
                      + b"\r\nConnection: close\r\n\r\n")
            assert s.recv(4096).split(b" ")[1] == status, value


def test_pages_of_the_tree_are_sandboxed(server_factory, tmp_path):
    (tmp_path / "x.html").write_text("<script>fetch('/api/kernels')</script>")
    (tmp_path / "x.svg").write_text("<svg xmlns='http://www.w3.org/2000/svg'><script/></svg>")
    srv = server_factory()
    for name, kind in [("x.html", "text/html"), ("x.svg", "image/svg+xml")]:
        for proto in ("--http1.1", "--http2-prior-knowledge"):
            status, headers = curl_headers(proto, srv.url + "/files/" + name)
            assert status == 200
            assert headers["content-type"] == kind
            assert headers["content-security-policy"] == "sandbox allow-scripts"
            assert headers["x-content-type-options"] == "nosniff"


def test_a_huge_file_downloads_whole_in_constant_memory(server_factory, tmp_path):
    size = 1024 * MIB
    with open(tmp_path / "huge.bin", "wb") as f:
        f.truncate(size)  # sparse: the test costs no disk
    (tmp_path / "mid.bin").write_bytes(os.urandom(64 * 1024) * 512)  # 32 MiB over HTTP/2
    srv = server_factory(env=QUIET_ASAN)
    for proto, name, want in [("--http1.1", "huge.bin", size),
                              ("--http2-prior-knowledge", "mid.bin", 32 * MIB)]:
        # A first download sets up what every later one shares (under the sanitizers, their
        # allocator's caches for each worker thread the download passes through): what a
        # download costs is what comes on top.
        assert curl(proto, srv.url + "/files/" + name) == (200, want)
        growth, got = peak_growth(srv.proc.pid, lambda: curl(proto, srv.url + "/files/" + name))
        assert got == (200, want), proto
        assert growth < 16 * MIB, (proto, growth)


def test_downloads_abandoned_midway_leave_the_server_serving(server_factory, tmp_path):
    # The client closes with most of the file unread: its reset reaches the server mid-send.
    (tmp_path / "big.bin").write_bytes(bytes(8 * MIB))
    srv = server_factory()
    for _ in range(100):
        with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as s:
            s.sendall(b"GET /files/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            try:
                s.recv(65536)
            except ConnectionResetError:
                break  # the server is gone: the assertions below say so
    assert srv.proc.poll() is None, srv.proc.returncode
    assert curl(srv.url + "/help")[0] == 200


# ---- bodies ----

def junk_body(path):
    """About 32 MiB of JSON: a member no record knows holding 8 million numbers, then a known
    member of the wrong type, so that a route reading it refuses it after skipping the rest."""
    with open(path, "w") as f:
        f.write('{"junk": [0')
        f.write(",123" * 8_000_000)
        f.write('], "name": 5}')
    return os.path.getsize(path)


def test_a_big_body_with_an_unknown_member_costs_about_its_size(server_factory, tmp_path):
    body = tmp_path / "body.json"
    assert junk_body(body) > 30 * MIB
    srv = server_factory(env=QUIET_ASAN)
    # JSON routes, refused after the junk is skipped (the MCP endpoint keeps only the members it
    # reads), and a route still to come, which reads nothing.
    for target in ("/api/kernels", "/mcp", "/mcp/dialog.ipynb"):
        growth, got = peak_growth(srv.proc.pid, lambda: curl(
            "--http1.1", "-H", "Content-Type: application/json", "--data-binary", f"@{body}",
            srv.url + target))
        assert got[0] in (400, 501), (target, got)  # /mcp: no session
        assert growth < 64 * MIB, (target, growth)


def test_a_big_put_onto_a_held_notebook_costs_what_a_plain_file_does(server_factory, tmp_path):
    """The body is let go once parsed and the notebook written out from what was parsed: beyond
    what reading the body costs any PUT (measured on a file no kernel holds, in a gateway of
    its own), holding the notebook adds less than one and a half times the body's size (the
    parsed notebook and its stored text; it added about twice the body when the text, the
    parsed notebook, the differences and the stored text were all held at once).
    The file and the kernel's notebook then both hold the new version."""
    small = {"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5}
    bodies = []
    for letter in "xyz":  # each PUT changes every cell
        chunk = (letter * 1023 + "\n") * 1024
        cells = [{"id": f"c{i}", "cell_type": "code", "execution_count": None, "metadata": {},
                  "source": "", "outputs": [{"output_type": "stream", "name": "stdout",
                                             "text": chunk}]} for i in range(40)]
        body = tmp_path / f"body-{letter}.json"
        body.write_text(json.dumps({"content": json.dumps(dict(small, cells=cells))}))
        bodies.append(body)
    size = bodies[0].stat().st_size
    growth = {}
    for kind in ("free", "held"):
        root = tmp_path / kind
        root.mkdir()
        (root / "h.ipynb").write_text(json.dumps(small))
        srv = server_factory(env=QUIET_ASAN, root=root)
        if kind == "held":
            r = requests.post(srv.url + "/api/kernels", json={"name": "luau", "path": "h.ipynb"},
                              timeout=120)
            assert r.status_code == 201, r.text
            kid = r.json()["id"]
        # What reading a body costs varies with how its bytes arrive (a buffer doubled while the
        # old one is still held, or not) by about half the body on a loaded machine: each
        # gateway's cost is the middle of three PUTs.
        peaks = []
        for body in bodies:
            peak, got = peak_growth(srv.proc.pid, lambda: curl(
                "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", f"@{body}",
                srv.url + "/api/contents/h.ipynb"))
            assert got[0] == 200, (kind, got)
            peaks.append(peak)
        growth[kind] = sorted(peaks)[1]
    assert growth["held"] < growth["free"] + 1.5 * size, {k: v / size for k, v in growth.items()}
    stored = json.loads((tmp_path / "held/h.ipynb").read_text())
    assert [c["id"] for c in stored["cells"]] == [f"c{i}" for i in range(40)]
    r = requests.get(f"{srv.url}/api/kernels/{kid}/cells", timeout=120)
    assert r.status_code == 200, r.text
    assert len(r.json()["cells"]) == 40


# ---- FIFOs, stalls and shutdown ----

def test_a_fifo_is_answered_at_once_and_does_not_hold_the_shutdown(server_factory, tmp_path):
    os.mkfifo(tmp_path / "pipe")
    srv = server_factory()
    began = time.monotonic()
    assert curl("--http1.1", srv.url + "/files/pipe")[0] == 404
    # Found by the ancestor walk, but not read: a hit without a body.
    r = requests.get(srv.url + "/api/search?up=pipe&fields=content", timeout=60)
    assert r.status_code == 200
    assert r.json() == {"paths": ["pipe"], "complete": True, "files": [{"path": "pipe"}]}
    assert time.monotonic() - began < 30
    assert srv.stop() == (0, "", "")


def test_stalled_http2_streams_hold_no_memory_and_not_the_shutdown(server_factory, tmp_path):
    with open(tmp_path / "twenty.bin", "wb") as f:
        f.truncate(20_000_000)
    srv = server_factory(env=QUIET_ASAN)
    start = rss(srv.proc.pid)
    # An initial window of 0: no answer can flow.
    c = H2(srv.port, settings=b"\x00\x04" + (0).to_bytes(4, "big"))
    c.send(b"".join(frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1,
                          request_block("GET", "/files/twenty.bin")) for i in range(50)))
    answered = 0
    while answered < 50:
        f = c.next()
        assert f is not None and f[0] != DATA
        answered += f[0] == HEADERS
    assert rss(srv.proc.pid) - start < 16 * MIB
    code, took = stopped_within(srv, signal.SIGTERM, GRACE + 30)
    assert code == 0
    assert took < GRACE + 4, took
    c.close()


def test_an_unfinished_header_block_does_not_hold_the_shutdown(server_factory):
    srv = server_factory()
    c = H2(srv.port)
    c.send(frame(HEADERS, 0, 1, request_block("GET", "/")))  # END_HEADERS never comes
    code, took = stopped_within(srv, signal.SIGTERM, GRACE + 30)
    assert code == 0
    assert took < GRACE + 4, took
    c.close()


def test_a_request_that_never_ends_does_not_hold_the_shutdown(server_factory, tmp_path):
    # A handler waiting for a body that trickles in, over HTTP/1.1 and HTTP/2.
    srv = server_factory()
    h1 = socket.create_connection(("127.0.0.1", srv.port), timeout=60)
    h1.sendall(b"POST /api/kernels HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{")
    c = H2(srv.port)
    c.send(frame(HEADERS, END_HEADERS, 1, request_block("POST", "/api/kernels")) +
           frame(DATA, 0, 1, b"{"))
    stop = threading.Event()

    def trickle():
        while not stop.is_set():
            try:
                h1.sendall(b" ")
                c.send(frame(DATA, 0, 1, b" "))
            except OSError:
                return
            stop.wait(0.5)

    t = threading.Thread(target=trickle)
    t.start()
    try:
        code, took = stopped_within(srv, signal.SIGTERM, GRACE + 30)
    finally:
        stop.set()
        t.join()
    assert code == 0
    assert took < GRACE + 4, took
    h1.close()
    c.close()


def test_a_terminal_client_that_stops_reading_does_not_hold_the_shutdown(server_factory,
                                                                         tmp_path):
    # A WebSocket no longer belongs to the drain: the terminal's own shutdown ends it, even with
    # its writes stuck behind a client that reads nothing.
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    root = tmp_path / "root"
    root.mkdir()
    srv = server_factory(root=root, env=dict(os.environ, TMPDIR=str(tmp)))
    r = requests.post(srv.url + "/api/terminals", timeout=60,
                      data=json.dumps({"argv": ["/bin/sh", "-c", "exec yes tolvar"]}))
    assert r.status_code == 201, r.text
    name = r.json()["name"]
    ws = websocket.create_connection(
        srv.url.replace("http://", "ws://") + "/api/terminals/" + name + "/channel", timeout=60)
    try:
        # The client's buffer fills with output it never reads; the gateway's writes then stall.
        deadline = time.monotonic() + 30
        while unread(ws.sock) < 64 * 1024 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert unread(ws.sock) >= 64 * 1024
        code, took = stopped_within(srv, signal.SIGTERM, GRACE + 30)
    finally:
        ws.sock.close()
    assert code == 0
    assert took < GRACE + 4, took
    assert srv.stop()[2] == ""
