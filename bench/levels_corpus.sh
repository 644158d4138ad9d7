#!/usr/bin/env bash
# Builds a second comparison corpus from other files Debian installs on this
# machine (nothing is downloaded), so that the levels are checked on files
# they were not tuned on. Kinds:
#   manpages.roff   manual pages (troff source)
#   docs.html       HTML documentation
#   mime.xml        XML databases (MIME types, ISO codes, keyboard rules)
#   charmaps.tab    character-set tables (columns of codes and names)
#   status.txt      the package database (key: value records)
#   python.py       Python source
#   libs.so         native shared libraries
#   win32.dll       32-bit Windows libraries other than the first corpus's
#   messages.mo     compiled message catalogues
#   icons.rgb       raw RGB pixels of smaller theme icons
#   mono16.wav      16-bit mono audio (synthesised: plucked strings and noise)
#   images.png      already compressed images
# Usage: bench/levels_corpus.sh [DIR]   (default: build-bench/corpus2)
set -eu

out="${1:-$(dirname "$0")/../build-bench/corpus2}"
mkdir -p "$out"
. "$(dirname "$0")/corpus_lib.sh"
MB=$((1024 * 1024))

find /usr/share/man/man1 /usr/share/man/man3 -name '*.gz' 2>/dev/null | sort | gather "$out/manpages.roff" $((4 * MB)) "zcat -f"
say manpages.roff "man1 and man3 pages"

find /usr/share/doc -name '*.html' 2>/dev/null | sort | gather "$out/docs.html" $((3 * MB))
say docs.html "HTML under /usr/share/doc"

{
    echo /usr/share/mime/packages/freedesktop.org.xml
    find /usr/share/xml/iso-codes -name '*.xml' 2>/dev/null | sort
    echo /usr/share/X11/xkb/rules/base.xml
} | gather "$out/mime.xml" $((4 * MB))
say mime.xml "MIME, ISO code and keyboard XML"

find /usr/share/i18n/charmaps -name '*.gz' 2>/dev/null | sort | gather "$out/charmaps.tab" $((3 * MB)) "zcat -f"
say charmaps.tab "glibc character maps"

head -c $((2 * MB)) /var/lib/dpkg/status >"$out/status.txt"
say status.txt "/var/lib/dpkg/status"

find /usr/lib/python3/dist-packages -name '*.py' 2>/dev/null | sort | gather "$out/python.py" $((4 * MB))
say python.py "Python modules"

{
    ls /usr/lib/x86_64-linux-gnu/libstdc++.so.6.* /usr/lib/x86_64-linux-gnu/libc.so.6 \
        /usr/lib/x86_64-linux-gnu/libcrypto.so.* 2>/dev/null
} | gather "$out/libs.so" $((4 * MB))
say libs.so "libstdc++, libc, libcrypto"

{
    for n in shell32 ole32 comctl32 wininet; do ls /usr/lib/i386-linux-gnu/wine/i386-windows/$n.dll 2>/dev/null; done
} | gather "$out/win32.dll" $((4 * MB))
say win32.dll "Wine's shell32, ole32, comctl32, wininet"

find /usr/share/locale -name '*.mo' 2>/dev/null | sort | gather "$out/messages.mo" $((3 * MB))
say messages.mo "message catalogues"

icon_pixels "$out/icons.rgb" '/usr/share/icons/*/256x256/*/*.png' '/usr/share/icons/*/128x128/*/*.png' \
    '/usr/share/icons/*/96x96/*/*.png' '/usr/share/icons/*/64x64/*/*.png' '/usr/share/icons/*/48x48/*/*.png' \
    '/usr/share/info/*.png'
say icons.rgb "RGB pixels of smaller theme icons"

/usr/bin/python3 - "$out/mono16.wav" <<'EOF'
import math, random, struct, sys, wave
# Twelve seconds of plucked strings (decaying harmonics with a slight
# detune) over a quiet noise floor, mono at 22050 Hz.
random.seed(11)
rate = 22050
pitches = [196.0, 233.1, 261.6, 311.1, 349.2, 392.0, 466.2, 523.3]
frames = bytearray()
for i in range(rate * 12):
    t = i / rate
    n = int(t * 3)
    f = pitches[(n * 5 + 1) % 8]
    u = t * 3 - n
    env = math.exp(-5.0 * u)
    v = env * sum(math.sin(2 * math.pi * f * k * 1.001 * t) / k for k in (1, 2, 3, 5))
    s = int(9000 * v + random.gauss(0, 120))
    frames += struct.pack('<h', max(-32768, min(32767, s)))
with wave.open(sys.argv[1], 'wb') as out:
    out.setnchannels(1)
    out.setsampwidth(2)
    out.setframerate(rate)
    out.writeframes(bytes(frames))
EOF
say mono16.wav "synthesised plucked strings, 16-bit mono"

find /usr/share/icons /usr/share/doc -name '*.png' 2>/dev/null | sort | gather "$out/images.png" $((2 * MB))
say images.png "PNG files as they are"
