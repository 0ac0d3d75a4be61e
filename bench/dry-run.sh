#!/usr/bin/env bash
# Times `Tarnwick --dry-run-report` over generated homes (about 303,000 and 1,010,000 small files below
# the cache folders the baseline rule set scans, half of them in 41 folders of unequal size under
# ~/.cache/pip) against gdu, `du -s -B512` and the floor (bench/walk_floor.c: threads that only open, list
# and stat the same home) in interleaved runs, with a warm cache and with the page cache dropped before every
# run (needs root), on all processors and on one (taskset for every command). Checks every action's total in
# the report against an independent sum and fails when one differs; prints the peak memory. Before the cold
# runs it prints how much of each program and its libraries a drop leaves cached: where other programs keep
# the same libraries mapped, the cold start is cheaper than on a quiet machine.
#   bench/dry-run.sh [path/to/Tarnwick]
# Without an argument it builds the Release Tarnwick in build/release.
# DRY_RUN_SIZES (default "303000 1010000"), DRY_RUN_CACHE (default "warm cold") and DRY_RUN_CORES (default
# "all one") choose the runs.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/release-bench.sh"
tarnwick=${1:-}
[[ -n "$tarnwick" ]] || tarnwick="$(release_build Tarnwick)/bin/Tarnwick"
floor=$(walk_floor)
sizes=${DRY_RUN_SIZES:-303000 1010000}
caches=${DRY_RUN_CACHE:-warm cold}
cores=${DRY_RUN_CORES:-all one}
for tool in gdu du python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
if [[ " $caches " == *" cold "* ]] && ! [[ -w /proc/sys/vm/drop_caches ]]; then
  echo "cold runs need root (to write /proc/sys/vm/drop_caches); set DRY_RUN_CACHE=warm to leave them out" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/dry-run-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"
status=0

