#!/usr/bin/env bash
# Compresses and decompresses every file of a corpus with the project's qvt
# tool and, on the same files in the same run, with bzip2 -9, xz -6 and
# zstd -19 (all single-threaded), checks that each restores the file, and
# prints per file and in total the compressed size, the compress and
# decompress throughput (MB/s of original bytes over processor time, best of
# REPEATS runs, process start included for every tool alike) and the size relative to bzip2 -9.
# Usage: bench/compare.sh QVT CORPUS_DIR [REPEATS]
set -eu

qvt="$1"
corpus="$2"
repeats="${3:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QVT_PASSWORD=""

tools=(qvt bzip2 xz zstd)

compress() {  # tool source dest
    case "$1" in
        qvt) rm -f "$3"; "$qvt" add "$3" "$2" --name entry --quiet >/dev/null ;;
        bzip2) bzip2 -9 -c "$2" >"$3" ;;
        xz) xz -6 -T1 -c "$2" >"$3" ;;
        zstd) zstd -19 -T1 -q -c "$2" >"$3" ;;
    esac
}

decompress() {  # tool packed dest
    case "$1" in
        qvt) rm -f "$3"; "$qvt" extract "$2" entry -o "$3" >/dev/null ;;
        bzip2) bzip2 -d -c "$2" >"$3" ;;
        xz) xz -d -T1 -c "$2" >"$3" ;;
        zstd) zstd -d -q -c "$2" >"$3" ;;
    esac
}

# Best processor time (user + system, in nanoseconds) of REPEATS runs of
# "$@". Processor time rather than wall time: the figures are then not moved
# by whatever else the machine runs, and every tool here is single-threaded.
best() {
    local best_ns="" d times
    for _ in $(seq 1 "$repeats"); do
        times="$( { TIMEFORMAT='%3U %3S'; time "$@" >/dev/null; } 2>&1 )"
        d=$(awk -v t="$times" 'BEGIN { split(t, a, " "); printf "%d", (a[1] + a[2]) * 1e9 }')
        if [ -z "$best_ns" ] || [ "$d" -lt "$best_ns" ]; then best_ns=$d; fi
    done
    echo "$best_ns"
}

declare -A total_size total_ctime total_dtime
for t in "${tools[@]}"; do total_size[$t]=0; total_ctime[$t]=0; total_dtime[$t]=0; done
total_original=0

mbs() { awk -v b="$1" -v ns="$2" 'BEGIN { if (ns <= 0) print "-"; else printf "%.1f", b / (ns / 1e9) / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) print "-"; else printf "%.3f", a / b }'; }

printf '%-16s %9s' file bytes
for t in "${tools[@]}"; do printf ' | %-6s %9s %6s %6s %6s' "$t" size ratio "c MB/s" "d MB/s"; done
printf '\n'

rows=""
for f in "$corpus"/*; do
    [ -f "$f" ] || continue
    name="$(basename "$f")"
    size=$(stat -c %s "$f")
    total_original=$((total_original + size))
    declare -A s c d
    for t in "${tools[@]}"; do
        packed="$work/$name.$t"
        c[$t]=$(best compress "$t" "$f" "$packed")
        s[$t]=$(stat -c %s "$packed")
        d[$t]=$(best decompress "$t" "$packed" "$work/restored")
        if ! cmp -s "$f" "$work/restored"; then
            echo "$t did not restore $name" >&2
            exit 1
        fi
        total_size[$t]=$((total_size[$t] + s[$t]))
        total_ctime[$t]=$((total_ctime[$t] + c[$t]))
        total_dtime[$t]=$((total_dtime[$t] + d[$t]))
    done
    printf '%-16s %9d' "$name" "$size"
    for t in "${tools[@]}"; do
        printf ' | %-6s %9d %6s %6s %6s' "$t" "${s[$t]}" "$(ratio "${s[$t]}" "${s[bzip2]}")" \
            "$(mbs "$size" "${c[$t]}")" "$(mbs "$size" "${d[$t]}")"
    done
    printf '\n'
done

printf '%-16s %9d' TOTAL "$total_original"
for t in "${tools[@]}"; do
    printf ' | %-6s %9d %6s %6s %6s' "$t" "${total_size[$t]}" "$(ratio "${total_size[$t]}" "${total_size[bzip2]}")" \
        "$(mbs "$total_original" "${total_ctime[$t]}")" "$(mbs "$total_original" "${total_dtime[$t]}")"
done
printf '\n'
