"""Who may drive a gateway that admits requests without a token: pages of its own origin
(scheme, host and port, any loopback name standing for the host) and clients that send no
Origin; a page on another local port may not, and a request naming no host is refused. With
--token the token decides. Over HTTP/1.1, HTTP/2 and the WebSocket upgrades of terminals and
kernel channels."""
import json
import re
import socket

import pytest
import requests
import websocket

from test_http_surface import FORBIDDEN, TRANSPORTS
from test_kernels import STUB_ARGV

TIMEOUT = 120


def origins(port):
    """(Host, Origin, admitted) for a gateway listening on `port`."""
    other = port + 1 if port < 65535 else port - 1
    return [
        (f"127.0.0.1:{port}", f"http://127.0.0.1:{port}", True),
        (f"127.0.0.1:{port}", f"http://localhost:{port}", True),
        (f"localhost:{port}", f"http://127.0.0.1:{port}", True),
        (f"127.0.0.1:{port}", f"http://[::1]:{port}", True),
        (f"[::1]:{port}", f"http://app.localhost:{port}", True),
        (f"127.0.0.1:{port}", "http://127.0.0.1:3000", False),
        (f"127.0.0.1:{port}", f"http://localhost:{other}", False),
        (f"127.0.0.1:{port}", "http://127.0.0.1", False),
        (f"127.0.0.1:{port}", f"https://127.0.0.1:{port}", False),
        (f"127.0.0.1:{port}", "null", False),
        (f"127.0.0.1:{port}", f"http://evil.example:{port}", False),
    ]


@pytest.mark.parametrize("send", TRANSPORTS)
def test_only_the_gateways_own_origin_passes_without_a_token(server_factory, send):
    open_gw = server_factory()
    trusting = server_factory(args=["--token", "s3cret", "--trust-loopback"])
    token_gw = server_factory(args=["--token", "s3cret"])
    for gw, target, admitted_by_token in [(open_gw, "/api/kernels", None),
                                          (trusting, "/api/kernels", None),
                                          # From loopback the token is not looked at.
                                          (trusting, "/api/kernels?token=wrong", None),
                                          (token_gw, "/api/kernels?token=s3cret", True),
                                          (token_gw, "/api/kernels", False)]:
        for host, origin, same in origins(gw.port):
            # Each gateway's own port stands in its table; the others' cases name a foreign one.
            passes = same if admitted_by_token is None else admitted_by_token
            status, _, body = send(gw, "GET", target, headers={"Host": host, "Origin": origin})
            want = (200,) if passes else (403, FORBIDDEN)
            assert (status, body)[:len(want)] == want, (gw.port, target, host, origin)


