#!/usr/bin/env bash
# output-md5s.sh BUILD_DIR OUT_DIR — encodes/multiplexes a fixed set of inputs with the
# bench tools and the program of BUILD_DIR, writes the outputs to OUT_DIR and
# prints "md5  name" per output. Inputs are made once (ffmpeg test sources) in
# $VAV_MD5_INPUTS (default $TMPDIR/vav-output-md5s-inputs) and reused, so two
# trees compare on the same bytes.
set -euo pipefail
build=$(realpath "$1"); out=$2
in=${VAV_MD5_INPUTS:-${TMPDIR:-/tmp}/vav-output-md5s-inputs}
mkdir -p "$in" "$out"
bin=$build/bin
[ -x "$bin/m2venc" ] || bin=$build
find_tool() { find "$build" -type f -name "$1" -perm -u+x | head -1; }
M2VENC=$(find_tool m2venc); M2MUX=$(find_tool m2mux); MP4MUX=$(find_tool mp4mux)
MPAENC=$(find_tool mpaenc); BRACKWELL=$(find_tool brackwell)
ff() { ffmpeg -v error -nostdin -y "$@"; }
if [ ! -f "$in/done" ]; then
  ff -f lavfi -i testsrc2=size=720x576:rate=25:duration=1 -pix_fmt yuv420p "$in/sd.y4m"
  ff -f lavfi -i testsrc2=size=720x480:rate=30000/1001:duration=1 -pix_fmt yuv420p "$in/ntsc.y4m"
  ff -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -c:a pcm_s16le "$in/a.wav"
  ff -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -c:a ac3 -b:a 192k "$in/a.ac3"
  ff -f lavfi -i testsrc2=size=720x576:rate=25:duration=2 \
     -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 2 \
     -c:v mpeg4 -q:v 3 -c:a pcm_s16le "$in/clip.avi"
  touch "$in/done"
fi
q() { "$@" >/dev/null 2>&1 || { echo "FAILED: $*" >&2; exit 1; }; }
# Video: SD progressive frame pictures; NTSC interlaced field pictures; 4:2:2 at High profile.
q "$M2VENC" --bitrate 6000000 --gop 12 --key-distance 3 "$in/sd.y4m" "$out/sd.m2v"
q "$M2VENC" --bitrate 6000000 --interlace 1 --field-pictures 1 "$in/ntsc.y4m" "$out/field.m2v"
q "$M2VENC" --bitrate 6000000 --interlace 1 "$in/sd.y4m" "$out/interlaced.m2v"
# Audio: Layer II and Layer III.
q "$MPAENC" --layer 2 --bitrate 192000 "$in/a.wav" "$out/a.mp2"
q "$MPAENC" --layer 3 --bitrate 128000 "$in/a.wav" "$out/a.mp3"
# MPEG-2 systems: PES, PS, TS, TTS of video+audio; PS and TS also with AC-3 and LPCM (private stream 1).
for t in pes ps ts tts; do q "$M2MUX" --type $t --video "$out/sd.m2v" --audio "$out/a.mp2" "$out/mux.$t"; done
for t in ps ts; do q "$M2MUX" --type $t --video "$out/field.m2v" --audio "$out/a.mp3" --ac3 "$in/a.ac3" --lpcm "$in/a.wav" "$out/mux-priv.$t"; done
# MP4: three layouts.
for l in direct temp fragmented; do q "$MP4MUX" --layout $l --video "$out/sd.m2v" --audio "$out/a.mp2" "$out/mux-$l.mp4"; done
# The program: 2 s clip into program stream, transport stream and MP4.
reg=$(mktemp -d); trap 'rm -rf "$reg"' EXIT
for s in "MPEG2 Program:prog" "MPEG2 Transport:trans" "MP4 packets:mp4"; do
  VAV_REGISTRY=$reg q "$BRACKWELL" --source "$in/clip.avi" --destination "$out/brackwell-${s#*:}" --select "Output Stream=${s%%:*}"
done
# MP4 files carry the run's wall clock in mvhd/tkhd/mdhd: hashed with those times zeroed.
for f in $(cd "$out" && ls | sort); do
  case $f in
    *.mp4) echo "$(python3 "$(dirname "$0")/mp4_untime.py" "$out/$f" | md5sum | cut -d' ' -f1)  $f (times zeroed)" ;;
    *) (cd "$out" && md5sum "$f") ;;
  esac
done
