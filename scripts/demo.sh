#!/usr/bin/env bash
# Builds everything and runs the main job of what exists so far.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
"$ROOT/scripts/install-deps.sh"
mkdir -p build
cmake -S "$ROOT" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release > build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
cmake --build build/release -j "$(nproc)"
mkdir -p build/demo
echo "make demo: writes the HDR engine's default parameter text and checks it, packs it into an"
echo "enciphered parameter container, initialises libxlqfuse from it, adds a bracket of synthetic"
echo "frames and tears the library down. The merge itself (xlqHdrRender) is not built yet, so no"
echo "merged image is written."
TOOL=build/release/bin/xlqtool
if [ -x "$TOOL" ]; then
  "$TOOL" demo build/demo
else
  echo "xlqtool is not built yet"; exit 1
fi
