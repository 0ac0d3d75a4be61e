#!/usr/bin/env bash
# Times one app's footprint among 5,002 other listed apps (in-home programs, each with its launcher entry):
# the app has a launcher entry and two autostart entries just under 255 KiB (entries up to 256 KiB are read),
# which every check whether another app shares an item asks about. Prints the scan's median time and GNU du over
# the same claimed paths.
#   bench/footprint-among.sh [path/to/bench_footprint]
# Without an argument it builds the Release benchmark in build/bench-release.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/release-bench.sh"
bench=$(release_bench bench_footprint "${1:-}")
for tool in du python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/footprint-among.XXXXXX")
trap 'rm -rf "$work"' EXIT
home="$work/home"
others=5002

echo "generating fixtures in $work ..."
python3 - "$home" "$others" <<'GENERATE'
import os, sys
home, others = sys.argv[1], int(sys.argv[2])
apps = os.path.join(home, ".local/share/applications")
autostart = os.path.join(home, ".config/autostart")
os.makedirs(apps)
os.makedirs(autostart)

def program(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write("#!/bin/sh\nexit 0\n")
    os.chmod(path, 0o755)

def entry(path, name, exec_line, padding=0):
    with open(path, "w") as out:
        out.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={exec_line}\n")
        # Translations make real entries large; these stay under the 256 KiB that is read.
        for i in range(padding):
            out.write(f"Comment[x{i:05d}]=" + "c" * 80 + "\n")

for i in range(others):
    name = f"Tool{i:04d}"
    exe = os.path.join(home, "Programs", name, name.lower())
    program(exe)
    entry(os.path.join(apps, f"{name.lower()}.desktop"), name, exe + " %U")

target = os.path.join(home, "Programs", "Target", "target")
program(target)
padding = 255 * 1024 // 97 - 2
entry(os.path.join(apps, "target.desktop"), "Target", target + " %U", padding)
entry(os.path.join(autostart, "target-sync.desktop"), "Sync", target + " --sync", padding)
entry(os.path.join(autostart, "tray.desktop"), "Tray", target + " --tray", padding)
for folder in (".config/Target", ".cache/Target", ".local/share/Target"):
    os.makedirs(os.path.join(home, folder))
    with open(os.path.join(home, folder, "state"), "wb") as out:
        out.write(b"s" * 9000)
GENERATE
sync -f "$work"

"$bench" --among "$home" --list >"$work/paths"
echo "claimed paths: $(tr -cd '\0' <"$work/paths" | wc -c)"
ours=$("$bench" --among "$home")
echo "ours: $ours"
# du over the same paths, median of 15 warm runs, and ours against it.
python3 - "$work/paths" "${ours##*footprint_ms=}" <<'RATIO'
import statistics, subprocess, sys, time
paths, ours_ms = sys.argv[1], float(sys.argv[2])
times = []
for _ in range(15):
    start = time.perf_counter()
    subprocess.run(["du", "-s", "-B512", f"--files0-from={paths}"], check=True, stdout=subprocess.DEVNULL)
    times.append((time.perf_counter() - start) * 1000)
du_ms = statistics.median(times)
print(f"footprint {ours_ms:.1f} ms, du {du_ms:.1f} ms over the claimed paths: ours / du = {ours_ms / du_ms:.2f}")
RATIO
