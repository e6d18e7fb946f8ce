#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent and quick when everything
# is present: apt is called only for packages that are missing.
set -euo pipefail

PACKAGES=(
  # toolchain and build (ccache keeps repeated builds short)
  g++ cmake ninja-build make python3 binutils ccache
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # runtime libraries
  libhwy-dev libomp-14-dev
  # reference libraries used only by tests and benchmarks
  libopencv-dev libeigen3-dev libssl-dev opencv-data
  # PNG files of the command-line tool (render input and output, score input)
  libpng-dev
  # OpenGL ES 3 / EGL on Mesa (software rasteriser) and GLM
  libgles-dev libegl-dev libegl-mesa0 libgl1-mesa-dri libglm-dev
  # model container format and CPU convolution kernels
  libflatbuffers-dev flatbuffers-compiler libxnnpack-dev libpthreadpool-dev
  # raw decoding, OpenCL on the CPU
  libraw-dev ocl-icd-opencl-dev pocl-opencl-icd
  # clang and libFuzzer for the fuzz targets
  clang libclang-rt-14-dev
  # AArch64 cross compiler for the compile check of the phone's processor
  g++-aarch64-linux-gnu
)

# Test data fetched, not installed: a real camera raw file from Debian's rawtran-doc package,
# extracted into build/testdata (best effort; the test that needs it says when it is missing).
fetch_test_data() {
  local root dest tmp
  root="$(cd "$(dirname "$0")/.." && pwd)"
  dest="$root/build/testdata"
  [ -f "$dest/IMG_5952.CR2" ] && return 0
  command -v apt-get >/dev/null 2>&1 || return 0
  mkdir -p "$dest"
  tmp=$(mktemp -d)
  if (cd "$tmp" && apt-get download -qq rawtran-doc >/dev/null 2>&1) &&
     dpkg-deb -x "$tmp"/rawtran-doc_*.deb "$tmp/x" 2>/dev/null; then
    cp "$tmp/x/usr/share/doc/rawtran/IMG_5952.CR2" "$dest/" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  return 0
}
fetch_test_data

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
