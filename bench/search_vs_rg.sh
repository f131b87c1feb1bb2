#!/usr/bin/env bash
# Times GET /api/search on the real gateway against ripgrep over one large tree, side by side:
#   bench/search_vs_rg.sh [BUILD_DIR]
# BUILD_DIR (default build/release) holds the Release executable (`make build`); the benchmark
# measures what is there and builds it only when it is missing. The tree (at least
# 100,000 files: the machine's headers, Python's library and shared documentation, a few hundred
# generated notebooks, .gitignore files) is built once and kept in $TREE_DIR (default
# build/search-bench/tree); delete it to build it anew. ROUNDS (default 7) interleaved rounds;
# each time is the median. See search_vs_rg.py for the queries and the comparison.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
tree="${TREE_DIR:-$here/build/search-bench/tree}"
py=/usr/bin/python3

command -v rg >/dev/null || { echo "ripgrep (rg) is not installed" >&2; exit 1; }
# What is built is measured: a build only when there is none.
[ -x "$build/tolvar" ] || make -C "$here" build RELEASE_DIR="$build" JOBS="${JOBS:-4}" >/dev/null

if [ ! -e "$tree/.complete" ]; then
  echo "building the tree in $tree (once) ..."
  rm -rf "$tree"
  mkdir -p "$tree"
  stdlib="$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')"
  copy() {  # source, name in the tree
    [ -d "$1" ] || return 0
    mkdir -p "$(dirname "$tree/$2")"
    cp -a "$1" "$tree/$2" 2>/dev/null || true
  }
  copy /usr/include include
  copy "$stdlib" python/stdlib
  copy /usr/lib/python3/dist-packages python/dist-packages
  copy /usr/share share
  # Fewer files than asked for: more copies of the headers and Python's library, as a monorepo
  # that vendors them would hold.
  n=2
  while [ "$(find "$tree" -type f | wc -l)" -lt 100000 ] && [ "$n" -le 10 ]; do
    copy /usr/include "vendor-$n/include"
    copy "$stdlib" "vendor-$n/python"
    n=$((n + 1))
  done
  printf '*.gz\n*.png\n*.pyc\n__pycache__/\nlocale/\n' >"$tree/.gitignore"
  [ -d "$tree/share/doc" ] && printf '*.html\n' >"$tree/share/doc/.gitignore"
  [ -d "$tree/include" ] && printf 'linux/\n!*.h\n' >"$tree/include/.gitignore"
  "$py" "$here/bench/search_vs_rg.py" --make-notebooks "$tree/notebooks" 400
  touch "$tree/.complete"
fi

exec "$py" "$here/bench/search_vs_rg.py" "$build/tolvar" "$tree" "${ROUNDS:-7}"
