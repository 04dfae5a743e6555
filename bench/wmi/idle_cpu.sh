#!/usr/bin/env bash
# Orvane's own CPU use over 60 idle seconds with process rules loaded (a
# start, an end and two monitor rules, so the once-a-second /proc poll and
# the 5-second monitor both run). Usage: bench/wmi/idle_cpu.sh BUILD [SECONDS]
# [PAUSE]: with a PAUSE (in seconds), a shell loop meanwhile starts /bin/true
# and sleep PAUSE over and over, a busy machine's stream of short processes
# none of the rules names.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
pause=${3:-}
root=$(mktemp -d /tmp/orvane-idle-XXXXXX)
trap 'kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$root"' EXIT
# shellcheck source=bench/wmi/idle_lib.sh
. "$(dirname "$0")/idle_lib.sh"
idle_tree
cat >"$root/config/Orvane/Settings.ini" <<INI
[GENERAL]
ShowTrayIcon=0
[PROCESS]
Name1=orvane-idle-none
EnterCommand1=true
Type1=0
Name2=orvane-idle-none
EnterCommand2=true
Type2=1
Name3=orvane-idle-none
EnterCommand3=true
Type3=2
Name4=orvane-idle-none
EnterCommand4=true
Type4=3
INI
pid=
idle_start
# The machine's own process starts meanwhile (each is a kernel event the
# process rules look at as root).
forks() { awk '$1 == "processes" { print $2 }' /proc/stat; }
forksBefore=$(forks)
if [ -n "$pause" ]; then
  timeout "$((seconds + 1))" bash -c "while :; do /bin/true; sleep $pause; done" &
  loop=$!
fi
idle_measure "$seconds"
if [ -n "$pause" ]; then kill "$loop" 2>/dev/null || true; wait "$loop" 2>/dev/null || true; fi
forksAfter=$(forks)
procs=$(find /proc -mindepth 1 -maxdepth 1 -name "[0-9]*" 2>/dev/null | wc -l)
awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$seconds" -v n="$procs" \
  'BEGIN { printf "Orvane idle CPU over %d s with %d processes: %.3f%% of one core\n", s, n, (a - b) / hz / s * 100 }'
awk -v b="$forksBefore" -v a="$forksAfter" -v s="$seconds" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
  'BEGIN { printf "Machine meanwhile: %.1f process starts per second, load %s\n", (a - b) / s, l }'
