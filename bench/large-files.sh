#!/usr/bin/env bash
# Times the large-file scan against `find <roots> -type f -size +<N>c` on a generated home (about
# 300,000 files in 30,000 folders across the six document folders, 250 of them above the threshold,
# no hidden entries or links), warm cache, and checks both find the same files.
#   bench/large-files.sh [path/to/bench_large_files]
# Without an argument it builds the Release benchmark in build/bench-release.
set -euo pipefail

source "$(dirname "$0")/release-bench.sh"
bench=$(release_bench bench_large_files "${1:-}")
for tool in hyperfine find python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/large-files.XXXXXX")
trap 'rm -rf "$work"' EXIT
home="$work/home"
threshold=100000000
roots=("$home/Documents" "$home/Downloads" "$home/Desktop" "$home/Movies" "$home/Music" "$home/Pictures")

echo "generating tree in $home ..."
python3 - "$home" "$threshold" <<'GENERATE'
import os, random, sys
from multiprocessing import Pool

home, threshold = sys.argv[1], int(sys.argv[2])
roots = ["Documents", "Downloads", "Desktop", "Movies", "Music", "Pictures"]
mids, leaves, files = 10, 500, 10  # 6 x 10 x 500 folders, 300,000 files
blob = b"x" * 4000

def make_root(r):
    rng = random.Random(r)
    for m in range(mids):
        for l in range(leaves):
            folder = os.path.join(home, roots[r], f"m{m}", f"l{l}")
            os.makedirs(folder)
            for f in range(files):
                fd = os.open(os.path.join(folder, f"f{f}"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                os.write(fd, blob[:rng.randint(0, 4000)])
                os.close(fd)

if __name__ == "__main__":
    with Pool(6) as pool:
        pool.map(make_root, range(len(roots)))
    rng = random.Random(300)
    for i in range(250):  # sparse, so the tree stays small on disk
        folder = os.path.join(home, roots[i % 6], f"m{rng.randrange(mids)}", f"l{rng.randrange(leaves)}")
        with open(os.path.join(folder, f"big{i}.bin"), "wb") as f:
            f.truncate(threshold + 1 + rng.randrange(5_000_000_000))
GENERATE
echo "tree: $(find "$home" -type f | wc -l) files"

"$bench" "$threshold" 300 "${roots[@]}" >"$work/ours.txt"
find "${roots[@]}" -type f -size "+${threshold}c" | LC_ALL=C sort >"$work/find.txt"

hyperfine -N --warmup 2 --runs 10 --export-json "$work/timing.json" \
  "$bench $threshold 300 ${roots[*]}" \
  "find ${roots[*]} -type f -size +${threshold}c" >"$work/hyperfine.txt"

python3 - "$work/timing.json" <<'RATIO'
import json, sys
ours, find = json.load(open(sys.argv[1]))["results"]
print(f"LargeFileScanner: mean {ours['mean']*1000:.1f} ms (min {ours['min']*1000:.1f} ms)")
print(f"find -size      : mean {find['mean']*1000:.1f} ms (min {find['min']*1000:.1f} ms)")
print(f"ratio ours/find : {ours['mean'] / find['mean']:.3f} (mean), {ours['min'] / find['min']:.3f} (min)")
RATIO
echo "found: ours $(wc -l <"$work/ours.txt"), find $(wc -l <"$work/find.txt")"
if cmp -s "$work/ours.txt" "$work/find.txt"; then
  echo "files: identical"
else
  echo "files: DIFFERENT" >&2
  diff "$work/ours.txt" "$work/find.txt" | head -20 >&2 || true
  exit 1
fi
