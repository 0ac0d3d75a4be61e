#!/usr/bin/env bash
# Times SizeAccountant against GNU du on a generated tree (about 300,000 files in 30,000 folders,
# with hard links and symbolic links), warm cache, and checks our totals against an independent sum.
#   bench/size-accounting.sh [path/to/bench_size_accounting]
# Without an argument it builds the Release benchmark in build/release.
set -euo pipefail

source "$(dirname "$0")/release-bench.sh"
bench=$(release_bench bench_size_accounting "${1:-}")
for tool in hyperfine du find python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/size-accounting.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/tree"

echo "generating tree in $tree ..."
python3 - "$tree" <<'GENERATE'
import os, random, sys
from multiprocessing import Pool

root = sys.argv[1]
tops, mids, leaves, files = 30, 10, 100, 10  # 30 + 300 + 30,000 folders, 300,000 files
blob = b"x" * 20000

def make_top(t):
    rng = random.Random(t)
    made = []
    for m in range(mids):
        for l in range(leaves):
            folder = os.path.join(root, f"t{t}", f"m{m}", f"l{l}")
            os.makedirs(folder)
            for f in range(files):
                r = rng.random()
                size = 0 if r < 0.1 else rng.randint(1, 3000) if r < 0.8 else rng.randint(3000, 20000)
                path = os.path.join(folder, f"f{f}")
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                os.write(fd, blob[:size])
                os.close(fd)
                made.append(path)
    return made

if __name__ == "__main__":
    with Pool(8) as pool:
        made = [p for part in pool.map(make_top, range(tops)) for p in part]
    # Hard links into other folders, and symbolic links (to files, to folders, dangling).
    for i in range(0, len(made), 97):
        os.link(made[i], made[(i * 7919) % len(made)] + ".hl")
    for i in range(0, len(made), 211):
        os.symlink(made[(i * 31) % len(made)], made[i] + ".sl")
    for i in range(0, len(made), 5003):
        os.symlink(os.path.dirname(made[(i * 13) % len(made)]), made[i] + ".dl")
        os.symlink("/nonexistent/target", made[i] + ".broken")
GENERATE

folders=$(find "$tree" -type d | wc -l)
entries=$(find "$tree" ! -type d | wc -l)
echo "tree: $folders folders, $entries other entries"

# Independent totals: every non-folder entry once per (device, inode).
read -r want_alloc want_logical < <(find "$tree" -mindepth 1 ! -type d -printf '%D %i %b %s\n' | sort -u |
  awk '{a += $3; l += $4} END {printf "%d %d\n", a * 512, l}')
ours=$("$bench" "$tree")
got_alloc=$(sed -n 's/.*allocated=\([0-9]*\).*/\1/p' <<<"$ours")
got_logical=$(sed -n 's/.*logical=\([0-9]*\).*/\1/p' <<<"$ours")
du_blocks=$(du -s -B512 "$tree" | cut -f1)

# Once as the program runs, once pinned to one core (the walk's own cost, without its threads).
hyperfine -N --warmup 3 --runs 15 --export-json "$work/timing.json" \
  "$bench $tree" "du -s -B512 $tree" >"$work/hyperfine.txt"
hyperfine -N --warmup 2 --runs 10 --export-json "$work/timing-one-core.json" \
  "taskset -c 1 $bench $tree" "taskset -c 1 du -s -B512 $tree" >"$work/hyperfine-one-core.txt"

python3 - "$work/timing.json" "$work/timing-one-core.json" <<'RATIO'
import json, sys
for label, path in (("all cores", sys.argv[1]), ("one core", sys.argv[2])):
    ours, du = json.load(open(path))["results"]
    print(f"[{label}] SizeAccountant: mean {ours['mean']*1000:.1f} ms (min {ours['min']*1000:.1f} ms)")
    print(f"[{label}] du -s -B512   : mean {du['mean']*1000:.1f} ms (min {du['min']*1000:.1f} ms)")
    print(f"[{label}] ratio ours/du : {ours['mean'] / du['mean']:.3f} (mean), {ours['min'] / du['min']:.3f} (min)")
RATIO
echo "our totals     : allocated $got_alloc bytes, logical $got_logical bytes"
echo "independent sum: allocated $want_alloc bytes, logical $want_logical bytes"
echo "du (folders included): $((du_blocks * 512)) bytes"
if [[ "$got_alloc" == "$want_alloc" && "$got_logical" == "$want_logical" ]]; then
  echo "totals: match"
else
  echo "totals: MISMATCH" >&2
  exit 1
fi
