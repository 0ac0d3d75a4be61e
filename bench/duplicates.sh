#!/usr/bin/env bash
# Times the duplicate scan against rmlint, jdupes, rdfind and fdupes on one generated tree (random data,
# files of 10-50 MB, a few dozen groups with one extension each, near-duplicates that share their
# first and last 64 KiB, small duplicates below the minimum size; no hidden entries or links, so every
# tool's policy agrees), warm cache, the same minimum size for all, and checks the groups are the same;
# then against rdfind and jdupes on 10,000 files of one length that differ in their last bytes, against
# jdupes on files at the edges where a comparison's pieces meet, and on 200,000 small files (see below).
# Every tree is timed in interleaved runs on all processors and on one (taskset for every command). Fails
# when any tool's groups differ.
#   bench/duplicates.sh [path/to/bench_duplicates]
# Without an argument it builds the Release benchmark in build/release.
set -euo pipefail

source "$(dirname "$0")/release-bench.sh"
bench=$(release_bench bench_duplicates "${1:-}")
for tool in rmlint jdupes fdupes rdfind taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/bootstrap installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/duplicates.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
min=10000000

echo "generating tree in $tree ..."
python3 - "$tree" <<'GENERATE'
import os, random, sys

root = sys.argv[1]
rng = random.Random(20)
folders = [os.path.join(root, f"d{i}", f"s{j}") for i in range(6) for j in range(4)]
for folder in folders:
    os.makedirs(folder)
extensions = ["jpg", "mov", "mp4", "pdf", "zip", "iso", "bin", "mkv", "wav", "dmg"]
count = 0

def put(data, ext):
    global count
    count += 1
    path = os.path.join(rng.choice(folders), f"f{count:04d}.{ext}")
    with open(path, "wb") as f:
        f.write(data)

for group in range(24):
    size = rng.randrange(10_000_001, 50_000_000)
    ext = extensions[group % len(extensions)]
    data = os.urandom(size)
    for _ in range(rng.choice([2, 2, 3, 4])):
        put(data, ext)
    if group % 3 == 0:  # same size, ends and extension, another middle
        middle = size // 2
        put(data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:], ext)
for _ in range(12):  # singles, some of a group's size
    put(os.urandom(rng.randrange(10_000_001, 50_000_000)), rng.choice(extensions))
for _ in range(5):  # duplicates below the minimum size
    data = os.urandom(rng.randrange(1_000_000, 9_000_000))
    put(data, "jpg")
    put(data, "jpg")
GENERATE
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"

# Each tool's groups in one form: a group per line, its sorted paths joined by tabs, lines sorted.
normalise_blocks() {  # groups as blocks of lines separated by blank lines
  python3 -c '
import sys
groups, current = [], []
for line in sys.stdin.read().split("\n"):
    if line.strip():
        current.append(line.strip())
    elif current:
        groups.append(current); current = []
if current:
    groups.append(current)
for g in sorted("\t".join(sorted(g)) for g in groups):
    print(g)'
}
"$bench" "$min" "$tree" >"$work/ours.txt"
rmlint -T df -s "$min-1000000000000" -o fdupes:stdout "$tree" | normalise_blocks >"$work/rmlint.txt"
jdupes -q -r -X "size+=:$min" "$tree" | normalise_blocks >"$work/jdupes.txt"
fdupes -q -r -G "$min" "$tree" | normalise_blocks >"$work/fdupes.txt"

echo "groups found: ours $(wc -l <"$work/ours.txt")"
status=0
# rdfind writes its list to a file of its own (in the work folder); a dry run deletes nothing.
rdfind_run() {  # <min-size> <tree>
  echo "rdfind -minsize $1 -dryrun true -outputname $work/rdfind.txt $2"
}
timed() {  # <what> NAME=COMMAND...: interleaved runs on all processors, then on one
  local what=$1
  shift
  echo "$what, all processors, interleaved runs (the last column is ours / peer):"
  python3 "$(dirname "$0")/interleave.py" --runs 5 --warmup 1 --scratch-in "$work" "$@" || status=1
  echo "$what, one processor:"
  python3 "$(dirname "$0")/interleave.py" --runs 5 --warmup 1 --scratch-in "$work" --cpus "$(one_cpu)" "$@" || status=1
}
timed "large files" "ours=$bench $min $tree" "rmlint=rmlint -T df -s $min-1000000000000 -o fdupes:stdout $tree" \
  "jdupes=jdupes -q -r -X size+=:$min $tree" "rdfind=$(rdfind_run "$min" "$tree")" "fdupes=fdupes -q -r -G $min $tree"
for peer in rmlint jdupes fdupes; do
  if cmp -s "$work/ours.txt" "$work/$peer.txt"; then
    echo "groups vs $peer: identical"
  else
    echo "groups vs $peer: DIFFERENT" >&2
    diff "$work/ours.txt" "$work/$peer.txt" | head -20 >&2 || true
    status=1
  fi
done

# Files of one length: 10,000 of 128 KiB equal but for their last eight bytes, every fiftieth a copy of the
# one before it; the groups checked against rdfind's.
same="$work/same"
python3 - "$same" <<'GENERATE'
import os, random, sys

