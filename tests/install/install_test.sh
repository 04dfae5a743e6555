#!/usr/bin/env bash
# Installs a build into a temporary DESTDIR and checks what a packager and a
# desktop see: exactly the expected files and links, valid desktop entries,
# man pages that render without a warning, a user unit that starts the
# installed program, icons of the size their folder names, and programs that
# run from the installed tree.
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$dest cmake --install "$build" >/dev/null
root=$dest$prefix
[[ -d $root ]] || fail "nothing installed under $prefix"

# The file list, links with their targets, against the expected one (the
# manual's pictures are counted, not listed: make screenshots renews them).
actual=$(cd "$root" && find . \( -type f -o -type l \) ! -path './libexec/orvane/images/*' | sed 's|^\./||' | sort |
  while read -r f; do
    if [[ -L $root/$f ]]; then echo "$f -> $(readlink "$root/$f")"; else echo "$f"; fi
  done)
expected=$(sort "$source_dir/tests/install/expected-files.txt")
if [[ "$actual" != "$expected" ]]; then
  diff <(echo "$expected") <(echo "$actual") || true
  fail "installed files differ from tests/install/expected-files.txt"
fi
pictures=$(find "$root/libexec/orvane/images" -name '*.png' | wc -l)
[[ $pictures -eq $(find "$source_dir/docs/images" -name '*.png' | wc -l) && $pictures -gt 0 ]] || fail "manual pictures: $pictures"
grep -q 'src="images/' "$root/libexec/orvane/manual.html" || fail "the manual shows no pictures"
for link in bin/Orvane sbin/OrvaneSvc sbin/AcctRights; do
  [[ -x $root/$link ]] || fail "$link does not lead to a program"
done

# Desktop entries.
for entry in "$root/share/applications/orvane-settings.desktop" "$root/etc/xdg/autostart/orvane.desktop"; do
  out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate $entry: $out"
  [[ -z $out ]] || fail "desktop-file-validate $entry: $out"
done
grep -q '^Name=Orvane Settings$' "$root/share/applications/orvane-settings.desktop" || fail "menu entry name"

# Man pages.
for page in "$root"/share/man/man*/*.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [[ -z $warnings ]] || fail "man -l $page: $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q NAME || fail "man -l $page shows no NAME section"
done

# The user unit runs the installed program, headless.
unit=$root/lib/systemd/user/orvane.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == "$prefix/libexec/orvane/Orvane -wait" ]] || fail "ExecStart=$exec_start"
exec_start=${exec_start% -wait}
[[ -x $dest$exec_start ]] || fail "ExecStart names no installed program"
grep -q '^UnsetEnvironment=.*DISPLAY' "$unit" || fail "the user unit keeps the display"
grep -q '^WantedBy=default.target' "$unit" || fail "the user unit is not enabled for the user's session"

# Icons: each PNG is as large as its folder says.
for png in "$root"/share/icons/hicolor/*x*/apps/orvane.png; do
  size=$(basename "$(dirname "$(dirname "$png")")")
  got=$(/usr/bin/python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png")
  [[ $got == "$size" ]] || fail "$png is $got"
done

# The installed program runs from its link.
version=$("$root/bin/Orvane" --version)
[[ $version == Orvane* ]] || fail "Orvane --version: $version"

# The installed programs and the desktop module name no run-time search
# path (the module is found beside the program, by its full name).
for f in "$root"/libexec/orvane/Orvane "$root"/libexec/orvane/OrvaneSvc "$root"/libexec/orvane/AcctRights \
         "$root"/libexec/orvane/orvane-signer "$root"/libexec/orvane/liborvane-desktop.so; do
  ! readelf -d "$f" | grep -q -E 'RPATH|RUNPATH' || fail "$f has a run-time search path"
done
[[ ! -x $root/libexec/orvane/liborvane-desktop.so ]] || fail "the desktop module is executable"

# The installed program finds its desktop module where it was installed:
# with a display platform it starts without saying the module is missing.
tree=$(mktemp -d)
mkdir -p "$tree/config" "$tree/etc" "$tree/run" "$tree/home"
chmod 700 "$tree/run"
run_installed() {
  env -i HOME="$tree/home" XDG_CONFIG_HOME="$tree/config" XDG_CONFIG_DIRS="$tree/etc" XDG_RUNTIME_DIR="$tree/run" \
    PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen "$root/bin/Orvane" "$@"
}
run_installed >/dev/null 2>&1 &
pid=$!
log=$tree/config/Orvane/Orvane.log
for _ in $(seq 200); do
  [[ -f $log ]] && iconv -f UTF-16 -t UTF-8 "$log" | grep -q "Initiation done. Waiting for events." && break
  sleep 0.05
done
run_installed -closeall || true
wait "$pid" || true
text=$(iconv -f UTF-16 -t UTF-8 "$log")
rm -rf "$tree"
grep -q "Initiation done. Waiting for events." <<<"$text" || fail "the installed program did not start: $text"
! grep -q "The desktop module" <<<"$text" || fail "the installed program did not load its desktop module: $text"
echo "install check passed: $(echo "$actual" | wc -l) files"
