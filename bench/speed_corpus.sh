#!/usr/bin/env bash
# Builds a second corpus for the speed benchmark from other files of this
# machine than bench/make_corpus.sh takes, so that figures tuned on one corpus
# are checked on files they were not tuned on. Nothing is downloaded; a kind
# whose files are missing is left out.
#   status.txt     the package database (a text database)
#   mime.xml       the shared MIME database (XML)
#   man.roff       manual page sources
#   python.py      the Python standard library's sources
#   html.html      HTML documentation
#   locales.txt    locale definitions
#   libstdcxx.so   a native shared library
#   perl.elf       another native executable
#   mingw.a        32-bit Windows import/static libraries (COFF objects)
#   fonts.ttf      TrueType fonts
#   photo.bmp      a JPEG photo decoded to a bitmap
#   index.db       the manual page index (a binary database)
#   png.png        PNG images (already compressed)
# Usage: bench/speed_corpus.sh [DIR]   (default: build-bench/corpus2)
set -eu

out="${1:-$(dirname "$0")/../build-bench/corpus2}"
mkdir -p "$out"
limit=$((3 * 1024 * 1024))

corpus_name_width=14
corpus_drop_empty=1
. "$(dirname "$0")/corpus_lib.sh"

echo /var/lib/dpkg/status | gather "$out/status.txt" "$limit"
say status.txt "package database"
echo /usr/share/mime/packages/freedesktop.org.xml | gather "$out/mime.xml" "$limit"
say mime.xml "MIME database"

find /usr/share/man/man1 /usr/share/man/man3 -name '*.gz' 2>/dev/null | sort | gather "$out/man.roff" "$limit" zcat
say man.roff "manual page sources"

find /usr/lib/python3.11 -maxdepth 2 -name '*.py' 2>/dev/null | sort | gather "$out/python.py" "$limit"
say python.py "Python sources"
find /usr/share/doc -name '*.html' 2>/dev/null | sort | gather "$out/html.html" "$limit"
say html.html "HTML documentation"
find /usr/share/i18n/locales -type f 2>/dev/null | sort | gather "$out/locales.txt" "$limit"
say locales.txt "locale definitions"
find /usr/lib/x86_64-linux-gnu -maxdepth 1 -name 'libstdc++.so.6.*' 2>/dev/null | sort | gather "$out/libstdcxx.so" "$limit"
say libstdcxx.so "libstdc++"
echo /usr/bin/perl | gather "$out/perl.elf" "$limit"
say perl.elf "/usr/bin/perl"
find /usr/i686-w64-mingw32/lib -name '*.a' -size +20k 2>/dev/null | sort | gather "$out/mingw.a" "$limit"
say mingw.a "MinGW-w64 i686 libraries"
find /usr/share/fonts/truetype -name '*.ttf' 2>/dev/null | sort | gather "$out/fonts.ttf" "$limit"
say fonts.ttf "TrueType fonts"

jpg="$(find /root/.rustup /usr/share /usr/lib -name '*.jpg' -size +100k 2>/dev/null | sort | head -n 1 || true)"
if [ -n "$jpg" ] && /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
    /usr/bin/python3 - "$jpg" "$out/photo.bmp" <<'EOF'
import sys
from PIL import Image
Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], 'BMP')
EOF
    say photo.bmp "$jpg, decoded"
fi

echo /var/cache/man/index.db | gather "$out/index.db" "$limit"
say index.db "manual page index"
find /usr/share /usr/lib -name '*.png' -size +20k 2>/dev/null | sort | gather "$out/png.png" $((2 * 1024 * 1024))
say png.png "PNG images"
