#!/usr/bin/env bash
# Builds and runs every test: a Release build of all tests (with the link test), the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer, the motion library's unit and
# short sequence tests under valgrind memcheck, the threading tests under
# ThreadSanitizer, the AArch64 build run under emulation, the fuzz targets within a
# shared time budget and the tests labelled "heavy" within a time budget of their own.
# Each stage prints its wall time; a summary follows at the end.
#
# Settings (environment):
#   JOBS           parallel build and test jobs (default: number of processors)
#   FUZZ_BUDGET    seconds of wall time for all fuzz targets together (default 240); the
#                  targets run JOBS at a time, each for an equal share (at least 5 s)
#   FUZZ_SECONDS   fixed seconds per fuzz target instead of the shared budget
#   HEAVY_BUDGET   seconds for the heavy tests outside CI (default 120; 0 skips them). The
#                  tests start one after another, beginning at a different one each day, until
#                  the budget is spent; the ones not started are listed. Under CI=true every
#                  heavy test runs and the budget does not apply.
#   TEST_PER_CASE  ON registers every GoogleTest case as a ctest test of its own (default OFF:
#                  one ctest test per test program, each program started once)
#   CI=true        a missing tool (valgrind, clang for the fuzz targets, the AArch64 cross compiler,
#                  its emulator or arm64 libraries) fails the run instead of skipping its stage, and
#                  so does missing test data that scripts/install-deps.sh fetches or renders, a fuzz
#                  build that yields no fuzz target and a ThreadSanitizer stage that finds no test;
#                  a stage skipped for any other reason fails the run at its end, and so does a
#                  stage of CI_STAGES (below) that did not finish
#
# Every control (a comparison run on inputs that differ, which must report the difference) records
# that it differed; the run's end fails when a stage that finished lacks the record of one of its
# controls in CONTROLS (below), so a control whose own failure does not stop the run is still seen.
set -euo pipefail
# Every tool this script reads (readelf, the loader's trace, ctest, ninja, sed and grep over logs)
# runs in the C locale, so that its words and the ranges of a pattern are the same whatever the
# user's language (a Spanish readelf prints "Máquina:" for "Machine:"). The test programs inherit
# it. The C locale is built into the C library, so a folder of locales named by LOCPATH (how a
# user without root adds a language) plays no part; it is dropped, because with it set the C
# library's newlocale leaks its search path (a 25-byte block, from a system library's start-up
# code in every test program), which the leak checker of the sanitizer stage reports.
export LC_ALL=C
unset LOCPATH
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
FUZZ_BUDGET=${FUZZ_BUDGET:-240}
FUZZ_SECONDS=${FUZZ_SECONDS:-}
HEAVY_BUDGET=${HEAVY_BUDGET:-120}
TEST_PER_CASE=${TEST_PER_CASE:-OFF}
IN_CI=0
case "${CI:-}" in true | TRUE | True | 1 | yes) IN_CI=1 ;; esac

# The stages a run under CI must finish. A stage counts by its name, or by its name followed by
# " (" and details (the memcheck, fuzz and heavy stages print their counts there). This list is
# checked at the run's end apart from the skip records, so that a skip that slipped past them
# still fails the run.
CI_STAGES=("Release build" "Release tests" "Valgrind memcheck" "ASan+UBSan build" "ASan+UBSan tests"
  "ThreadSanitizer build and threading tests" "AArch64 build and emulated run" "Fuzz build" "Fuzz targets"
  "Heavy tests")
# The controls of each stage, as "stage: control": each must record that its comparison found
# the difference (control_differed) in every run where its stage finished.
CONTROLS=("AArch64 build and emulated run: 12 native motion frames against 11 emulated ones"
  "AArch64 build and emulated run: the native motion output against a copy with its last byte changed")

RUN_START=$(date +%s)
STAGE_LINES=()
SKIPPED=()
STAGES_FINISHED=()
CONTROLS_DIFFERED=()
STAGE_NAME=""
STAGE_START=0

stage_begin() {
  STAGE_NAME=$1
  STAGE_START=$(date +%s)
  echo "== $STAGE_NAME"
}

