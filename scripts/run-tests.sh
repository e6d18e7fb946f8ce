#!/usr/bin/env bash
# Builds and runs every test: a Release build of all tests (with the link test), the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer, the threading tests under
# ThreadSanitizer, and the fuzz targets for a bounded time. Tests labelled "heavy" are
# skipped here (run them with `ctest -L heavy` in build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

"$ROOT/scripts/install-deps.sh"

configure() {  # dir, extra args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
}

TOTAL_PASSED=0
TOTAL_FAILED=0
# Runs ctest in a build folder, echoing its output and adding its counts to the totals.
run_ctest() {  # dir, ctest args...
  local dir=$1; shift
  local log="$dir.ctest.log"
  local rc=0
  (cd "$dir" && ctest "$@") 2>&1 | tee "$log" || rc=$?
  local line total failed
  line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
    total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
    TOTAL_PASSED=$((TOTAL_PASSED + total - failed))
    TOTAL_FAILED=$((TOTAL_FAILED + failed))
  fi
  if [ $rc -ne 0 ]; then
    echo "tests: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
    exit $rc
  fi
}

mkdir -p build
echo "== Release build and tests"
configure build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$JOBS"
run_ctest build/release -j "$JOBS" -LE heavy --output-on-failure --timeout 900

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXLQ_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g"
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest build/asan -j "$JOBS" -LE "heavy|nosan" --output-on-failure --timeout 1800

echo "== ThreadSanitizer (threading tests)"
configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXLQ_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g"
cmake --build build/tsan -j "$JOBS" --target tsan_tests
TSAN_OPTIONS=halt_on_error=1 \
  run_ctest build/tsan -j "$JOBS" -L tsan -LE heavy --output-on-failure --timeout 1800 --no-tests=ignore

if command -v aarch64-linux-gnu-g++ >/dev/null 2>&1; then
  echo "== AArch64 cross-compile check (libraries only)"
  # Highway is header-only here; its headers do not depend on the target.
  mkdir -p build/aarch64-hwy && ln -sfn "$(dirname "$(find /usr/include -maxdepth 2 -name highway.h -path '*hwy*' | head -n 1)")" build/aarch64-hwy/hwy
  configure build/aarch64 -DCMAKE_BUILD_TYPE=Release -DXLQ_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/aarch64-linux-gnu.cmake" -DXLQ_HWY_INCLUDE_DIR="$ROOT/build/aarch64-hwy"
  # Every internal library, and the deliverables whose libraries the cross sysroot has.
  cross_targets=$(ninja -C build/aarch64 -t targets all |
    sed -n 's/^\(fuse_[a-z]*\|motion_[a-z]*\|xlqscene_internal\|kestrelcam_internal\|xlqfuse\|talvikgyro\|kestrelcam_params\): .*/\1/p' | sort -u)
  cmake --build build/aarch64 -j "$JOBS" --target $cross_targets
fi

if command -v clang++ >/dev/null 2>&1; then
  echo "== Fuzz targets (${FUZZ_SECONDS}s each)"
  configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXLQ_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  fuzz_exes=$(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
  [ -z "$fuzz_exes" ] || cmake --build build/fuzz -j "$JOBS" --target $fuzz_exes
  for f in build/fuzz/bin/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="$ROOT/build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=$(find "$ROOT/tests/fuzz/corpus/$name" -maxdepth 0 2>/dev/null || true)
    echo "-- $name"
    "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$corpus" $seeds > "build/fuzz/$name.log" 2>&1 || {
      tail -n 60 "build/fuzz/$name.log"; echo "fuzz target $name failed"; exit 1; }
  done
fi
echo "== all test stages passed"
echo "tests: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