generate() {  # <home> <files>
  python3 - "$1" "$2" <<'GENERATE'
import os, random, sys
from multiprocessing import Pool

home, total = sys.argv[1], int(sys.argv[2])
# (folder below home, share of the files); nested two levels like the real caches. Half of the files lie
# in 41 folders of unequal size directly under ~/.cache/pip, each a match of its own.
roots = [
    (".npm/_cacache/content-v2/sha512", 0.15), (".cache/go-build", 0.1), (".cache/yarn/v6", 0.1),
    (".cache/thumbnails/normal", 0.05), (".cache/mozilla/firefox/bench.default-release/cache2/entries", 0.05),
    (".cache/google-chrome/Default/Cache/Cache_Data", 0.025), (".cache/chromium/Default/Code Cache/js", 0.025),
]
weights = [1 / (k + 1) for k in range(41)]
roots += [(f".cache/pip/{k:02x}", 0.5 * w / sum(weights)) for k, w in enumerate(weights)]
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
        size = 0 if r < 0.25 else rng.randint(1, 3000) if r < 0.9 else rng.randint(3000, 20000)
        fd = os.open(os.path.join(folder, f"f{i}"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, blob[:size])
        os.close(fd)

if __name__ == "__main__":
    jobs = []
    for n, (root, share) in enumerate(roots):
        count = round(total * share)
        parts = 4 if count > 4000 else 1
        for part in range(parts):
            jobs.append((os.path.join(root, f"p{part}") if parts > 1 else root, count // parts, n * 10 + part))
    with Pool(8) as pool:
        pool.map(make, jobs)
    # The browsers' items are for browsers the desktop knows: their launcher entries.
    launchers = os.path.join(home, ".local/share/applications")
    os.makedirs(launchers, exist_ok=True)
    for name, title in (("firefox-esr", "Firefox ESR"), ("google-chrome", "Google Chrome"), ("chromium", "Chromium")):
        with open(os.path.join(launchers, name + ".desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName={title}\nExec=/bin/sh %u\n")
GENERATE
}

# Every action's expected total, from a walk of our own: the matches as the rules name them, each
# measured as du measures it, every folder's own blocks and every other entry's (hard links once, links
# not followed), rounded down to whole KiB.
check_report() {  # <home> <report>
  python3 - "$1" "$2" <<'CHECK'
import json, os, sys
home, report = sys.argv[1], sys.argv[2]

def usage(path):
    st = os.lstat(path)
    if not os.path.isdir(path) or os.path.islink(path):
        return st.st_blocks * 512 // 1024 * 1024
    seen, total = set(), 0
    for parent, dirs, names in os.walk(path):
        total += os.lstat(parent).st_blocks * 512
        for name in names + [d for d in dirs if os.path.islink(os.path.join(parent, d))]:
            s = os.lstat(os.path.join(parent, name))
            if s.st_nlink > 1:
                if (s.st_dev, s.st_ino) in seen:
                    continue
                seen.add((s.st_dev, s.st_ino))
            total += s.st_blocks * 512
    return total // 1024 * 1024

def children(folder):
    if not os.path.isdir(folder):  # an empty home has none of the caches
        return []
    return [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if not n.startswith(".")]

c = os.path.join(home, ".cache")
matches = {
    "dev.pip.cache": children(os.path.join(c, "pip")),
    "dev.npm.cacache": [os.path.join(home, ".npm/_cacache")],
    "dev.goBuild.cache": [os.path.join(c, "go-build")],
    "dev.yarn.cache": children(os.path.join(c, "yarn")),
    "system.thumbnails.freedesktop": children(os.path.join(c, "thumbnails")),
    "browser.firefox.cache": [os.path.join(c, "mozilla/firefox/bench.default-release/cache2")],
    "browser.chrome.cache": [os.path.join(c, "google-chrome/Default/Cache")],
    "browser.chromium.cache": [os.path.join(c, "chromium/Default/Code Cache")],
}
# A rule whose folder is missing matches nothing and is left out of the report.
matches = {action: [m for m in found if os.path.lexists(m)] for action, found in matches.items()}
matches = {action: found for action, found in matches.items() if found}
# Rules whose paths lie outside the generated home measure this machine's own folders.
outside = {"system.systemCaches.library", "system.trash.volumes"}
entries = {e["actionId"]: e for e in json.load(open(report))}
wrong = []
for action in sorted(set(entries) | set(matches)):
    if action in outside:
        continue
    want = (len(matches.get(action, [])), sum(usage(m) for m in matches.get(action, [])))
    entry = entries.get(action)
    got = (entry["matchedCount"], entry["totalBytes"]) if entry else None
    if got != want:
        wrong.append(f"{action}: report {got}, independent (matches, bytes) {want}")
ours = sum(e["totalBytes"] for a, e in entries.items() if a not in outside)
print(f"  report total in the home {ours} bytes over {len(entries)} actions: "
      f"{'every action equals the independent sum' if not wrong else 'DIFFERENT'}")
for line in wrong:
    print("   ", line)
sys.exit(1 if wrong else 0)
CHECK
}

for files in $sizes; do
  home="$work/home-$files"
  echo "== $files files: generating $home ..."
  generate "$home" "$files"
  echo "  files below the home: $(find "$home" -type f | wc -l)"
  run_env=(env -i PATH="$PATH" HOME="$home" XDG_CACHE_HOME="$home/.cache" TMPDIR="$work/tmp" LC_ALL=C)
  report="$work/report-$files.json"
  "${run_env[@]}" "$tarnwick" --dry-run-report "$report" >/dev/null
  check_report "$home" "$report" || status=1
  ours="$(printf '%q ' "${run_env[@]}" "$tarnwick") --dry-run-report $report"
  gdu_run="gdu -n -p -s -c -l $work/gdu.log $home"
  for cache in $caches; do
    for core in $cores; do
      pin=()
      [[ "$core" == one ]] && pin=(--cpus "$(one_cpu)")
      echo "  $cache cache, $core core(s), interleaved runs (Tarnwick first; the last column is Tarnwick / peer):"
      if [[ "$cache" == cold ]]; then
        cold_start_note tarnwick="$tarnwick" gdu="$(command -v gdu)"
        # A cold walk waits on reads: the floor keeps as many in flight as Tarnwick's walking threads may.
        interleaved cold "${pin[@]}" "tarnwick=$ours" "gdu=$gdu_run" \
          "floor=$floor -j $(cold_floor_threads "$core") $home" || status=1
      else
        interleaved warm "${pin[@]}" "tarnwick=$ours" "gdu=$gdu_run" "du=du -s -B512 $home" \
          "floor=$floor $home" || status=1
      fi
    done
  done
  # The timed runs must have reported the same.
  check_report "$home" "$report" >/dev/null || { echo "  report changed during the timed runs" >&2; status=1; }
  rm -rf "$home"
done
exit $status
