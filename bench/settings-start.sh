#!/usr/bin/env bash
# Times Tarnwick's start, from exec to its window's first showing, in a fresh home whose settings file is
# good, a 2 GB sparse file, a FIFO, a link to /dev/zero or garbage, against the start with a good file and
# the 0.5 s a start may take. Offscreen, offline; best of a few starts each.
#   bench/settings-start.sh [path/to/Tarnwick]
# Without an argument it builds the Release program in build/release.
set -euo pipefail

source "$(dirname "$0")/release-bench.sh"
program=${1:-$(release_build Tarnwick)/bin/Tarnwick}

work=$(mktemp -d "${TMPDIR:-/tmp}/settings-start.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$program" "$work" <<'MEASURE'
import os, select, signal, subprocess, sys, time

program, work = sys.argv[1], sys.argv[2]

def make(kind, path):
    if kind == "good":
        with open(path, "w") as f:
            f.write("[General]\nlanguage=en\n")
    elif kind == "2 GB sparse":
        with open(path, "w") as f:
            f.truncate(2 << 30)
    elif kind == "FIFO":
        os.mkfifo(path, 0o600)
    elif kind == "link to /dev/zero":
        os.symlink("/dev/zero", path)
    else:
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n\xff\xfe" * 100)

def start(kind, round):
    root = os.path.join(work, "%s-%d" % (kind.replace(" ", "-").replace("/", ""), round))
    home, runtime = os.path.join(root, "home"), os.path.join(root, "run")
    os.makedirs(os.path.join(home, ".config", "Tarnwick"))
    os.makedirs(runtime, mode=0o700)
    make(kind, os.path.join(home, ".config", "Tarnwick", "Tarnwick.conf"))
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
               XDG_CACHE_HOME=home + "/.cache", XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="offscreen",
               TARNWICK_OFFLINE="1")
    env.pop("XCTestConfigurationFilePath", None)
    began = time.monotonic()
    process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen = b""
    took = None
    while time.monotonic() - began < 30:
        ready, _, _ = select.select([process.stderr], [], [], 0.05)
        if ready:
            chunk = os.read(process.stderr.fileno(), 65536)
            if not chunk:
                break
            seen += chunk
            if b"does not support raise()" in seen:
                took = time.monotonic() - began
                break
    process.send_signal(signal.SIGKILL)
    process.wait()
    aside = [n for n in os.listdir(os.path.join(home, ".config", "Tarnwick")) if n.startswith("Tarnwick.corrupt-")]
    return took, bool(aside)

results = {}
for kind in ["good", "2 GB sparse", "FIFO", "link to /dev/zero", "garbage"]:
    runs = [start(kind, r) for r in range(5)]
    times = [t for t, _ in runs if t is not None]
    if not times:
        sys.exit("no window came up with a %s settings file" % kind)
    results[kind] = min(times)
    print("  %-18s window up after %.3fs (best of %d), set aside: %s"
          % (kind, results[kind], len(times), "yes" if all(a for _, a in runs) else "no"))
for kind, took in results.items():
    if kind != "good":
        print("ratio %s / good file: %.3f; / 0.5 s: %.3f" % (kind, took / results["good"], took / 0.5))
MEASURE
