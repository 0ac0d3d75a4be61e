#!/usr/bin/env bash
# Times the large-file scan against `find <roots> -type f -size +<N>c` on generated homes (about
# 300,000 and 1,000,000 files, ten to a folder, across the six document folders, 250 of them above
# the threshold, no hidden entries or links) and against the floor (bench/walk_floor.c: threads that only
# open, list and stat the same roots) in interleaved runs, with a warm cache and with the page cache
# dropped before every run (needs root), on all processors and on one (taskset for every command), and
# checks both find the same files.
#   bench/large-files.sh [path/to/bench_large_files]
# Without an argument it builds the Release benchmark in build/release.
# LARGE_FILES_SIZES (default "300000 1000000"), LARGE_FILES_CACHE (default "warm cold") and LARGE_FILES_CORES
# (default "all one") choose the runs.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/release-bench.sh"
bench=$(release_bench bench_large_files "${1:-}")
floor=$(walk_floor)
sizes=${LARGE_FILES_SIZES:-300000 1000000}
caches=${LARGE_FILES_CACHE:-warm cold}
cores=${LARGE_FILES_CORES:-all one}
for tool in find python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
if [[ " $caches " == *" cold "* ]] && ! [[ -w /proc/sys/vm/drop_caches ]]; then
  echo "cold runs need root (to write /proc/sys/vm/drop_caches); set LARGE_FILES_CACHE=warm to leave them out" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/large-files.XXXXXX")
trap 'rm -rf "$work"' EXIT
threshold=100000000
status=0

for files in $sizes; do
  home="$work/home-$files"
  roots=("$home/Documents" "$home/Downloads" "$home/Desktop" "$home/Movies" "$home/Music" "$home/Pictures")
  echo "== $files files: generating $home ..."
  python3 - "$home" "$threshold" "$files" <<'GENERATE'
import os, random, sys
from multiprocessing import Pool

home, threshold, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
roots = ["Documents", "Downloads", "Desktop", "Movies", "Music", "Pictures"]
mids, files = 10, 10  # 6 x 10 x leaves folders of ten files
leaves = max(1, total // (len(roots) * mids * files))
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
  echo "  tree: $(find "$home" -type f | wc -l) files"

  "$bench" "$threshold" 300 "${roots[@]}" >"$work/ours.txt"
  find "${roots[@]}" -type f -size "+${threshold}c" | LC_ALL=C sort >"$work/find.txt"
  echo "  found: ours $(wc -l <"$work/ours.txt"), find $(wc -l <"$work/find.txt")"
  same_result files "$work/ours.txt" "$work/find.txt" || status=1
  for cache in $caches; do
    for core in $cores; do
      pin=()
      [[ "$core" == one ]] && pin=(--cpus "$(one_cpu)")
      threads=()
      [[ "$cache" == cold ]] && threads=(-j "$(cold_floor_threads "$core")")
      echo "  $cache cache, $core core(s), interleaved runs (the last column is ours / peer):"
      interleaved "$cache" "${pin[@]}" "ours=$bench $threshold 300 ${roots[*]}" \
        "find=find ${roots[*]} -type f -size +${threshold}c" "floor=$floor ${threads[*]} ${roots[*]}" || status=1
    done
  done
  rm -rf "$home"
done
exit $status
