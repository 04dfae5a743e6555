#!/usr/bin/env bash
# Orvane's own CPU use with process rules loaded (a start, an end and two
# monitor rules, so the process poll and the 5-second monitor both run)
# while the machine starts RATE short processes a second none of the rules
# names, side by side with the floor (procs_floor: one connector socket, the
# exec's comm read; as root only) over the same seconds. Each is given as %
# of one core (run time of all its threads, from schedstat) and Orvane's as
# a ratio to the floor's; beside them procs_least, the least any listener
# that reads each exec's program name can spend (exec events only, a
# blocking read, one readlink each), with the cost per start of each. Usage: bench/wmi/idle_cpu.sh BUILD [SECONDS] [RATE]
# (RATE 0: the machine's own starts only).
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
rate=${3:-200}
root=$(mktemp -d /tmp/orvane-idle-XXXXXX)
pid= floor= least= load=
cleanup() {
  for p in $load $floor $least $pid; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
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
idle_start
if [ "$(id -u)" = 0 ]; then
  "$build/bench/wmi/procs_floor" orvane-idle-none /bin/true /dev/null >"$root/floor.out" &
  floor=$!
  "$build/bench/wmi/procs_least" orvane-idle-none >"$root/least.out" &
  least=$!
  for _ in $(seq 100); do grep -q ready "$root/floor.out" 2>/dev/null && grep -q ready "$root/least.out" 2>/dev/null && break; sleep 0.05; done
fi
# Run time (ns) of every thread of a process.
run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'; }
forks() { awk '$1 == "processes" { print $2 }' /proc/stat; }
if [ "$rate" -gt 0 ]; then
  "$build/bench/wmi/procs_load" "$rate" "$((seconds + 3))" &
  load=$!
  sleep 1
fi
forksBefore=$(forks)
orvBefore=$(run_ns "$pid")
floorBefore=$([ -n "$floor" ] && run_ns "$floor" || echo 0)
leastBefore=$([ -n "$least" ] && run_ns "$least" || echo 0)
ticksBefore=$(idle_ticks)
sleep "$seconds"
orvAfter=$(run_ns "$pid")
floorAfter=$([ -n "$floor" ] && run_ns "$floor" || echo 0)
leastAfter=$([ -n "$least" ] && run_ns "$least" || echo 0)
ticksAfter=$(idle_ticks)
forksAfter=$(forks)
procs=$(find /proc -mindepth 1 -maxdepth 1 -name "[0-9]*" 2>/dev/null | wc -l)
awk -v ob="$orvBefore" -v oa="$orvAfter" -v fb="$floorBefore" -v fa="$floorAfter" -v lb="$leastBefore" -v la="$leastAfter" -v s="$seconds" \
    -v tb="$ticksBefore" -v ta="$ticksAfter" -v hz="$(getconf CLK_TCK)" -v n="$procs" -v floor="$floor" \
    -v starts="$(( (forksAfter - forksBefore) / seconds ))" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  o = (oa - ob) / 1e9 / s * 100; f = (fa - fb) / 1e9 / s * 100; m = (la - lb) / 1e9 / s * 100
  # Microseconds of one core per process start.
  us = starts > 0 ? 1e4 / starts : 0
  printf "%d s, %d process starts/s (%d processes), load %s:\n", s, starts, n, l
  printf "  Orvane: %.3f%% of one core (%.3f%% by its ticks), %.1f us a start", o, (ta - tb) / hz / s * 100, o * us
  if (floor != "" && f > 0) printf ", %.2f x the floor", o / f
  printf "\n"
  if (floor != "") printf "  floor:  %.3f%% of one core, %.1f us a start\n", f, f * us
  if (floor != "") printf "  least:  %.3f%% of one core, %.1f us a start\n", m, m * us
}'
