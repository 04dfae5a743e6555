#!/usr/bin/env bash
# Orvane's idle memory, headless, with one folder rule over a folder of
# FILES files (default 10,000) and again over an empty one: the totals of
# /proc/PID/smaps_rollup, private memory by kind of mapping (heap and
# anonymous, Orvane's own image, each shared library), and the cost per
# watched file.
#   bench/folders/idle_memory.sh BUILD [FILES] [--dirs D] [--idle SECONDS] [--one]
# --dirs spreads the files over D folders below the watched one (default:
# all in it); --idle is how long Orvane idles before it is measured (2 s);
# --one measures only with the files and prints one line, "rss KIB private
# KIB dirty KIB threads N watches N" (bench/footprint/footprint takes it).
set -euo pipefail
. "$(dirname "$0")/../lib/orvane-start.sh"
build=$(cd "$1" && pwd)
shift
files=10000
dirs=0
idle=2
one=0
while (($#)); do
  case $1 in
    --dirs) dirs=$2; shift ;;
    --idle) idle=$2; shift ;;
    --one) one=1 ;;
    *) files=$1 ;;
  esac
  shift
done

measure() {  # $1: number of files; prints "rss private" in KiB and the breakdown
  local n=$1 root pid
  root=$(mktemp -d /tmp/orvane-mem-XXXXXX)
  mkdir -p "$root/config/Orvane" "$root/etc" "$root/run" "$root/home" "$root/w"
  chmod 700 "$root/run"
  if ((dirs > 0 && n > 0)); then
    local d
    for d in $(seq 1 "$dirs"); do
      mkdir "$root/w/dir$d"
      (cd "$root/w/dir$d" && seq 1 $((n / dirs)) | sed 's/^/file/' | xargs -r touch)
    done
  else
    (cd "$root/w" && seq 1 "$n" | sed 's/^/file/' | xargs -r touch)
  fi
  cat >"$root/config/Orvane/Settings.ini" <<INI
[GENERAL]
FileVersion=2
ShowTrayIcon=0
[FOLDER]
FolderName1="$root/w"
Filter1=
ModCommand1=/bin/true %FILE1%
unused1=0
Option1=63
TriggerCount1=1
INI
  orvane_start "$build" "$root"
  pid=$ORVANE_PID
  sleep "$idle"  # idle: nothing changes from here on
  if ((one)); then
    # Threads, and the inotify watches of its descriptors.
    local threads watches
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
    watches=$(cat /proc/"$pid"/fdinfo/* 2>/dev/null | grep -c '^inotify wd:' || true)
    awk -v t="$threads" -v w="$watches" '/^Rss:/ { r = $2 } /^Private_(Clean|Dirty):/ { p += $2 }
      /^Private_Dirty:/ { d = $2 }
      END { printf "rss %d private %d dirty %d threads %d watches %d\n", r, p, d, t, w }' "/proc/$pid/smaps_rollup"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    rm -rf "$root"
    return
  fi
  awk '/^(Rss|Pss|Private_Clean|Private_Dirty|Shared_Clean|Shared_Dirty):/ { printf "%s %s ", $1, $2 } END { print "" }' \
    "/proc/$pid/smaps_rollup" >"$root/rollup"
  # Private memory (clean + dirty) by mapping.
  awk -v exe="$build/bin/Orvane" '
    /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]"; if (name == exe) name = "Orvane (image)"; next }
    /^Private_(Clean|Dirty):/ { priv[name] += $2 }
    END { for (k in priv) if (priv[k] > 0) printf "%8d KiB  %s\n", priv[k], k }' "/proc/$pid/smaps" |
    sort -rn >"$root/bymap" || true
  # Resident memory by mapping: the shared libraries' pages touched.
  awk -v exe="$build/bin/Orvane" '
    /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]"; if (name == exe) name = "Orvane (image)"; next }
    /^Rss:/ { rss[name] += $2 }
    END { for (k in rss) if (rss[k] > 0) printf "%8d KiB  %s\n", rss[k], k }' "/proc/$pid/smaps" |
    sort -rn >"$root/byrss" || true
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$(cat "$root/rollup")"
  echo "  private by mapping:"
  head -n 8 "$root/bymap"
  echo "  resident by mapping:"
  head -n 8 "$root/byrss"
  rm -rf "$root"
}

if ((one)); then
  measure "$files"
  exit 0
fi
echo "with $files watched files:"
with=$(measure "$files")
echo "$with"
echo "with an empty folder:"
without=$(measure 0)
echo "$without"
# One field of a measurement's rollup line.
field() { echo "$1" | head -1 | awk -v f="$2:" '{ for (i = 1; i < NF; i++) if ($i == f) print $(i + 1) }'; }
priv() { echo $(($(field "$1" Private_Clean) + $(field "$1" Private_Dirty))); }
rss() { field "$1" Rss; }
# Clean private pages are mostly shared libraries' code that no other
# process happens to map at the moment (on a desktop, Qt's and libcrypto's
# are shared): the dirty ones are what the program itself costs.
awk -v a="$(priv "$with")" -v b="$(priv "$without")" -v ra="$(rss "$with")" -v rb="$(rss "$without")" -v n="$files" \
  -v ca="$(field "$with" Private_Clean)" -v da="$(field "$with" Private_Dirty)" \
  -v db="$(field "$without" Private_Dirty)" \
  'BEGIN { printf "private %d KiB (RSS %d KiB) with %d files, %d KiB (RSS %d KiB) without: %.0f bytes per watched file\n", a, ra, n, b, rb, (a - b) * 1024 / n
           printf "of it dirty %d KiB with the files, %d KiB without; clean %d KiB (code, mostly shared libraries that no other process maps now)\n", da, db, ca }'
