#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs each of them.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
"$ROOT/scripts/install-deps.sh"
mkdir -p build
# The quality kit's brackets, where scripts/install-deps.sh renders them (XLQ_QUALITY_DIR names
# another folder, as for the tests).
cmake -S "$ROOT" -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DXLQ_BUILD_BENCH=ON -DXLQ_BUILD_TESTS=OFF \
  -DXLQ_QUALITY_DIR="${XLQ_QUALITY_DIR:-$ROOT/build/quality}" > build/bench.configure.log 2>&1 || { cat build/bench.configure.log; exit 1; }
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" ${BENCH_ARGS:-}
done
