#!/usr/bin/env bash
# Writes the seeds of fuzz_file_source into seeds/: very short files in the
# containers and codecs a source is likely to be given, from ffmpeg's test
# sources (a few pictures, a tenth of a second of sound).
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p seeds
f() { ffmpeg -nostdin -v error -y "$@"; }
v="-f lavfi -i testsrc=size=32x24:rate=25"
a="-f lavfi -i sine=frequency=440:sample_rate=8000"
f $v $a -t 0.2 -c:v mpeg4 -q:v 10 -c:a pcm_s16le seeds/mpeg4-pcm.avi
f $v $a -t 0.2 -c:v mpeg2video -b:v 50k -c:a mp2 -ar 16000 -b:a 32k seeds/mpeg2-mp2.ts
f $v $a -t 0.2 -c:v mpeg1video -b:v 50k -c:a mp2 -ar 32000 -b:a 32k -f vob seeds/mpeg1-mp2.mpg
f -f lavfi -i testsrc=size=33x24:rate=30000/1001 $a -t 0.2 -c:v mjpeg -c:a pcm_u8 -ac 3 seeds/odd-width-3ch.mov
f -f lavfi -i testsrc=size=32x32:rate=50 -t 0.1 -vf "setfield=tff" -flags +ilme+ildct -c:v mpeg2video -b:v 50k -top 1 seeds/interlaced.m2v
f $a -t 0.1 -c:a pcm_s16le seeds/tone.wav
f $a -t 0.1 -c:a flac -ac 6 seeds/six-channels.flac
f $v -t 0.12 -vf "setsar=16/11" -c:v ffv1 seeds/ffv1-sar.mkv
