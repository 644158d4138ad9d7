#!/usr/bin/env python3
"""Reads the launcher's settings files and writes the resource script's texts.

    make_texts.py DEFAULTS [VENDOR] --header OUT.h --cmake OUT.cmake

DEFAULTS (resources/settings/default.settings) names every key; VENDOR, when
given, sets any of them. OUT.h gets one string macro per text for
Dravonel.rc, OUT.cmake the artwork directory for resources.cmake. A file is
rewritten only when its content changes. Exit status 1 with a message naming
the file and line on any error."""
import argparse
import os
import re
import sys

LINE = re.compile(r"^\s*([A-Za-z_]+(?:\.[A-Za-z_]+)?)\s*=(.*)$")
VERSION = re.compile(r"^(\d+)\.(\d+)\.(\d+)\.(\d+)$")


def fail(message):
    sys.stderr.write("launcher settings: %s\n" % message)
    sys.exit(1)


def read(path, known):
    try:
        with open(path, encoding="utf-8-sig") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        fail("cannot read %s: %s" % (path, e))
    values = {}
    for n, line in enumerate(lines, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = LINE.match(line)
        if not m:
            fail("%s:%d: not a 'key = value' line: %s" % (path, n, line))
        key, value = m.group(1), m.group(2).strip()
        if known is not None and key not in known:
            fail("%s:%d: unknown setting '%s' (the keys are those of default.settings)" % (path, n, key))
        if key in values:
            fail("%s:%d: '%s' is set twice" % (path, n, key))
        if any(ord(c) < 0x20 for c in value):
            fail("%s:%d: control character in the value of '%s'" % (path, n, key))
        if key == "artwork" and value and not os.path.isabs(value):
            value = os.path.join(os.path.dirname(os.path.abspath(path)), value)
        values[key] = value
    return values


def rc_string(text):
    # A resource-script string: backslash and the double quote escaped.
    return '"' + text.replace("\\", "\\\\").replace('"', '""') + '"'


def numeric(key, text):
    m = VERSION.match(text)
    if not m or any(int(p) > 65535 for p in m.groups()):
        fail("%s must be four numbers a.b.c.d of at most 65535 each, not '%s'" % (key, text))
    return ",".join(str(int(p)) for p in m.groups())


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("defaults")
    p.add_argument("vendor", nargs="?")
    p.add_argument("--header", required=True)
    p.add_argument("--cmake", required=True)
    args = p.parse_args()

    values = read(args.defaults, None)
    if args.vendor:
        values.update(read(args.vendor, set(values)))

    lines = ["/* Made by resources/settings/make_texts.py from the launcher's settings. */"]
    for key, value in values.items():
        if key == "artwork":
            continue
        if value == "" and not key.startswith("version."):
            fail("'%s' is empty (a launcher needs every text)" % key)
        macro = "DRAVONEL_" + key.replace(".", "_").upper()
        lines.append("#define %s %s" % (macro, rc_string(value)))
    lines.append("#define DRAVONEL_FILEVERSION %s" % numeric("version.file", values["version.file"]))
    lines.append("#define DRAVONEL_PRODUCTVERSION %s" % numeric("version.product", values["version.product"]))
    write_if_changed(args.header, "\n".join(lines) + "\n")

    artwork = values.get("artwork", "")
    if artwork and not os.path.isdir(artwork):
        fail("artwork directory %s does not exist" % artwork)
    write_if_changed(args.cmake, "set(DRAVONEL_ARTWORK_DIR [==[%s]==])\n" % artwork)


if __name__ == "__main__":
    main()
