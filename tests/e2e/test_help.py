"""The API describing itself: the plain-text listings at GET /, /help and /help/{*path}, and the
OpenAPI 3.1 document at GET /openapi.json, checked with a real OpenAPI linter."""
import json
import os
import shutil
import subprocess

import pytest
import requests

NODE_DIR = os.path.join(os.path.dirname(__file__), "node")
REDOCLY = os.path.join(NODE_DIR, "node_modules", "@redocly", "cli", "bin", "cli.js")
BANNER = "tolvar 0.1.17: Websocket gateway for Jupyter kernels, as a single static binary"

ROUTES = [
    "GET /", "GET /api/att/{*path}", "GET /api/cells/{*path}", "POST /api/cells/{*path}",
    "GET /api/contents", "GET /api/contents/{*path}", "POST /api/contents/{*path}",
    "PUT /api/contents/{*path}", "PATCH /api/contents/{*path}", "DELETE /api/contents/{*path}",
    "POST /api/exec", "GET /api/kernels", "POST /api/kernels", "GET /api/kernels/{kid}",
    "PATCH /api/kernels/{kid}", "DELETE /api/kernels/{kid}", "GET /api/kernels/{kid}/cells",
    "POST /api/kernels/{kid}/cells", "GET /api/kernels/{kid}/channels",
    "POST /api/kernels/{kid}/interrupt", "GET /api/kernels/{kid}/realpath",
    "POST /api/kernels/{kid}/restart", "GET /api/search", "GET /api/terminals",
    "POST /api/terminals", "GET /api/terminals/{name}", "DELETE /api/terminals/{name}",
    "GET /api/terminals/{name}/channel", "GET /help", "GET /help/{*path}", "POST /mcp",
    "DELETE /mcp", "POST /mcp/{*path}", "GET /openapi.json",
]


def get(srv, path, **kw):
    return requests.get(srv.url + path, timeout=30, **kw)


def test_listing_banner_order_and_padding(server):
    r = get(server, "/")
    assert r.status_code == 200
    assert r.headers["content-type"] == "text/plain; charset=utf-8"
    lines = r.text.split("\n")
    assert lines[:3] == [BANNER, "GET /help/<path> describes the routes at a path.", ""]
    assert lines[-1] == ""  # the text ends with a line feed
    body = lines[3:-1]
    assert [f"{ln[:7].rstrip()} {ln[8:40].rstrip()}" for ln in body] == ROUTES
    assert body[0] == f"{'GET':<7} {'/':<32} This listing: every route with its summary."
    # Undocumented routes keep the padding and one blank.
    assert f"{'POST':<7} {'/mcp':<32} " in body
    assert get(server, "/help").text == r.text


def test_detail_of_a_concrete_instance_and_of_its_template(server):
    concrete = get(server, "/help/api/kernels/abc")
    assert concrete.status_code == 200
    assert concrete.headers["content-type"] == "text/plain; charset=utf-8"
    headers = [ln for ln in concrete.text.split("\n") if ln.startswith(("GET /", "PATCH /",
                                                                        "DELETE /"))]
    assert headers == ["GET /api/kernels/{kid}", "PATCH /api/kernels/{kid}",
                       "DELETE /api/kernels/{kid}"]
    assert concrete.text.startswith("GET /api/kernels/{kid}\n    kid: String // Kernel id\n")
    assert ("PATCH /api/kernels/{kid}\n    kid: String // Kernel id\n"
            "    body.path: string // Destination notebook path relative to the served root\n"
            ) in concrete.text
    assert concrete.text.endswith(
        "DELETE /api/kernels/{kid}\n    kid: String // Kernel id\n"
        "Shut the kernel down and forget it (204); 404 when unknown.\n")
    # The template itself, braces percent-encoded or not, describes the same routes.
    assert get(server, "/help/api/kernels/%7Bkid%7D").text == concrete.text
    assert get(server, "/help/api/kernels/abc/").text == concrete.text


