#!/usr/bin/env bash
# Orvane's own CPU use over 60 idle seconds with service rules loaded: a
# private system bus with our systemd1 mock holding 200 services (one in
# four running), a "Running" and a "Stopped" rule, so the subscription, its
# watcher and the 10-second poll all run. Usage:
# bench/wmi/idle_cpu_services.sh BUILD [SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
src=$(cd "$(dirname "$0")/../.." && pwd)
root=$(mktemp -d /tmp/orvane-idle-svc-XXXXXX)
pid= bus= mock=
trap 'kill $pid $mock $bus 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$root"' EXIT
# shellcheck source=bench/wmi/idle_lib.sh
. "$(dirname "$0")/idle_lib.sh"
idle_tree
cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$root/bus</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/><allow user="*"/></policy></busconfig>
CONF
dbus-daemon --nofork --config-file="$root/bus.conf" 2>/dev/null &
bus=$!
for _ in $(seq 500); do [ -S "$root/bus" ] && break; sleep 0.01; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$root/bus"
/usr/bin/python3 -m dbusmock --template "$src/tests/fixtures/systemd1.py" >/dev/null &
mock=$!
mockcall() { busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" call org.freedesktop.systemd1 /org/freedesktop/systemd1 \
  org.freedesktop.DBus.Mock "$@" >/dev/null; }
for _ in $(seq 500); do mockcall AddServices sui idle 200 4 2>/dev/null && break; sleep 0.02; done
cat >"$root/config/Orvane/Settings.ini" <<INI
[GENERAL]
ShowTrayIcon=0
[SERVICE]
Name1=idle0001
EnterCommand1=true
Type1=0
Name2=idle0001
EnterCommand2=true
Type2=1
INI
pid=
idle_start
idle_measure "$seconds"
grep -q "Failed to init service listener" <(iconv -f UTF-16 -t UTF-8 "$root/config/Orvane/Orvane.log") &&
  { echo "the service listener did not start" >&2; exit 1; }
awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$seconds" \
  'BEGIN { printf "Orvane idle CPU over %d s with service rules (200 services): %.3f%% of one core\n", s, (a - b) / hz / s * 100 }'
