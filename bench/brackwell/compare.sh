#!/bin/sh
# The program's main job against the equivalent ffmpeg command.
#   compare.sh BUILD [RUNS] [CLIP]
# BUILD is a build folder (bin/brackwell, bin/registry.bat, plugins/). CLIP
# defaults to a 30 s 1080p25 H.264 + AAC clip made once from ffmpeg's test
# sources (kept as $TMPDIR/brackwell-bench-1080p.mp4). Prints whole-process wall
# and user + system cpu seconds of RUNS back-to-back pairs (brackwell with its
# default settings into an MPEG-2 program stream, then
# ffmpeg -c:v mpeg2video -b:v 10M -c:a mp2 -b:a 320k -f vob), the medians, the
# median of the per-pair ratios, the load average at start and end, and the
# per-plane PSNR of both outputs against the source.
set -eu
build=$(CDPATH= cd -- "$1" && pwd)
runs=${2:-5}
clip=${3:-${TMPDIR:-/tmp}/brackwell-bench-1080p.mp4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -f "$clip" ]; then
  echo "making $clip (30 s, 1920x1080, 25 fps, H.264 + AAC)"
  ffmpeg -v error -n -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 \
    -c:v libx264 -preset fast -crf 20 -pix_fmt yuv420p -c:a aac -b:a 192k -ac 2 "$clip"
fi

VAV_REGISTRY="$work/registry"
export VAV_REGISTRY
sh "$build/bin/registry.bat" >/dev/null

timed() { # command...: "wall cpu" seconds of one whole run (cpu = user + system)
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  tail -n 1 "$work/time" | awk '{printf "%s %.2f", $1, $2 + $3}'
}
median() { echo "$@" | tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
psnr() { # output: per-plane PSNR against the clip
  ffmpeg -nostdin -i "$1" -i "$clip" -lavfi psnr -f null - 2>&1 | grep -o 'PSNR y:[0-9.]* u:[0-9.]* v:[0-9.]*' | tail -n 1
}

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
i=0 ours_w='' ours_c='' ff_w='' ff_c='' wall_r='' cpu_r=''
while [ "$i" -lt "$runs" ]; do
  a=$(timed "$build/bin/brackwell" --no-progress --source "$clip" --destination "$work/ours.mpg" \
    --select "Output Stream=MPEG2 Program")
  b=$(timed ffmpeg -nostdin -v error -y -i "$clip" -c:v mpeg2video -b:v 10M -c:a mp2 -b:a 320k -f vob "$work/ffmpeg.vob")
  set -- $a $b
  echo "pair $((i + 1)): brackwell $1 s (cpu $2 s)  ffmpeg $3 s (cpu $4 s)  ratio $(echo "$1 $3" | awk '{printf "%.3f", $1 / $2}')"
  ours_w="$ours_w $1" ours_c="$ours_c $2" ff_w="$ff_w $3" ff_c="$ff_c $4"
  wall_r="$wall_r $(echo "$1 $3" | awk '{print $1 / $2}')" cpu_r="$cpu_r $(echo "$2 $4" | awk '{print $1 / $2}')"
  i=$((i + 1))
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "median wall: brackwell $(median $ours_w) s, ffmpeg $(median $ff_w) s; median pair ratio $(median $wall_r)"
echo "median cpu:  brackwell $(median $ours_c) s, ffmpeg $(median $ff_c) s; median pair ratio $(median $cpu_r)"
echo "brackwell $(psnr "$work/ours.mpg")"
echo "ffmpeg    $(psnr "$work/ffmpeg.vob")"
