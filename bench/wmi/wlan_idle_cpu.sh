#!/usr/bin/env bash
# Orvane's own CPU use with WLAN rules loaded, against NetworkManager as
# dbusmock's template on a private system bus: first quiet (joined, nothing
# changes), then with the property traffic a real NetworkManager makes while
# joined (an access point's strength every second, the device's bit rate
# every 5 seconds); then how long joins take from the ACTIVATED change to
# the command's start. Usage: bench/wmi/wlan_idle_cpu.sh BUILD [SECONDS] [JOINS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
joins=${3:-10}
root=$(mktemp -d /tmp/orvane-wlan-idle-XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$root"' EXIT
mkdir -p "$root/config/Orvane" "$root/etc" "$root/run"
chmod 700 "$root/run"

cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$root/bus</listen>
<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/>
<allow user="*"/></policy></busconfig>
CONF
dbus-daemon --nofork --config-file="$root/bus.conf" 2>/dev/null &
pids+=($!)
for _ in $(seq 500); do [ -S "$root/bus" ] && break; sleep 0.01; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$root/bus"
/usr/bin/python3 -m dbusmock --template networkmanager >/dev/null 2>&1 &
pids+=($!)
nm() { busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" "$@" >/dev/null; }
reply() { busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" "$@" | sed 's/^s "\(.*\)"$/\1/'; }
for _ in $(seq 500); do nm status org.freedesktop.NetworkManager 2>/dev/null && break; sleep 0.01; done

mock=(call org.freedesktop.NetworkManager /org/freedesktop org.freedesktop.DBus.Mock)
dev=$(reply "${mock[@]}" AddWiFiDevice ssi wlan0 wlan0 30)
nm call org.freedesktop.NetworkManager "$dev" org.freedesktop.DBus.Mock AddProperty ssv \
  org.freedesktop.NetworkManager.Device.Wireless ActiveAccessPoint o /
aps=()
for i in $(seq 0 19); do
  aps+=("$(reply "${mock[@]}" AddAccessPoint ssssuuuyu "$dev" "ap$i" "Network $i" 00:11:22:33:44:55 2 2412 54000 70 0)")
done
set_prop() { nm call org.freedesktop.NetworkManager "$1" org.freedesktop.DBus.Properties Set ssv "$2" "$3" "${@:4}"; }
device=org.freedesktop.NetworkManager.Device
wireless=org.freedesktop.NetworkManager.Device.Wireless
set_prop "$dev" $wireless ActiveAccessPoint o "${aps[0]}"
set_prop "$dev" $device State u 100

# Rules: leaving and joining two of the networks, and a join of each of the
# networks the joins below go to (their recorder files give the latency).
{
  printf '[GENERAL]\r\nShowTrayIcon=0\r\n[WLAN]\r\n'
  n=1
  for name in "Network 0" "Network 1"; do
    for type in 0 1; do
      printf 'Name%d="%s"\r\nEnterCommand%d=true\r\nType%d=%d\r\n' $n "$name" $n $n $type
      n=$((n + 1))
    done
  done
  for i in $(seq 2 19); do
    printf 'Name%d="Network %d"\r\nEnterCommand%d=%s %s/join%d\r\nType%d=0\r\n' $n "$i" $n \
      "$build/tests/helpers/argv_recorder" "$root" "$i" $n
    n=$((n + 1))
  done
} >"$root/config/Orvane/Settings.ini"
orvane=(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$root" XDG_CONFIG_HOME="$root/config" XDG_CONFIG_DIRS="$root/etc"
        XDG_RUNTIME_DIR="$root/run" "$build/bin/Orvane")
"${orvane[@]}" -sign
"${orvane[@]}" &
pid=$!
pids+=($pid)
for _ in $(seq 1000); do
  iconv -f UTF-16LE -t UTF-8 "$root/config/Orvane/Orvane.log" 2>/dev/null | grep -q "Waiting for events" && break
  sleep 0.01
done
sleep 2

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
share() { awk -v b="$1" -v a="$2" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f%%", (a - b) / hz / s * 100 }'; }

before=$(ticks)
sleep "$seconds"
after=$(ticks)
echo "Orvane idle CPU over $seconds s, joined, WLAN rules loaded, NetworkManager quiet: $(share "$before" "$after") of one core"

(
  k=0
  while :; do
    set_prop "${aps[$((k % 20))]}" org.freedesktop.NetworkManager.AccessPoint Strength y $((40 + k % 50))
    if [ $((k % 5)) -eq 0 ]; then set_prop "$dev" $wireless Bitrate u $((54000 + k)); fi
    k=$((k + 1))
    sleep 1
  done
) &
pids+=($!)
before=$(ticks)
sleep "$seconds"
after=$(ticks)
kill "${pids[-1]}"
echo "Orvane idle CPU over $seconds s, joined, with NetworkManager's property traffic: $(share "$before" "$after") of one core"

# Joins: PREPARE with the new access point, ACTIVATED a second later, as
# NetworkManager does; the latency runs from the ACTIVATED change to the
# recorded start of the command.
lat=()
for j in $(seq 1 "$joins"); do
  i=$((2 + (j - 1) % 18))
  rm -f "$root/join$i"
  set_prop "$dev" $device State u 40
  set_prop "$dev" $wireless ActiveAccessPoint o "${aps[$i]}"
  sleep 1
  t0=$(/usr/bin/python3 -c 'import time; print(time.monotonic_ns())')
  set_prop "$dev" $device State u 100
  for _ in $(seq 1000); do [ -s "$root/join$i" ] && break; sleep 0.005; done
  t1=$(sed -n 's/^t //p' "$root/join$i")
  lat+=($(((t1 - t0) / 1000000)))
done
printf '%s\n' "${lat[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  printf "Join to command start over %d joins: median %d ms, max %d ms\n", NR, v[int((NR + 1) / 2)], v[NR] }'
