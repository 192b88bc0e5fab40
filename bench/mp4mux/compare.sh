#!/bin/sh
# Compares mp4mux with `ffmpeg -c copy` on the same elementary streams:
#   compare.sh MP4MUX VIDEO AUDIO [WORKDIR]
# temp layout vs -movflags +faststart, fragmented vs -movflags frag_keyframe,
# direct vs plain mp4; wall time includes finishing the file. Best of 3.
# MP4MUX_FRAGMENT_LIMITS=FIRST,LATER passes smaller fragment limits (short
# clips never fill the 1,000,000-byte first movie box).
set -e
mux=$1; video=$2; audio=$3; dir=${4:-$(mktemp -d)}
bytes() { stat -c %s "$1"; }
best() {  # best wall time of 3 runs of "$@"
  b=999999
  for i in 1 2 3; do
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    b=$(echo "$e - $s" | bc -l | awk -v b="$b" '{ print ($1 < b) ? $1 : b }')
  done
  echo "$b"
}
for layout in direct temp fragmented; do
  case $layout in
    direct) flags="";;
    temp) flags="-movflags +faststart";;
    fragmented) flags="-movflags frag_keyframe";;
  esac
  extra=""
  if [ $layout = fragmented ] && [ -n "$MP4MUX_FRAGMENT_LIMITS" ]; then extra="--fragment-limits $MP4MUX_FRAGMENT_LIMITS"; fi
  t1=$(best "$mux" --layout $layout $extra --video "$video" --audio "$audio" "$dir/ours_$layout.mp4")
  t2=$(best ffmpeg -nostdin -v error -y -i "$video" -i "$audio" -map 0 -map 1 -c copy $flags "$dir/ffmpeg_$layout.mp4")
  b1=$(bytes "$dir/ours_$layout.mp4"); b2=$(bytes "$dir/ffmpeg_$layout.mp4")
  printf '%-10s mp4mux %8.3f s %7.1f MB/s %10d bytes | ffmpeg %8.3f s %7.1f MB/s %10d bytes\n' \
    $layout "$t1" "$(echo "$b1 / $t1 / 1000000" | bc -l)" "$b1" "$t2" "$(echo "$b2 / $t2 / 1000000" | bc -l)" "$b2"
done
