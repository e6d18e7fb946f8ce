#!/usr/bin/env bash
# Installs the Debian packages the project needs, then fetches or renders the data of the
# real-data tests (label heavy) into build/. Idempotent and quick when everything is present:
# apt is called only for packages that are missing, data only when it is missing.
set -euo pipefail
# The tools whose output this script reads (dpkg's package states and architectures) run in the C
# locale, so that what it reads is the same whatever the user's language.
export LC_ALL=C
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
# The quality kit beside the project root renders real-scene brackets (when it is there).
QUALITY_KIT="$(cd "$ROOT/.." && pwd)/shared/quality"

PACKAGES=(
  # toolchain and build (ccache keeps repeated builds short)
  g++ cmake ninja-build make python3 binutils ccache
  # tests and benchmarks (valgrind: the memcheck stage)
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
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
  # AArch64 cross compiler for the build for the phone's processor
  g++-aarch64-linux-gnu
)
# The AArch64 stage links the four libraries against the target's own libraries (Debian's arm64
# packages, installed beside the amd64 ones) and runs small hosts of them under user-mode
# emulation. Their runtime libraries come with them (libc6:arm64, libstdc++6:arm64, libgomp1:arm64).
CROSS_PACKAGES=(libraw-dev:arm64 libgles-dev:arm64 libegl-dev:arm64 qemu-user-static)
if [ -f "$QUALITY_KIT/setup.sh" ]; then
  PACKAGES+=(pkg-config libopenexr-dev)  # what the kit's bracket maker builds with
fi


installed() {  # package[:arch]
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
cross_missing=()
for p in "${CROSS_PACKAGES[@]}"; do
  installed "$p" || cross_missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
if [ ${#cross_missing[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "install-deps: adding the arm64 architecture"
  $SUDO dpkg --add-architecture arm64
fi
if [ ${#missing[@]} -gt 0 ] || [ ${#cross_missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# A shared library of both architectures must be of one version, so apt may upgrade the amd64
# twin of an arm64 library; it must never remove a package the native stages use: --no-remove
# makes apt stop instead.
if [ ${#cross_missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${cross_missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends --no-remove "${cross_missing[@]}"
fi

# Test data, fetched from Debian packages (apt-get download + dpkg-deb, nothing installed).
# Best effort: a test whose data is missing fails and says so, and run-tests.sh under CI=true
# stops before the tests when something here is missing.
# XLQ_TESTDATA_DIR and XLQ_QUALITY_DIR name other folders for the data (the tests' CMake cache
# variables of the same names then point there).
DATA="${XLQ_TESTDATA_DIR:-$ROOT/build/testdata}"
QUALITY_OUT="${XLQ_QUALITY_DIR:-$ROOT/build/quality}"
mkdir -p "$DATA"
# apt-get download needs the package lists, which a fresh container may not have.
if ! apt-cache show rawtran-doc >/dev/null 2>&1; then
  $SUDO apt-get update -qq || true
fi
# A real camera raw file (Canon CR2) from rawtran-doc.
if [ ! -s "$DATA/IMG_5952.CR2" ]; then
  tmp=$(mktemp -d)
  if (cd "$tmp" && apt-get download -qq rawtran-doc >/dev/null 2>&1) &&
     dpkg-deb -x "$tmp"/rawtran-doc_*.deb "$tmp/x" 2>/dev/null &&
     cp "$tmp/x/usr/share/doc/rawtran/IMG_5952.CR2" "$DATA/"; then
    echo "install-deps: $DATA/IMG_5952.CR2"
  else
    echo "install-deps: could not fetch IMG_5952.CR2 (package rawtran-doc)" >&2
  fi
  rm -rf "$tmp"
fi
# The photos of the face and portrait tests.
"$ROOT/scripts/fetch-test-data.sh" "$DATA"
# The quality kit's brackets, rendered once into build/quality (the kit skips what exists).
if [ -f "$QUALITY_KIT/setup.sh" ]; then
  if sh "$QUALITY_KIT/setup.sh" "$QUALITY_OUT" >/dev/null; then
    echo "install-deps: quality brackets in $QUALITY_OUT/brackets"
  else
    echo "install-deps: the quality kit could not render its brackets ($QUALITY_KIT/setup.sh)" >&2
  fi
else
  echo "install-deps: no quality kit at $QUALITY_KIT: the tests on its brackets will fail" >&2
fi
