# Sourced by the memory benches: starts Orvane headless under `env -i` in a
# private tree made by the caller (ROOT/config, etc, run, home), signs its
# settings first, and waits until the log says "Initiation done" (the log
# is UTF-16LE). Sets ORVANE_PID. Usage: orvane_start BUILD ROOT
orvane_start() {
  local build=$1 root=$2
  local orvane=(env -i HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_CONFIG_DIRS="$root/etc"
                XDG_RUNTIME_DIR="$root/run" PATH=/usr/bin:/bin "$build/bin/Orvane")
  "${orvane[@]}" -sign >/dev/null  # its "signed" line would come first in the figures
  "${orvane[@]}" >/dev/null 2>&1 &
  ORVANE_PID=$!
  for _ in $(seq 1 400); do
    if tr -d '\000' <"$root/config/Orvane/Orvane.log" 2>/dev/null | grep -q "Initiation done"; then return 0; fi
    sleep 0.05
  done
  echo "orvane_start: no \"Initiation done\" in 20 s" >&2
  return 1
}
