#!/usr/bin/env python3
"""Cases of check_deliverable.py --same-as on small libraries that differ from a base one in one
NEEDED entry, one export, or the dynamic loader alone. Each row gives the exit code and the line
the checker must print (None: no reason line)."""
import subprocess
import sys


def main():
    checker, base, extra_needed, extra_export = sys.argv[1:5]
    loader = sys.argv[5] if len(sys.argv) > 5 else None
    rows = [
        ("equal libraries", base, base, 0, None),
        ("one NEEDED entry more than the reference, exports equal", extra_needed, base, 1, "NEEDED differs"),
        ("one NEEDED entry fewer than the reference, exports equal", base, extra_needed, 1, "NEEDED differs"),
        ("one export more than the reference", extra_export, base, 1, "exported here only: T fixture_extra"),
        ("one export fewer than the reference", base, extra_export, 1, "only: T fixture_extra"),
    ]
    if loader:
        # The loader is named per processor and is passed over.
        rows += [
            ("the dynamic loader needed by the library only", loader, base, 0, None),
            ("the dynamic loader needed by the reference only", base, loader, 0, None),
        ]
    failures = 0
    for name, lib, ref, want_code, want_line in rows:
        r = subprocess.run([sys.executable, checker, lib, "--same-as", ref], capture_output=True, text=True)
        out = r.stdout + r.stderr
        reasons = [l.strip() for l in r.stdout.splitlines() if l.startswith("  ")]
        ok = r.returncode == want_code
        if want_line is None:
            ok = ok and not reasons
        else:
            ok = ok and any(want_line in l for l in reasons)
        print(f"{'ok  ' if ok else 'FAIL'} {name}: exit {r.returncode} (expected {want_code})")
        if not ok:
            print("     " + out.replace("\n", "\n     "))
            failures += 1
    print(f"same-as cases: {failures} of {len(rows)} rows gave another result")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