root = sys.argv[1]
size = 131072
base = bytearray(random.Random(7).randbytes(size))
for i in range(10000):
    folder = os.path.join(root, f"d{i % 50}")
    os.makedirs(folder, exist_ok=True)
    data = bytearray(base)
    data[-8:] = (i - 1 if i % 50 == 49 else i).to_bytes(8, "little")
    with open(os.path.join(folder, f"f{i}.bin"), "wb") as f:
        f.write(data)
GENERATE
"$bench" --all-groups 1 "$same" >"$work/same-ours.txt"
$(rdfind_run 1 "$same") >/dev/null
python3 - "$work/rdfind.txt" <<'GROUPS' >"$work/same-rdfind.txt"
import sys
groups = {}
for line in open(sys.argv[1]):
    if line.startswith("#") or not line.strip():
        continue
    fields = line.rstrip("\n").split(" ", 7)
    groups.setdefault(fields[1].lstrip("-"), []).append(fields[7])
for g in sorted("\t".join(sorted(g)) for g in groups.values() if len(g) > 1):
    print(g)
GROUPS
same_result "one-length groups vs rdfind" "$work/same-ours.txt" "$work/same-rdfind.txt" || status=1
timed "files of one length" "ours=$bench --all-groups 1 $same" "rdfind=$(rdfind_run 1 "$same")" \
  "jdupes=jdupes -q -r $same"
rm -rf "$same"

# Edge cases: files around 4 KiB and from 32 KiB to 1 MiB at each power of two and one byte either side, in
# groups of three copies, each with one-byte variants at every place where the ends, windows and blocks of a
# comparison meet (some variants copied too); all groups checked against jdupes', then timed against it.
edge="$work/edge"
python3 - "$edge" <<'GENERATE'
import os, random, sys

root = sys.argv[1]
rng = random.Random(69)
os.makedirs(root)
count = 0

def put(data):
    global count
    count += 1
    folder = os.path.join(root, f"d{count % 16}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"e{count:05d}.bin"), "wb") as f:
        f.write(data)

for boundary in (4096, 8192, 32768, 65536, 131072, 262144, 524288, 1048576):
    for size in (boundary - 1, boundary, boundary + 1):
        # where the ends, windows and blocks of a comparison meet
        edges = sorted({p for p in (0, 4095, 4096, 32767, 32768, 65535, 65536, size // 2, size - 65537,
                                    size - 32769, size - 4097, size - 4096, size - 1) if 0 <= p < size})
        for group in range(4):
            base = rng.randbytes(size)
            for _ in range(3):
                put(base)
            for k, at in enumerate(edges):
                variant = bytearray(base)
                variant[at] ^= 0x01
                put(bytes(variant))
                if k % 3 == 0:
                    put(bytes(variant))
GENERATE
"$bench" --all-groups 1 "$edge" >"$work/edge-ours.txt"
jdupes -q -r -X size+=:1 "$edge" | normalise_blocks >"$work/edge-jdupes.txt"
same_result "edge-case groups vs jdupes" "$work/edge-ours.txt" "$work/edge-jdupes.txt" || status=1
timed "edge cases" "ours=$bench --all-groups 1 $edge" "jdupes=jdupes -q -r -X size+=:1 $edge"
rm -rf "$edge"

# Small files: 200,000 of at most 64 KiB, 30 % of them copies of others, many of one length; all groups
# checked against jdupes', then time and peak memory against jdupes in interleaved runs, as the store
# scans (the 200 groups that waste the most) and keeping every group.
small="$work/small"
echo "generating $small ..."
python3 - "$small" 200000 <<'GENERATE'
import os, random, sys
from multiprocessing import Pool

root, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(44)
extensions = ["jpg", "txt", "json", "bin", "png", ""]
distinct = total * 7 // 10
# log-uniform sizes from 1 byte to 64 KiB, so many files share a length
sizes = [max(1, min(65536, int(2 ** rng.uniform(0, 16)))) for _ in range(distinct)]
exts = [rng.choice(extensions) for _ in range(distinct)]
copies = [rng.randrange(distinct) for _ in range(total - distinct)]
plan = [(i, i) for i in range(distinct)] + [(distinct + k, src) for k, src in enumerate(copies)]
rng.shuffle(plan)

def make(chunk):
    for n, src in chunk:
        data = random.Random(src).randbytes(sizes[src])
        folder = os.path.join(root, f"d{n % 20}", f"s{(n // 20) % 100}")
        os.makedirs(folder, exist_ok=True)
        name = f"f{n}" + ("." + exts[src] if exts[src] else "")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

if __name__ == "__main__":
    chunks = [plan[i::8] for i in range(8)]
    with Pool(8) as pool:
        pool.map(make, chunks)
GENERATE
"$bench" --all-groups 1 "$small" >"$work/small-ours.txt"
jdupes -q -r -X size+=:1 "$small" | normalise_blocks >"$work/small-jdupes.txt"
echo "small-file groups found: ours $(wc -l <"$work/small-ours.txt")"
same_result "small-file groups vs jdupes" "$work/small-ours.txt" "$work/small-jdupes.txt" || status=1
timed "small files" "ours=$bench 1 $small" "jdupes=jdupes -q -r -X size+=:1 $small" \
  "ours-all=$bench --all-groups 1 $small"
exit $status
