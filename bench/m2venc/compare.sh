#!/bin/sh
# Speed and quality of m2venc against ffmpeg's mpeg2video, one thread each,
# then m2venc's thread scaling.
#   compare.sh M2VENC CLIP.y4m BITRATE [RUNS] [GOP KEY_DISTANCE]
#   compare.sh --table M2VENC SD.y4m HD.y4m [RUNS]
# The --table form prints, in one run, the time ratios m2venc / ffmpeg
# (whole-process wall time and user + system cpu time, medians over RUNS
# pairs run back to back; the cpu ratio holds up better on a loaded machine) for
# GOP 15, M = 3 at 3, 8 and 12 Mbit/s on SD.y4m and 25 Mbit/s on HD.y4m with
# one thread, at 4 threads each, intra only at 10 Mbit/s, then m2venc's frames
# per second at 1, 2, 4 and 8 threads on SD.y4m and HD.y4m and the PSNR of
# each rate. The thread figures read the clip on a thread of their own
# (--read-ahead), so they show how the encoder scales, not how fast one
# thread reads the file.
# Without GOP and KEY_DISTANCE both code intra only (-g 1 -bf 0). With them,
# ffmpeg codes -g GOP -bf KEY_DISTANCE-1 -maxrate 9.8M -bufsize 1835k, m2venc
# --gop GOP --key-distance KEY_DISTANCE; m2venc is then also run at ffmpeg's
# actual bit rate, so the two PSNR figures compare at the same rate.
# Prints, per encoder, whole-run frames per second (best of RUNS, reading the
# clip included), kbit/s and PSNR; for m2venc also its own encode-only figure.
set -eu
if [ "${1:-}" = --table ]; then
  m2venc=$2 sd=$3 hd=$4 runs=${5:-3}
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  wall() { # command...: wall seconds of one whole run
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    echo "$s $e" | awk '{print $2-$1}'
  }
  timed() { # command...: "wall cpu" seconds of one whole run (cpu = user + system)
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>&1
    tail -n 1 "$work/time" | awk '{printf "%s %.2f", $1, $2 + $3}'
  }
  median() { echo "$@" | tr ' ' '\n' | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
  ratio() { # "m2venc args" threads "ffmpeg output args" clip: medians of per-pair wall and cpu time ratios
    i=0 walls='' cpus=''
    while [ $i -lt "$runs" ]; do
      # shellcheck disable=SC2086
      a=$(timed "$m2venc" $1 "$4" "$work/a.m2v")
      # shellcheck disable=SC2086
      b=$(timed ffmpeg -nostdin -v error -y -threads "$2" -i "$4" -c:v mpeg2video $3 -threads "$2" -f mpeg2video "$work/b.m2v")
      walls="$walls $(echo "$a $b" | awk '{printf "%.3f", $1/$3}')"
      cpus="$cpus $(echo "$a $b" | awk '{printf "%.3f", ($4 > 0) ? $2/$4 : 0}')"
      i=$((i+1))
    done
    # shellcheck disable=SC2086
    echo "$(median $walls) | $(median $cpus) |"
  }
  psnr() { # stream clip
    ffmpeg -nostdin -hide_banner -i "$1" -i "$2" \
      -lavfi "[0:v]setpts=N/25/TB[a];[1:v]setpts=N/25/TB[b];[a][b]psnr" -f null - 2>&1 |
      sed -n 's/.*PSNR.*average:\([0-9.]*\).*/\1/p'
  }
  gop="--gop 15 --key-distance 3"
  # The clips are dropped from the page cache and read back once, so every
  # run reads them from a cache filled by one sequential read. How the cache
  # came to hold a file matters: the same clip cached in small pieces (as a
  # program writing it leaves it) took three times the kernel time to read,
  # time the reading thread takes from the band threads on a full machine.
  for c in "$sd" "$hd"; do
    dd if="$c" iflag=nocache count=0 status=none
    cat "$c" >/dev/null
  done
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "| case | m2venc / ffmpeg mpeg2video, wall time ratio | cpu time ratio |"
  echo "|---|---|---|"
  for r in 3 8 12; do
    echo "| 1 thread, $r Mbit/s | $(ratio "$gop --bitrate ${r}000000 --threads 1" 1 "-g 15 -bf 2 -b:v ${r}M" "$sd")"
  done
  echo "| 1 thread, 1080p 25 Mbit/s | $(ratio "$gop --bitrate 25000000 --threads 1" 1 "-g 15 -bf 2 -b:v 25M" "$hd")"
  for r in 3 8 12; do
    echo "| 4 threads, $r Mbit/s | $(ratio "$gop --bitrate ${r}000000 --threads 4" 4 "-g 15 -bf 2 -b:v ${r}M" "$sd")"
  done
  echo "| intra only, 10 Mbit/s | $(ratio "--gop 1 --key-distance 1 --bitrate 10000000 --threads 1" 1 "-g 1 -bf 0 -b:v 10M" "$sd")"
  sdf=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$sd")
  hdf=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$hd")
  line="m2venc 8 Mbit/s frames/s (whole process, read-ahead) by threads:"
  for t in 1 2 4 8; do
    # shellcheck disable=SC2086
    w=$(wall "$m2venc" --read-ahead $gop --bitrate 8000000 --threads $t "$sd" "$work/a.m2v")
    line="$line $t: $(echo "$sdf $w" | awk '{printf "%.0f", $1/$2}')"
  done
  echo "$line"
  # Also m2venc's own figure (encoder calls only), which the reading thread
  # does not bound. The thread counts take turns within each run, and the
  # 8 vs 1 figure is the median of the runs' own ratios, so a drift of the
  # machine's speed moves both sides alike.
  ratios='' owns=''
  i=0
  while [ $i -lt "$runs" ]; do
    for t in 1 2 4 8; do
      s=$(date +%s.%N)
      # shellcheck disable=SC2086
      f=$("$m2venc" --read-ahead $gop --bitrate 25000000 --threads $t "$hd" "$work/a.m2v" | sed -n 's/^fps=\([0-9.]*\).*/\1/p')
      e=$(date +%s.%N)
      w=$(echo "$s $e" | awk '{print $2-$1}')
      echo "$w" >>"$work/wall$t"
      echo "$f" >>"$work/fps$t"
      [ $t = 1 ] && w1=$w f1=$f
    done
    ratios="$ratios $(echo "$w1 $w" | awk '{printf "%.3f", $1/$2}')"
    owns="$owns $(echo "$f $f1" | awk '{printf "%.3f", $1/$2}')"
    i=$((i+1))
  done
  line="m2venc 1080p 25 Mbit/s frames/s (whole process, read-ahead, median of $runs) by threads:"
  own="m2venc 1080p 25 Mbit/s frames/s (encoder calls only, median of $runs) by threads:"
  for t in 1 2 4 8; do
    line="$line $t: $(echo "$hdf $(median "$(cat "$work/wall$t")")" | awk '{printf "%.1f", $1/$2}')"
    own="$own $t: $(median "$(cat "$work/fps$t")")"
  done
  echo "$line"
  echo "$own"
  # shellcheck disable=SC2086
  echo "m2venc 1080p 25 Mbit/s, 8 threads: $(median $ratios) x one thread whole process (runs: $(echo $ratios | tr ' ' '\n' | sort -n | tr '\n' ' ' | sed 's/ $//')), $(median $owns) x encoder calls only ($hdf frames)"
  echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  for r in 3 8 12; do
    # shellcheck disable=SC2086
    "$m2venc" $gop --bitrate ${r}000000 --threads 1 "$sd" "$work/a.m2v" >/dev/null
    ffmpeg -nostdin -v error -y -threads 1 -i "$sd" -c:v mpeg2video -g 15 -bf 2 -b:v ${r}M -threads 1 -f mpeg2video "$work/b.m2v"
    echo "PSNR at $r Mbit/s: m2venc $(psnr "$work/a.m2v" "$sd") dB, ffmpeg $(psnr "$work/b.m2v" "$sd") dB"
  done
  # shellcheck disable=SC2086
  "$m2venc" $gop --bitrate 25000000 --threads 1 "$hd" "$work/a.m2v" >/dev/null
  echo "PSNR 1080p at 25 Mbit/s: m2venc $(psnr "$work/a.m2v" "$hd") dB"
  exit 0
fi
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
