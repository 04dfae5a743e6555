#!/usr/bin/env bash
# Orvane's own CPU use over 60 idle seconds with USB rules loaded (by name,
# by id, inserted and removed) and 20 devices (or DEVICES) on the bus. It runs in private
# mount and network namespaces (root): a tmpfs over /sys/bus holds the
# devices at the real path, and the uevent monitor listens there.
# Usage: bench/wmi/usb_idle_cpu.sh BUILD [SECONDS [DEVICES]]
set -euo pipefail
if [[ "${1:-}" != --inside ]]; then
  exec unshare --mount --net --propagation private "$0" --inside "$@"
fi
shift
build=$(cd "$1" && pwd)
seconds=${2:-60}
devices=${3:-20}
mount -t tmpfs -o mode=0755 tmpfs /sys/bus
for i in $(seq 1 "$devices"); do
  d=/sys/bus/usb/devices/$((1 + i / 100))-$((i % 100))
  mkdir -p "$d" "$d:1.0"
  printf '0781\n' >"$d/idVendor"
  printf '%04x\n' "$i" >"$d/idProduct"
  printf 'SER%d\n' "$i" >"$d/serial"
  printf 'Device %d\n' "$i" >"$d/product"
done
root=$(mktemp -d /tmp/orvane-usb-idle-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$root"' EXIT
# shellcheck source=bench/wmi/idle_lib.sh
. "$(dirname "$0")/idle_lib.sh"
idle_tree
cat >"$root/config/Orvane/Settings.ini" <<'INI'
[GENERAL]
ShowTrayIcon=0
[USBDEVICE]
Name1=orvane idle none
EnterCommand1=true
Type1=0
Name2=USB\\VID_FFFF&PID_FFFF\\NONE
EnterCommand2=true
Option2=2048
Type2=0
Name3=orvane idle none
EnterCommand3=true
Type3=1
INI
pid=
idle_start
idle_measure "$seconds"
threads=$(cat /proc/$pid/task/*/comm | tr '\n' ' ')
awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$seconds" -v t="$threads" -v n="$devices" \
  'BEGIN { printf "Orvane idle CPU over %d s with USB rules and %d devices: %.3f%% of one core (threads: %s)\n", s, n, (a - b) / hz / s * 100, t }'
