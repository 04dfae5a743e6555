#!/usr/bin/env bash
# Orvane's own CPU use over idle seconds with event-log rules loaded (all
# three logs watched) on a quiet journal: a journald of its own
# (tests/support/run-journald) that nothing writes to meanwhile.
# Usage: bench/wmi/eventlog_idle_cpu.sh BUILD [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-60}
if [ -z "${ORVANE_JOURNALD_PID:-}" ]; then
  exec "$here/../../tests/support/run-journald" "$0" "$build" "$seconds"
fi
root=$(mktemp -d /tmp/orvane-idle-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$root"' EXIT
# shellcheck source=bench/wmi/idle_lib.sh
. "$(dirname "$0")/idle_lib.sh"
idle_tree
cat >"$root/config/Orvane/Settings.ini" <<INI
[GENERAL]
ShowTrayIcon=0
[EVENTLOG]
LogFile1=Application
EventSource1=orvane-idle-none
Command1=true
Option1=32768
LogFile2=System
EventType2=error
Command2=true
Option2=32768
Description3=^never seen$
Command3=true
Option3=32768
INI
pid=
idle_start
idle_measure "$seconds"
awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$seconds" \
  'BEGIN { printf "Orvane idle CPU over %d s with event-log rules on a quiet journal: %.3f%% of one core (%d ticks)\n", s, (a - b) / hz / s * 100, a - b }'
