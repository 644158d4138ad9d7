#!/usr/bin/env bash
# Builds the comparison corpus from files that Debian packages install on this
# machine (nothing is downloaded). Each kind the codec meets in practice gets
# one file of a few MB:
#   prose.txt        documentation and licence texts
#   source.cpp       C++ standard library headers
#   elf_x86_64.bin   a native executable
#   windows.dll      a 32-bit Windows library (Wine's, or the MinGW runtime's)
#   pcm16.wav        16-bit stereo PCM (espeak-ng/sox when installed, else synthesised)
#   image.rgb        raw RGB pixels of the desktop theme's large icons
#   dpkg.log         the package manager's log (or package change logs)
#   compressed.gz    already compressed data (gzip'd change logs)
#   repetitive.txt   one licence text repeated
# Usage: bench/make_corpus.sh [DIR]   (default: bench/corpus in the build tree's parent)
set -eu

out="${1:-$(dirname "$0")/../build-bench/corpus}"
mkdir -p "$out"
limit=$((4 * 1024 * 1024))

. "$(dirname "$0")/corpus_lib.sh"

# Prose: Perl's documentation, the common licences, package READMEs.
{
    find /usr/share/perl /usr/share/perl5 -name '*.pod' 2>/dev/null | sort
    find /usr/share/common-licenses -type f 2>/dev/null | sort
    find /usr/share/doc -maxdepth 2 -type f \( -name 'README' -o -name 'README.txt' -o -name 'NEWS' \) 2>/dev/null | sort
} | gather "$out/prose.txt" $((2 * 1024 * 1024))
say prose.txt "documentation and licences"

# Source code.
find /usr/include/c++ -type f 2>/dev/null | sort | gather "$out/source.cpp" "$limit"
say source.cpp "C++ headers"

# Native executable.
elf="$(first_existing /usr/bin/cmake /usr/bin/gdb /usr/bin/python3 /usr/bin/bash)"
head -c "$limit" "$elf" >"$out/elf_x86_64.bin"
say elf_x86_64.bin "$elf"

# Windows executable code.
dll="$(first_existing /usr/lib/i386-linux-gnu/wine/i386-windows/user32.dll \
    /usr/lib/i386-linux-gnu/wine/i386-windows/ntdll.dll \
    /usr/lib/wine/i386-windows/user32.dll \
    "$(find /usr/lib/gcc/i686-w64-mingw32 /usr/i686-w64-mingw32 -name '*.dll' 2>/dev/null | head -n 1)")"
head -c "$limit" "$dll" >"$out/windows.dll"
say windows.dll "$dll"

# 16-bit PCM audio.
if command -v espeak-ng >/dev/null && command -v sox >/dev/null; then
    tmp="$(mktemp -d)"
    head -c 20000 "$out/prose.txt" | tr -c 'A-Za-z .,\n' ' ' >"$tmp/speech.txt"
    espeak-ng -f "$tmp/speech.txt" -w "$tmp/speech.wav"
    sox "$tmp/speech.wav" -c 2 -r 44100 -b 16 "$out/pcm16.wav"
    rm -rf "$tmp"
    say pcm16.wav "espeak-ng speech, 16-bit stereo"
else
    /usr/bin/python3 - "$out/pcm16.wav" <<'EOF'
import math, random, struct, sys, wave
# Ten seconds of a small piece: two voices with harmonics, a decaying
# envelope per note and a little noise, as recorded music has.
random.seed(7)
rate = 44100
notes = [220.0, 246.9, 261.6, 293.7, 329.6, 349.2, 392.0, 440.0]
frames = bytearray()
for i in range(rate * 10):
    t = i / rate
    n = int(t * 4)
    f1 = notes[n % 8]
    f2 = notes[(n * 3 + 2) % 8] / 2
    env = math.exp(-3.0 * (t * 4 - n))
    v = env * (0.5 * math.sin(2 * math.pi * f1 * t) + 0.2 * math.sin(4 * math.pi * f1 * t))
    w = 0.4 * math.sin(2 * math.pi * f2 * t) + 0.1 * math.sin(6 * math.pi * f2 * t)
    left = int(12000 * (v + 0.6 * w) + random.gauss(0, 60))
    right = int(12000 * (0.7 * v + w) + random.gauss(0, 60))
    frames += struct.pack('<hh', max(-32768, min(32767, left)), max(-32768, min(32767, right)))
with wave.open(sys.argv[1], 'wb') as out:
    out.setnchannels(2)
    out.setsampwidth(2)
    out.setframerate(rate)
    out.writeframes(bytes(frames))
EOF
    say pcm16.wav "synthesised music, 16-bit stereo"
fi

# Raw image: RGB pixels of the large theme icons.
icon_pixels "$out/image.rgb" '/usr/share/icons/*/512x512/*/*.png' \
    '/usr/share/doc/*/contributing/doc_img/*.png' '/usr/share/doc/valgrind/html/images/*.png'
say image.rgb "RGB pixels of theme icons and figures"

# Log.
if [ -s /var/log/dpkg.log ]; then
    head -c "$limit" /var/log/dpkg.log >"$out/dpkg.log"
    say dpkg.log "/var/log/dpkg.log"
else
    find /usr/share/doc -name 'changelog*.gz' 2>/dev/null | sort | head -n 400 | xargs zcat -f 2>/dev/null | head -c "$limit" >"$out/dpkg.log"
    say dpkg.log "package change logs"
fi

# Already compressed data.
find /usr/share/doc -name '*.gz' 2>/dev/null | sort | gather "$out/compressed.gz" $((2 * 1024 * 1024))
say compressed.gz "gzip'd documentation"

# Highly repetitive: one licence text over and over.
lic="$(first_existing /usr/share/common-licenses/GPL-3 /usr/share/common-licenses/GPL-2 /usr/share/common-licenses/Apache-2.0)"
for _ in $(seq 1 80); do cat "$lic"; done | head -c $((2 * 1024 * 1024)) >"$out/repetitive.txt"
say repetitive.txt "$lic, repeated"
