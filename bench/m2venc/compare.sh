#!/bin/sh
# Speed and quality of m2venc against ffmpeg's mpeg2video, one thread each,
# then m2venc's thread scaling.
#   compare.sh M2VENC CLIP.y4m BITRATE [RUNS] [GOP KEY_DISTANCE]
# Without GOP and KEY_DISTANCE both code intra only (-g 1 -bf 0). With them,
# ffmpeg codes -g GOP -bf KEY_DISTANCE-1 -maxrate 9.8M -bufsize 1835k, m2venc
# --gop GOP --key-distance KEY_DISTANCE; m2venc is then also run at ffmpeg's
# actual bit rate, so the two PSNR figures compare at the same rate.
# Prints, per encoder, whole-run frames per second (best of RUNS, reading the
# clip included), kbit/s and PSNR; for m2venc also its own encode-only figure.
set -eu
m2venc=$1 clip=$2 rate=$3 runs=${4:-3} gop=${5:-1} m=${6:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$clip")
fps_of() { # command...: best wall-clock frames per second over the runs
  best=0
  i=0
  while [ $i -lt "$runs" ]; do
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    best=$(echo "$frames $s $e $best" | awk '{f=$1/($3-$2); print (f>$4)?f:$4}')
    i=$((i+1))
  done
  echo "$best"
}
psnr_of() {
  ffmpeg -nostdin -hide_banner -i "$1" -i "$clip" \
    -lavfi "[0:v]setpts=N/25/TB[a];[1:v]setpts=N/25/TB[b];[a][b]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR y:\([0-9.]*\).*average:\([0-9.]*\).*/y=\1 avg=\2/p'
}
kbps_of() { echo "$(stat -c %s "$1") $frames" | awk '{printf "%.0f", $1*8*25/$2/1000}'; }

ours="--gop $gop --key-distance $m"
if [ "$gop" -gt 1 ]; then
  theirs="-g $gop -bf $((m - 1)) -maxrate 9.8M -bufsize 1835k"
else
  theirs="-g 1 -bf 0"
fi
f1=$(fps_of "$m2venc" $ours --bitrate "$rate" --threads 1 "$clip" "$work/m2venc.m2v")
echo "m2venc  threads=1 fps=$f1 kbps=$(kbps_of "$work/m2venc.m2v") $(psnr_of "$work/m2venc.m2v")"
f2=$(fps_of ffmpeg -nostdin -v error -y -threads 1 -i "$clip" -c:v mpeg2video $theirs -b:v "$rate" -threads 1 \
  -f mpeg2video "$work/ffmpeg.m2v")
k2=$(kbps_of "$work/ffmpeg.m2v")
echo "ffmpeg  threads=1 fps=$f2 kbps=$k2 $(psnr_of "$work/ffmpeg.m2v")"
"$m2venc" $ours --bitrate "${k2}000" --threads 1 "$clip" "$work/same.m2v" >/dev/null
echo "m2venc  at ffmpeg's rate: kbps=$(kbps_of "$work/same.m2v") $(psnr_of "$work/same.m2v")"
for t in 1 2 4; do
  ft=$(fps_of "$m2venc" $ours --bitrate "$rate" --threads $t "$clip" "$work/m2venc$t.m2v")
  own=$("$m2venc" $ours --bitrate "$rate" --threads $t "$clip" "$work/m2venc$t.m2v" | tail -1)
  echo "m2venc  threads=$t fps=$ft (encoder calls only: $own)"
done
