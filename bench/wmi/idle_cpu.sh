#!/usr/bin/env bash
# Orvane's own CPU use over 60 idle seconds with process rules loaded (a
# start, an end and two monitor rules, so the once-a-second /proc poll and
# the 5-second monitor both run). Usage: bench/wmi/idle_cpu.sh BUILD [SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
root=$(mktemp -d /tmp/orvane-idle-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$root"' EXIT
mkdir -p "$root/config/Orvane" "$root/etc" "$root/run"
chmod 700 "$root/run"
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
orvane=(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$root" XDG_CONFIG_HOME="$root/config" XDG_CONFIG_DIRS="$root/etc"
        XDG_RUNTIME_DIR="$root/run" "$build/bin/Orvane")
pid=
"${orvane[@]}" -sign  # as a save from the settings sheet would
"${orvane[@]}" &  # env execs the program: $! is Orvane
pid=$!
sleep 2
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$seconds"
after=$(ticks)
procs=$(ls -d /proc/[0-9]* | wc -l)
awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$seconds" -v n="$procs" \
  'BEGIN { printf "Orvane idle CPU over %d s with %d processes: %.3f%% of one core\n", s, n, (a - b) / hz / s * 100 }'
