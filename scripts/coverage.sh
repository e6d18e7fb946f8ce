#!/usr/bin/env bash
# Function coverage of the test suite.
#
# Builds the whole tree in Debug with gcov instrumentation in build/coverage (or
# $COVERAGE_BUILD_DIR), runs the tests with ctest, and lists every function defined in fuse/ and
# platform/ that no test executed. The list goes to standard output and to
# <build>/unexecuted-functions.txt; the per-function record of every function to
# <build>/function-coverage.tsv (file, line, calls, name).
#
#   scripts/coverage.sh                  build, run every test, report
#   JOBS=3 scripts/coverage.sh           parallel jobs for the build and ctest (default 3)
#   CTEST_ARGS="-LE heavy" scripts/coverage.sh   pass arguments to ctest (here: leave out heavy)
#   scripts/coverage.sh --report-only    report from the counters of an earlier run
#
# Needs only gcc's gcov (JSON output) and python3.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=$(realpath -m "${COVERAGE_BUILD_DIR:-$ROOT/build/coverage}")
JOBS=${JOBS:-3}
DIRS=${COVERAGE_DIRS:-"fuse platform"}

if [ "${1:-}" != "--report-only" ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$ROOT" -B "$B" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS=--coverage -DCMAKE_C_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage \
    -DCMAKE_SHARED_LINKER_FLAGS=--coverage
  cmake --build "$B" -j "$JOBS"
  # Counters of an earlier run would be added to.
  find "$B" -name '*.gcda' -delete
  status=0
  # shellcheck disable=SC2086
  (cd "$B" && ctest -j "$JOBS" --output-on-failure ${CTEST_ARGS:-}) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "coverage: some tests failed (ctest status $status); the report counts what ran" >&2
  fi
fi

python3 - "$ROOT" "$B" $DIRS <<'PY'
import concurrent.futures, json, os, subprocess, sys

root, build, dirs = sys.argv[1], sys.argv[2], sys.argv[3:]
prefixes = [os.path.join(root, d) + os.sep for d in dirs]

# Every object file of the libraries under the chosen folders has a .gcno note file.
notes = []
for top, _, files in os.walk(build):
    for f in files:
        if f.endswith(".gcno"):
            notes.append(os.path.join(top, f))

def run(note):
    objdir = os.path.dirname(note)
    data = note[:-5] + ".gcda"
    # gcov reads the note file and, when present, the counters beside it.
    res = subprocess.run(["gcov", "--json-format", "--stdout", "--object-directory", objdir, data],
                         cwd=objdir, capture_output=True, text=True)
    out = []
    for line in res.stdout.splitlines():
        line = line.strip()
        if line.startswith("{"):
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
    return out

calls = {}  # (file, demangled name) -> (line, largest count over all objects)
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    for docs in pool.map(run, notes):
        for doc in docs:
            for f in doc.get("files", []):
                path = os.path.realpath(os.path.join(doc.get("current_working_directory", ""), f["file"]))
                if not any(path.startswith(p) for p in prefixes):
                    continue
                rel = os.path.relpath(path, root)
                for fn in f.get("functions", []):
                    key = (rel, fn.get("demangled_name", fn["name"]))
                    line, count = calls.get(key, (fn.get("start_line", 0), 0))
                    calls[key] = (line, max(count, fn.get("execution_count", 0)))

with open(os.path.join(build, "function-coverage.tsv"), "w") as tsv:
    for (rel, name), (line, count) in sorted(calls.items()):
        tsv.write(f"{rel}\t{line}\t{count}\t{name}\n")
never = sorted((rel, line, name) for (rel, name), (line, count) in calls.items() if count == 0)
with open(os.path.join(build, "unexecuted-functions.txt"), "w") as out:
    for rel, line, name in never:
        out.write(f"{rel}:{line}: {name}\n")
for rel, line, name in never:
    print(f"{rel}:{line}: {name}")
print(f"coverage: {len(calls) - len(never)} of {len(calls)} functions in {' '.join(dirs)} executed; "
      f"{len(never)} never executed (list in {os.path.join(build, 'unexecuted-functions.txt')})")
PY
