#!/usr/bin/env bash
# Times the transfer of 20 files of 100 MB from a home folder to a loop-mounted image with the real
# service (copy, fdatasync, cache dropped, SHA-256 of source and copy read back), warm source cache, against
# the pipeline `cp` + `sync` + `dd iflag=nocache count=0` on each copy + `sha256sum` of sources and copies,
# the hashes on every processor and, as a second line, one at a time; then both on one processor (taskset).
# `rsync -a` is printed for reference; it reads no copy back. So is the pipeline that syncs each copy through the
# disk's driver as it is made (`sync -d FILE`), as the service does before each read-back: a bare `sync` never
# reaches a FUSE driver, and on a loop image it leaves the image's own pages unwritten. Every copy is compared
# with its source.
# Needs root (loop mount).
#   bench/transfer.sh [path/to/bench_transfer]
# FORMAT is the destination's format: ext4 (the default), exfat, ntfs or vfat; exfat and vfat use the kernel's
# driver where it has one, else (as ntfs always) the FUSE driver (exfat-fuse, ntfs-3g, fusefat).
# SCALE=0.2 makes the files smaller when time or room is short; ROUNDS (3) interleaved rounds give medians.
# Without an argument it builds the Release benchmark in build/release.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/release-bench.sh"
bench=$(release_bench bench_transfer "${1:-}")
format=${FORMAT:-ext4}
case "$format" in
  ext4 | exfat | ntfs | vfat) ;;
  *) echo "FORMAT must be ext4, exfat, ntfs or vfat" >&2; exit 1 ;;
esac
for tool in rsync cp dd sync sha256sum xargs taskset "mkfs.$format" mount losetup python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root for the loop mount" >&2; exit 1; }
scale=${SCALE:-1}
rounds=${ROUNDS:-3}
count=20
size=$(python3 -c "print(int(100_000_000 * $scale))")

work=$(mktemp -d "${TMPDIR:-/tmp}/transfer-bench.XXXXXX")
mnt="$work/mnt"
loop=
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  # fusefat lets go of its device only once it has gone.
  if [ -n "$loop" ]; then
    for _ in $(seq 1 50); do losetup -d "$loop" 2>/dev/null && break; sleep 0.1; done
  fi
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
kernel_has() { grep -qw "$1" /proc/filesystems || modprobe -n "$1" 2>/dev/null; }
case "$format" in
  ext4) mkfs.ext4 -q -L Bench "$work/disk.img" ;;
  exfat) mkfs.exfat -L Bench "$work/disk.img" >/dev/null ;;
  ntfs) mkfs.ntfs -F -Q -L Bench "$work/disk.img" >/dev/null ;;
  vfat) mkfs.vfat -F 32 -n BENCH "$work/disk.img" >/dev/null ;;
esac
if [ "$format" = ext4 ] || { [ "$format" != ntfs ] && kernel_has "$format"; }; then
  mount -o loop "$work/disk.img" "$mnt"
elif [ "$format" = vfat ]; then
  loop=$(losetup -f --show "$work/disk.img")
  fusefat -o rw+ "$loop" "$mnt" >/dev/null
else
  mount -o loop -t "$([ "$format" = exfat ] && echo exfat-fuse || echo ntfs-3g)" "$work/disk.img" "$mnt"
fi
echo "destination: $format ($(findmnt -no FSTYPE "$mnt"))"
# Others' work on the machine makes the figures noisy, the syncs most: the load is printed at the start and end.
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

warm() { cat "${sources[@]}" >/dev/null; }
now() { date +%s.%N; }

fresh() { rm -rf "$mnt/dest"; mkdir -p "$mnt/dest"; sync; }

ours() { "$bench" "$home" "$mnt/dest" "${sources[@]}" >/dev/null; }
# Every copy equals its source; checked after the timing, which it would double.
check_ours() {
  for s in "${sources[@]}"; do
    # The backup folder as the disk took its name (fusefat takes none outside ASCII).
    cmp -s "$s" "$mnt/dest/"*/*/Movies/"$(basename "$s")" || { echo "copy differs: $s" >&2; exit 1; }
  done
}
# Copy, sync, drop the copies from the cache, then hash sources and copies: one file at a time on one
# processor, or on every processor the shell may use.
pipeline() {  # <jobs>
  cp "${sources[@]}" "$mnt/dest/"
  sync
  for s in "${sources[@]}"; do dd if="$mnt/dest/$(basename "$s")" iflag=nocache count=0 status=none; done
  printf '%s\0' "${sources[@]}" "$mnt/dest/"* | xargs -0 -n 1 -P "$1" sha256sum >/dev/null
}
serial() { pipeline 1; }
# Each copy synced as it is made, then the hashes as above on every processor.
each_synced() {
  for s in "${sources[@]}"; do
    cp "$s" "$mnt/dest/"
    sync -d "$mnt/dest/$(basename "$s")"
  done
  printf '%s\0' "${sources[@]}" "$mnt/dest/"* | xargs -0 -n 1 -P "$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')" sha256sum >/dev/null
}
parallel() { pipeline "$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')"; }
# rsync's temporary files need calls some FUSE drivers lack (fusefat); its time is then only a failed try.
with_rsync() { rsync -a "${sources[@]}" "$mnt/dest/" 2>/dev/null || echo "rsync -a failed on $format" >&2; }

timed() {  # <label> <function>: appends the seconds to $work/times
  fresh; warm
  local t0 t1
  t0=$(now)
  "$2"
  t1=$(now)
  echo "$1 $(python3 -c "print($t1 - $t0)")" >>"$work/times"
  if [[ "$2" == ours ]]; then check_ours; fi
}

all_cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
: >"$work/times"
for round in $(seq 1 "$rounds"); do
  timed ours ours
  timed parallel parallel
  timed serial serial
  timed rsync with_rsync
  timed synced each_synced
  # One core for this shell and all it starts.
  taskset -cp "$(one_cpu)" $$ >/dev/null
  timed ours-1 ours
  timed pipeline-1 serial
  taskset -cp "$all_cpus" $$ >/dev/null
done

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/times" "$format" <<'REPORT'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    label, seconds = line.split()
    times.setdefault(label, []).append(float(seconds))
m = {label: statistics.median(values) for label, values in times.items()}
print(f"all cores ({len(times['ours'])} rounds, medians), onto {sys.argv[2]}:")
print(f"  ours                    {m['ours']:8.2f} s")
# Onto ext4 the service is to beat the pipeline; onto the disks people plug in, to keep 0.9 of its throughput.
goal = 0.8 if sys.argv[2] == "ext4" else 1 / 0.9
print(f"  cp pipeline, parallel   {m['parallel']:8.2f} s   ratio ours/pipeline {m['ours'] / m['parallel']:.2f} (goal <= {goal:.2f}), throughput {m['parallel'] / m['ours']:.2f} of the pipeline's")
print(f"  cp pipeline, serial     {m['serial']:8.2f} s   ratio ours/pipeline {m['ours'] / m['serial']:.2f}")
print(f"  rsync -a                {m['rsync']:8.2f} s   (reference; reads no copy back)")
print(f"  cp, each copy synced    {m['synced']:8.2f} s   ratio ours/pipeline {m['ours'] / m['synced']:.2f}   (reference; syncs as ours does)")
print("one core (taskset for both):")
print(f"  ours                    {m['ours-1']:8.2f} s")
print(f"  cp pipeline             {m['pipeline-1']:8.2f} s   ratio ours/pipeline {m['ours-1'] / m['pipeline-1']:.2f}")
REPORT
