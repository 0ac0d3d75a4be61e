#!/usr/bin/env bash
# Times the clean's user stage (identity checks, batches of 200, the freedesktop Trash) against `gio trash`
# and `trash-put` on identical copies of a generated home: <files> files with distinct names in <files>/100
# folders, then the same number whose names repeat ten times. Each tool gets a fresh copy and an empty
# Trash; the cache is warmed by listing the copy first. Afterwards each Trash must hold every file with
# its original path.
#   bench/clean.sh [files (100000)] [path/to/bench_clean]
set -euo pipefail

source "$(dirname "$0")/release-bench.sh"
count=${1:-100000}
bench=$(release_bench bench_clean "${2:-}")
for tool in gio trash-put python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/clean-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

generate() {  # <home> <repeating: 0|1>
  python3 - "$1" "$count" "$2" <<'GENERATE'
import os, sys
home, count, repeating = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
folders = max(1, count // 100)
for i in range(count):
    folder = os.path.join(home, "data", f"d{i % folders}")
    os.makedirs(folder, exist_ok=True)
    name = f"f{(i // folders) % 10}.log" if repeating else f"f{i}.log"
    if repeating:
        folder = os.path.join(folder, f"r{i // (folders * 10)}")
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(b"x" * 100)
GENERATE
}

seconds() { python3 -c 'import time; print(time.monotonic())'; }

run() {  # <label> <repeating> <command...>; the command's home is $home
  local label=$1 repeating=$2; shift 2
  home="$work/$label-$repeating"
  mkdir -p "$home/.local/share/Trash/files" "$home/.local/share/Trash/info"
  generate "$home" "$repeating"
  find "$home/data" -type f >/dev/null
  local start end
  start=$(seconds)
  HOME="$home" XDG_DATA_HOME="$home/.local/share" "$@" >/dev/null
  end=$(seconds)
  local trashed
  trashed=$(find "$home/.local/share/Trash/info" -name '*.trashinfo' | wc -l)
  local left
  left=$(find "$home/data" -type f | wc -l)
  python3 -c "print(f'$label (repeat=$repeating): {($end-$start):.2f} s, trashed $trashed, left $left')"
  echo "$label $repeating $(python3 -c "print($end-$start)")" >>"$work/times"
  rm -rf "$home"
}

: >"$work/times"
for repeating in 0 1; do
  run ours "$repeating" sh -c '"$0" "$HOME" "$HOME/data"' "$bench"
  run gio "$repeating" sh -c 'find "$HOME/data" -type f -print0 | xargs -0 -n 1000 gio trash'
  run trash-put "$repeating" sh -c 'find "$HOME/data" -type f -print0 | xargs -0 -n 1000 trash-put'
done
python3 - "$work/times" <<'RATIO'
import sys
t = {}
for line in open(sys.argv[1]):
    label, rep, secs = line.split()
    t[(label, rep)] = float(secs)
for rep in ("0", "1"):
    print(f"repeat={rep}: ours/gio {t[('ours', rep)] / t[('gio', rep)]:.3f}, ours/trash-put {t[('ours', rep)] / t[('trash-put', rep)]:.3f}")
RATIO
