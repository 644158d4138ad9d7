#!/usr/bin/env python3
"""Puts a vendor's bitmaps in place of the generated artwork.

    apply_artwork.py VENDOR_DIR OUT_DIR

Every file in VENDOR_DIR must be named like one of the generated bitmaps in
OUT_DIR (background129.bmp, button131.bmp, ...) and be an uncompressed
Windows bitmap of the same width, height and colour depth, since the
launcher's window outline and button places are made for those sizes. Each
one is checked before any is copied. Exit status 1 with a message on the
first mismatch, and nothing replaced."""
import os
import shutil
import struct
import sys


def bitmap_shape(path):
    """(width, height, bits per pixel) of an uncompressed BMP, or an error text."""
    try:
        with open(path, "rb") as f:
            head = f.read(54)
    except OSError as e:
        return "cannot be read: %s" % e
    if len(head) < 30 or head[:2] != b"BM":
        return "is not a Windows bitmap (BM header)"
    (dib_size,) = struct.unpack_from("<I", head, 14)
    if dib_size < 40 or len(head) < 54:
        return "has an old-style bitmap header (%d bytes); a BITMAPINFOHEADER is needed" % dib_size
    width, height, planes, bits, compression = struct.unpack_from("<iiHHI", head, 18)
    if compression not in (0, 3) or planes != 1:
        return "is compressed (compression %d); an uncompressed bitmap is needed" % compression
    return (width, abs(height), bits)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: apply_artwork.py VENDOR_DIR OUT_DIR\n")
        return 2
    vendor, out = sys.argv[1], sys.argv[2]
    names = sorted(n for n in os.listdir(vendor) if not n.startswith("."))
    if not names:
        sys.stderr.write("artwork: %s holds no bitmaps\n" % vendor)
        return 1
    generated = {n for n in os.listdir(out) if n.endswith(".bmp")}
    for name in names:
        path = os.path.join(vendor, name)
        if name not in generated:
            sys.stderr.write("artwork: %s: no such bitmap in the launcher (its bitmaps: %s)\n"
                             % (path, ", ".join(sorted(generated))))
            return 1
        want = bitmap_shape(os.path.join(out, name))
        have = bitmap_shape(path)
        if isinstance(have, str):
            sys.stderr.write("artwork: %s %s\n" % (path, have))
            return 1
        if have != want:
            sys.stderr.write("artwork: %s is %dx%d with %d bits per pixel; the launcher needs %dx%d with %d\n"
                             % ((path,) + have + want))
            return 1
    for name in names:
        shutil.copyfile(os.path.join(vendor, name), os.path.join(out, name))
        print("artwork: %s from %s" % (name, vendor))
    return 0


if __name__ == "__main__":
    sys.exit(main())
