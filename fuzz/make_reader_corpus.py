#!/usr/bin/env python3
"""Writes the seed files of the recording reader fuzz targets into fuzz/corpus/ (run
once; the files are kept in the repository). The first byte of each seed holds the
settings flags the targets read."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def csv_lines(n, eol="\n", gap_at=None):
    out, k = [], 0
    for i in range(n):
        k += 5 if i == gap_at else 1
        out.append("%r,%d,%d,0,%d%s" % (k / 256.0, i, -i, k % 256, eol))
    return "".join(out)


header = "Time (s),EEG_Fz,EEG_Cz,adc_status,adc_sequence\n"
put("ReadCSVFile", "export", bytes([0x08]) + (header + csv_lines(600, gap_at=300)).encode())
put("ReadCSVFile", "export_params_crlf", bytes([0x2b]) + ("# sample_frequency=,256\r\n# sensor_data_units=units: eeg=mV ecg=uV\r\n"
    + header.replace("\n", "\r\n") + csv_lines(400, "\r\n")).encode())
put("ReadCSVFile", "old_format", bytes([0x09]) + ("Zorvat 12 channel data format\nline two\n"
    "Time (ms),ch1:Fz,ch2:Cz,ch3:LEO,adcstatus,adccntr\n"
    + "".join("%g,1,2,3,0,%d\n" % (k * 1000 / 256.0, k % 256) for k in range(300))).encode())
put("ReadCSVFile", "no_names", bytes([0x18]) + ("Time,ch1,ch2,adc_status,adc_sequence\n" + csv_lines(300)).encode())


def triv(rate_text, records, marker=-999, width=8):
    def text(s):
        b = s.encode()
        return struct.pack(">i", len(b)) + b
    out = struct.pack(">i", marker) + text("TRIV_KEL_DATA_FILE ver 3.0") + text(rate_text) + text("header")
    for k in range(records):
        out += struct.pack(">%dd" % width, *([0.0, float(k), -0.5 * k] + [9.0] * (width - 3)))
    return out


put("ReadTRIVFile", "rate256", bytes([0x01]) + triv("rate 256 Hz", 300))
put("ReadTRIVFile", "rate512_partial", bytes([0x22]) + triv("rate 512", 600) + b"\x00" * 5)
put("ReadTRIVFile", "bad_marker", bytes([0x00]) + triv("rate 256", 10, marker=999))


def live(flags, kvo, n, count, jump_at=None):
    out = bytes([flags, (1 if kvo else 0) | ((n - 1) << 1)])
    k = 0
    for i in range(count):
        k += 400 if i == jump_at else (3 if i % 97 == 0 else 1)
        body = struct.pack(">fB", k / 256.0, k % 256) + b"\x00" * (6 if kvo else 3)
        body += struct.pack(">%df" % n, *[float(i + c) for c in range(n)])
        out += b"\x01" + body
    return out


put("livePacket", "relvanter", live(0x0a, False, 2, 700, jump_at=350))
put("livePacket", "kvo", live(0x63, True, 4, 500))
