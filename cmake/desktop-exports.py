#!/usr/bin/python3
"""What the desktop module takes from Orvane, run before the program links.

The module is linked against nothing of ours, so that there is one copy of
the log, the rules and the managers. Its undefined names that our static
libraries define are
  - exported by the program (LIST, for --dynamic-list), and nothing else
    is: the program's own calls stay direct;
  - asked of the linker (OPTIONS, -Wl,--undefined=...), so that an object
    that only the module uses is still in the program.

Usage: desktop-exports.py NM MODULE LIST OPTIONS ARCHIVE...
"""
import subprocess
import sys


def symbols(nm, args):
    out = subprocess.run([nm, "-P"] + args, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        # Archive members' headers ("lib.a[x.o]:") have no type.
        if len(fields) >= 2 and len(fields[1]) == 1:
            yield fields[0].split("@")[0], fields[1]


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    nm, module, list_path, options_path, archives = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    wanted = {name for name, kind in symbols(nm, ["-D", "--undefined-only", module]) if kind in "Uvw"}
    ours, strong = set(), set()
    for name, kind in symbols(nm, ["--defined-only"] + archives):
        if kind in "TDBRGSVWu":
            ours.add(name)
            if kind in "TDBRGS":
                strong.add(name)
    exported = sorted(wanted & ours)
    # A list may not be empty; main is the program's anyway.
    write_if_changed(list_path, "{\n" + "".join(f"  {n};\n" for n in exported + ["main"]) + "};\n")
    write_if_changed(options_path, "".join(f"-Wl,--undefined={n}\n" for n in exported if n in strong))


main()
