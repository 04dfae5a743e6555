# Shared by the idle-CPU harnesses: a private XDG tree for one instance,
# starting it with its settings signed as a save would, and its CPU ticks
# over a quiet interval. Source it after setting $build and $root.

# The directories of $root that the instance uses.
idle_tree() {
  mkdir -p "$root/config/Orvane" "$root/etc" "$root/run"
  chmod 700 "$root/run"
}

# Signs $root's settings and starts Orvane headless in the background; $pid
# is the program's (env execs it). Waits two seconds for start-up.
idle_start() {
  orvane=(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$root" XDG_CONFIG_HOME="$root/config" XDG_CONFIG_DIRS="$root/etc"
          XDG_RUNTIME_DIR="$root/run" "$build/bin/Orvane")
  "${orvane[@]}" -sign
  "${orvane[@]}" &
  pid=$!
  sleep 2
}

idle_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }

# Sets $before and $after (CPU ticks of $pid) around a quiet wait of $1
# seconds, and $hz.
idle_measure() {
  hz=$(getconf CLK_TCK)
  before=$(idle_ticks)
  sleep "$1"
  after=$(idle_ticks)
}
