#!/usr/bin/env bash
# Renders every scene of the quality kit (still, shaken and moving bracket) with one parameter
# text and prints the kit's scores, one row per bracket:
#   scripts/quality-sweep.sh [PARAMS] [OUTDIR]
# PARAMS defaults to data/quality/params.txt, OUTDIR to build/quality-sweep. The brackets and
# the scorer come from build/quality or XLQ_QUALITY_DIR, as for the tests (scripts/install-deps.sh
# renders them); the renders use
# build/release/bin/xlqtool (XLQTOOL overrides). At most JOBS renders (default 3) run at once.
set -euo pipefail
# The tools whose output this script reads (the scorer's lines, awk and sed over the bracket
# records) run in the C locale, so that what it reads is the same whatever the user's language.
export LC_ALL=C
cd "$(dirname "$0")/.."
PARAMS=${1:-data/quality/params.txt}
OUT=${2:-build/quality-sweep}
TOOL=${XLQTOOL:-build/release/bin/xlqtool}
KIT=${XLQ_QUALITY_DIR:-${QUALITY_DIR:-build/quality}}
JOBS=${JOBS:-3}
SCENES=${SCENES:-"Desk StillLife city courtyard forest night studio sunset"}
VARIANTS=${VARIANTS:-"static shift motion"}
[ -x "$TOOL" ] || { echo "quality-sweep: no $TOOL (build the xlqtool target)" >&2; exit 1; }
[ -x "$KIT/bin/score" ] || { echo "quality-sweep: no scorer at $KIT/bin/score" >&2; exit 1; }
[ -f "$PARAMS" ] || { echo "quality-sweep: no parameter text $PARAMS" >&2; exit 1; }
mkdir -p "$OUT"
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}

render_one() {
  local tag=$1 dir="$KIT/brackets/$1" w h
  read -r w h < <(awk '/^size:/ {print $2, $3; exit}' "$dir/bracket.txt")
  if ! "$TOOL" render "$OUT/$tag" --frames "$dir/ev-2.nv21.yuv,$dir/ev0.nv21.yuv,$dir/ev+2.nv21.yuv" \
      --evs -2,0,2 --ref 1 --size "${w}x${h}" --params "$PARAMS" > "$OUT/$tag.log" 2>&1; then
    echo "{\"error\": \"render failed, see $OUT/$tag.log\"}" > "$OUT/$tag.score"
    return
  fi
  "$KIT/bin/score" --bracket "$dir" "$OUT/$tag.nv21.yuv" | grep '"fused"' | tail -1 > "$OUT/$tag.score"
}

pids=()
for s in $SCENES; do
  for v in $VARIANTS; do
    [ -d "$KIT/brackets/$s-$v" ] || continue
    render_one "$s-$v" &
    pids+=($!)
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  done
done
wait

field() { sed -n "s/.*\"$1\": *\([-0-9.]*\).*/\1/p" "$2"; }
echo "parameter text: $PARAMS"
printf '%-18s %8s %8s %8s %8s\n' bracket mef_ms ghost_ms clip_lo clip_hi
for s in $SCENES; do
  for v in $VARIANTS; do
    f="$OUT/$s-$v.score"
    [ -f "$f" ] || continue
    if grep -q error "$f"; then printf '%-18s %s\n' "$s-$v" "$(cat "$f")"; continue; fi
    printf '%-18s %8s %8s %8s %8s\n' "$s-$v" "$(field mef_ms "$f")" "$(field ghost_ms "$f")" \
      "$(field clip_lo "$f")" "$(field clip_hi "$f")"
  done
done
