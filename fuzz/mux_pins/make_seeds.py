#!/usr/bin/env python3
"""Writes the seeds of fuzz_mux_pins into seeds/: a few pictures of MPEG-2
video (with B pictures, a sequence end code sent alone) or H.264 (with B
pictures), and MPEG audio in byte runs that do not follow frame borders, AC-3
or AAC, from ffmpeg's test sources, in the target's input layout, one seed per
filter and stream mix. Run it from anywhere; it needs ffmpeg."""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

AUDIO_PIN, TIMED, FORMAT_CHANGE, TIME_JUMP, OVERSIZE, END = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
TS, PS, PES, MP4 = 0, 1, 2, 3
MPEG2, H264, AVC1 = 0, 1, 2
MP3, MP1PAYLOAD, AC3, AAC = 0, 1, 3, 5


def ffmpeg(args, out):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + args + [out], check=True)
    with open(out, "rb") as f:
        return f.read()


def cut(es, starts_unit):
    """Cuts an Annex B stream before each start code for which starts_unit(code, seen) says so."""
    bounds = [0]
    seen = False
    i = 0
    while True:
        i = es.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(es):
            break
        begin, seen = starts_unit(es[i + 3], seen)
        if begin and i > 0:
            bounds.append(i)
        i += 3
    bounds.append(len(es))
    return [es[a:b] for a, b in zip(bounds, bounds[1:]) if b > a]


def mpeg2_pictures(es):
    def starts(code, seen):
        begin = code in (0xB3, 0xB8, 0x00) and seen
        if begin:
            seen = False
        if code == 0x00:
            seen = True
        return begin, seen
    return cut(es, starts)


def h264_units(es):
    # Access unit delimiters (nal_unit_type 9) open each unit.
    return cut(es, lambda code, seen: ((code & 0x1F) == 9, seen))


def header(filt, connect, video_subtype, frame_index, audio_pick, audio_rate):
    # shape, video (subtype, interlace 0, frame time index, bit rate bit),
    # width/16, height/16, aspect, audio pick, audio rate (200 byte/s steps),
    # output stream faults (none: a 4 MiB limit), first times (both clocks at 0).
    return bytes([filt | connect << 2, video_subtype | frame_index << 4 | 0x80, 4, 3, 0, audio_pick, audio_rate, 0, 0])


def record(flags, payload):
    return bytes([flags]) + struct.pack(">H", len(payload)) + payload


def runs(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def main():
    out_dir = os.path.join(HERE, "seeds")
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        src_v = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.32"]
        src_a = ["-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=0.2"]
        m2v = ffmpeg(src_v + ["-c:v", "mpeg2video", "-g", "6", "-bf", "2", "-f", "mpeg2video"],
                     os.path.join(tmp, "v.m2v"))
        h264 = ffmpeg(src_v + ["-c:v", "libx264", "-g", "8", "-bf", "2", "-x264-params", "aud=1",
                               "-pix_fmt", "yuv420p", "-f", "h264"], os.path.join(tmp, "v.h264"))
        mp2 = ffmpeg(src_a + ["-c:a", "mp2", "-b:a", "64k", "-f", "mp2"], os.path.join(tmp, "a.mp2"))
        ac3 = ffmpeg(src_a + ["-c:a", "ac3", "-b:a", "96k", "-f", "ac3"], os.path.join(tmp, "a.ac3"))
        aac = ffmpeg(src_a + ["-c:a", "aac", "-b:a", "64k", "-f", "adts"], os.path.join(tmp, "a.aac"))

    pictures = mpeg2_pictures(m2v)
    # The end code alone after the last picture, as some encoders send it.
    if pictures[-1].endswith(b"\x00\x00\x01\xb7"):
        pictures[-1] = pictures[-1][:-4]
    mpeg2_records = [record(TIMED, p) for p in pictures] + [record(0, b"\x00\x00\x01\xb7")]
    h264_records = [record(TIMED, u) for u in h264_units(h264)]
    # MPEG audio in runs of 500 bytes: the pin cuts them into frames.
    mp2_records = [record(AUDIO_PIN | TIMED, r) for r in runs(mp2, 500)]
    ac3_records = [record(AUDIO_PIN | TIMED, r) for r in runs(ac3, 384)]
    aac_records = [record(AUDIO_PIN | TIMED, r) for r in runs(aac, 300)]
    # An in-band change to 44.1 kHz mono Layer II halfway, then untimed runs.
    half = len(mp2_records) // 2
    change = [record(AUDIO_PIN | TIMED | FORMAT_CHANGE, bytes([MP3 | 1 << 3 | 1 << 6, 40]))]
    untimed = [record(AUDIO_PIN, r[3:]) for r in mp2_records[half:]]

    seeds = {
        "ts-mpeg2-mp2": header(TS, 0, MPEG2, 0, MP3, 40) + b"".join(mpeg2_records + mp2_records),
        "ts-h264-ac3": header(TS, 0, H264, 0, AC3, 60) + b"".join(h264_records + ac3_records),
        "ps-mpeg2-mp2-change": header(PS, 0, MPEG2, 0, MP1PAYLOAD, 40)
        + b"".join(mpeg2_records + mp2_records[:half] + change + untimed),
        "pes-mpeg2-only": header(PES, 1, MPEG2, 1, MP3, 40) + b"".join(mpeg2_records),
        "mp4-h264-aac": header(MP4, 0, AVC1, 0, AAC, 40) + b"".join(h264_records + aac_records),
        "mp4-mpeg2-mp2": header(MP4, 0, MPEG2, 0, MP3, 40) + b"".join(mpeg2_records + mp2_records),
        "mp4-audio-only": header(MP4, 2, MPEG2, 0, MP3, 40) + b"".join(mp2_records[:half] + change + untimed),
        "pes-far-clock": header(PES, 1, MPEG2, 0, MP3, 40)[:-1] + bytes([5]) + b"".join(mpeg2_records),
        "ts-oversize": header(TS, 0, MPEG2, 0, MP3, 40)
        + b"".join(mpeg2_records[:2] + [record(OVERSIZE | TIMED, pictures[2])] + mp2_records),
    }
    for name, data in seeds.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
