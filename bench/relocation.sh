#!/usr/bin/env bash
# Times one migration of a chat-app-like data folder (about 20,000 files of 1 to 256 KiB in nested folders,
# some links, five files of 100 MiB; about 1.5 GB) onto a loop-mounted ext4 image with the real engine
# (copy, sync, whole-content verification read back from the disk, link, original removed), against peers on
# the same image, warm source cache:
#   - `cp -a` + `sync` + `sha256sum` over both trees (the copy is hashed from the page cache);
#   - `rsync -a` + `sync` + the copy's pages dropped file by file + `sha256sum` over both trees: this one
#     verifies as much as the engine does, the copy read back from the disk (only the copy's pages are
#     dropped, as the engine drops them; the source stays warm for both);
#   - `rsync -a` followed by `rsync -ac --dry-run`;
#   - `rsync -a` + `rm -rf` of the source: a move by hand, nothing synced or verified.
# Every copy is checked equal to the source afterwards, and any wrong result ends the run with exit status 1.
# Needs root (loop mount).
#   bench/relocation.sh [path/to/bench_relocation]
# SCALE=0.2 makes a smaller tree (fewer and smaller files) when time or room is short.
# ROUNDS=n runs every contestant n times, interleaved, and prints the medians (default 1).
# BASELINE=path/to/another/bench_relocation runs that build of the engine too in every round, for a
# before-and-after comparison under the same load.
# Without an argument it builds the Release benchmark in build/release.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/release-bench.sh"
bench=$(release_bench bench_relocation "${1:-}")
for tool in rsync cp sha256sum mkfs.ext4 mount python3 find; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root for the loop mount" >&2; exit 1; }
scale=${SCALE:-1}
rounds=${ROUNDS:-1}
baseline=${BASELINE:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/relocation-bench.XXXXXX")
mnt="$work/mnt"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT
home="$work/home"
data="$home/Library/Containers/com.tencent.qq/Data/Library/Application Support/QQ"
# The engine removes the data folder it moves; each of its runs starts from a copy of this one.
pristine="$work/pristine"

echo "generating the data folder (scale $scale) ..."
python3 - "$pristine" "$scale" <<'GENERATE'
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
mkdir -p "$(dirname "$data")"
cp -a "$pristine" "$data"
bytes=$(du -sb "$data" | cut -f1)
entries=$(find "$data" -mindepth 1 | wc -l)
echo "data folder: $entries entries, $((bytes / 1000000)) MB"

image="$work/disk.img"
truncate -s $(( bytes * 2 + (512 << 20) )) "$image"
mkfs.ext4 -q -F "$image"
mkdir -p "$mnt"
mount -o loop "$image" "$mnt"

fail() { echo "$*" >&2; exit 1; }
listing() { (cd "$1" && find . -mindepth 1 -printf '%y %s %l %P\n' | LC_ALL=C sort); }
# The checksum pass runs on every core, as the engine's hashing does; sorted by path, so that two trees
# compare line by line.
jobs=$(nproc)
hashes() { (cd "$1" && find . -type f -print0 | xargs -0 -P "$jobs" -n 200 sha256sum | LC_ALL=C sort -t' ' -k3); }
# Drops the page cache of every file below the folder, as the engine does for each copied file before it
# reads it back; `sync` comes first, since dirty pages are not dropped.
drop_cache() {
  python3 - "$1" <<'DROP'
import os, sys
for folder, _, names in os.walk(sys.argv[1]):
    for name in names:
        path = os.path.join(folder, name)
        if os.path.islink(path):
            continue
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
DROP
}
warm() { tar -cf - -C "$data" . > /dev/null; }
now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
# The state every contestant starts from: the data folder in place and on the disk, an empty image. The
# engine's previous run moved the data folder; it comes back from the pristine tree, written out to the disk
# like a folder that has been there for a while.
fresh() {
  if [ -L "$data" ] || [ ! -e "$data" ]; then
    rm -f "$data"
    cp -a "$pristine" "$data"
  fi
  rm -rf "$mnt/cp" "$mnt/rsync-verified" "$mnt/rsync-pair" "$mnt/rsync-remove" "$mnt/dest"
  sync; fstrim "$mnt" 2>/dev/null || true
  warm
}
listing "$data" > "$work/source.list"
hashes "$data" > "$work/source.sha"

# Whatever the contestant, the copy must equal the source in every entry and byte.
check_copy() {
  hashes "$2" | cmp -s - "$work/source.sha" || fail "$1: contents differ"
  listing "$2" | cmp -s - "$work/source.list" || fail "$1: listing differs"
}
copy_cp() { cp -a "$data" "$1"; }
copy_rsync() { rsync -a "$data/" "$1/"; }

# A peer that copies (the command), syncs, with `drop` drops the copy's pages, and compares the sums of
# both trees: the time includes all of it.
run_summing_peer() {
  local name=$1 drop=$2 command=$3
  fresh
  mkdir -p "$mnt/$name"
  local copy="$mnt/$name/QQ" t0 t1
  t0=$(now)
  "$command" "$copy"
  sync
  if [ "$drop" = drop ]; then drop_cache "$copy"; fi
  hashes "$data" > "$work/$name-source.sha"
  hashes "$copy" > "$work/$name.sha"
  cmp -s "$work/$name-source.sha" "$work/$name.sha" || fail "$name: sums differ"
  t1=$(now)
  check_copy "$name" "$copy"
  elapsed "$t0" "$t1" >> "$work/$name.times"
}

run_rsync_pair() {
  fresh
  mkdir -p "$mnt/rsync-pair"
  local t0 t1
  t0=$(now)
  rsync -a "$data/" "$mnt/rsync-pair/QQ/"
  rsync -ac --dry-run --itemize-changes "$data/" "$mnt/rsync-pair/QQ/" > "$work/rsync.out"
  t1=$(now)
  [ ! -s "$work/rsync.out" ] || fail "rsync: second pass found differences"
  check_copy rsync-pair "$mnt/rsync-pair/QQ"
  elapsed "$t0" "$t1" >> "$work/rsync-pair.times"
}

run_rsync_remove() {
  fresh
  mkdir -p "$mnt/rsync-remove"
  local t0 t1
  t0=$(now)
  rsync -a "$data/" "$mnt/rsync-remove/QQ/"
  rm -rf "$data"
  t1=$(now)
  check_copy rsync-remove "$mnt/rsync-remove/QQ"
  elapsed "$t0" "$t1" >> "$work/rsync-remove.times"
}

# The engine (the given label and program) moves the data folder; its copy, the link and what is left
# beside them are checked.
run_engine() {
  local label=$1 program=$2
  fresh
  mkdir -p "$mnt/dest"
  local t0 t1
  t0=$(now)
  "$program" "$home" "$data" "$mnt/dest" "$mnt" > "$work/$label.out" || fail "$label: the migration failed"
  t1=$(now)
  local target="$mnt/dest/Hollisk 数据迁移/qq/QQ"
  [ "$(readlink "$data")" = "$target" ] || fail "$label: no link to the copy"
  check_copy "$label" "$target"
  # Nothing but the link is left beside it: the original is removed, no staging or link name remains.
  [ "$(ls -A "$(dirname "$data")")" = "QQ" ] || fail "$label: left beside the link: $(ls -A "$(dirname "$data")")"
  [ "$(ls -A "$mnt/dest/Hollisk 数据迁移")" = "qq" ] || fail "$label: left in the migration folder"
  elapsed "$t0" "$t1" >> "$work/$label.times"
  sed -n 's/^cleaningUp from \([0-9.]*\) s$/\1/p' "$work/$label.out" >> "$work/$label-link.times"
  echo "  $label: $(tr '\n' ' ' < "$work/$label.out")"
}

for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds ($(cut -d' ' -f1-3 /proc/loadavg) load) ..."
  run_summing_peer cp keep copy_cp
  run_engine ours "$bench"
  run_summing_peer rsync-verified drop copy_rsync
  if [ -n "$baseline" ]; then run_engine baseline "$baseline"; fi
  run_rsync_pair
  run_rsync_remove
done

python3 - "$work" "$entries" "$((bytes / 1000000))" "$rounds" "$baseline" <<'REPORT'
import statistics, sys
work, entries, mb, rounds, baseline = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
def median(name):
    with open(f"{work}/{name}.times") as f:
        values = [float(line) for line in f if line.strip()]
    if len(values) != rounds:
        sys.exit(f"{name}: {len(values)} times for {rounds} rounds")
    return statistics.median(values), values
rows = [
    ("ours", "migration engine (copy, sync, verify, link, remove)"),
    ("ours-link", "  of which up to the link"),
] + ([
    ("baseline", "baseline engine (BASELINE)"),
    ("baseline-link", "  of which up to the link"),
] if baseline else []) + [
    ("cp", "cp -a + sync + sha256sum -P both trees"),
    ("rsync-verified", "rsync -a + sync + copy dropped + sha256sum -P"),
    ("rsync-pair", "rsync -a + rsync -ac --dry-run"),
    ("rsync-remove", "rsync -a + rm -rf of the source"),
]
t = {}
print(f"\n{'run (' + entries + ' entries, ' + mb + ' MB), median of ' + str(rounds):54} {'seconds':>8}  all")
for key, label in rows:
    t[key], values = median(key)
    print(f"{label:54} {t[key]:8.2f}  {' '.join(f'{v:.2f}' for v in values)}")
for engine in ["ours"] + (["baseline"] if baseline else []):
    for key, label in [("cp", "cp -a + sha256sum"), ("rsync-verified", "rsync + sha256sum read back"), ("rsync-pair", "rsync pair"), ("rsync-remove", "rsync + rm")]:
        print(f"{engine:8} against {label:28} {t[engine] / t[key]:.2f} whole, {t[engine + '-link'] / t[key]:.2f} up to the link")
ratio = t["ours"] / t["rsync-verified"]
print(f"goal: at most 0.70 whole against rsync + sha256sum read back: {ratio:.2f}, {'met' if ratio <= 0.7 else 'NOT met'}")
if baseline:
    print(f"ours against the baseline:                    {t['ours'] / t['baseline']:.2f} whole, {t['ours-link'] / t['baseline-link']:.2f} up to the link")
REPORT
