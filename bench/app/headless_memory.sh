#!/usr/bin/env bash
# Orvane's memory headless (env -i, no display), after start-up and a
# moment idle: /proc/PID/smaps_rollup's RSS and private (clean + dirty)
# memory, with one folder rule over FILES files (default 10,000) and with
# one rule of each kind, and what the instance maps that only a display or
# the signer needs (nothing, when all is well). The program is synced
# first: a freshly linked file's pages are dirty in the page cache and
# would count as the image's dirty memory. Usage: bench/app/headless_memory.sh BUILD [FILES]
set -euo pipefail
. "$(dirname "$0")/../lib/orvane-start.sh"
build=$(cd "$1" && pwd)
files=${2:-10000}
sync

measure() {  # $1: label, $2: number of files, $3: "all" for one rule of each kind
  local root pid
  root=$(mktemp -d /tmp/orvane-headless-XXXXXX)
  mkdir -p "$root/config/Orvane" "$root/etc" "$root/run" "$root/home" "$root/w"
  chmod 700 "$root/run"
  (cd "$root/w" && seq 1 "$2" | sed 's/^/file/' | xargs -r touch)
  {
    printf '[GENERAL]\nFileVersion=2\nShowTrayIcon=0\n'
    printf '[FOLDER]\nFolderName1="%s"\nFilter1=\nModCommand1=/bin/true %%FILE1%%\nunused1=0\nOption1=63\nTriggerCount1=1\n' "$root/w"
    if [ "$3" = all ]; then
      printf '[WLAN]\nName1="home"\nEnterCommand1=/bin/true\n'
      printf '[USBDEVICE]\nName1="stick"\nEnterCommand1=/bin/true\n'
      printf '[PROCESS]\nName1="sleep"\nEnterCommand1=/bin/true\nType1=0\n'
      printf '[EVENTLOG]\nLogFile1="System"\nDescription1="fail.*"\nCommand1=/bin/true\n'
      printf '[SERVICE]\nName1="cron"\nEnterCommand1=/bin/true\n'
    fi
  } >"$root/config/Orvane/Settings.ini"
  orvane_start "$build" "$root"
  pid=$ORVANE_PID
  sleep 2  # idle: nothing changes from here on
  awk -v label="$1" '/^Rss:/ { r = $2 } /^Private_(Clean|Dirty):/ { p += $2 }
    END { printf "%-34s RSS %6d KiB  private %5d KiB\n", label, r, p }' "/proc/$pid/smaps_rollup"
  local extra
  extra=$(grep -o -E '/[^ ]*(Qt6Widgets|Qt6Gui|libxcb|libX11|libEGL|libGL|fontconfig|freetype|harfbuzz|libcrypto|orvane-desktop)[^ ]*' \
          "/proc/$pid/maps" | sort -u | xargs -r -n1 basename | tr '\n' ' ' || true)
  echo "  mapped that it does not need: ${extra:-nothing}; threads $(ls "/proc/$pid/task" | wc -l)"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$root"
}

measure "one folder rule, $files files" "$files" folder
measure "one rule of each kind" 0 all
