#!/usr/bin/env bash
# The tray on a virtual X display: with trayer as the tray host, then without any.
set -euo pipefail
program=$1 folder=$2
unset QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS  # the XEmbed tray, not a desktop bus's
xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true &
  host=$!
  trap "kill $host 2>/dev/null" EXIT
  "$0" with-tray "$1"' "$program" "$folder"
xvfb-run -a -s "-screen 0 1400x900x24" "$program" without-tray