stage_end() {  # [skipped]: the stage's time is listed, but it does not count as finished
  local t=$(($(date +%s) - STAGE_START))
  STAGE_LINES+=("$(printf '%-44s %5ds' "$STAGE_NAME" "$t")")
  echo "== $STAGE_NAME: ${t}s"
  [ "${1:-}" = skipped ] || STAGES_FINISHED+=("$STAGE_NAME")
  STAGE_NAME=""
}

stage_finished() {  # name: a stage of that name (or "name (...)") finished
  local s
  for s in "${STAGES_FINISHED[@]}"; do
    [[ $s == "$1" || $s == "$1 ("* ]] && return 0
  done
  return 1
}

# Records that a control of the running stage found the difference it must find. Called only
# where the comparison reported it, never on the path of a control that failed.
control_differed() {  # control
  CONTROLS_DIFFERED+=("$STAGE_NAME: $1")
  echo "-- control: $1 differ, as they must"
}

print_times() {
  echo "== wall time per stage"
  local line
  for line in "${STAGE_LINES[@]}"; do echo "   $line"; done
  if [ -n "$STAGE_NAME" ]; then
    echo "   $(printf '%-44s %5ds (stopped here)' "$STAGE_NAME" $(($(date +%s) - STAGE_START)))"
  fi
  echo "   $(printf '%-44s %5ds' "total" $(($(date +%s) - RUN_START)))"
  for line in "${SKIPPED[@]}"; do echo "   SKIPPED: $line"; done
}
trap print_times EXIT

# A stage whose tool is missing: fails the run under CI, else is skipped with a clear line.
missing_tool() {  # stage, tool, package
  if [ "$IN_CI" = 1 ]; then
    echo "== $1: FAILED: $2 is not installed (package $3); CI runs every stage"
    exit 1
  fi
  echo "== $1: SKIPPED: $2 is not installed (package $3); this run does not cover it"
  SKIPPED+=("$1 ($2 missing)")
}

"$ROOT/scripts/install-deps.sh"

# The data install-deps.sh fetches or renders for the real-data tests (label heavy): under CI a
# missing file (or a missing quality kit) fails the run here; elsewhere a line names it (the tests
# that read it fail).
TESTDATA="${XLQ_TESTDATA_DIR:-$ROOT/build/testdata}"
QUALITY="${XLQ_QUALITY_DIR:-$ROOT/build/quality}"
DATA_NEEDED=("$TESTDATA/IMG_5952.CR2" "$TESTDATA/astronaut.png" "$TESTDATA/grace_hopper.jpg"
  "$TESTDATA/solvay1927.jpg" "$TESTDATA/visp-cube/image.0000.pgm" "$TESTDATA/vtest.avi"
  "$TESTDATA/visp-mire2/image.0001.pgm")
DATA_NEEDED+=("$QUALITY/brackets/Desk-shift/gt.txt" "$QUALITY/brackets/StillLife-shift/gt.txt"
  "$QUALITY/brackets/StillLife-motion/ghost_mask.png" "$QUALITY/brackets/StillLife-static/bracket.txt"
  "$QUALITY/bin/score")
for scene in city courtyard forest night studio sunset; do
  DATA_NEEDED+=("$QUALITY/brackets/$scene-motion/ghost_mask.png")
done
data_missing=()
for f in "${DATA_NEEDED[@]}"; do
  [ -s "$f" ] || data_missing+=("$f")
