#!/usr/bin/env bash
# Times `Tarnwick --dry-run-report` over a generated home (about 300,000 files below the cache folders
# the baseline rule set scans) against `du -s -B512` over the same folders, warm cache; checks the
# report's totals against an independent sum and prints the peak memory.
#   bench/dry-run.sh [path/to/Tarnwick]
# Without an argument it builds the Release Tarnwick in build/release.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
tarnwick=${1:-}
if [[ -z "$tarnwick" ]]; then
  build="$repo/build/release"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=OFF >/dev/null
  ninja -C "$build" -j8 Tarnwick >/dev/null
  tarnwick="$build/bin/Tarnwick"
fi
for tool in hyperfine du python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dry-run-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$work/tmp"

echo "generating home in $home ..."
python3 - "$home" <<'GENERATE'
import os, random, sys
from multiprocessing import Pool

home = sys.argv[1]
# (folder below home, share of the files); nested two levels like the real caches.
roots = [
    (".cache/pip/http-v2", 0.2), (".npm/_cacache/content-v2/sha512", 0.2), (".cache/go-build", 0.15),
    (".cache/yarn/v6", 0.15), (".cache/thumbnails/normal", 0.1),
    (".cache/mozilla/firefox/bench.default-release/cache2/entries", 0.1),
    (".cache/google-chrome/Default/Cache/Cache_Data", 0.05), (".cache/chromium/Default/Code Cache/js", 0.05),
]
total = 300_000
blob = b"x" * 20000

def make(job):
    root, count, seed = job
    rng = random.Random(seed)
    per_folder = 100
    for i in range(count):
        folder = os.path.join(home, root, f"{(i // per_folder) % 256:02x}", f"{i // (per_folder * 256):02x}")
        if i % per_folder == 0:
            os.makedirs(folder, exist_ok=True)
        r = rng.random()
        size = 0 if r < 0.1 else rng.randint(1, 3000) if r < 0.8 else rng.randint(3000, 20000)
        fd = os.open(os.path.join(folder, f"f{i}"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, blob[:size])
        os.close(fd)

if __name__ == "__main__":
    jobs = []
    for n, (root, share) in enumerate(roots):
        count = int(total * share)
        for part in range(4):
            jobs.append((os.path.join(root, f"p{part}"), count // 4, n * 10 + part))
    with Pool(8) as pool:
        pool.map(make, jobs)
GENERATE

# The folders the baseline resolves in this home (level-1 parents and level-0 folders).
folders=("$home/.cache/pip" "$home/.npm/_cacache" "$home/.cache/go-build" "$home/.cache/yarn"
         "$home/.cache/thumbnails" "$home/.cache/mozilla/firefox/bench.default-release/cache2"
         "$home/.cache/google-chrome/Default/Cache" "$home/.cache/chromium/Default/Code Cache")
files=$(find "${folders[@]}" -type f | wc -l)
echo "files below the scanned folders: $files"

run_env=(env -i PATH="$PATH" HOME="$home" XDG_CACHE_HOME="$home/.cache" TMPDIR="$work/tmp" LC_ALL=C)
du -s -B512 "${folders[@]}" >/dev/null   # warm the cache
"${run_env[@]}" "$tarnwick" --dry-run-report "$work/report.json" >/dev/null

hyperfine --warmup 2 --runs 10 --export-json "$work/times.json" \
  -n du "du -s -B512 $(printf '%q ' "${folders[@]}")" \
  -n tarnwick "$(printf '%q ' "${run_env[@]}" "$tarnwick") --dry-run-report $work/report.json"

/usr/bin/time -v "${run_env[@]}" "$tarnwick" --dry-run-report "$work/report.json" 2>"$work/time.txt" >/dev/null
peak=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.txt")

python3 - "$work" "$home" "$peak" "${folders[@]}" <<'CHECK'
import json, os, sys
work, home, peak, folders = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
times = {r["command"]: r for r in json.load(open(os.path.join(work, "times.json")))["results"]}
ratio = times["tarnwick"]["median"] / times["du"]["median"]
print(f"median du {times['du']['median']:.3f} s, Tarnwick {times['tarnwick']['median']:.3f} s, ratio {ratio:.2f} (target <= 1.2)")
print(f"peak memory of Tarnwick: {int(peak) / 1024:.1f} MiB")

def usage(path):
    # Non-folder entries, hard links once, rounded down to whole KiB per match.
    st = os.lstat(path)
    if not os.path.isdir(path) or os.path.islink(path):
        return st.st_blocks * 512 // 1024 * 1024
    seen, total = set(), 0
    for parent, dirs, names in os.walk(path):
        for name in names + [d for d in dirs if os.path.islink(os.path.join(parent, d))]:
            s = os.lstat(os.path.join(parent, name))
            if s.st_nlink > 1:
                if (s.st_dev, s.st_ino) in seen:
                    continue
                seen.add((s.st_dev, s.st_ino))
            total += s.st_blocks * 512
    return total // 1024 * 1024

level0 = {"Cache", "Code Cache", "cache2", "go-build", "_cacache"}
independent = 0
for folder in folders:
    if os.path.basename(folder) in level0:
        independent += usage(folder)
    else:
        independent += sum(usage(os.path.join(folder, n)) for n in os.listdir(folder) if not n.startswith("."))
report = json.load(open(os.path.join(work, "report.json")))
ours = sum(e["totalBytes"] for e in report)
print(f"report total {ours} bytes, independent sum {independent} bytes: {'equal' if ours == independent else 'DIFFERENT'}")
CHECK
