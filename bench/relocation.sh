#!/usr/bin/env bash
# Times one migration of a chat-app-like data folder (about 20,000 files of 1 to 256 KiB in nested folders,
# some links, five files of 100 MiB; about 1.5 GB) onto a loop-mounted ext4 image with the real engine
# (copy, sync, whole-content verification read back from the disk, link), against `cp -a` + `sync` +
# `sha256sum` over both trees, and `rsync -a` followed by `rsync -ac --dry-run`, on the same image, warm
# source cache. Every copy is checked equal to the source afterwards. Needs root (loop mount).
#   bench/relocation.sh [path/to/bench_relocation]
# SCALE=0.2 makes a smaller tree (fewer and smaller files) when time or room is short.
# Without an argument it builds the Release benchmark in build/bench-release.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/release-bench.sh"
bench=$(release_bench bench_relocation "${1:-}")
for tool in rsync cp sha256sum mkfs.ext4 mount python3 find; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root for the loop mount" >&2; exit 1; }
scale=${SCALE:-1}

work=$(mktemp -d "${TMPDIR:-/tmp}/relocation-bench.XXXXXX")
mnt="$work/mnt"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT
home="$work/home"
data="$home/Library/Containers/com.tencent.qq/Data/Library/Application Support/QQ"

echo "generating the data folder (scale $scale) ..."
python3 - "$data" "$scale" <<'GENERATE'
import os, random, sys
from multiprocessing import Pool

root, scale = sys.argv[1], float(sys.argv[2])
files = int(20000 * scale)
big = 5
big_size = int(100 * 1024 * 1024 * scale)

def make(job):
    start, count, seed = job
    rng = random.Random(seed)
    for i in range(start, start + count):
        folder = os.path.join(root, "Msg", f"g{i % 20:02d}", f"s{(i // 20) % 10}", f"t{(i // 200) % 10}")
        os.makedirs(folder, exist_ok=True)
        size = int(1024 * 256 ** rng.random())  # 1 KiB to 256 KiB, most of them small
        with open(os.path.join(folder, f"m{i}.dat"), "wb") as f:
            f.write(rng.randbytes(size))
        if i % 100 == 0:
            os.symlink(f"m{i}.dat", os.path.join(folder, f"m{i}.lnk"))

def make_big(i):
    folder = os.path.join(root, "Video")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"v{i}.mp4"), "wb") as f:
        left = big_size
        while left:
            n = min(left, 8 << 20)
            f.write(os.urandom(n))
            left -= n

if __name__ == "__main__":
    os.makedirs(root, exist_ok=True)
    os.symlink("Msg/g00", os.path.join(root, "latest"))
    step = 1000
    with Pool(8) as pool:
        pool.map(make, [(s, min(step, files - s), s) for s in range(0, files, step)])
        pool.map(make_big, range(big))
GENERATE
bytes=$(du -sb "$data" | cut -f1)
entries=$(find "$data" -mindepth 1 | wc -l)
echo "data folder: $entries entries, $((bytes / 1000000)) MB"

image="$work/disk.img"
truncate -s $(( bytes * 2 + (512 << 20) )) "$image"
mkfs.ext4 -q -F "$image"
mkdir -p "$mnt"
mount -o loop "$image" "$mnt"

listing() { (cd "$1" && find . -mindepth 1 -printf '%y %s %l %P\n' | LC_ALL=C sort); }
hashes() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum); }
warm() { tar -cf - -C "$data" . > /dev/null; }
now() { date +%s.%N; }
listing "$data" > "$work/source.list"

echo "cp -a + sync + sha256sum of both trees ..."
warm
mkdir -p "$mnt/cp"
t0=$(now)
cp -a "$data" "$mnt/cp/QQ"
sync
hashes "$data" > "$work/source.sha"
hashes "$mnt/cp/QQ" > "$work/cp.sha"
t1=$(now)
cmp -s "$work/source.sha" "$work/cp.sha" || { echo "cp: contents differ" >&2; exit 1; }
listing "$mnt/cp/QQ" | cmp -s - "$work/source.list" || { echo "cp: listing differs" >&2; exit 1; }
cp_time=$(echo "$t1 - $t0" | bc -l)
rm -rf "$mnt/cp"; sync; fstrim "$mnt" 2>/dev/null || true

echo "rsync -a, then rsync -ac --dry-run ..."
warm
mkdir -p "$mnt/rsync"
t0=$(now)
rsync -a "$data/" "$mnt/rsync/QQ/"
rsync -ac --dry-run --itemize-changes "$data/" "$mnt/rsync/QQ/" > "$work/rsync.out"
t1=$(now)
[ ! -s "$work/rsync.out" ] || { echo "rsync: second pass found differences" >&2; exit 1; }
hashes "$mnt/rsync/QQ" | cmp -s - "$work/source.sha" || { echo "rsync: contents differ" >&2; exit 1; }
rsync_time=$(echo "$t1 - $t0" | bc -l)
rm -rf "$mnt/rsync"; sync; fstrim "$mnt" 2>/dev/null || true

echo "the migration engine ..."
warm
mkdir -p "$mnt/dest"
t0=$(now)
"$bench" "$home" "$data" "$mnt/dest" "$mnt" > "$work/ours.out"
t1=$(now)
target="$mnt/dest/Hollisk 数据迁移/qq/QQ"
[ "$(readlink "$data")" = "$target" ] || { echo "ours: no link to the copy" >&2; exit 1; }
hashes "$target" | cmp -s - "$work/source.sha" || { echo "ours: contents differ" >&2; exit 1; }
listing "$target" | cmp -s - "$work/source.list" || { echo "ours: listing differs" >&2; exit 1; }
ours_time=$(echo "$t1 - $t0" | bc -l)
sed 's/^/  /' "$work/ours.out"

printf '\n%-44s %8s\n' "run ($entries entries, $((bytes / 1000000)) MB)" "seconds"
printf '%-44s %8.2f\n' "migration engine (copy, sync, verify, link)" "$ours_time"
printf '%-44s %8.2f\n' "cp -a + sync + sha256sum both trees" "$cp_time"
printf '%-44s %8.2f\n' "rsync -a + rsync -ac --dry-run" "$rsync_time"
# The peers leave the original in place; the engine also deletes it, which is the clean-up phase.
ours_swap=$(sed -n 's/^cleaningUp from \([0-9.]*\) s$/\1/p' "$work/ours.out")
printf '%-44s %8.2f\n' "  of which up to the link (clean-up excluded)" "$ours_swap"
printf 'ratio against cp -a + sha256sum: %.2f up to the link, %.2f with the original deleted (target <= 1.0)\n' \
  "$(echo "$ours_swap / $cp_time" | bc -l)" "$(echo "$ours_time / $cp_time" | bc -l)"
printf 'ratio against rsync pair:        %.2f up to the link, %.2f with the original deleted\n' \
  "$(echo "$ours_swap / $rsync_time" | bc -l)" "$(echo "$ours_time / $rsync_time" | bc -l)"
