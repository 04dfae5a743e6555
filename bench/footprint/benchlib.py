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
