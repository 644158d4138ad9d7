# What the corpus scripts share (sourced, not run): each builds files of one
# kind each from what Debian packages installed on this machine.
#
# The sourcing script sets, before calling these:
#   out                  the corpus directory
#   corpus_name_width    the width of the name column that `say` prints (16)
#   corpus_drop_empty    1: a kind whose files are missing is left out (its
#                        file removed, nothing said); 0: it is an empty file

# Prints a line for the corpus file $1: its size and what it holds ($2).
say() {
    if [ "${corpus_drop_empty:-0}" = 1 ] && [ ! -s "$out/$1" ]; then return 0; fi
    printf "%-${corpus_name_width:-16}s %9d bytes  %s\n" "$1" "$(stat -c %s "$out/$1")" "$2"
}

# Concatenates the files named on stdin (one path a line) into $1, up to $2
# bytes; $3 reads one file to stdout (default cat; "zcat -f" for gzip'd ones).
gather() {
    local dest="$1" max="$2" reader="${3:-cat}"
    : >"$dest"
    while IFS= read -r f; do
        [ -f "$f" ] || continue
        $reader "$f" >>"$dest" 2>/dev/null || true
        [ "$(stat -c %s "$dest")" -ge "$max" ] && break
    done
    if [ "$(stat -c %s "$dest")" -gt "$max" ]; then truncate -s "$max" "$dest"; fi
    if [ "${corpus_drop_empty:-0}" = 1 ] && [ ! -s "$dest" ]; then rm -f "$dest"; fi
    return 0
}

# The first of the named files that exists.
first_existing() {
    for f in "$@"; do
        if [ -f "$f" ]; then
            echo "$f"
            return 0
        fi
    done
    return 1
}

# Writes to $1 the RGB pixels (at most 3 MiB) of the PNG files that the glob
# patterns behind it name, each pattern's files in sorted order, transparent
# parts flattened onto white as a photo's background would be.
icon_pixels() {
    /usr/bin/python3 - "$@" <<'EOF'
import glob, sys
from PIL import Image
paths = []
for pattern in sys.argv[2:]:
    paths += sorted(glob.glob(pattern))
data = bytearray()
for p in paths:
    try:
        im = Image.open(p).convert('RGBA')
    except Exception:
        continue
    bg = Image.new('RGBA', im.size, (255, 255, 255, 255))
    bg.alpha_composite(im)
    data += bg.convert('RGB').tobytes()
    if len(data) >= 3 * 1024 * 1024:
        break
open(sys.argv[1], 'wb').write(bytes(data[:3 * 1024 * 1024]))
EOF
}
