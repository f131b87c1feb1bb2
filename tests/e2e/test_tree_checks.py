"""The include-direction check CI runs: quiet on this tree, loud on each kind of wrong arrow."""
import os
import shutil
import subprocess

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "check-includes")


def run(root):
    return subprocess.run(["/usr/bin/python3", os.path.join(root, "scripts", "check-includes")],
                          capture_output=True, text=True, timeout=60)


def test_this_tree_follows_the_arrows():
    p = run(ROOT)
    assert p.returncode == 0, p.stderr


def test_each_wrong_arrow_is_named(tmp_path):
    files = {
        "src/app/cli.hpp": "",
        "src/api/router.hpp": '#include "http/server.hpp"\n',
        "src/http/server.hpp": "",
        "src/search/search.hpp": '#include "api/router.hpp"\n',
        "src/search/bad.cpp": '#include "app/cli.hpp"\n',
        "src/http/bad.cpp": '#include "api/router.hpp"\n',
        "src/api/bad.cpp": '#include "search/search.hpp"\n#include <app/cli.hpp>\n',
        "src/main.cpp": '#include "app/cli.hpp"\n',
        "lib/include/lib/a.hpp": "",
        "lib/src/files/io.hpp": "",
        "lib/src/a.cpp": '#include "lib/a.hpp"\n#include "files/io.hpp"\n',
        "lib/src/bad.cpp": '#include <search/search.hpp>\n',
    }
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (tmp_path / "scripts").mkdir()
    shutil.copy(SCRIPT, tmp_path / "scripts" / "check-includes")
    subprocess.run(["git", "init", "-q", str(tmp_path)], check=True)
    subprocess.run(["git", "-C", str(tmp_path), "add", "."], check=True)
    p = run(str(tmp_path))
    assert p.returncode == 1
    assert sorted(p.stderr.splitlines()) == [
        'lib/src/bad.cpp: #include "search/search.hpp": a library never includes the gateway',
        'src/api/bad.cpp: #include "app/cli.hpp": api/ includes neither app/ nor a feature folder',
        'src/api/bad.cpp: #include "search/search.hpp": api/ includes neither app/ nor a feature '
        'folder',
        'src/http/bad.cpp: #include "api/router.hpp": http/ knows nothing of the rest of the '
        'gateway',
        'src/search/bad.cpp: #include "app/cli.hpp": only main.cpp includes app/',
    ]