@pytest.mark.parametrize("send", TRANSPORTS)
def test_a_page_on_another_local_port_cannot_start_a_terminal_or_a_chain(server_factory, send,
                                                                         tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    gw = server_factory(root=root)
    page = {"Origin": "http://127.0.0.1:3000", "Content-Type": "text/plain"}
    status, _, body = send(gw, "POST", "/api/terminals", headers=page, body=b'{"name":"cs"}')
    assert (status, body) == (403, FORBIDDEN)
    status, _, body = send(gw, "POST", "/api/exec", headers=page,
                           body=b'{"cmds":["git init -q made"]}')
    assert (status, body) == (403, FORBIDDEN)
    assert requests.get(gw.url + "/api/terminals", timeout=TIMEOUT).json() == []
    assert not (root / "made").exists()
    # The same page served by the gateway itself may.
    own = {"Origin": f"http://localhost:{gw.port}", "Content-Type": "text/plain"}
    status, _, body = send(gw, "POST", "/api/terminals", headers=own,
                           body=b'{"name":"own","argv":["/bin/cat"]}')
    assert status == 201, body
    status, _, body = send(gw, "POST", "/api/exec", headers=own,
                           body=b'{"cmds":["git init -q made"]}')
    assert status == 200 and json.loads(body)["returncode"] == 0, body
    assert (root / "made").is_dir()
    assert requests.delete(gw.url + "/api/terminals/own", timeout=TIMEOUT).status_code == 204


def ws_status(url, **kw):
    """The status of a WebSocket handshake: 101 when it was accepted."""
    try:
        ws = websocket.create_connection(url, timeout=TIMEOUT, **kw)
    except websocket.WebSocketBadStatusException as e:
        return e.status_code
    ws.close()
    return 101


def test_websocket_upgrades_of_terminals_and_channels(server_factory, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    gw = server_factory(root=root)
    r = requests.post(gw.url + "/api/terminals", timeout=TIMEOUT,
                      data=json.dumps({"name": "t", "argv": ["/bin/cat"]}))
    assert r.status_code == 201, r.text
    r = requests.post(gw.url + "/api/kernels", json={"argv": STUB_ARGV}, timeout=TIMEOUT)
    assert r.status_code == 201, r.text
    kid = r.json()["id"]
    ws = gw.url.replace("http://", "ws://")
    try:
        for url in (f"{ws}/api/terminals/t/channel", f"{ws}/api/kernels/{kid}/channels"):
            for host, origin, same in origins(gw.port):
                got = ws_status(url, host=host, origin=origin)
                assert got == (101 if same else 403), (url, host, origin)
            # A client that is no web page sends no Origin.
            assert ws_status(url, suppress_origin=True) == 101, url
        # With a token, the token decides.
        token_gw = server_factory(args=["--token", "s3cret"])
        url = f"{token_gw.url.replace('http://', 'ws://')}/api/kernels/none/channels"
        assert ws_status(url, origin="http://127.0.0.1:3000") == 403
        assert ws_status(url + "?token=s3cret", origin="http://127.0.0.1:3000") == 404
    finally:
        requests.delete(f"{gw.url}/api/kernels/{kid}", timeout=TIMEOUT)
        requests.delete(f"{gw.url}/api/terminals/t", timeout=TIMEOUT)


def raw(gw, head):
    """Sends a request head as given; returns the status and the body of the answer."""
    with socket.create_connection(("127.0.0.1", gw.port), timeout=TIMEOUT) as s:
        s.sendall(head)
        data = b""
        # Up to the end of the answer: a refused HTTP/1.1 upgrade leaves the connection open.
        while chunk := s.recv(65536):
            data += chunk
            head, sep, body = data.partition(b"\r\n\r\n")
            length = re.search(rb"(?im)^content-length: *(\d+)", head)
            if sep and length and len(body) >= int(length.group(1)):
                break
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b"\r\n")[0].split()[1]), body


def test_a_request_without_host_is_refused_unless_it_has_the_token(server_factory):
    open_gw = server_factory()
    for head in (b"GET /api/kernels HTTP/1.0\r\n\r\n",
                 b"GET /api/kernels HTTP/1.1\r\nConnection: close\r\n\r\n",
                 b"GET /api/terminals/t/channel HTTP/1.1\r\nConnection: Upgrade\r\n"
                 b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"):
        assert raw(open_gw, head) == (403, FORBIDDEN), head
    assert raw(open_gw, b"GET /api/kernels HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")[0] == 200
    trusting = server_factory(args=["--token", "s3cret", "--trust-loopback"])
    assert raw(trusting, b"GET /api/kernels HTTP/1.0\r\n\r\n") == (403, FORBIDDEN)
    assert raw(trusting, b"GET /api/kernels?token=s3cret HTTP/1.0\r\n\r\n")[0] == 200


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_over_tls_the_origin_is_https(server_factory):
    gw = server_factory(["--tls"])
    url = f"https://127.0.0.1:{gw.port}/api/kernels"
    for origin, status in [(f"https://localhost:{gw.port}", 200),
                           (f"http://127.0.0.1:{gw.port}", 403),
                           ("https://127.0.0.1", 403)]:
        r = requests.get(url, headers={"Origin": origin}, verify=False, timeout=TIMEOUT)
        assert r.status_code == status, origin
