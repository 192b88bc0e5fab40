#!/usr/bin/env python3
# mp4_untime.py FILE — prints FILE's bytes with the creation and modification
# times of mvhd/tkhd/mdhd zeroed (they carry the wall clock of the run).
import struct, sys
CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'stbl', b'mvex', b'moof', b'traf', b'edts', b'dinf', b'udta'}
def walk(d, start, end):
    i = start
    while i + 8 <= end:
        size, kind = struct.unpack('>I4s', d[i:i + 8])
        head = 8
        if size == 1:
            size = struct.unpack('>Q', d[i + 8:i + 16])[0]; head = 16
        elif size == 0:
            size = end - i
        if size < head or i + size > end:
            break
        if kind in CONTAINERS:
            walk(d, i + head, i + size)
        elif kind in (b'mvhd', b'tkhd', b'mdhd'):
            v = d[i + head]
            n = 8 if v == 1 else 4
            o = i + head + 4
            d[o:o + 2 * n] = bytes(2 * n)
        i += size
d = bytearray(open(sys.argv[1], 'rb').read())
walk(d, 0, len(d))
sys.stdout.buffer.write(d)
