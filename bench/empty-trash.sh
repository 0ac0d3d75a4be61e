#!/usr/bin/env bash
# Times Empty Trash's deletion (each entry measured and checked against its identity, then removed through
# descriptors with its record) against `rm -rf` on two chains of nested folders in a Trash, <levels> deep
# each, warm cache, at each depth given, and prints how each grows with the depth; then checks that the Trash
# is empty afterwards. Deleting must cost the depth, not its square.
#   bench/empty-trash.sh [levels... (10000 30000 60000)] [--bench path/to/bench_empty_trash]
set -euo pipefail

source "$(dirname "$0")/release-bench.sh"
chain_depths "$@"
bench=$(release_bench bench_empty_trash "$given")
command -v python3 >/dev/null || { echo "missing tool: python3" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/empty-trash-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
home="$work/home"
trash="$home/.local/share/Trash"

# Both chains anew before every timed run, each with its record, built through descriptors (deeper than PATH_MAX).
cat >"$work/chains.py" <<'CHAINS'
import os, subprocess, sys
trash, levels = sys.argv[1], int(sys.argv[2])
subprocess.run(["rm", "-rf", trash], check=True)  # deeper than shutil can recurse
os.makedirs(os.path.join(trash, "files"))
os.makedirs(os.path.join(trash, "info"))
for chain in ("chainA", "chainB"):
    fd = os.open(os.path.join(trash, "files"), os.O_RDONLY | os.O_DIRECTORY)
    for name in [chain] + ["d"] * (levels - 1):
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    leaf = os.open("leaf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(leaf, b"x")
    os.close(leaf)
    os.close(fd)
    with open(os.path.join(trash, "info", chain + ".trashinfo"), "w") as record:
        record.write(f"[Trash Info]\nPath=/bench/{chain}\nDeletionDate=2024-01-01T00:00:00\n")
CHAINS

time_at_depths "two chains of LEVELS folders each" "python3 '$work/chains.py' '$trash'" \
  ours="$bench $home" rm="rm -rf $trash/files/chainA $trash/files/chainB $trash/info"

# One more of ours, checked: nothing may be left of either chain or its record.
python3 "$work/chains.py" "$trash" "${depths[-1]}"
"$bench" "$home" >/dev/null
left=$(find "$trash" -mindepth 2 | wc -l)
if [[ "$left" != 0 ]]; then
  echo "WRONG: $left entries left in the Trash" >&2
  exit 1
fi
echo "  the Trash is empty afterwards"
