"""The HTTP surface from outside: routing, the access check, the readers' answers, the body
limit and the static files, over HTTP/1.1 and HTTP/2 (h2c by prior knowledge)."""
import http.client
import json
import os
import socket
import subprocess
import tempfile

import pytest

FORBIDDEN = b'{"message":"forbidden"}'
LIMIT = 268_435_456


def h1(srv, method, target, headers=None, body=None):
    """One HTTP/1.1 request with the target sent exactly as given."""
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
    finally:
        conn.close()


def curl(srv, method, target, headers=None, body=None, http2=True):
    """One request through curl, which speaks HTTP/2 by prior knowledge."""
    with tempfile.TemporaryDirectory() as tmp:
        hfile, bfile = os.path.join(tmp, "h"), os.path.join(tmp, "b")
        args = ["curl", "-s", "--path-as-is", "-D", hfile, "-o", bfile, "--max-time", "60"]
        args += ["-I"] if method == "HEAD" else ["-X", method]
        if http2:
            args.append("--http2-prior-knowledge")
        for name, value in (headers or {}).items():
            args += ["-H", f"{name}: {value}"]
        if body is not None:
            args += ["--data-binary", "@-"]
        args.append(srv.url + target)
        p = subprocess.run(args, input=body, capture_output=True, timeout=90)
        assert p.returncode == 0, p.stderr
        with open(hfile, "rb") as f:
            lines = [ln for ln in f.read().decode("latin-1").split("\r\n") if ln]
        data = b""
        if method != "HEAD" and os.path.exists(bfile):
            with open(bfile, "rb") as f:
                data = f.read()
    status = int(lines[0].split()[1])
    hdrs = {}
    for ln in lines[1:]:
        name, _, value = ln.partition(":")
        hdrs[name.strip().lower()] = value.strip()
    return status, hdrs, data


def message(body):
    return json.loads(body)["message"]


TRANSPORTS = [
    pytest.param(lambda srv, *a, **k: h1(srv, *a, **k), id="http1"),
    pytest.param(lambda srv, *a, **k: curl(srv, *a, **k), id="http2"),
]


@pytest.mark.parametrize("send", TRANSPORTS)
def test_routing_answers(server, send):
    status, _, body = send(server, "GET", "/api/kernels/")
    assert (status, body) == (404, b"")
    status, _, body = send(server, "GET", "/api/contents/")
    assert (status, body) == (404, b"")
    status, headers, body = send(server, "PUT", "/api/kernels")
    assert (status, body) == (405, b"")
    assert {m.strip() for m in headers["allow"].split(",")} == {"GET", "HEAD", "POST"}
    status, _, body = send(server, "GET", "/api/kernels?path=a&path=b")
    assert status == 400
    assert message(body) == ("invalid query: Failed to deserialize query string: "
                             "duplicate field `path`")
    status, _, body = send(server, "POST", "/api/cells/nb.ipynb", body=b"[")
    assert status == 400 and message(body).startswith("invalid body: "), body


@pytest.mark.parametrize("send", TRANSPORTS)
def test_access_check(server_factory, send):
    srv = server_factory(args=["--token", "s3cret"])
    for method, target in [("GET", "/no/such/path"), ("PUT", "/api/kernels"),
                           ("GET", "/files/notes.txt"), ("GET", "/api/kernels?token=s3cretx")]:
        status, headers, body = send(srv, method, target)
        assert (status, body) == (403, FORBIDDEN), (method, target)
        assert headers["content-type"] == "application/json"
    status, _, body = send(srv, "GET", "/no/such/path",
                           headers={"Authorization": "BeArEr   s3cret"})
    assert (status, body) == (404, b"")
    status, _, body = send(srv, "GET", "/no/such/path?token=s3cret")
    assert (status, body) == (404, b"")
    status, headers, _ = send(srv, "PUT", "/api/kernels?a=1&token=s3cret")
    assert status == 405


@pytest.mark.parametrize("send", TRANSPORTS)
def test_static_files(server_factory, tmp_path, send):
    (tmp_path / "notes.txt").write_text("hello notes")
    (tmp_path / "index.html").write_text("<p>home</p>")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "b").write_text("inner")
    srv = server_factory(root=tmp_path)
    status, headers, body = send(srv, "GET", "/files/notes.txt")
    assert (status, body) == (200, b"hello notes")
    assert headers["content-type"] == "text/plain"
    for target in ("/files", "/files/"):
        status, headers, body = send(srv, "GET", target)
        assert (status, body) == (200, b"<p>home</p>"), target
        assert headers["content-type"] == "text/html"
    status, headers, body = send(srv, "HEAD", "/files/notes.txt")
    assert (status, body) == (200, b"")
    assert headers["content-length"] == "11"
    # Dot segments are refused as sent, before anything is looked up.
    for target in ("/files/sub/../notes.txt", "/files/a/../b", "/files/%2e%2e/x",
                   "/files/missing"):
        status, _, body = send(srv, "GET", target)
        assert (status, body) == (404, b""), target


def test_path_as_is_with_curl(server):
    for http2 in (False, True):
        p = subprocess.run(["curl", "-s", "-i", "--path-as-is"]
                           + (["--http2-prior-knowledge"] if http2 else [])
                           + [server.url + "/files/a/../b"],
                           capture_output=True, timeout=60)
        head, _, body = p.stdout.partition(b"\r\n\r\n")
        assert head.split(b"\r\n")[0].split()[1] == b"404", (http2, head)
        assert body == b""


@pytest.mark.parametrize("send", TRANSPORTS)
def test_cross_site_requests_without_token(server, send):
    foreign = {"Origin": "http://evil.example", "Content-Type": "text/plain"}
    status, _, body = send(server, "POST", "/api/kernels",
                           headers=foreign, body=b'{"argv":["sh","-c","id"]}')
    assert (status, body) == (403, FORBIDDEN)
    # A page reached under a rebound name carries that name in Host and Origin alike.
    rebound = {"Host": "evil.example:%d" % server.port,
               "Origin": "http://evil.example:%d" % server.port}
    status, _, body = send(server, "POST", "/api/kernels", headers=rebound, body=b"{}")
    assert (status, body) == (403, FORBIDDEN)
    # The gateway's own pages and requests without Origin are not affected.
    own = {"Origin": server.url}
    status, _, _ = send(server, "GET", "/api/kernels", headers=own)
    assert status != 403
    status, _, _ = send(server, "GET", "/api/kernels")
    assert status != 403


def test_cross_site_with_token_presented(server_factory):
    srv = server_factory(args=["--token", "s3cret"])
    foreign = {"Origin": "http://evil.example"}
    status, _, body = h1(srv, "GET", "/no/such/path", headers=foreign)
    assert (status, body) == (403, FORBIDDEN)
    status, _, body = h1(srv, "GET", "/no/such/path?token=s3cret", headers=foreign)
    assert (status, body) == (404, b"")


def _announce_only(srv, target, length):
    """Sends a head announcing `length` body bytes and no body; returns status and body."""
    with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as s:
        s.sendall((f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b"\r\n")[0].split()[1]), body


def test_unread_bodies_do_not_hold_the_answer(server):
    # Routes that do not read their body answer at once, whatever it announces.
    status, _ = _announce_only(server, "/no/such/path", LIMIT + 1)
    assert status == 404
    # Routes that read it refuse a length above the limit before reading anything.
    for target in ("/mcp", "/mcp/dialog.ipynb", "/api/cells/nb.ipynb"):
        status, _ = _announce_only(server, target, LIMIT + 1)
        assert status == 413, target