done
if [ ${#data_missing[@]} -gt 0 ]; then
  if [ "$IN_CI" = 1 ]; then
    echo "== test data: FAILED: scripts/install-deps.sh did not provide ${data_missing[*]}"
    [ -f "$ROOT/../shared/quality/setup.sh" ] || echo "== (no quality kit at $ROOT/../shared/quality)"
    exit 1
  fi
  echo "== test data: MISSING ${data_missing[*]}; the heavy tests that read them will fail"
fi
DATA_ARGS=(-DXLQ_TESTDATA_DIR="$TESTDATA" -DXLQ_QUALITY_DIR="$QUALITY")

# ccache, when the machine has it: paths are hashed relative to this checkout, so that
# another checkout of the same sources at another place hits the same entries.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$ROOT"
  export CCACHE_NOHASHDIR=true
  # A fresh checkout gives every file new time stamps; only the contents count. The build-time
  # text of the HDR library's version line (__DATE__, __TIME__) does not make a file uncacheable.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_ctime,include_file_mtime,time_macros}"
  # A precompiled header embeds the checkout's paths, so every file compiled with it would miss
  # the cache in another checkout: with ccache the test programs compile without one.
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache -DXLQ_TEST_PCH=OFF)
  echo "== ccache: $(command -v ccache)"
else
  echo "== ccache: not installed; every file is compiled"
fi

# Every build compiles the files of each test program in batches (unity build), which cuts the
# compile time of the test suite by about a third.
configure() {  # dir, extra args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "${LAUNCHER[@]}" "${DATA_ARGS[@]}" -DXLQ_TEST_UNITY=ON "$@" > "$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
}

# Runs `function item` for every item, JOBS at a time; fails when any of them failed.
run_jobs() {  # function, items...
  local fn=$1 running=0 failed=0 item
  shift
  for item in "$@"; do
    "$fn" "$item" &
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  return "$failed"
}

TOTAL_PASSED=0
TOTAL_FAILED=0
# Runs ctest in a build folder, echoing its output and adding its counts to the totals.
# With one ctest test per test program (XLQ_TEST_PER_CASE=OFF) the totals count the
# GoogleTest cases the programs ran, from their XML results.
run_ctest() {  # dir, ctest args...
  local dir=$1; shift
  local log="$dir.ctest.log"
  local rc=0
  rm -rf "$dir/gtest-results"
  (cd "$dir" && ctest "$@") 2>&1 | tee "$log" || rc=$?
  local line total failed
  line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
    total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
    TOTAL_PASSED=$((TOTAL_PASSED + total - failed))
    TOTAL_FAILED=$((TOTAL_FAILED + failed))
  fi
  if [ $rc -eq 0 ] && [ -d "$dir/gtest-results" ]; then
    local programs cases
    programs=$(find "$dir/gtest-results" -name '*.xml' | wc -l)
    cases=$(cat "$dir"/gtest-results/*.xml 2>/dev/null | grep -c '<testcase .*status="run"' || true)
    echo "GoogleTest cases run by the $programs test programs: $cases"
    TOTAL_PASSED=$((TOTAL_PASSED + cases - programs))
  fi
  if [ $rc -ne 0 ]; then
    echo "tests: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
    exit $rc
  fi
}

mkdir -p build

stage_begin "Release build"
configure build/release -DXLQ_TEST_PER_CASE="$TEST_PER_CASE" -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$JOBS"
stage_end

stage_begin "Release tests"
run_ctest build/release -j "$JOBS" -LE heavy --output-on-failure --timeout 900
stage_end

# Reads of memory no step has written (which the sanitizers do not report) fail the run: the
# motion library's unit and short sequence programs and the HDR library's single renders of the
# demo bracket, from the Release build, under valgrind memcheck with undefined-value errors fatal,
# JOBS programs at a time, longest first. Entries are "program" or "program:GoogleTest filter";
# the filters leave out the few cases that take minutes under memcheck (long synthetic sequences,
# the heap-peak sweep over frame sizes, the exposure-advice run), whose code paths the remaining
# cases run too, and the frame with rows 2^31 - 1 bytes apart, whose terabyte of reserved address
# space valgrind cannot map (the Release and sanitizer runs cover it). The HDR library's memory
# pool and buddy allocator tell memcheck which of their bytes are handed out (undefined) and which
# are free (unaddressable): their cases that check it run only here.
MEMCHECK_TESTS=(
  "test_motion_models:-BlockMotionEstimate.SyntheticTranslationRecovered"
  "test_motion_engine:-MotionEngine.HeapPeakWithinBufferSize:MotionEngine.MovingBoxOverStillBackground:MotionCore.PanningSceneGivesHalfTheDisplacement:MotionSensorApi.ExposureAdviceFollowsTheMotion:MotionSensorApi.MarksOfAFrameWithAHugeStride"
  test_motion_engine_determinism
  test_motion_common
  "test_fuse_render:RenderPipeline.MergesTheBracketAndStridesDoNotMatter:RenderPipeline.PoolReturnsToItsBaselineAfterEachRender:RenderPipeline.OneExposureGivesTheReferenceUnsharpened:RenderPipeline.FaceStatisticsThroughThePublicEntry"
  test_motion_engine_threads
  test_motion_geometry
  "test_fuse_core:MemPoolTest.Memcheck*:BuddyTest.Memcheck*"
)
if command -v valgrind >/dev/null 2>&1; then
  stage_begin "Valgrind memcheck (${#MEMCHECK_TESTS[@]} programs)"
  mkdir -p build/release/memcheck
  memcheck_one() {  # program[:filter]
    local prog=${1%%:*} filter="" t0 log
    [[ $1 == *:* ]] && filter=${1#*:}
    log="build/release/memcheck/$prog.log"
    t0=$(date +%s)
    if (cd build/release && OMP_WAIT_POLICY=passive valgrind --tool=memcheck --error-exitcode=1 --undef-value-errors=yes \
      --track-origins=no --leak-check=no --child-silent-after-fork=yes "bin/$prog" ${filter:+--gtest_filter="$filter"}) \
      > "$log" 2>&1; then
      echo "-- memcheck $prog: clean ($(($(date +%s) - t0))s)"
    else
      tail -n 80 "$log"
      echo "memcheck $prog failed (log $log; rerun with --track-origins=yes to see where the value came from)"
      return 1
    fi
  }
  run_jobs memcheck_one "${MEMCHECK_TESTS[@]}" || exit 1
  stage_end
else
  missing_tool "Valgrind memcheck" valgrind valgrind
fi

stage_begin "ASan+UBSan build"
# The libraries keep -O1; the test programs' own files compile at -O0 (XLQ_TEST_COMPILE_OPTIONS).
# No heavy test runs in this build, so the programs that only heavy tests run are not built.
configure build/asan -DXLQ_TEST_PER_CASE="$TEST_PER_CASE" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXLQ_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DXLQ_TEST_COMPILE_OPTIONS=-O0 \
  -DXLQ_HEAVY_PROGRAMS_IN_ALL=OFF
cmake --build build/asan -j "$JOBS"
stage_end

stage_begin "ASan+UBSan tests"
# The leak checker does not follow the dynamic TLS blocks of dlopen'ed modules: on this glibc its
# record of them can hold a bogus range (seen with the GL driver's modules on 2 processors), and
# scanning it crashes the checker at the program's exit ("Tracer caught signal 11") after every
# test has passed. Not following them can only add leak reports, never hide one.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=intercept_tls_get_addr=0 \
  run_ctest build/asan -j "$JOBS" -LE "heavy|nosan" --output-on-failure --timeout 1800
stage_end

stage_begin "ThreadSanitizer build and threading tests"
configure build/tsan -DXLQ_TEST_PER_CASE="$TEST_PER_CASE" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXLQ_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DXLQ_TEST_COMPILE_OPTIONS=-O0
cmake --build build/tsan -j "$JOBS" --target tsan_tests
# The threading tests on fetched data (tsan and heavy) run under CI only. Under CI a selection
# that finds no test fails the run (ctest's exit code); elsewhere it is passed over.
tsan_skip=(-LE heavy)
tsan_no_tests=ignore
if [ "$IN_CI" = 1 ]; then
  tsan_skip=()
  tsan_no_tests=error
fi
TSAN_OPTIONS="halt_on_error=1 suppressions=$ROOT/tests/tsan.supp" \
  run_ctest build/tsan -j "$JOBS" -L tsan "${tsan_skip[@]}" --output-on-failure --timeout 1800 --no-tests="$tsan_no_tests"
stage_end

# The phone's processor: the four libraries linked for AArch64 against Debian's arm64 packages,
# their NEEDED entries and exports compared with the Release build's, and three small C hosts
# (tools/hosts: the demo render, a motion sequence, the tuning tables) run from the AArch64 build
# under user-mode emulation and from the Release build: their output files must be equal byte for
# byte. Before the runs, each side's host executables and every library the loader resolves for
# them must be built for that side's processor (AArch64 under emulation, the aarch64 side's
# command starting with the emulator; the build machine's natively), so that equal outputs are not
# two runs of one build. Two controls must differ, so that the comparison is seen to notice a
# difference, by length and by content: 12 native motion frames against 11 emulated ones, and the
# native motion output against a copy with one byte changed. A target library the configure cannot
# find fails the run under CI; elsewhere the stage is skipped with the configure's message.
EMULATOR=qemu-aarch64-static
if ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1; then
  missing_tool "AArch64 build and emulated run" aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
elif ! command -v "$EMULATOR" >/dev/null 2>&1; then
  missing_tool "AArch64 build and emulated run" "$EMULATOR" qemu-user-static
else
  stage_begin "AArch64 build and emulated run"
  # Highway is header-only here; its headers do not depend on the target.
  mkdir -p build/aarch64-hwy && ln -sfn "$(dirname "$(find /usr/include -maxdepth 2 -name highway.h -path '*hwy*' | head -n 1)")" build/aarch64-hwy/hwy
  cross_ok=1
  if ! cmake -S "$ROOT" -B build/aarch64 -G Ninja "${LAUNCHER[@]}" -DCMAKE_BUILD_TYPE=Release -DXLQ_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/aarch64-linux-gnu.cmake" -DXLQ_HWY_INCLUDE_DIR="$ROOT/build/aarch64-hwy" \
    > build/aarch64.configure.log 2>&1; then
    # Outside CI the stage is skipped only when every error is a target library not found.
    errors=$(grep -c '^CMake Error' build/aarch64.configure.log || true)
    not_found=$(grep -A2 '^CMake Error' build/aarch64.configure.log | grep -c 'for the target not found' || true)
    if [ "$IN_CI" = 1 ] || [ "$errors" = 0 ] || [ "$not_found" != "$errors" ]; then
      cat build/aarch64.configure.log
      echo "== AArch64 build and emulated run: FAILED: the configure failed (scripts/install-deps.sh installs the arm64 packages)"
      exit 1
    fi
    grep -A4 '^CMake Error' build/aarch64.configure.log
    echo "== AArch64 build and emulated run: SKIPPED: a deliverable's library for the target is not installed (scripts/install-deps.sh); this run does not cover it"
    SKIPPED+=("AArch64 build and emulated run (target libraries missing)")
    cross_ok=0
  fi
  if [ "$cross_ok" = 1 ]; then
    deliverables=(xlqfuse xlqscene talvikgyro kestrelcam_params)
    # Each host is named after the deliverable it drives (tools/hosts).
    hosts=(xlqfuse_host talvikgyro_host kestrelcam_params_host)
    cmake --build build/aarch64 -j "$JOBS" --target "${deliverables[@]}" "${hosts[@]}"
    for d in "${deliverables[@]}"; do
      python3 tests/link/check_deliverable.py "build/aarch64/lib/lib$d.so" --same-as "build/release/lib/lib$d.so"
    done
    EMU=build/aarch64/emulated
    rm -rf "$EMU" && mkdir -p "$EMU/native" "$EMU/aarch64"
    # The command that runs one host from one side's build, its executable last: the Release
    # build's natively, the AArch64 build's under emulation with the loader and C library of the
    # arm64 packages (-L /usr/aarch64-linux-gnu would pair the cross compiler's loader with that C
    # library, and the pair hangs in pthread_create). The runs and the check of their binaries
    # both take it from here.
    host_command() {  # side (native or aarch64), host: sets HOST_CMD
      if [ "$1" = aarch64 ]; then
        HOST_CMD=("$EMULATOR" -E LD_LIBRARY_PATH="$ROOT/build/aarch64/lib" "build/aarch64/bin/$2")
      else
        HOST_CMD=("build/release/bin/$2")
      fi
    }
    # Checks that a side's command runs that side's binaries: its executable, and every library
    # the loader resolves for it (asked through the same command with the loader's trace switch,
    # which lists them instead of running the host), must be ELF files of the side's processor,
    # and the list must hold the host's own deliverable from the executable's build. The aarch64
    # side's command must also start with the emulator: on an AArch64 build machine the native
    # binaries are AArch64 too, and only the emulator tells the sides apart there.
    side_binaries_ok() {  # side, host
      local side=$1 host=$2 want trace f machine exe lib ok=1
      want=$NATIVE_MACHINE
      [ "$side" = aarch64 ] && want=AArch64
      host_command "$side" "$host"
      exe=${HOST_CMD[-1]}
      lib="$ROOT/${exe%/bin/*}/lib/lib${host%_host}.so"
      if [ "$side" = aarch64 ] && [ "$(command -v -- "${HOST_CMD[0]}" || true)" != "$(command -v "$EMULATOR")" ]; then
        echo "AArch64 stage: the aarch64 side's command for $host does not start with the emulator $EMULATOR: ${HOST_CMD[*]}"
        return 1
      fi
      # (env sets the switch for the command alone, not for timeout, which the loader would list.)
      if ! trace=$(timeout 120 env LD_TRACE_LOADED_OBJECTS=1 "${HOST_CMD[@]}" 2>&1); then
        echo "$trace"
        echo "AArch64 stage: the loader could not list the libraries of $host ($side side: ${HOST_CMD[*]})"
        return 1
      fi
      if grep -q 'not found' <<< "$trace"; then
        echo "$trace"
        echo "AArch64 stage: a library of $host is not found ($side side)"
        ok=0
      fi
      if ! grep -qF "=> $lib (" <<< "$trace"; then
        echo "$trace"
        echo "AArch64 stage: the loader's list for $host ($side side) lacks $lib"
        ok=0
      fi
      local files=("$exe")
      mapfile -t -O 1 files < <(sed -n -e 's/^[[:space:]]*[^[:space:]]* => \(\/[^[:space:]]*\) (0x[0-9a-f]*)$/\1/p' \
        -e 's/^[[:space:]]*\(\/[^[:space:]]*\) (0x[0-9a-f]*)$/\1/p' <<< "$trace")
      for f in "${files[@]}"; do
        machine=$(readelf -h "$f" 2>/dev/null | sed -n 's/^ *Machine: *//p')
        if [ "$machine" != "$want" ]; then
          echo "AArch64 stage: $side side of $host: $f is ${machine:-not an ELF file}, not $want"
          ok=0
        fi
      done
      [ "$ok" = 1 ] && echo "-- $side side of $host: the executable and $((${#files[@]} - 1)) libraries are $want"
      [ "$ok" = 1 ]
    }
    # The native side's processor is the one of the shell running this script.
    NATIVE_MACHINE=$(readelf -h "$BASH" 2>/dev/null | sed -n 's/^ *Machine: *//p')
    if [ -z "$NATIVE_MACHINE" ]; then
      echo "== AArch64 build and emulated run: FAILED: readelf -h $BASH names no processor"
      exit 1
    fi
    binaries_ok=1
    for side in native aarch64; do
      for h in "${hosts[@]}"; do
        side_binaries_ok "$side" "$h" || binaries_ok=0
      done
    done
    if [ "$binaries_ok" = 0 ]; then
      echo "== AArch64 build and emulated run: FAILED: a side's command does not run that side's binaries"
      exit 1
    fi
    # Runs one host from one build; a hang fails after 10 minutes.
    run_host() {  # side (native or aarch64), host, output file name, host arguments...
      local side=$1 host=$2 out=$3 log
      shift 3
      host_command "$side" "$host"
      log="$EMU/$side/${out%.*}.log"
      if ! OMP_WAIT_POLICY=passive timeout 600 "${HOST_CMD[@]}" "$EMU/$side/$out" "$@" > "$log" 2>&1; then
        tail -n 40 "$log"
        echo "AArch64 stage: $host for $out ($side) failed (log $log)"
        return 1
      fi
    }
    outputs_equal() {  # output file name: the native and the emulated file are byte-equal
      cmp "$EMU/native/$1" "$EMU/aarch64/$1"
    }
    emulated_run() {  # name, host, output file name, host arguments...
      local name=$1 host=$2 out=$3
      shift 3
      run_host native "$host" "$out" "$@" && run_host aarch64 "$host" "$out" "$@" || return 1
      if ! outputs_equal "$out"; then
        echo "AArch64 stage: $name: the emulated output differs from the native one ($EMU/*/$out)"
        return 1
      fi
      echo "-- $name: $(stat -c %s "$EMU/native/$out") bytes, equal"
    }
    D=data/demo/desk
    emulated_run "demo render" xlqfuse_host desk.nv21.yuv data/quality/params.txt 320 436 1 \
      -2 "$D/ev-2.nv21.yuv" 0 "$D/ev0.nv21.yuv" 2 "$D/ev+2.nv21.yuv" || exit 1
    emulated_run "motion sequence" talvikgyro_host motion.bin 12 || exit 1
    emulated_run "tuning tables" kestrelcam_params_host tuning.bin || exit 1
    # The comparison must see a difference where there is one: a control's two files differ,
    # and the difference is recorded only on the path where the comparison reported it.
    control_must_differ() {  # control, output file name
      if ! outputs_equal "$2" > /dev/null 2>&1; then
        control_differed "$1"
      else
        echo "AArch64 stage: FAILED: control \"$1\": the comparison found $EMU/native/$2 and $EMU/aarch64/$2 equal"
        exit 1
      fi
    }
    # By length: the motion host's 12 native frames against 11 emulated ones (a byte prefix of
    # the 12).
    cp "$EMU/native/motion.bin" "$EMU/native/control.bin"
    run_host aarch64 talvikgyro_host control.bin 11 || exit 1
    control_must_differ "12 native motion frames against 11 emulated ones" control.bin
    # By content: the native motion output against a copy of the same length with its last byte
    # changed (one bit flipped), which a comparison of sizes, or of the shorter file's length,
    # finds equal.
    cp "$EMU/native/motion.bin" "$EMU/native/onebyte.bin"
    cp "$EMU/native/motion.bin" "$EMU/aarch64/onebyte.bin"
    python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(-1, 2)
    b = f.read(1)[0]
    f.seek(-1, 2)
    f.write(bytes([b ^ 1]))' "$EMU/aarch64/onebyte.bin"
    control_must_differ "the native motion output against a copy with its last byte changed" onebyte.bin
    stage_end
  else
    stage_end skipped
  fi
fi

if command -v clang++ >/dev/null 2>&1; then
  stage_begin "Fuzz build"
  # Line tables are all a fuzzer's report needs (as in the sanitizer build above).
  configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXLQ_FUZZ=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  fuzz_exes=$(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
  [ -z "$fuzz_exes" ] || cmake --build build/fuzz -j "$JOBS" --target $fuzz_exes
  stage_end

  # The executables of the targets this build lists (one an earlier build left in bin/ is not
  # among them). Under CI a build that yields none fails the run; elsewhere the stage is skipped.
  fuzz_bins=()
  for t in $fuzz_exes; do
    if [ ! -x "build/fuzz/bin/$t" ]; then
      echo "== Fuzz build: FAILED: the target $t built no executable build/fuzz/bin/$t"
      exit 1
    fi
    fuzz_bins+=("build/fuzz/bin/$t")
  done
  n=${#fuzz_bins[@]}
  if [ "$n" = 0 ]; then
    if [ "$IN_CI" = 1 ]; then
      echo "== Fuzz targets: FAILED: the fuzz build yielded no fuzz target (build/fuzz.configure.log); CI runs every stage"
      exit 1
    fi
    echo "== Fuzz targets: SKIPPED: the fuzz build yielded no fuzz target (build/fuzz.configure.log); this run does not cover them"
    SKIPPED+=("Fuzz targets (no target built)")
  else
    if [ -n "$FUZZ_SECONDS" ]; then
      per=$FUZZ_SECONDS
    else
      # JOBS targets run at once: the budget in wall time is split over the rounds.
      rounds=$(((n + JOBS - 1) / JOBS))
      per=$((FUZZ_BUDGET / rounds))
      [ "$per" -ge 5 ] || per=5
    fi
    stage_begin "Fuzz targets ($n targets, ${per}s each, $JOBS at a time)"
    fuzz_one() {  # executable
      local f=$1 name
      name=$(basename "$f")
      local corpus="$ROOT/build/fuzz/corpus/$name"
      mkdir -p "$corpus"
      local seeds=()
      local d
      for d in "$ROOT/tests/fuzz/corpus/$name" "$ROOT/build/fuzz/fuzz-seeds/$name"; do
        [ -d "$d" ] && seeds+=("$d")
      done
      if "$f" -max_total_time="$per" -timeout=30 -print_final_stats=0 -artifact_prefix="$ROOT/build/fuzz/$name-" \
        "$corpus" "${seeds[@]}" > "build/fuzz/$name.log" 2>&1; then
        echo "-- $name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "build/fuzz/$name.log" | tail -n 1 | sed -E 's/[[:space:]]+/ /g')"
      else
        tail -n 60 "build/fuzz/$name.log"
        echo "fuzz target $name failed (log build/fuzz/$name.log)"
        return 1
      fi
    }
    run_jobs fuzz_one "${fuzz_bins[@]}" || exit 1
    stage_end
  fi
else
  missing_tool "Fuzz targets" clang++ clang
fi

# Under CI every heavy test runs, whatever the budget; elsewhere HEAVY_BUDGET bounds the stage.
if [ "$IN_CI" = 1 ]; then
  stage_begin "Heavy tests (all)"
  run_ctest build/release -L heavy --output-on-failure --timeout 1800
  stage_end
elif [ "$HEAVY_BUDGET" -gt 0 ]; then
  stage_begin "Heavy tests (budget ${HEAVY_BUDGET}s)"
  # Test numbers and names of the heavy tests of the Release build.
  mapfile -t heavy < <(cd build/release && ctest -N -L heavy | sed -n 's/^ *Test *#\([0-9]*\): \(.*\)$/\1 \2/p')
  nh=${#heavy[@]}
  if [ "$nh" -gt 0 ]; then
    first=$(($(date +%s) / 86400 % nh))
    heavy_start=$(date +%s)
    ran=0
    not_run=()
    for ((i = 0; i < nh; i++)); do
      entry=${heavy[$(((first + i) % nh))]}
      num=${entry%% *}
      if [ $(($(date +%s) - heavy_start)) -ge "$HEAVY_BUDGET" ]; then
        not_run+=("${entry#* }")
        continue
      fi
      run_ctest build/release -I "$num,$num" --output-on-failure --timeout 1800
      ran=$((ran + 1))
    done
    echo "heavy tests: $ran of $nh started within the budget of ${HEAVY_BUDGET}s"
    for t in "${not_run[@]}"; do echo "   not run (budget spent): $t"; done
  else
    echo "heavy tests: none"
  fi
  stage_end
fi

# Under CI every stage runs: one skipped for any reason fails the run.
if [ "$IN_CI" = 1 ] && [ ${#SKIPPED[@]} -gt 0 ]; then
  for line in "${SKIPPED[@]}"; do echo "== FAILED: a stage was skipped under CI: $line"; done
  exit 1
fi
# Apart from the skip records: under CI every stage of CI_STAGES finished; and in any run, each
# control of a stage that finished recorded its difference.
end_ok=1
if [ "$IN_CI" = 1 ]; then
  for want in "${CI_STAGES[@]}"; do
    if ! stage_finished "$want"; then
      echo "== FAILED: the stage \"$want\" did not finish; CI runs every stage"
      end_ok=0
    fi
  done
fi
for control in "${CONTROLS[@]}"; do
  stage_finished "${control%%: *}" || continue
  recorded=0
  for seen in "${CONTROLS_DIFFERED[@]}"; do
    [ "$seen" = "$control" ] && recorded=1
  done
  if [ "$recorded" = 0 ]; then
    echo "== FAILED: the control \"$control\" did not record a difference"
    end_ok=0
  fi
done
[ "$end_ok" = 1 ] || exit 1
echo "== all test stages passed"
echo "tests: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
