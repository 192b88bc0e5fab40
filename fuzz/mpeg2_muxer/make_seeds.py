#!/usr/bin/env python3
"""Writes the seeds of fuzz_mpeg2_muxer into seeds/: a few pictures of MPEG-2
video (with B pictures) and frames of MPEG audio, AC-3 and LPCM from ffmpeg's
test sources, cut into access units in the target's input layout, one seed
per output type. Run it from anywhere; it needs ffmpeg."""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def ffmpeg(args, out):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + args + [out], check=True)
    with open(out, "rb") as f:
        return f.read()


def pictures(es):
    """Cuts an MPEG-2 video stream before each header group that follows a picture."""
    starts = []
    seen_picture = False
    i = 0
    while True:
        i = es.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(es):
            break
        code = es[i + 3]
        if code in (0xB3, 0xB8, 0x00) and seen_picture:
            starts.append(i)
            seen_picture = False
        if code == 0x00:
            seen_picture = True
        i += 3
    bounds = [0] + starts + [len(es)]
    units = []
    for a, b in zip(bounds, bounds[1:]):
        unit = es[a:b]
        p = unit.find(b"\x00\x00\x01\x00")
        kind = (unit[p + 5] >> 3) & 7 if p >= 0 and p + 5 < len(unit) else 0
        units.append((unit, kind))
    return units


def track(kind, code_index, rate_kbit, timing, layout, extra):
    # kind: 0 video, 1 audio, 2 private; the rate in steps of 250 bit/s; the
    # largest-sample word left 0.
    return bytes([kind | code_index << 2]) + struct.pack(">H", rate_kbit * 4) + bytes([timing, layout, extra]) + b"\x00\x00"


def unit(track_index, payload, delay=0, coding=0):
    control = track_index | coding << 2 | delay << 4
    return bytes([control]) + struct.pack(">H", len(payload)) + payload


def main():
    out_dir = os.path.join(HERE, "seeds")
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        video = ffmpeg(["-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "9", "-c:v", "mpeg2video",
                        "-g", "6", "-bf", "2", "-b:v", "200k", "-f", "mpeg2video"], os.path.join(tmp, "v.m2v"))
        mp2 = ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "0.2", "-ac", "1",
                      "-c:a", "mp2", "-b:a", "64k", "-f", "mp2"], os.path.join(tmp, "a.mp2"))
        ac3 = ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "0.15", "-ac", "1",
                      "-c:a", "ac3", "-b:a", "64k", "-f", "ac3"], os.path.join(tmp, "a.ac3"))
    vunits = pictures(video)
    # 64 kbit/s at 48 kHz: Layer II frames of 192 bytes, AC-3 frames of 256.
    mp2_frames = [mp2[i:i + 192] for i in range(0, len(mp2), 192)]
    ac3_frames = [ac3[i:i + 256] for i in range(0, len(ac3), 256)]
    lpcm_blocks = [bytes((i * 7 + k) & 0xFF for k in range(480)) for i in range(6)]

    def video_units(t):
        body = b""
        for payload, kind in vunits:
            delay = 0 if kind == 3 else 3  # anchors shown after the B pictures that follow them
            body += unit(t, payload, delay, kind if kind <= 3 else 0)
        return body

    def interleave(*lists):
        body = b""
        for i in range(max(len(l) for l in lists)):
            for l in lists:
                if i < len(l):
                    body += l[i]
        return body

    def units_of(t, frames):
        return [unit(t, f) for f in frames]

    vlist = [unit(0, p, 0 if k == 3 else 3, k if k <= 3 else 0) for p, k in vunits]
    # System types: 0 PES, 1 program, 2 transport, 3 and 4 timestamped, 5 elementary video, 6 elementary audio.
    seeds = {
        # video (MPEG-2, 25 fps, 200 kbit/s) and MPEG-1 audio (64 kbit/s, 48 kHz, mono)
        "ps-video-mp2": bytes([1, 1]) + track(0, 1, 200, 0, 3, 2) + track(1, 2, 64, 0, 0, 0) +
        interleave(vlist, units_of(1, mp2_frames)),
        "pes-video-mp2": bytes([0, 1]) + track(0, 1, 200, 0, 3, 2) + track(1, 2, 64, 0, 0, 0) +
        interleave(vlist, units_of(1, mp2_frames)),
        "ts-video-mp2-ac3": bytes([2, 2 | 1 << 2]) + track(0, 1, 200, 0, 3, 2) + track(1, 2, 64, 0, 0, 0) +
        track(1, 1, 64, 0, 0, 0) + interleave(vlist, units_of(1, mp2_frames), units_of(2, ac3_frames)),
        "tts-video-lpcm": bytes([3, 1]) + track(0, 1, 200, 0, 3, 2) + track(1, 0, 768, 0, 1, 0) +
        interleave(vlist, units_of(1, lpcm_blocks)),
        "tts0-video-private": bytes([4, 1]) + track(0, 1, 200, 0, 3, 2) + track(2, 0, 0, 0, 0, 0) +
        interleave(vlist, units_of(1, lpcm_blocks[:2])),
        "ps-lpcm-ac3-video": bytes([1, 2]) + track(1, 0, 768, 0, 1, 0) + track(1, 1, 64, 0, 0, 0) +
        track(0, 1, 200, 0, 3, 2) + interleave(units_of(0, lpcm_blocks), units_of(1, ac3_frames),
                                                [unit(2, p, 0 if k == 3 else 3) for p, k in vunits]),
        "es-video": bytes([5, 0]) + track(0, 1, 200, 0, 3, 2) + video_units(0),
        "es-audio": bytes([6, 0]) + track(1, 2, 64, 0, 0, 0) + b"".join(units_of(0, mp2_frames)),
        # the pins' first video time at the 33-bit wrap, with an end of track halfway
        "ts-video-wrap": bytes([2, 4 << 2]) + track(0, 1, 200, 0, 3, 2) + b"".join(vlist[:4]) + bytes([0x80, 0, 0]),
    }
    for name, body in seeds.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(body)


if __name__ == "__main__":
    main()
