#!/usr/bin/env python3
"""Checks one built shared library: its NEEDED entries against an allowed set, and its
exported (defined, global) dynamic symbols against the allowed entry-point patterns."""
import argparse
import re
import subprocess
import sys


def needed(lib):
    out = subprocess.run(["readelf", "-d", "-W", lib], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def exported(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        kind, name = parts[1], parts[2]
        if kind in ("A",):  # version-definition markers
            continue
        syms.append(name.split("@")[0])
    return syms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lib")
    ap.add_argument("--allow-needed", action="append", default=[], help="regex of an allowed NEEDED entry")
    ap.add_argument("--allow-export", action="append", default=[], help="regex of an allowed exported symbol")
    ap.add_argument("--require-export", action="append", default=[], help="symbol that must be exported")
    args = ap.parse_args()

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
