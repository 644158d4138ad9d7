#!/usr/bin/env bash
# The fast levels against the default and bzip2 -9, per file (each file is
# one kind) on the three corpora, plus a set of already compressed files:
# size relative to -6 and to bzip2 -9, compression and decompression speed
# (MB/s of original bytes over processor time, process start included) and
# the peak resident memory of one compression and one decompression. The
# methods are measured one after another on each file, in rounds, and each
# figure is the best of the rounds; every archive is restored and compared.
# qvt runs on one thread (QVT_THREADS, default 1) so that processor times
# compare with bzip2's.
# Usage: bench/fast_levels.sh QVT [ROUNDS] [JOBS]   (defaults 2 rounds, 4 files at once)
set -eu

qvt="$(realpath "$1")"
rounds="${2:-2}"
jobs="${3:-4}"
here="$(cd "$(dirname "$0")" && pwd)"
base="$here/../build-bench"
[ -d "$base/corpus" ] || bash "$here/make_corpus.sh" "$base/corpus" >/dev/null
[ -d "$base/corpus2" ] || bash "$here/levels_corpus.sh" "$base/corpus2" >/dev/null
[ -d "$base/corpus3" ] || bash "$here/speed_corpus.sh" "$base/corpus3" >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QVT_PASSWORD="" QVT_THREADS="${QVT_THREADS:-1}"

# Already compressed data: an xz stream of the third corpus, gzip'd manual
# pages, a zip archive when there is one, and noise; 4 MB each (the time of a
# stored file is near the resolution of the timer).
packed="$work/packed"
mkdir -p "$packed"
cat "$base"/corpus3/* | xz -1 -T1 -c | head -c 4000000 >"$packed/xz.xz"
find /usr/share/man -name '*.gz' 2>/dev/null | sort | xargs cat 2>/dev/null | head -c 4000000 >"$packed/man.gz"
zip="$(find /usr -name '*.zip' -size +4M 2>/dev/null | sort | head -n 1)"
[ -n "$zip" ] && head -c 4000000 "$zip" >"$packed/some.zip"
head -c 4000000 /dev/urandom >"$packed/noise.bin"

methods=(qvt-1 qvt-2 qvt-3 qvt-4 qvt-5 qvt-6 bzip2-9)

# METHOD FILE -> "method file bytes packed c_seconds d_seconds c_kb d_kb"
measure() {
    local method="$1" file="$2" dir
    dir="$(mktemp -d "$work/m.XXXXXX")"
    local out="$dir/p" restored="$dir/r" c d
    case "$method" in
        qvt-*)
            c=("$qvt" add "$out" "$file" --name e --quiet "-${method#qvt-}")
            d=("$qvt" extract "$out" e -o "$restored") ;;
        bzip2-9) c=(sh -c "bzip2 -9 -c '$file' >'$out'"); d=(sh -c "bzip2 -d -c '$out' >'$restored'") ;;
    esac
    /usr/bin/time -f "%U %S %M" -o "$dir/ct" "${c[@]}" >/dev/null 2>&1
    /usr/bin/time -f "%U %S %M" -o "$dir/dt" "${d[@]}" >/dev/null 2>&1
    if ! cmp -s "$file" "$restored"; then
        echo "FAILED $method $file"
        rm -rf "$dir"
        return
    fi
    read -r cu cs cm <"$dir/ct"
    read -r du ds dm <"$dir/dt"
    echo "$method $file $(stat -c %s "$file") $(stat -c %s "$out") $(echo "$cu + $cs" | bc) $(echo "$du + $ds" | bc) $cm $dm"
    rm -rf "$dir"
}
export -f measure
export work qvt

results="$work/results"
for round in $(seq 1 "$rounds"); do
    for f in "$base"/corpus/* "$base"/corpus2/* "$base"/corpus3/* "$packed"/*; do
        for m in "${methods[@]}"; do echo "$m $f"; done
    done | xargs -P "$jobs" -L 1 bash -c 'measure "$0" "$1"' >>"$results"
done
if grep -q FAILED "$results"; then
    grep FAILED "$results" >&2
    exit 1
fi

# Best time of the rounds per method and file; sizes are the same every round.
awk '{ k = $1 " " $2; size[k] = $4; orig[k] = $3
       if (!(k in ct) || $5 < ct[k]) ct[k] = $5
       if (!(k in dt) || $6 < dt[k]) dt[k] = $6
       if ($7 > cm[k]) cm[k] = $7
       if ($8 > dm[k]) dm[k] = $8 }
     END { for (k in size) print k, orig[k], size[k], ct[k], dt[k], cm[k], dm[k] }' "$results" | sort >"$work/best"

report() {  # TITLE FILE-PATTERN...
    local title="$1"
    shift
    echo
    echo "$title"
    awk -v order="${methods[*]}" -v pats="$*" '
        BEGIN { n = split(order, m, " "); np = split(pats, p, " ") }
        {
            hit = 0
            for (i = 1; i <= np; i++) if (index($2, p[i]) == 1) hit = 1
            if (!hit) next
            f = $2; sub(".*/", "", f); files[f] = 1
            size[$1, f] = $4; orig[f] = $3; ct[$1, f] = $5; dt[$1, f] = $6
            tsize[$1] += $4; tct[$1] += $5; tdt[$1] += $6
            if ($7 > tcm[$1]) tcm[$1] = $7
            if ($8 > tdm[$1]) tdm[$1] = $8
            if ($1 == m[1]) torig += $3
        }
        END {
            printf "0 %-16s", "file (c MB/s)"
            for (i = 1; i <= n; i++) printf " %8s", m[i]
            printf "   %-s\n", "size x -6 for qvt-1..5, x bzip2 for qvt-6"
            for (f in files) {
                printf "1 %-16s", f
                for (i = 1; i <= n; i++) printf " %8.1f", orig[f] / (ct[m[i], f] + 0.005) / 1e6
                printf "  "
                for (i = 1; i < n - 1; i++) printf " %5.3f", size[m[i], f] / size["qvt-6", f]
                printf " %5.3f\n", size["qvt-6", f] / size["bzip2-9", f]
            }
            printf "2 %-9s %11s %7s %7s %8s %8s %9s %10s %10s\n", "total", "bytes", "x -6", "x bzip2", "c MB/s", "d MB/s", "c x -6", "c peak MB", "d peak MB"
            for (i = 1; i <= n; i++) {
                k = m[i]
                printf "3 %-9s %11d %7.3f %7.3f %8.2f %8.2f %9.2f %10.1f %10.1f\n", k, tsize[k], tsize[k] / tsize["qvt-6"],
                    tsize[k] / tsize["bzip2-9"], torig / (tct[k] + 0.005) / 1e6, torig / (tdt[k] + 0.005) / 1e6,
                    tct["qvt-6"] / tct[k], tcm[k] / 1024, tdm[k] / 1024
            }
        }' "$work/best" | sort -k1,1n -k2,2 -s | cut -c3-
}

report "bench corpus (bench/make_corpus.sh)" "$base/corpus/"
report "levels corpus (bench/levels_corpus.sh)" "$base/corpus2/"
report "speed corpus (bench/speed_corpus.sh)" "$base/corpus3/"
report "already compressed (xz, gzip'd manual pages, noise)" "$packed/"
report "all of them" "$base/corpus/" "$base/corpus2/" "$base/corpus3/" "$packed/"
