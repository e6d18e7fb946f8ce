#!/usr/bin/env bash
# Render speed quiet and under load: the render benchmark on all CPUs, on two CPUs, on four
# CPUs with and without two busy threads on them, and with the busy threads on all CPUs,
# beside OpenCV's MergeMertens on the same frames (demo bracket and 3 x 12 MP). Each case
# runs `repeats` times; take the best line of each, the machine may be shared.
# usage: scripts/bench_load.sh [bench_render binary] [repeats] [extra benchmark filter]
# (For where the time goes, run one case of the binary directly with XLQ_WAIT_ACCOUNTING=1:
# the loop runtime's per-region waits go to stderr.)
set -euo pipefail
# The tools whose output this script reads (the benchmark's lines) run in the C locale, so that what
# it reads is the same whatever the user's language.
export LC_ALL=C
cd "$(dirname "$0")/.."
B=${1:-build/release/bin/bench_render}
N=${2:-3}
ONLY=${3:-.}
[ -x "$B" ] || { echo "no benchmark binary at $B (configure with -DXLQ_BUILD_BENCH=ON)"; exit 1; }
run() {
  local label=$1 filter=$2
  shift 2
  for _ in $(seq "$N"); do
    "$@" "$B" --benchmark_filter="$filter" 2>/dev/null |
      awk -v l="$label" -v only="$ONLY" '/^BM_/ && $1 ~ only { printf "%-12s %-45s wall %8s %s  main-thread CPU %8s %s\n", l, $1, $2, $3, $4, $5 }'
  done
}
run "all-cpus" 'BM_Render/(demo_)?quiet|BM_MergeMertens/(demo_)?mertens/'
run "cpus-0-1" 'BM_Render/(demo_)?quiet|BM_MergeMertens/(demo_)?mertens/' taskset -c 0,1
run "cpus-0-3" 'BM_Render/|BM_MergeMertens/(demo_)?mertens(_loaded)?/' taskset -c 0-3
run "all-cpus" 'BM_Render/(demo_)?loaded|BM_MergeMertens/(demo_)?mertens_loaded' env
