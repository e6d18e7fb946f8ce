#!/usr/bin/env bash
# Function coverage of the test suite over the five libraries: fuse/, motion/, scene/, tuning/
# and platform/.
#
# Builds the tree with gcov instrumentation (Debug, -O0) in build/coverage (or
# $COVERAGE_BUILD_DIR), configured like scripts/run-tests.sh (ccache with paths taken relative to
# the checkout, the test programs compiled in batches, one ctest test per test program, the test
# data folders), runs the tests with ctest and prints, library by library, every function that no
# test executed, then one line per library: "<library>: executed N of M functions (P %)".
# The tests labelled heavy (real data, long runs) are left out unless asked for.
#
#   scripts/coverage.sh                    build, run the tests (heavy ones left out), report
#   scripts/coverage.sh --heavy            the same with the heavy tests (or HEAVY=1)
#   scripts/coverage.sh --report-only      report from the counters of an earlier run
#   scripts/coverage.sh --named=FILE       also report which functions of a list are unexecuted
#                                          (or NAMED=FILE); combines with the other options
#
# Settings (environment):
#   JOBS               parallel build and test jobs (default 3)
#   HEAVY=1            run the heavy tests too (same as --heavy)
#   NAMED=FILE         a list of functions to look up (same as --named=FILE): tab-separated lines
#                      "library<TAB>file:line<TAB>function[<TAB>further columns...]"; lines that
#                      start with '#' and a header line starting with "library" are skipped. The
#                      functions of the list that no test executed, or that the instrumented build
#                      does not hold, are printed with their current place.
#   XLQ_TESTDATA_DIR   folder of the fetched test data (default build/testdata of this checkout)
#   XLQ_QUALITY_DIR    folder of the quality kit's brackets and scorer (default build/quality);
#                      both are passed to cmake as scripts/run-tests.sh does
#   TARGETS            only these test programs ("test_a test_b"): built and run alone, with their
#                      heavy part when the heavy tests are asked for; for a quick look, since the
#                      report then counts only the functions of what they link. Programs that
#                      register each case as a ctest test of its own (PER_CASE) are picked by
#                      their case names instead: CTEST_ARGS="-R Suite"
#   CTEST_ARGS         further ctest arguments
#   TEST_TIMEOUT       seconds a ctest test may run (default 3600; the instrumented -O0 build is
#                      several times slower than Release)
#   COVERAGE_DIRS      folders reported (default "fuse motion scene tuning platform")
#
# Files: <build>/function-coverage.tsv (library, file, line, calls, function) and
# <build>/unexecuted-functions.txt. A function counts when its code was compiled: an inline or
# template function that nothing instantiates has no code and does not appear (a list given with
# NAMED shows such a function as not in the build).
#
# Needs gcc's gcov (JSON output) and python3.
set -euo pipefail
# The tools whose output this script reads (gcov, ctest) run in the C locale, so that what it reads
# is the same whatever the user's language.
export LC_ALL=C

ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=$(realpath -m "${COVERAGE_BUILD_DIR:-$ROOT/build/coverage}")
JOBS=${JOBS:-3}
DIRS=${COVERAGE_DIRS:-"fuse motion scene tuning platform"}
TEST_TIMEOUT=${TEST_TIMEOUT:-3600}
REPORT_ONLY=0
RUN_HEAVY=0
case "${HEAVY:-}" in 1 | true | TRUE | yes) RUN_HEAVY=1 ;; esac
NAMED_LIST=${NAMED:-}

