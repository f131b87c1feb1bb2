"""The API's self-description, byte for byte: GET /, /help, /help/... and /openapi.json answer
exactly the saved fixtures. Route declarations move between files as the code grows; what a
client reads must not move with them.

After an intended change to the documentation, rewrite the fixtures with
TOLVAR_UPDATE_DOC_FIXTURES=1 and review the diff."""
import json
import os

import requests

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures", "docs")
INDEX = os.path.join(FIXTURES, "index.json")

# Every route template, concrete instances of the templated ones, and paths that match nothing.
PATHS = [
    "/", "/help", "/openapi.json",
    "/help/api/att/{*path}", "/help/api/cells/{*path}", "/help/api/contents",
    "/help/api/contents/{*path}", "/help/api/exec", "/help/api/kernels",
    "/help/api/kernels/{kid}", "/help/api/kernels/{kid}/cells",
    "/help/api/kernels/{kid}/channels", "/help/api/kernels/{kid}/interrupt",
    "/help/api/kernels/{kid}/realpath", "/help/api/kernels/{kid}/restart", "/help/api/search",
    "/help/api/terminals", "/help/api/terminals/{name}", "/help/api/terminals/{name}/channel",
    "/help/help", "/help/help/{*path}", "/help/mcp", "/help/mcp/{*path}", "/help/openapi.json",
    "/help/api/att/a/b.ipynb", "/help/api/cells/nb.ipynb", "/help/api/contents/a/b.txt",
    "/help/api/kernels/abc", "/help/api/kernels/abc/", "/help/api/kernels//cells",
    "/help/api/kernels/abc/channels", "/help/api/terminals/t1", "/help/mcp/dialog",
    "/help/%2F", "/help/api", "/help/no/such/route", "/help/api/kernels/a/b/c",
]


def fixture_name(path):
    name = path.strip("/").replace("/", "__") or "root"
    for a, b in (("{*", "STAR_"), ("{", "_"), ("}", "_"), ("%", "pct")):
        name = name.replace(a, b)
    return name


def fetch(srv, path):
    r = requests.get(srv.url + path, timeout=30)
    return {"status": r.status_code, "content_type": r.headers.get("content-type")}, r.content


def test_self_description_matches_the_saved_answers(server):
    if os.environ.get("TOLVAR_UPDATE_DOC_FIXTURES") == "1":
        os.makedirs(FIXTURES, exist_ok=True)
        index = {}
        for path in PATHS:
            meta, body = fetch(server, path)
            meta["file"] = fixture_name(path)
            with open(os.path.join(FIXTURES, meta["file"]), "wb") as f:
                f.write(body)
            index[path] = meta
        with open(INDEX, "w") as f:
            json.dump(index, f, indent=1)
            f.write("\n")
    with open(INDEX) as f:
        index = json.load(f)
    assert list(index) == PATHS
    for path, want in index.items():
        meta, body = fetch(server, path)
        assert meta == {"status": want["status"], "content_type": want["content_type"]}, path
        with open(os.path.join(FIXTURES, want["file"]), "rb") as f:
            assert body == f.read(), path
