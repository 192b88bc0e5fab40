#!/usr/bin/env bash
# Runs m2mux next to ffmpeg -c copy and a plain copy on the same elementary
# streams and prints seconds and MB/s (output bytes) for each.
#   compare.sh M2MUX_BINARY VIDEO.m2v AUDIO.mp2 AUDIO.ac3 [WORKDIR]
set -euo pipefail
m2mux=$1 video=$2 audio=$3 ac3=$4 work=${5:-$(mktemp -d)}
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }
timed() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'; }
sync_out() { sync; }

sync_out
s=$(timed cp "$video" "$work/copy.m2v"); b=$(stat -c %s "$work/copy.m2v")
echo "plain copy of the video: ${s}s $(rate "$b" "$s") MB/s"
for t in pes ps ts tts; do
  s=$(timed "$m2mux" --type $t --video "$video" --audio "$audio" --ac3 "$ac3" "$work/out.$t")
  b=$(stat -c %s "$work/out.$t")
  line=$("$m2mux" --type $t --video "$video" --audio "$audio" --ac3 "$ac3" "$work/out.$t" | tail -1)
  echo "m2mux $t: whole run ${s}s $(rate "$b" "$s") MB/s; multiplexing alone: $line"
done
for f in vob mpegts; do
  s=$(timed ffmpeg -nostdin -v error -y -fflags +genpts -i "$video" -i "$audio" -i "$ac3" -map 0 -map 1 -map 2 -c copy -f $f "$work/ff.$f")
  b=$(stat -c %s "$work/ff.$f")
  echo "ffmpeg -c copy -f $f: ${s}s $(rate "$b" "$s") MB/s"
done
