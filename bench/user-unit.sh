#!/usr/bin/env bash
# Times reading a user unit of 256 KiB made of continued lines (the shape that took the reader seconds when
# every continued line copied and scanned the joined text again), against the 50 ms the login-item scan
# may spend on it and, where installed, `systemd-analyze verify` of the same unit.
#   bench/user-unit.sh [path/to/bench_user_unit]
# Without an argument it builds the Release benchmark in build/release.
set -euo pipefail

source "$(dirname "$0")/release-bench.sh"
bench=$(release_bench bench_user_unit "${1:-}")

work=$(mktemp -d "${TMPDIR:-/tmp}/user-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT
unit="$work/continued.service"
python3 "$(dirname "$0")/../fuzz/seeds.py" "$work/seeds" $((256 * 1024 - 1)) user_unit
cp "$work/seeds/user_unit/generated-$((256 * 1024 - 1))" "$unit"

ours=$("$bench" "$unit" 5)
echo "  ours, $(stat -c %s "$unit") bytes of continued lines: $ours"
theirs=
if [[ -x /usr/bin/systemd-analyze ]]; then
  start=$(date +%s.%N)
  verdict=passed
  SYSTEMD_LOG_LEVEL=crit /usr/bin/systemd-analyze --user verify "$unit" >/dev/null 2>&1 || verdict="failed: $?"
  theirs=$(python3 -c "import sys; print('%.4f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$start" "$(date +%s.%N)")
  # Without a user session it stops before reading the unit; its time then says little.
  echo "  systemd-analyze verify, the same unit: ${theirs}s ($verdict)"
fi
python3 - "$ours" "$theirs" <<'RATIO'
import sys
ours = float(sys.argv[1].split("best=")[1].rstrip("s"))
print("ratio ours / 50 ms: %.3f" % (ours / 0.05))
if sys.argv[2]:
    print("ratio ours / systemd-analyze verify: %.3f" % (ours / float(sys.argv[2])))
RATIO
