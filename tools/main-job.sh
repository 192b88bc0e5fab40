#!/usr/bin/env bash
# The main job from a fresh Debian machine: installs what building and running
# need, builds the program, the registration tool and the six plug-ins (no
# tests, no benchmarks), makes the source clip from ffmpeg's test sources when
# it is missing, transcodes, and says where the output is. The arguments are
# brackwell's (see README.md). VAV_BUILD_DIR chooses the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-packages.sh" "$root/tools/apt-packages-main.txt"

build=${VAV_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAV_BUILD_TESTS=OFF -DVAV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target brackwell regsvr Stravenne Quorvale Fenwrathe Dunmarrow Corrowin Hollicrest

source="" destination=""
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  case ${args[i]} in
    --source) source=${args[i + 1]} ;;
    --destination) destination=${args[i + 1]} ;;
  esac
done
if [ -n "$source" ] && [ ! -e "$source" ]; then
  echo "main job: $source is missing; making a 10-second clip (picture and sound) from ffmpeg's test sources"
  ffmpeg -v error -n -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 -ac 2 \
    -c:v mpeg4 -q:v 3 -c:a pcm_s16le "$source"
fi

started=$(mktemp)
trap 'rm -f "$started"' EXIT
status=0
"$build/bin/brackwell" "$@" || status=$?
# The program appends .mpg or .mp4 as the output stream asks.
if [ "$status" = 0 ] && [ -n "$destination" ]; then
  for f in "$destination" "$destination.mpg" "$destination.mp4"; do
    if [ -f "$f" ] && [ "$f" -nt "$started" ]; then echo "main job: the output is $(realpath "$f")"; fi
  done
fi
exit "$status"
