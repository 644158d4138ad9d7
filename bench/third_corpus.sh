#!/usr/bin/env bash
# A third corpus for the speed and size figures, of kinds and files that the
# other two do not use, so that a change tuned on those is also seen on
# files it was not tuned on: Windows DLLs from Wine, a large shared library,
# C headers, Perl modules, message catalogues, Python bytecode, package file
# lists, JSON, terminfo entries and a decoded photograph. Each file holds at most
# 3 MiB; kinds missing on this machine are left out.
# Usage: bench/third_corpus.sh [OUT_DIR]
set -eu

out="${1:-$(dirname "$0")/../build-bench/corpus3}"
mkdir -p "$out"
limit=$((3 * 1024 * 1024))

corpus_name_width=14
corpus_drop_empty=1
. "$(dirname "$0")/corpus_lib.sh"

find /usr/lib/i386-linux-gnu/wine/i386-windows -name '*.dll' -size +200k 2>/dev/null | sort | gather "$out/wine.dll" "$limit"
say wine.dll "Wine's 32-bit Windows DLLs"
echo /usr/lib/x86_64-linux-gnu/libcrypto.so.3 | gather "$out/libcrypto.so" "$limit"
say libcrypto.so "libcrypto"
find /usr/include/linux -name '*.h' 2>/dev/null | sort | gather "$out/headers.h" "$limit"
say headers.h "Linux kernel headers"
find /usr/share/perl -name '*.pm' 2>/dev/null | sort | gather "$out/modules.pm" "$limit"
say modules.pm "Perl modules"
find /usr/share/locale -name '*.mo' 2>/dev/null | sort | gather "$out/messages.mo" "$limit"
say messages.mo "message catalogues"
find /usr/lib/python3 /usr/lib/python3.11 -name '*.pyc' 2>/dev/null | sort | gather "$out/bytecode.pyc" "$limit"
say bytecode.pyc "Python bytecode"
find /var/lib/dpkg/info -name '*.list' 2>/dev/null | sort | gather "$out/filelists.txt" "$limit"
say filelists.txt "package file lists"
find /usr/share /usr/lib -name '*.json' -size +4k 2>/dev/null | sort | gather "$out/data.json" "$limit"
say data.json "JSON files"
find /usr/share/terminfo /lib/terminfo -type f 2>/dev/null | sort | gather "$out/terminfo.bin" "$limit"
say terminfo.bin "compiled terminfo entries"

jpg="$(find /root/.rustup /usr/share /usr/lib -name '*.jpeg' -size +60k 2>/dev/null | sort | head -n 1 || true)"
if [ -n "$jpg" ] && /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
    /usr/bin/python3 - "$jpg" "$out/picture.bmp" <<'PY'
import sys
from PIL import Image
Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], 'BMP')
PY
    if [ "$(stat -c %s "$out/picture.bmp")" -gt "$limit" ]; then truncate -s "$limit" "$out/picture.bmp"; fi
    say picture.bmp "$jpg, decoded"
fi
