#!/usr/bin/python3
"""Writes two broken copies of an archive for the launcher's tests:
installer_truncated.qvt (cut in the middle of its data) and
installer_flipped.qvt (bytes inverted in the middle of its data).

    damage_archive.py ARCHIVE OUTDIR
"""
import os
import sys

HEADER = 125  # archive header; entry records follow


def main():
    src, out = sys.argv[1], sys.argv[2]
    data = open(src, "rb").read()
    if len(data) < HEADER + 200:
        sys.exit("archive too small to damage: %s" % src)
    body = len(data) - HEADER
    with open(os.path.join(out, "installer_truncated.qvt"), "wb") as f:
        f.write(data[:HEADER + body // 2])
    flipped = bytearray(data)
    middle = HEADER + body // 2
    for i in range(middle, middle + 64):
        flipped[i] ^= 0xFF
    with open(os.path.join(out, "installer_flipped.qvt"), "wb") as f:
        f.write(bytes(flipped))


if __name__ == "__main__":
    main()