for arg in "$@"; do
  case "$arg" in
    --report-only) REPORT_ONLY=1 ;;
    --heavy) RUN_HEAVY=1 ;;
    --named=*) NAMED_LIST=${arg#--named=} ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "coverage: unknown argument $arg (see --help)" >&2; exit 2 ;;
  esac
done
if [ -n "$NAMED_LIST" ] && [ ! -r "$NAMED_LIST" ]; then
  echo "coverage: cannot read the list of named functions $NAMED_LIST" >&2
  exit 2
fi

if [ "$REPORT_ONLY" = 0 ]; then
  TESTDATA="${XLQ_TESTDATA_DIR:-$ROOT/build/testdata}"
  QUALITY="${XLQ_QUALITY_DIR:-$ROOT/build/quality}"
  if [ "$RUN_HEAVY" = 1 ]; then
    [ -d "$TESTDATA" ] || echo "coverage: no test data at $TESTDATA (scripts/install-deps.sh fetches it): heavy tests that read it will fail" >&2
    [ -d "$QUALITY/brackets" ] || echo "coverage: no quality brackets at $QUALITY (scripts/install-deps.sh renders them): heavy tests that read them will fail" >&2
  fi
  # ccache as in scripts/run-tests.sh. With --coverage ccache also hashes the working directory
  # (the .gcno notes and the counters' paths name it), so objects are shared only between runs
  # in this build folder, never with another checkout or build.
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$ROOT"
    export CCACHE_NOHASHDIR=true
    export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_ctime,include_file_mtime,time_macros}"
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache -DXLQ_TEST_PCH=OFF)
  fi
  mkdir -p "$(dirname "$B")"
  # -O0 keeps every function out of line, so each has its own counter; no debug information is
  # needed for the counts.
  cmake -S "$ROOT" -B "$B" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
    -DCMAKE_CXX_FLAGS=--coverage -DCMAKE_C_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage \
    -DCMAKE_SHARED_LINKER_FLAGS=--coverage -DCMAKE_MODULE_LINKER_FLAGS=--coverage \
    -DXLQ_TEST_UNITY=ON -DXLQ_TEST_PER_CASE=OFF \
    -DXLQ_TESTDATA_DIR="$TESTDATA" -DXLQ_QUALITY_DIR="$QUALITY" > "$B.configure.log" 2>&1 ||
    { cat "$B.configure.log"; exit 1; }
  ctest_select=()
  if [ -n "${TARGETS:-}" ]; then
    # shellcheck disable=SC2086
    cmake --build "$B" -j "$JOBS" --target ${TARGETS}
    ctest_select=(-R "^($(echo ${TARGETS} | tr ' ' '|'))(\\.heavy)?\$")
  else
    cmake --build "$B" -j "$JOBS"
  fi
  # Counters of an earlier run would be added to.
  find "$B" -name '*.gcda' -delete
  heavy_args=(-LE heavy)
  [ "$RUN_HEAVY" = 1 ] && heavy_args=()
  # The instrumentation adds initialisers of its own to every shared library, so the check that
  # the tuning library has exactly one static initialiser cannot hold in this build.
  not_here=(-E '^ElfExports\.OneStaticInitialiserAndNoDestructorRegistration$')
  status=0
  # shellcheck disable=SC2086
  (cd "$B" && OMP_WAIT_POLICY=passive ctest -j "$JOBS" --output-on-failure --timeout "$TEST_TIMEOUT" \
    "${heavy_args[@]}" "${ctest_select[@]}" "${not_here[@]}" ${CTEST_ARGS:-}) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "coverage: some tests failed (ctest status $status); the report counts what ran" >&2
  fi
fi

if ! find "$B" -name '*.gcno' -print -quit 2>/dev/null | grep -q .; then
  echo "coverage: no instrumented objects in $B (run without --report-only first)" >&2
  exit 1
fi

python3 - "$ROOT" "$B" "$NAMED_LIST" $DIRS <<'PY'
import concurrent.futures, json, os, re, subprocess, sys

root, build, named_path, dirs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
prefixes = [os.path.join(root, d) + os.sep for d in dirs]

def library_of(rel):
    for d in dirs:
        if rel.startswith(d.rstrip("/") + os.sep):
            return d
    return rel.split(os.sep, 1)[0]

# Every instrumented object has a .gcno note file; its counters (.gcda) lie beside it once a
# test ran its code. Test objects count too: a library header's inline function may be compiled
# only into the tests that call it.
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

CLONE = re.compile(r" \[clone [^\]]*\]")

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
                    # Parts split off by the compiler (OpenMP regions, ...) count with their function.
                    name = CLONE.sub("", fn.get("demangled_name", fn["name"]))
                    key = (rel, name)
                    start = fn.get("start_line", 0)
                    line, count = calls.get(key, (start, 0))
                    calls[key] = (min(line, start) if line and start else line or start,
                                  max(count, fn.get("execution_count", 0)))

with open(os.path.join(build, "function-coverage.tsv"), "w") as tsv:
    for (rel, name), (line, count) in sorted(calls.items()):
        tsv.write(f"{library_of(rel)}\t{rel}\t{line}\t{count}\t{name}\n")

never = sorted((library_of(rel), rel, line, name) for (rel, name), (line, count) in calls.items() if count == 0)
unexecuted_file = os.path.join(build, "unexecuted-functions.txt")
with open(unexecuted_file, "w") as out:
    for lib, rel, line, name in never:
        out.write(f"{rel}:{line}: {name}\n")

