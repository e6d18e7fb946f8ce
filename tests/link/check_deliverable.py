#!/usr/bin/env python3
"""Checks one built shared library: its NEEDED entries against an allowed set, and its
exported (defined, global) dynamic symbols against the allowed entry-point patterns. With
--same-as, checks instead that a library built for another processor needs the same libraries
(the dynamic loader aside) and exports the same symbols, of the same kinds, as the given one."""
import argparse
import os
import re
import subprocess
import sys


def tool_output(cmd):
    """Standard output of a binutils command, run in the C locale: the words this script looks
    for ("Shared library") are translated in other languages, and a line not found would read as
    a library that needs nothing."""
    env = dict(os.environ, LC_ALL="C")
    return subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout


def needed(lib):
    out = tool_output(["readelf", "-d", "-W", lib])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def exported_kinds(lib):
    """(kind letter, name) of every exported symbol."""
    out = tool_output(["nm", "-D", "--defined-only", lib])
    syms = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        kind, name = parts[1], parts[2]
        if kind in ("A",):  # version-definition markers
            continue
        syms.append((kind, name.split("@")[0]))
    return syms


def exported(lib):
    return [name for _, name in exported_kinds(lib)]


# The dynamic loader is named per processor, and one processor's code may call into it (for
# thread-local storage) where another's does not.
LOADER = re.compile(r"ld-linux-[a-z0-9_-]+\.so\.[0-9]+")


def same_as(lib, ref):
    bad = []
    got = sorted(n for n in needed(lib) if not LOADER.fullmatch(n))
    want = sorted(n for n in needed(ref) if not LOADER.fullmatch(n))
    if got != want:
        bad.append(f"NEEDED differs: {got} against {want}")
    got_syms, want_syms = set(exported_kinds(lib)), set(exported_kinds(ref))
    for kind, name in sorted(got_syms - want_syms, key=lambda s: s[1]):
        bad.append(f"exported here only: {kind} {name}")
    for kind, name in sorted(want_syms - got_syms, key=lambda s: s[1]):
        bad.append(f"exported by {ref} only: {kind} {name}")
    print(f"{lib}: NEEDED={got} exports={len(got_syms)}, against {ref}")
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lib")
    ap.add_argument("--allow-needed", action="append", default=[], help="regex of an allowed NEEDED entry")
    ap.add_argument("--allow-export", action="append", default=[], help="regex of an allowed exported symbol")
    ap.add_argument("--require-export", action="append", default=[], help="symbol that must be exported")
    ap.add_argument("--same-as", help="library whose NEEDED entries and exports this one must match")
    args = ap.parse_args()

    if args.same_as:
        bad = same_as(args.lib, args.same_as)
        for b in bad:
            print("  " + b)
        return 1 if bad else 0

    bad = []
    for n in needed(args.lib):
        if not any(re.fullmatch(p, n) for p in args.allow_needed):
            bad.append("NEEDED entry not allowed: " + n)
    syms = exported(args.lib)
    for s in syms:
        if not any(re.fullmatch(p, s) for p in args.allow_export):
            bad.append("symbol exported beyond the entry points: " + s)
    for r in args.require_export:
        if r not in syms:
            bad.append("entry point not exported: " + r)
    print(f"{args.lib}: NEEDED={needed(args.lib)} exports={len(syms)}")
    for b in bad:
        print("  " + b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
