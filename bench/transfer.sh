#!/usr/bin/env bash
# Times the transfer of 20 files of 100 MB from a home folder to a loop-mounted ext4 image with the real
# service (copy, fdatasync, cache dropped, SHA-256 of source and copy read back), warm source cache, against
# the pipeline `cp` + `sync` + `dd iflag=nocache count=0` on each copy + `sha256sum` of sources and copies.
# `rsync -a` is printed for reference; it reads no copy back. Needs root (loop mount).
#   bench/transfer.sh [path/to/bench_transfer]
# SCALE=0.2 makes the files smaller when time or room is short.
# Without an argument it builds the Release benchmark in build/bench-release.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/release-bench.sh"
bench=$(release_bench bench_transfer "${1:-}")
for tool in rsync cp dd sync sha256sum mkfs.ext4 mount losetup python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root for the loop mount" >&2; exit 1; }
scale=${SCALE:-1}
count=20
size=$(python3 -c "print(int(100_000_000 * $scale))")

work=$(mktemp -d "${TMPDIR:-/tmp}/transfer-bench.XXXXXX")
mnt="$work/mnt"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT
home="$work/home"
mkdir -p "$home/Movies" "$mnt"
echo "generating $count files of $size bytes ..."
sources=()
for i in $(seq 1 "$count"); do
  head -c "$size" /dev/urandom >"$home/Movies/clip$i.mov"
  sources+=("$home/Movies/clip$i.mov")
done
image_mb=$(python3 -c "print(int($count * $size * 1.3 / 1048576) + 64)")
truncate -s "${image_mb}M" "$work/disk.img"
mkfs.ext4 -q -L Bench "$work/disk.img"
mount -o loop "$work/disk.img" "$mnt"

warm() { cat "${sources[@]}" >/dev/null; }
now() { date +%s.%N; }

fresh() { rm -rf "$mnt/dest"; mkdir -p "$mnt/dest"; sync; }

fresh; warm
t0=$(now)
"$bench" "$home" "$mnt/dest" "${sources[@]}"
t1=$(now)
ours=$(python3 -c "print($t1 - $t0)")
for s in "${sources[@]}"; do
  cmp -s "$s" "$mnt/dest/Tarnwick 迁移备份/"*/Movies/"$(basename "$s")" || { echo "copy differs: $s" >&2; exit 1; }
done

fresh; warm
t0=$(now)
cp "${sources[@]}" "$mnt/dest/"
sync
for s in "${sources[@]}"; do dd if="$mnt/dest/$(basename "$s")" iflag=nocache count=0 status=none; done
sha256sum "${sources[@]}" "$mnt/dest/"* >/dev/null
t1=$(now)
pipeline=$(python3 -c "print($t1 - $t0)")

fresh; warm
t0=$(now)
rsync -a "${sources[@]}" "$mnt/dest/"
t1=$(now)
rsync_time=$(python3 -c "print($t1 - $t0)")

python3 - "$ours" "$pipeline" "$rsync_time" <<'REPORT'
import sys
ours, pipeline, rsync = map(float, sys.argv[1:])
print(f"ours            {ours:8.2f} s")
print(f"cp pipeline     {pipeline:8.2f} s   ratio ours/pipeline {ours / pipeline:.2f} (target <= 1.0)")
print(f"rsync -a        {rsync:8.2f} s   (reference; reads no copy back)")
REPORT
