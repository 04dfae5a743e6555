"""What the footprint benchmarks share: the soak run's pieces (the private
Orvane tree, the peers, the counting command) and the readings of a
process's memory from /proc."""

import os
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
SOAK = os.path.join(os.path.dirname(HERE), "soak", "soak")


def _load_soak():
    # The soak is a script without a .py name: its text runs as a module of
    # its own, known to sys.modules as the import system would make it.
    module = types.ModuleType("soak")
    module.__file__ = SOAK
    sys.modules["soak"] = module
    with open(SOAK, encoding="utf-8") as f:
        exec(compile(f.read(), SOAK, "exec"), module.__dict__)
    return module


soak = _load_soak()


class Section:
    """One settings section of rules, as Orvane.write_settings takes it."""

    def __init__(self, section, text):
        self.section = section
        self.text = text

    def rules(self):
        return self.text


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return status_kb(pid, "Threads")


def rollup(pids):
    """The smaps_rollup totals (kB) summed over the processes, with Private
    = Private_Clean + Private_Dirty."""
    total = {}
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    total[parts[0].rstrip(":")] = total.get(parts[0].rstrip(":"), 0) + int(parts[1])
    total["Private"] = total.get("Private_Clean", 0) + total.get("Private_Dirty", 0)
    return total


by_mapping = soak.by_mapping


def anon_by_kind(pid):
    """RSS and anonymous memory (kB), and the anonymous part split into the
    main heap and the other anonymous mappings."""
    anon = by_mapping(pid, "Anonymous")
    r = rollup([pid])
    heap = anon.get("[heap]", 0)
    return {"Rss": r.get("Rss", 0), "Anonymous": r.get("Anonymous", 0), "heap": heap,
            "anon": r.get("Anonymous", 0) - heap}


def anon_mappings(pid):
    """Anonymous kB by mapping, keyed by its start address (a heap that grew
    or shrank is the same mapping), with its name."""
    out = {}
    key = name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if head and "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                key, name = head[0].split("-")[0], (head[5].strip() if len(head) == 6 else "[anon]")
            elif line.startswith("Anonymous:"):
                out[key] = (name, int(line.split()[1]))
    return out


def grown_mappings(before, after, least_kb=64):
    """The mappings whose anonymous memory grew by least_kb or more."""
    rows = []
    for key, (name, kb) in after.items():
        was = before.get(key, (name, 0))[1]
        if kb - was >= least_kb:
            rows.append((kb - was, key, name, was, kb))
    return sorted(rows, reverse=True)


def private_by_kind(pid, program):
    """Private kB (clean and dirty) by kind of mapping (soak.MAPPING_KINDS)."""
    kinds = dict.fromkeys(soak.MAPPING_KINDS, 0)
    for field in ("Private_Clean", "Private_Dirty"):
        for name, kb in by_mapping(pid, field).items():
            kinds[soak.mapping_kind(name, program)] += kb
    return kinds


def _mappings(pid):
    """Each mapping of /proc/PID/smaps: start, end, permissions, name and its
    fields (kB)."""
    out = []
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if head and "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                start, end = (int(x, 16) for x in head[0].split("-"))
                out.append({"start": start, "end": end, "perms": head[1],
                            "name": head[5].strip() if len(head) == 6 else "", "fields": {}})
            elif out and len(head) >= 2 and head[0].endswith(":"):
                try:
                    out[-1]["fields"][head[0][:-1]] = int(head[1])
                except ValueError:
                    pass
    return out


def _thread_stacks(pid):
    """The stack pointer of each thread (from its syscall line) with the
    thread's name."""
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                parts = f.read().split()
        except OSError:
            continue
        if len(parts) >= 8:
            out.append((int(parts[-2], 16), f"{comm} ({tid})"))
    return out


ARENA = 64 << 20  # a thread heap's reservation, aligned to its size


def private_detail(pid, program):
    """(label, private clean kB, private dirty kB) by mapping, the
    anonymous ones named: main heap, a thread's stack, a thread heap."""
    stacks = _thread_stacks(pid)
    rows = {}
    for m in _mappings(pid):
        clean, dirty = m["fields"].get("Private_Clean", 0), m["fields"].get("Private_Dirty", 0)
        if clean + dirty == 0:
            continue
        name = m["name"]
        if name.endswith(" (deleted)"):
            name = name[:-len(" (deleted)")]
        if name == "":
            owners = [t for sp, t in stacks if m["start"] <= sp < m["end"]]
            if owners:
                label = "stack of " + owners[0]
            elif m["start"] % ARENA == 0:
                label = "thread heap at %x" % m["start"]
            else:
                label = "anonymous %s %x (%d kB)" % (m["perms"], m["start"], (m["end"] - m["start"]) >> 10)
        elif name == "[stack]":
            label = "stack of the main thread"
        elif name == program:
            label = "program " + {"r-xp": "code", "r--p": "read-only/relro", "rw-p": "data"}.get(m["perms"], m["perms"])
        elif ".so" in os.path.basename(name):
            label = os.path.basename(name) + " " + {"r-xp": "code", "r--p": "read-only/relro",
                                                    "rw-p": "data"}.get(m["perms"], m["perms"])
        else:
            label = name
        c, d = rows.get(label, (0, 0))
        rows[label] = (c + clean, d + dirty)
    return sorted(((k, c, d) for k, (c, d) in rows.items()), key=lambda r: -(r[1] + r[2]))


def print_private_detail(pid, program, least_kb=8, out=sys.stdout):
    rows = private_detail(pid, program)
    print(f"  {'mapping':<52} {'clean kB':>8} {'dirty kB':>8}", file=out)
    rest_c = rest_d = 0
    for label, c, d in rows:
        if c + d >= least_kb:
            print(f"  {label:<52} {c:>8} {d:>8}", file=out)
        else:
            rest_c, rest_d = rest_c + c, rest_d + d
    print(f"  {'(the rest, under %d kB each)' % least_kb:<52} {rest_c:>8} {rest_d:>8}", file=out)
    print(f"  {'total':<52} {sum(r[1] for r in rows):>8} {sum(r[2] for r in rows):>8}", file=out, flush=True)