for lib in dirs:
    rows = [r for r in never if r[0] == lib]
    print(f"== {lib}: functions no test executed ({len(rows)})")
    for _, rel, line, name in rows:
        print(f"   {rel}:{line}: {name}")

# --- the named list -------------------------------------------------------------------------
def skip_balanced(s, i, open_c, close_c):
    """Index after the bracket group that starts at s[i] == open_c."""
    depth = 0
    while i < len(s):
        if s[i] == open_c:
            depth += 1
        elif s[i] == close_c:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i

def base_name(demangled):
    """Qualified name without return type, parameters and template arguments:
    'void ns::Foo<int>::Bar(int) const' -> 'ns::Foo::Bar'."""
    s = demangled.strip()
    # The parameter list: the bracket group that closes at the last ')'.
    end = s.rfind(")")
    if end >= 0:
        depth = 0
        for i in range(end, -1, -1):
            if s[i] == ")":
                depth += 1
            elif s[i] == "(":
                depth -= 1
                if depth == 0:
                    s = s[:i]
                    break
    s = s.replace("(anonymous namespace)::", "")
    # Template arguments (operator< and friends keep their angle brackets).
    out, i = [], 0
    while i < len(s):
        if s[i] == "<" and not s[:i].endswith("operator") and not s[:i].endswith("operator<"):
            i = skip_balanced(s, i, "<", ">")
            continue
        out.append(s[i])
        i += 1
    s = "".join(out)
    # A return type before the name (templates): the name is the last word outside brackets.
    depth, cut = 0, 0
    for i, c in enumerate(s):
        if c in "<([":
            depth += 1
        elif c in ">)]":
            depth -= 1
        elif c == " " and depth == 0 and not s[:i].endswith("operator"):
            cut = i + 1
    return s[cut:]

if named_path:
    by_name = {}
    for (rel, name), (line, count) in calls.items():
        by_name.setdefault(base_name(name), []).append((rel, line, count, name))

    def candidates(fn):
        if fn in by_name:
            return by_name[fn]
        tail = "::" + fn
        return [c for n, cs in by_name.items() if n.endswith(tail) for c in cs]

    listed, still, absent = 0, [], []
    with open(named_path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            cols = line.split("\t")
            if cols[0] == "library" or len(cols) < 3:
                continue
            lib, where, fn = cols[0], cols[1], cols[2]
            extra = " ".join(c for c in cols[3:] if c)
            listed += 1
            file_, _, ln = where.rpartition(":")
            if not file_:
                file_, ln = where, "0"
            try:
                want_line = int(ln)
            except ValueError:
                want_line = 0
            cs = candidates(fn)
            same_file = [c for c in cs if c[0] == file_]
            pool_ = same_file or cs
            if not pool_:
                absent.append((lib, where, fn, extra))
                continue
            # Overloads: the one at the listed line, else the nearest one in the file.
            exact = [c for c in pool_ if c[1] == want_line]
            chosen = exact or [min(pool_, key=lambda c: (c[0] != file_, abs(c[1] - want_line)))]
            if all(c[2] == 0 for c in chosen):
                c = chosen[0]
                still.append((lib, f"{c[0]}:{c[1]}", fn, extra, c[3]))
    print(f"== named functions ({named_path}): {listed} listed, {len(still)} still unexecuted, "
          f"{len(absent)} not in the instrumented build")
    for lib, where, fn, extra, full in sorted(still):
        print(f"   unexecuted  {lib}\t{where}\t{fn}\t{extra}".rstrip())
    for lib, where, fn, extra in sorted(absent):
        print(f"   not built   {lib}\t{where}\t{fn}\t{extra}".rstrip())

print("== summary")
total_all = executed_all = 0
for lib in dirs:
    total = sum(1 for (rel, _), _v in calls.items() if library_of(rel) == lib)
    executed = sum(1 for (rel, _), (_l, c) in calls.items() if library_of(rel) == lib and c > 0)
    total_all += total
    executed_all += executed
    pct = 100.0 * executed / total if total else 0.0
    print(f"{lib}: executed {executed} of {total} functions ({pct:.1f} %)")
pct = 100.0 * executed_all / total_all if total_all else 0.0
print(f"all: executed {executed_all} of {total_all} functions ({pct:.1f} %); "
      f"the unexecuted ones are also in {unexecuted_file}")
PY
