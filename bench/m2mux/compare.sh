#!/usr/bin/env bash
# Runs m2mux next to ffmpeg -c copy and a plain copy on the same elementary
# streams; prints, for each, wall seconds, CPU seconds (user+system, steadier
# on a busy machine) and output MB per wall second (whole-process timings),
# then m2mux's speed against ffmpeg's and the systems checker's verdict on
# m2mux's outputs (m2check next to m2mux).
#   compare.sh M2MUX_BINARY VIDEO.m2v AUDIO.mp2 AUDIO.ac3 [WORKDIR]
set -euo pipefail
m2mux=$1 video=$2 audio=$3 ac3=$4 work=${5:-$(mktemp -d)}
m2check=$(dirname "$m2mux")/m2check
TIMEFORMAT='%R %U %S'
declare -A wall
measure() { # label output command...
  local label=$1 out=$2; shift 2
  local t; t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  local b; b=$(stat -c %s "$out")
  wall[$label]=${t%% *}
  awk -v l="$label" -v t="$t" -v b="$b" 'BEGIN { split(t, a, " ");
    printf "%-26s wall %.3fs cpu %.3fs %7.1f MB/s (%d bytes)\n", l, a[1], a[2] + a[3], b / 1e6 / a[1], b }'
}
measure "plain copy (video)" "$work/copy.m2v" cp "$video" "$work/copy.m2v"
for t in pes ps ts tts; do
  measure "m2mux $t" "$work/out.$t" "$m2mux" --type $t --video "$video" --audio "$audio" --ac3 "$ac3" "$work/out.$t"
done
for f in vob mpegts; do
  measure "ffmpeg -c copy -f $f" "$work/ff.$f" ffmpeg -nostdin -v error -y -fflags +genpts -i "$video" -i "$audio" \
    -i "$ac3" -map 0 -map 1 -map 2 -c copy -f $f "$work/ff.$f"
done
awk -v a="${wall[m2mux ps]}" -v b="${wall[ffmpeg -c copy -f vob]}" 'BEGIN { printf "program stream: m2mux %.2fx as fast as ffmpeg\n", b / a }'
awk -v a="${wall[m2mux ts]}" -v b="${wall[ffmpeg -c copy -f mpegts]}" 'BEGIN { printf "transport stream: m2mux %.2fx as fast as ffmpeg\n", b / a }'
if [ -x "$m2check" ]; then
  for t in pes ps ts tts; do
    echo "m2check $t:"
    "$m2check" $t "$work/out.$t" | sed 's/^/  /' || true
  done
fi
