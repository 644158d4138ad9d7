#!/usr/bin/env bash
# The compression levels against the usual tools, on the bench corpus and on
# a second corpus of other Debian files, all measured in the same run: per
# method the total size, the size relative to bzip2 -9, the text-like files'
# size relative to xz -6, compression and decompression speed (MB/s of
# original bytes over processor time, process start included) and the peak
# resident memory of one compression and one decompression. Every archive is
# restored and compared with its file.
# Usage: bench/levels.sh QVT [JOBS]   (JOBS files are measured at once, default 6;
#        LEVELS_CORPORA="DIR..." measures other corpora instead)
set -eu

qvt="$(realpath "$1")"
jobs="${2:-6}"
here="$(cd "$(dirname "$0")" && pwd)"
base="$here/../build-bench"
if [ -z "${LEVELS_CORPORA:-}" ]; then
    [ -d "$base/corpus" ] || bash "$here/make_corpus.sh" "$base/corpus" >/dev/null
    [ -d "$base/corpus2" ] || bash "$here/levels_corpus.sh" "$base/corpus2" >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QVT_PASSWORD=""

methods=(qvt-1 qvt-2 qvt-3 qvt-4 qvt-5 qvt-6 qvt-7 qvt-8 qvt-9 bzip2-9 xz-6 xz-9 zstd-19 7z-ppmd)
# Prose, logs, source, markup and tables.
text_like=" prose.txt source.cpp dpkg.log repetitive.txt manpages.roff docs.html mime.xml charmaps.tab status.txt python.py "

# One measurement: METHOD FILE -> "method file bytes packed c_seconds d_seconds c_kb d_kb"
measure() {
    local method="$1" file="$2"
    local dir
    dir="$(mktemp -d "$work/m.XXXXXX")"
    local packed="$dir/packed.x" restored="$dir/restored"
    local c d
    case "$method" in
        qvt-*)
            c=("$qvt" add "$packed" "$file" --name e --quiet "-${method#qvt-}")
            d=("$qvt" extract "$packed" e -o "$restored") ;;
        bzip2-9) c=(sh -c "bzip2 -9 -c '$file' >'$packed'"); d=(sh -c "bzip2 -d -c '$packed' >'$restored'") ;;
        xz-6) c=(sh -c "xz -6 -T1 -c '$file' >'$packed'"); d=(sh -c "xz -d -T1 -c '$packed' >'$restored'") ;;
        xz-9) c=(sh -c "xz -9 -T1 -c '$file' >'$packed'"); d=(sh -c "xz -d -T1 -c '$packed' >'$restored'") ;;
        zstd-19) c=(sh -c "zstd -19 -T1 -q -c '$file' >'$packed'"); d=(sh -c "zstd -d -q -c '$packed' >'$restored'") ;;
        7z-ppmd)
            packed="$dir/packed.7z"
            c=(7z a -m0=PPMd -mx=9 -mmt=1 "$packed" "$file")
            d=(sh -c "7z e -so '$packed' >'$restored'") ;;
    esac
    /usr/bin/time -f "%U %S %M" -o "$dir/ct" "${c[@]}" >/dev/null 2>&1
    /usr/bin/time -f "%U %S %M" -o "$dir/dt" "${d[@]}" >/dev/null 2>&1
    if ! cmp -s "$file" "$restored"; then
        echo "$method did not restore $file" >&2
        echo "FAILED $method $file"
        rm -rf "$dir"
        return
    fi
    read -r cu cs cm <"$dir/ct"
    read -r du ds dm <"$dir/dt"
    echo "$method $(basename "$file") $(stat -c %s "$file") $(stat -c %s "$packed") $(echo "$cu + $cs" | bc) $(echo "$du + $ds" | bc) $cm $dm"
    rm -rf "$dir"
}
export -f measure
export work qvt

for corpus in ${LEVELS_CORPORA:-"$base/corpus" "$base/corpus2"}; do
    results="$work/results.$(basename "$corpus")"
    for m in "${methods[@]}"; do
        for f in "$corpus"/*; do echo "$m $f"; done
    done | xargs -P "$jobs" -L 1 bash -c 'measure "$0" "$1"' >"$results"
    if grep -q FAILED "$results"; then exit 1; fi
    [ -n "${LEVELS_KEEP:-}" ] && cp "$results" "$LEVELS_KEEP.$(basename "$corpus")"
    files=$(ls "$corpus" | wc -l)
    bytes=$(du -cb "$corpus"/* | tail -n 1 | cut -f 1)
    echo
    echo "$(basename "$corpus"): $files files, $bytes bytes (text-like:$(for f in "$corpus"/*; do n=$(basename "$f"); case "$text_like" in *" $n "*) printf ' %s' "$n" ;; esac; done))"
    awk -v list="$text_like" -v order="${methods[*]}" '
        BEGIN { n = split(order, m, " ") }
        {
            size[$1] += $4; orig[$1] += $3; ct[$1] += $5; dt[$1] += $6
            if ($7 > cm[$1]) cm[$1] = $7
            if ($8 > dm[$1]) dm[$1] = $8
            if (index(list, " " $2 " ") > 0) text[$1] += $4
        }
        END {
            printf "%-9s %10s %7s %9s %8s %8s %10s %10s\n", "method", "bytes", "x bzip2", "text x xz", "c MB/s", "d MB/s", "c peak MB", "d peak MB"
            for (i = 1; i <= n; i++) {
                k = m[i]
                tr = 0
                if (text["xz-6"] > 0) tr = text[k] / text["xz-6"]
                printf "%-9s %10d %7.3f %9.3f %8.2f %8.2f %10.1f %10.1f\n", k, size[k], size[k] / size["bzip2-9"],
                    tr, orig[k] / (ct[k] + 0.005) / 1e6, orig[k] / (dt[k] + 0.005) / 1e6, cm[k] / 1024, dm[k] / 1024
            }
        }' "$results"
    echo "per file (bytes):"
    printf "%-15s" file; for m in "${methods[@]}"; do printf " %9s" "$m"; done; echo
    awk -v order="${methods[*]}" '
        BEGIN { n = split(order, m, " ") }
        { s[$2 " " $1] = $4; files[$2] = $3 }
        END {
            for (f in files) {
                printf "%-15s", f
                for (i = 1; i <= n; i++) printf " %9d", s[f " " m[i]]
                printf "\n"
            }
        }' "$results" | sort
done

# Large blocks: one file of 24 MiB (the start of both corpora, text first), so
# that the search levels meet blocks of up to 15 MiB and two segments.
big="$work/large.bin"
for corpus in ${LEVELS_CORPORA:-"$base/corpus2" "$base/corpus"}; do cat "$corpus"/*; done | head -c $((24 * 1024 * 1024)) >"$big"
echo
echo "one file of $(stat -c %s "$big") bytes: peak resident memory to write and to read it"
printf '%-9s %10s %8s %8s %10s %10s\n' method bytes "c MB/s" "d MB/s" "c peak MB" "d peak MB"
for m in qvt-1 qvt-2 qvt-3 qvt-4 qvt-5 qvt-6 qvt-7 qvt-8 qvt-9 bzip2-9 xz-9 7z-ppmd; do echo "$m $big"; done |
    xargs -P "$jobs" -L 1 bash -c 'measure "$0" "$1"' | sort -k1,1 |
    awk '{ printf "%-9s %10d %8.2f %8.2f %10.1f %10.1f\n", $1, $4, $3 / ($5 + 0.005) / 1e6, $3 / ($6 + 0.005) / 1e6, $7 / 1024, $8 / 1024 }'
