#!/usr/bin/env python3
"""Writes the small seed files of the fuzz targets into fuzz/corpus/ (run once; the
files are kept in the repository)."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def text(s):
    b = s.encode()
    return struct.pack("<i", len(b)) + b


def zev(rows, version=1.0, montage="EEG_a,EMG_x", numbers=(8, 1, 2, 2, 0, 2)):
    cols = sum(numbers)
    out = b"Zorvat Epoch Vector File" + struct.pack("<f", version)
    out += text(montage) + text("None") + text("V1")
    out += struct.pack("<6i", *numbers) + text("f0,f1,f2")
    out += struct.pack("<i", rows) + struct.pack("<%df" % rows, *[0.5 + r for r in range(rows)])
    out += struct.pack("<2i", rows, cols)
    for r in range(rows):
        out += struct.pack("<%dd" % cols, *[r * 100.0 + c for c in range(cols)])
    return out


put("OpenZEV", "three_rows.zev", zev(3))
put("OpenZEV", "zero_rows.zev", zev(0))
put("OpenZEV", "wide_chu.zev", zev(2, montage="EEG_a,EEG_b,EMG", numbers=(3, 3, 2, 4, 1, 3)))
put("OpenZEV", "wrong_version.zev", zev(1, version=1.5))
put("OpenZEV", "cut_inside_row.zev", zev(3)[:-12])

def binarray(rows, cols):
    return struct.pack("<2i", rows, cols) + struct.pack("<%dd" % (rows * cols), *[0.25 * i for i in range(rows * cols)])

put("readBinArray", "one_by_one.bin", binarray(1, 1))
put("readBinArray", "one_by_five.bin", binarray(1, 5))
put("readBinArray", "two_by_three.bin", binarray(2, 3))
put("readBinArray", "empty_rows.bin", binarray(0, 3))
put("readBinArray", "short.bin", binarray(2, 2)[:-3])
