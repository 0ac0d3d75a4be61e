#!/usr/bin/env bash
# Times the footprint scan of 100 fixture applications (leftovers in all eighteen locations, about
# 100,000 files) against GNU du over the same claimed paths, warm cache, and checks the totals.
#   bench/footprint.sh [path/to/bench_footprint]
# Without an argument it builds the Release benchmark in build/release.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/release-bench.sh"
bench=$(release_bench bench_footprint "${1:-}")
for tool in du python3 taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/footprint.XXXXXX")
trap 'rm -rf "$work"' EXIT
home="$work/home"
system="$work/system"
apps=100

echo "generating fixtures in $work ..."
python3 - "$home" "$system" "$apps" <<'GENERATE'
import os, random, sys
home, system, apps = sys.argv[1], sys.argv[2], int(sys.argv[3])
blob = b"x" * 40000

def tree(root, folders, files, rng):
    os.makedirs(root, exist_ok=True)
    made = 0
    for f in range(folders):
        folder = os.path.join(root, f"d{f}")
        os.makedirs(folder, exist_ok=True)
        for n in range(files):
            size = rng.choice((0, 200, 3000, 9000, 40000))
            with open(os.path.join(folder, f"f{n}"), "wb") as out:
                out.write(blob[:size])
            made += 1
    return made

def one(path, size=500):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(blob[:size])
    return 1

total = 0
for i in range(apps):
    rng = random.Random(i)
    name = f"App{i:02d}"
    ident = f"com.bench.{name.lower()}"
    h = lambda rel: os.path.join(home, "Library", rel)
    s = lambda rel: os.path.join(system, "Library", rel)
    bundle = os.path.join(system, "Applications", f"{name}.app", "Contents")
    total += one(os.path.join(bundle, "Info.plist"))
    total += tree(os.path.join(bundle, "Resources"), 10, 20, rng)
    total += one(os.path.join(bundle, "MacOS", name), 40000)
    total += tree(h(f"Application Support/{name}"), 10, 20, rng)
    total += tree(s(f"Application Support/{name}"), 2, 10, rng)
    total += tree(h(f"Caches/{ident}"), 10, 20, rng)
    total += tree(s(f"Caches/{ident}"), 2, 10, rng)
    total += one(h(f"Preferences/{ident}.plist"))
    total += one(s(f"Preferences/{ident}.plist"))
    total += tree(h(f"Saved Application State/{ident}.savedState"), 1, 5, rng)
    total += tree(h(f"Containers/{ident}/Data"), 10, 20, rng)
    total += tree(h(f"Group Containers/ABCDE12345.{ident}"), 3, 10, rng)
    total += tree(h(f"WebKit/{ident}"), 3, 10, rng)
    total += tree(h(f"HTTPStorages/{ident}"), 1, 5, rng)
    total += one(h(f"Cookies/{ident}.binarycookies"))
    total += tree(h(f"Logs/{name}"), 2, 10, rng)
    total += one(h(f"Logs/DiagnosticReports/{name}_2025-01-01-101010_Host.ips"), 9000)
    total += one(s(f"Logs/DiagnosticReports/{ident}-2025-01-01.crash"), 9000)
    total += one(h(f"LaunchAgents/{ident}.helper.plist"))
    total += one(s(f"LaunchAgents/{ident}.plist"))
    total += one(s(f"LaunchDaemons/{ident}.updater.plist"))
print(f"files: {total}")
GENERATE
sync -f "$work"  # settle delayed allocation, so block counts hold still while they are compared

"$bench" "$home" "$system" "$apps" --list >"$work/paths"
claimed=$(tr -cd '\0' <"$work/paths" | wc -c)
echo "claimed paths: $claimed"

# Totals: ours (files once per inode within each entry, folders' own blocks not counted), du (folders
# included), and an independent sum of both parts.
ours=$("$bench" "$home" "$system" "$apps" | sed -n 's/.*allocated=\([0-9]*\).*/\1/p')
du_blocks=$(du -s -B512 -c --files0-from="$work/paths" | tail -1 | cut -f1)
read -r files_bytes folder_bytes < <(python3 - "$work/paths" <<'SUM'
import os, stat, sys
paths = open(sys.argv[1], "rb").read().split(b"\0")[:-1]
files = folders = 0
for top in paths:
    seen = set()
    stack = [top]
    while stack:
        p = stack.pop()
        st = os.lstat(p)
        if stat.S_ISDIR(st.st_mode):
            folders += st.st_blocks * 512
            stack.extend(os.path.join(p, n) for n in os.listdir(p))
        elif (st.st_dev, st.st_ino) not in seen:
            seen.add((st.st_dev, st.st_ino))
            files += st.st_blocks * 512
print(files, folders)
SUM
)

# Interleaved rounds, so a change in the machine's load hits both alike; the last column is ours / du.
echo "all cores, interleaved runs:"
python3 "$repo/bench/interleave.py" --runs 30 --warmup 3 --scratch-in "$work" \
  "ours=$bench $home $system $apps" "du=du -s -B512 --files0-from=$work/paths"
echo "one core, interleaved runs:"
python3 "$repo/bench/interleave.py" --runs 15 --warmup 2 --scratch-in "$work" \
  "ours=taskset -c 1 $bench $home $system $apps" "du=taskset -c 1 du -s -B512 --files0-from=$work/paths"
echo "footprint total      : $ours bytes"
echo "files (independent)  : $files_bytes bytes"
echo "du total             : $((du_blocks * 512)) bytes = files + folders' own blocks ($folder_bytes bytes)"
if [[ "$ours" == "$files_bytes" && $((du_blocks * 512)) == $((files_bytes + folder_bytes)) ]]; then
  echo "totals: match"
else
  echo "totals: MISMATCH" >&2
  exit 1
fi