def test_detail_of_help_itself(server):
    param = ("    p: String // A route path, as a template (`api/kernels/{kid}`) or a concrete "
             "instance (`api/kernels/abc`)")
    assert len(param) == 109
    assert get(server, "/help/help").text == (
        "GET /help\nThis listing: every route with its summary.\n\n"
        "GET /help/{*path}\n" + param + "\n"
        "The routes at a path: each method's documented parameters and what it does.\n")
    assert get(server, "/help/mcp").text == "POST /mcp\n\nDELETE /mcp\n\nPOST /mcp/{*path}\n"


@pytest.mark.parametrize("path,target", [
    ("api", "/api"),
    ("no/such/route", "/no/such/route"),
    ("api/kernels/a/b/c", "/api/kernels/a/b/c"),
])
def test_detail_of_an_unknown_path(server, path, target):
    r = get(server, "/help/" + path)
    assert r.status_code == 404
    assert r.headers["content-type"] == "application/json"
    assert r.json() == {"message": f"no route at {target}; GET / lists them"}


def test_help_needs_the_token_like_every_route(server_factory):
    srv = server_factory(args=["--token", "s3cret"])
    assert get(srv, "/").status_code == 403
    assert get(srv, "/openapi.json").status_code == 403
    assert get(srv, "/", headers={"authorization": "token s3cret"}).text.startswith(BANNER)


def test_openapi_document_is_stable_and_complete(server):
    a = get(server, "/openapi.json")
    b = get(server, "/openapi.json")
    assert a.status_code == 200
    assert a.headers["content-type"] == "application/json"
    assert a.content == b.content
    doc = a.json()
    assert list(doc) == ["openapi", "info", "paths", "components"]
    assert doc["openapi"] == "3.1.0"
    assert doc["info"]["version"] == "0.1.17"
    ops = [(m, p) for p, item in doc["paths"].items() for m in item]
    assert len(ops) == 34
    ids = [op["operationId"] for item in doc["paths"].values() for op in item.values()]
    assert len(set(ids)) == 34
    assert doc["paths"]["/"]["get"]["operationId"] == "help.index"
    assert doc["paths"]["/help"]["get"]["operationId"] == "help.index_2"
    assert doc["paths"]["/openapi.json"]["get"]["operationId"] == "openapi_json.openapi_json"
    assert list(doc["components"]["schemas"])[-1] == "ErrMsg"
    # Path parameters are declared for every templated path, documented or not.
    assert doc["paths"]["/mcp/{path}"]["post"]["parameters"] == [
        {"name": "path", "in": "path", "required": True, "schema": {"type": "string"}}]
    head = requests.head(server.url + "/openapi.json", timeout=30)
    assert head.status_code == 200 and head.content == b""


def redocly_available():
    if os.path.exists(REDOCLY):
        return True
    if shutil.which("node") is None or shutil.which("npm") is None:
        return False
    p = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                       cwd=NODE_DIR, capture_output=True, timeout=600)
    return p.returncode == 0 and os.path.exists(REDOCLY)


def test_openapi_document_passes_an_openapi_linter(server, tmp_path):
    if shutil.which("node") is None:
        pytest.skip("node is not installed")
    if not redocly_available():
        pytest.skip("the npm linter could not be installed (scripts/install-deps installs it)")
    doc = tmp_path / "openapi.json"
    doc.write_bytes(get(server, "/openapi.json").content)
    env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true",
               NO_COLOR="1")
    p = subprocess.run(["node", REDOCLY, "lint", "--config", os.path.join(NODE_DIR, "redocly.yaml"),
                        str(doc)], capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr
    # The linter is strict enough to catch a path parameter left out.
    broken = json.loads(doc.read_text())
    del broken["paths"]["/api/kernels/{kid}"]["get"]["parameters"]
    doc.write_text(json.dumps(broken))
    p = subprocess.run(["node", REDOCLY, "lint", "--config", os.path.join(NODE_DIR, "redocly.yaml"),
                        str(doc)], capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode != 0
