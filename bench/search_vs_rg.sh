#!/usr/bin/env bash
# Times the search library against ripgrep on one large tree, side by side:
#   bench/search_vs_rg.sh [BUILD_DIR]
# The tree is /usr/include and /usr/share copied into a temporary folder, with a few .gitignore
# files. For a file listing, a literal and a regular expression it prints both times (best of
# RUNS, page cache warm), their ratio, and whether both listed the same files (for content
# search, files with a matching line that is not UTF-8 are listed by ripgrep only).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/skelda-rel}"
runs="${RUNS:-5}"
literal="${LITERAL:-PATH_MAX}"
regex="${REGEX:-[A-Z_]+_MAX\\b}"

command -v rg >/dev/null || { echo "ripgrep (rg) is not installed" >&2; exit 1; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_BENCH=ON >/dev/null
cmake --build "$build" --target skelda_search >/dev/null
ours="$build/bench/skelda_search"

tree="$(mktemp -d "${TMPDIR:-/tmp}/skelda-bench-XXXXXX")"
home="$(mktemp -d "${TMPDIR:-/tmp}/skelda-bench-home-XXXXXX")"
trap 'rm -rf "$tree" "$home"' EXIT
echo "copying /usr/include and /usr/share into $tree ..."
cp -a /usr/include "$tree/include"
cp -a /usr/share "$tree/share" 2>/dev/null || true
printf '*.gz\n*.png\n' >"$tree/.gitignore"
printf 'linux/\n!*.h\n' >"$tree/include/.gitignore"
[ -d "$tree/share/doc" ] && printf '*.html\ncopyright\n' >"$tree/share/doc/.gitignore"
[ -d "$tree/share/locale" ] && printf '*.mo\n' >"$tree/share/locale/.gitignore"
echo "$(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"

# Same environment for both: no configuration files, no global excludes from the real home.
export HOME="$home" XDG_CONFIG_HOME= RIPGREP_CONFIG_PATH=
rg_cmd=(rg --no-config --no-require-git --no-messages)

best() {  # best wall time in seconds of "$@" over $runs runs, output discarded
  local best_t="" t s e
  for _ in $(seq "$runs"); do
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
  done
  echo "$best_t"
}

row() {  # label, rg args..., --, ours args...
  local label=$1; shift
  local rg_args=() our_args=()
  while [ "$1" != "--" ]; do rg_args+=("$1"); shift; done
  shift
  our_args=("$@")
  (cd "$tree" && "${rg_cmd[@]}" "${rg_args[@]}" >/dev/null 2>&1 || true)  # warm the cache
  local t_rg t_ours
  t_rg=$(cd "$tree" && best "${rg_cmd[@]}" "${rg_args[@]}")
  t_ours=$(best "$ours" "${our_args[@]}")
  # Name search also lists symbolic links, which `rg --files` leaves out; content search drops
  # files whose matching line is not UTF-8, which `rg -l` lists: compare what both should list.
  local eq=yes
  diff <(cd "$tree" && "${rg_cmd[@]}" "${rg_args[@]}" 2>/dev/null | sed 's|^\./||' | sort) \
    <("$ours" "${our_args[@]}" 2>/dev/null | grep -vxFf "$links" | sort) >/dev/null || eq=NO
  printf '%-28s rg %7.3fs   skelda %7.3fs   ratio %5.2f   same files: %s\n' \
    "$label" "$t_rg" "$t_ours" "$(echo "$t_ours / $t_rg" | bc -l)" "$eq"
}

links="$home/links.txt"
(cd "$tree" && find . -type l | sed 's|^\./||') >"$links"
echo "threads: $(nproc) processors (walker uses at most 12); best of $runs runs"
row "files" --files -- files "$tree"
row "literal '$literal'" -l --smart-case "$literal" -- search "$tree" "$literal"
row "regex '$regex'" -l --smart-case "$regex" -- search "$tree" "$regex"
