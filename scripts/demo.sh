#!/usr/bin/env bash
# Builds the project and renders the demo bracket committed under data/demo/desk
# (three exposures, EV -2/0/+2, simulated from a real HDR photograph) into build/demo/ with
# the parameter text the project ships for quality (data/quality/params.txt), then prints the render's timing and the
# 3-scale MEF-SSIM of the result against the bracket.
set -euo pipefail
# The tools whose output this script reads (grep over the render's log) run in the C locale, so that
# what it reads is the same whatever the user's language.
export LC_ALL=C
cd "$(dirname "$0")/.."
ROOT=$(pwd)
"$ROOT/scripts/install-deps.sh"
mkdir -p build
cmake -S "$ROOT" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release > build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
cmake --build build/release -j "$(nproc)" --target xlqtool
TOOL=build/release/bin/xlqtool
D=data/demo/desk
PARAMS=data/quality/params.txt
mkdir -p build/demo
# OpenMP teams wait for each other without spinning: the render's worker threads
# and teams then do not burn the CPUs they share.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
echo "make demo: HDR render of $D (EV -2/0/+2, 320x436, reference EV 0)"
echo "parameter text: $PARAMS (the shipped quality settings; the library's own defaults differ)"
"$TOOL" render build/demo/desk --frames "$D/ev-2.nv21.yuv,$D/ev0.nv21.yuv,$D/ev+2.nv21.yuv" \
  --evs -2,0,2 --ref 1 --size 320x436 --params "$PARAMS" > build/demo/render.log
grep -E -- "^--[A-Za-z]|^---[A-Za-z]|^-xlqHdrRender-|^render:" build/demo/render.log | grep -v -- "^----" || true
echo "stage table and messages: build/demo/render.log"
echo "score (3-scale MEF-SSIM on luma against the bracket):"
"$TOOL" score --bracket "$D" build/demo/desk.nv21.yuv
echo "wrote build/demo/desk.png and build/demo/desk.nv21.yuv"
