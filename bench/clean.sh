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
  find "$home/data" -type f | LC_ALL=C sort >"$work/generated"
  local start end
  start=$(seconds)
  HOME="$home" XDG_DATA_HOME="$home/.local/share" "$@" >/dev/null
  end=$(seconds)
  local trashed
  trashed=$(find "$home/.local/share/Trash/info" -name '*.trashinfo' | wc -l)
  local left
  left=$(find "$home/data" -type f | wc -l)
  python3 -c "print(f'$label (repeat=$repeating): {($end-$start):.2f} s, trashed $trashed, left $left')"
  check_trash "$home/.local/share/Trash" "$work/generated" "$label (repeat=$repeating)" || status=1
  echo "$label $repeating $(python3 -c "print($end-$start)")" >>"$work/times"
  rm -rf "$home"
}

# Every generated file must be in the Trash under its original path: each info file's Path, decoded, names
# one generated file, no two name the same, and the Trash holds the item the info file describes with the
# generated file's content.
check_trash() {  # <trash> <list of generated paths> <label>
  python3 - "$1" "$2" "$3" <<'CHECK'
import os, sys
from urllib.parse import unquote
trash, listing, label = sys.argv[1], sys.argv[2], sys.argv[3]
generated = set(open(listing).read().split("\n")) - {""}
seen, wrong = set(), []
for info in os.listdir(os.path.join(trash, "info")):
    if not info.endswith(".trashinfo"):
        continue
    lines = open(os.path.join(trash, "info", info), encoding="utf-8").read().split("\n")
    paths = [unquote(l[len("Path="):]) for l in lines if l.startswith("Path=")]
    item = os.path.join(trash, "files", info[: -len(".trashinfo")])
    if lines[0] != "[Trash Info]" or len(paths) != 1:
        wrong.append(f"{info}: not a trash info file")
    elif paths[0] not in generated:
        wrong.append(f"{info}: original path {paths[0]} was not generated")
    elif paths[0] in seen:
        wrong.append(f"{info}: original path {paths[0]} given twice")
    elif not os.path.isfile(item) or open(item, "rb").read() != b"x" * 100:
        wrong.append(f"{info}: no trashed file with the original content")
    else:
        seen.add(paths[0])
missing = generated - seen
if missing:
    wrong.append(f"{len(missing)} generated files have no trash entry, e.g. {sorted(missing)[0]}")
print(f"  {label}: {len(seen)} of {len(generated)} files in the Trash under their original paths"
      + ("" if not wrong else ": WRONG"))
for line in wrong[:10]:
    print("   ", line)
sys.exit(1 if wrong else 0)
CHECK
}

status=0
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
exit $status
