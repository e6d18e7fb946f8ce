#!/usr/bin/env bash
# Fetches the real photos of the AI tests from Debian packages (apt-get download +
# dpkg-deb, nothing installed) into build/testdata (or $1); scripts/install-deps.sh runs it.
# A test whose photo is missing fails with a message that says so.
#   astronaut.png         python3-skimage
#   grace_hopper.jpg      python-matplotlib-data
#   haarcascade_frontalface_default.xml  opencv-data
#   solvay1927.jpg        visp-images-data (the 1280 x 881 group photo; a 75 MB package)
#   visp-cube/image.00NN.pgm  visp-images-data: the first 100 frames of the handheld "cube" sequence
#   vtest.avi             opencv-doc: fixed camera, people walking
#   visp-mire2/image.NNNN.pgm  visp-images-data: the 501 frames of "mire-2" (a box moved by hand
#                         before a static background)
set -euo pipefail
# The tools whose output this script reads (find over the unpacked packages) run in the C locale, so
# that what it reads is the same whatever the user's language.
export LC_ALL=C
here="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$here/build/testdata}"
mkdir -p "$dest"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fetch() {  # package, path pattern inside the package, output name
  local pkg="$1" pattern="$2" out="$3"
  [ -s "$dest/$out" ] && return 0
  (cd "$work" && apt-get download "$pkg" >/dev/null 2>&1) || { echo "fetch-test-data: cannot download $pkg" >&2; return 0; }
  mkdir -p "$work/$pkg"
  dpkg-deb -x "$work"/"$pkg"_*.deb "$work/$pkg"
  local f
  f="$(find "$work/$pkg" -path "$pattern" | head -n 1)"
  if [ -n "$f" ]; then
    cp "$f" "$dest/$out"
    echo "fetch-test-data: $dest/$out"
  else
    echo "fetch-test-data: $pattern not found in $pkg" >&2
  fi
}

fetch_frames() {  # package, folder inside the package, file glob, output folder
  local pkg="$1" folder="$2" glob="$3" out="$4"
  [ -d "$dest/$out" ] && [ -n "$(ls -A "$dest/$out" 2>/dev/null)" ] && return 0
  # The package may already be here from a single-file fetch.
  ls "$work"/"$pkg"_*.deb >/dev/null 2>&1 ||
    (cd "$work" && apt-get download "$pkg" >/dev/null 2>&1) || { echo "fetch-test-data: cannot download $pkg" >&2; return 0; }
  mkdir -p "$work/$pkg" "$dest/$out"
  dpkg-deb --fsys-tarfile "$work"/"$pkg"_*.deb | tar -x -C "$work/$pkg" --wildcards "$folder/$glob"
  cp "$work/$pkg"/$folder/$glob "$dest/$out/" && echo "fetch-test-data: $dest/$out"
  rm -rf "${work:?}/$pkg"  # the package itself stays for a further folder (removed on exit)
}

fetch python3-skimage "*/data/astronaut.png" astronaut.png
fetch python-matplotlib-data "*/grace_hopper.jpg" grace_hopper.jpg
fetch opencv-data "*/haarcascades/haarcascade_frontalface_default.xml" haarcascade_frontalface_default.xml
fetch visp-images-data "*/Solvay/Solvay_conference_1927_Version2_1280x881.jpg" solvay1927.jpg
fetch_frames visp-images-data ./usr/share/visp-images-data/ViSP-images/cube "image.00[0-9][0-9].pgm" visp-cube
fetch_frames visp-images-data ./usr/share/visp-images-data/ViSP-images/mire-2 "image.0[0-9][0-9][0-9].pgm" visp-mire2
fetch opencv-doc "*/examples/data/vtest.avi" vtest.avi
