#!/usr/bin/env bash
# Times the clean of one folder that is a chain of nested folders <levels> deep (measured as the scan measures
# it, its safety walk, its move to the Trash) against `rm -rf` of the same chain, warm cache, at each depth
# given, and prints how each grows with the depth; then checks that the chain went to the Trash whole. The
# clean must cost the depth, not its square.
#   bench/clean-deep.sh [levels... (10000 30000 60000)] [--bench path/to/bench_clean]
set -euo pipefail

source "$(dirname "$0")/release-bench.sh"
chain_depths "$@"
bench=$(release_bench bench_clean "$given")
command -v python3 >/dev/null || { echo "missing tool: python3" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/clean-deep-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
home="$work/home"

# The chain anew before every timed run, with an empty Trash, built through descriptors (deeper than PATH_MAX).
cat >"$work/chain.py" <<'CHAIN'
import os, subprocess, sys
home, levels = sys.argv[1], int(sys.argv[2])
subprocess.run(["rm", "-rf", home], check=True)  # deeper than shutil can recurse
for folder in ("data", ".local/share/Trash/files", ".local/share/Trash/info"):
    os.makedirs(os.path.join(home, folder))
fd = os.open(os.path.join(home, "data"), os.O_RDONLY | os.O_DIRECTORY)
for name in ["chain"] + ["d"] * (levels - 1):
    os.mkdir(name, dir_fd=fd)
    below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = below
leaf = os.open("leaf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
os.write(leaf, b"x")
os.close(leaf)
os.close(fd)
CHAIN

time_at_depths "one chain of LEVELS folders" "python3 '$work/chain.py' '$home'" \
  ours="$bench --items $home $home/data/chain" rm="rm -rf $home/data/chain"

python3 "$work/chain.py" "$home" "${depths[-1]}"
"$bench" --items "$home" "$home/data/chain" >/dev/null
if [[ -e "$home/data/chain" || ! -d "$home/.local/share/Trash/files/chain" ]]; then
  echo "WRONG: the chain did not go to the Trash" >&2
  exit 1
fi
echo "  the chain is in the Trash afterwards"
