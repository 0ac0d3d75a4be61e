#!/usr/bin/env bash
# Times reading a Flatpak installation whose apps carry metainfo files of 1 MiB (half with long release
# histories, half with one element of a hundred thousand attributes, the shape that took the XML reader
# seconds) against xmllint reading the release histories alone, and one file of many attributes, warm cache.
#   bench/flatpak-listing.sh [path/to/bench_flatpak_listing]
# Without an argument it builds the Release benchmark in build/bench-release.
set -euo pipefail

source "$(dirname "$0")/release-bench.sh"
bench=$(release_bench bench_flatpak_listing "${1:-}")
for tool in xmllint python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/flatpak-listing.XXXXXX")
trap 'rm -rf "$work"' EXIT
installation="$work/flatpak"
apps=20

python3 - "$installation" "$apps" <<'GENERATE'
import os, sys
root, apps = sys.argv[1], int(sys.argv[2])
size = 1024 * 1024 - 4096
for i in range(apps):
    app = "org.example.App%d" % i
    active = os.path.join(root, "app", app, "x86_64", "stable", "c0ffee")
    os.makedirs(os.path.join(active, "files", "share", "metainfo"))
    os.makedirs(os.path.join(active, "export", "share", "applications"))
    os.symlink("c0ffee", os.path.join(root, "app", app, "x86_64", "stable", "active"))
    os.symlink("x86_64/stable", os.path.join(root, "app", app, "current"))
    with open(os.path.join(active, "metadata"), "w") as f:
        f.write("[Application]\nname=%s\nruntime=org.example.Platform/x86_64/1\ncommand=app\n" % app)
    with open(os.path.join(active, "export", "share", "applications", app + ".desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=App %d\nExec=flatpak run %s\n" % (i, app))
    head = '<?xml version="1.0"?>\n<component type="desktop-application"><id>%s</id><releases>' % app
    if i % 2:
        attributes, used, k = [], len(head) + 64, 0
        while used < size:
            attributes.append('a%d=""' % k); used += len(attributes[-1]) + 1; k += 1
        text = head + '<release %s version="9.%d"/></releases></component>\n' % (" ".join(attributes), i)
    else:
        release = '<release version="1.%d" date="2024-01-01"><description><p>%s</p></description></release>'
        parts, used, k = [], len(head), 0
        while used < size - 200:
            part = release % (k, "Fixes and improvements. " * 40)
            parts.append(part); used += len(part); k += 1
        text = head + "".join(parts) + "</releases></component>\n"
    with open(os.path.join(active, "files", "share", "metainfo", app + ".metainfo.xml"), "w") as f:
        f.write(text)
GENERATE

realistic=$(find "$installation" -name '*.metainfo.xml' | sort -V | awk 'NR % 2 == 1')
hostile=$(find "$installation" -name '*.metainfo.xml' | sort -V | awk 'NR % 2 == 0' | head -1)
echo "installation: $apps apps, $(du -sh "$installation" | cut -f1) of metainfo and metadata"
"$bench" "$installation" >/dev/null  # warm the cache
ours=$("$bench" "$installation" 5)
echo "  ours, the whole installation:           $ours"
seconds() {
  local start
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  python3 -c "import sys; print('%.4f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$start" "$(date +%s.%N)"
}
# shellcheck disable=SC2086
streamed=$(seconds xmllint --noout --huge --stream $realistic)
echo "  xmllint, the $((apps / 2)) release histories alone:    ${streamed}s"
one=$(seconds xmllint --noout --huge --stream "$hostile")
echo "  xmllint, one file of many attributes:   ${one}s"
python3 - "$ours" "$streamed" "$one" <<'RATIO'
import sys
ours = float(sys.argv[1].split("best=")[1].rstrip("s"))
print("ratio ours (whole installation) / xmllint (its release histories): %.3f" % (ours / float(sys.argv[2])))
print("ratio ours (whole installation) / xmllint (one file of many attributes): %.5f" % (ours / float(sys.argv[3])))
RATIO
