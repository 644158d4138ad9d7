#!/usr/bin/env bash
# One-core speed against bzip2: for every file of each corpus, the processor
# time (user + system) of `qvt add` and `qvt extract` next to `bzip2 -9` and
# `bzip2 -d` on the same file. The four commands run one after another for
# each file, and the whole corpus is gone through ROUNDS times, so all tools
# see the same machine load; each figure is the best of the rounds. Every
# restore is compared with the original. Prints per file and in total the
# times in seconds and qvt's time over bzip2's (below 1.0 means faster).
# With several qvt programs (QVT,QVT2,...) each is measured in the same
# rounds, for a before/after comparison. With -x only the restores are timed
# (each archive is made once, untimed), which halves a decoder comparison.
# Usage: bench/speed.sh QVT[,QVT...] CORPUS_DIR... [-r ROUNDS] [-x]
set -eu

qvt=""
corpora=()
rounds=5
extract_only=0
while [ $# -gt 0 ]; do
    case "$1" in
        -r) rounds="$2"; shift 2 ;;
        -x) extract_only=1; shift ;;
        *) if [ -z "$qvt" ]; then qvt="$1"; else corpora+=("$1"); fi; shift ;;
    esac
done
if [ -z "$qvt" ] || [ ${#corpora[@]} -eq 0 ]; then
    echo "usage: bench/speed.sh QVT[,QVT...] CORPUS_DIR... [-r ROUNDS] [-x]" >&2
    exit 2
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QVT_PASSWORD=""
# One core, as bzip2 has: the threaded driver would add its own overhead.
export QVT_THREADS=1

# Processor time of "$@" in microseconds.
cpu_us() {
    local times
    times="$( { TIMEFORMAT='%3U %3S'; time "$@" >/dev/null 2>&1; } 2>&1 )"
    awk -v t="$times" 'BEGIN { split(t, a, " "); printf "%d", (a[1] + a[2]) * 1e6 + 0.5 }'
}

IFS=, read -r -a qvts <<<"$qvt"
qvt_add() { rm -f "$3"; "$1" add "$3" "$2" --name entry --quiet; }
qvt_extract() { rm -f "$3"; "$1" extract "$2" entry -o "$3"; }
bz_add() { bzip2 -9 -c "$1" >"$2"; }
bz_extract() { bzip2 -d -c "$1" >"$2"; }

keep() {  # key time
    if [ -z "${best[$1]:-}" ] || [ "$2" -lt "${best[$1]}" ]; then best[$1]=$2; fi
}

for corpus in "${corpora[@]}"; do
    files=()
    for f in "$corpus"/*; do [ -f "$f" ] && files+=("$f"); done
    declare -A best=()
    declare -A size=()
    for ((r = 1; r <= rounds; ++r)); do
        for f in "${files[@]}"; do
            name="$(basename "$f")"
            for ((q = 0; q < ${#qvts[@]}; ++q)); do
                archive="$work/$name.$q.qvt"
                if [ $extract_only = 0 ] || [ $r = 1 ]; then
                    keep "$name/c$q" "$(cpu_us qvt_add "${qvts[$q]}" "$f" "$archive")"
                fi
                keep "$name/d$q" "$(cpu_us qvt_extract "${qvts[$q]}" "$archive" "$work/q.out")"
                cmp -s "$f" "$work/q.out" || { echo "${qvts[$q]} did not restore $name" >&2; exit 1; }
                size[$name/$q]=$(stat -c %s "$archive")
            done
            if [ $extract_only = 0 ] || [ $r = 1 ]; then
                keep "$name/bc" "$(cpu_us bz_add "$f" "$work/$name.bz2")"
            fi
            keep "$name/bd" "$(cpu_us bz_extract "$work/$name.bz2" "$work/b.out")"
            cmp -s "$f" "$work/b.out" || { echo "bzip2 did not restore $name" >&2; exit 1; }
            size[$name/b]=$(stat -c %s "$work/$name.bz2")
        done
    done

    echo "corpus $corpus, best of $rounds interleaved rounds, processor seconds; ratio = qvt / bzip2"
    printf '%-16s %9s | %7s %7s' file bytes "bz2 c" "bz2 d"
    for ((q = 0; q < ${#qvts[@]}; ++q)); do printf ' | q%d: %7s %5s %7s %5s %6s' $q "c" ratio "d" ratio size; done
    printf '\n'
    declare -A sum=()
    for key in bc bd; do sum[$key]=0; done
    for ((q = 0; q < ${#qvts[@]}; ++q)); do sum[c$q]=0; sum[d$q]=0; sum[s$q]=0; done
    sum[sb]=0; tn=0
    for f in "${files[@]}" TOTAL; do
        if [ "$f" = TOTAL ]; then
            name=TOTAL; n=$tn; bc=${sum[bc]}; bd=${sum[bd]}; sb=${sum[sb]}
        else
            name="$(basename "$f")"; n=$(stat -L -c %s "$f")
            bc=${best[$name/bc]}; bd=${best[$name/bd]}; sb=${size[$name/b]}
            tn=$((tn + n)); sum[bc]=$((sum[bc] + bc)); sum[bd]=$((sum[bd] + bd)); sum[sb]=$((sum[sb] + sb))
        fi
        line=$(awk -v name="$name" -v n="$n" -v bc="$bc" -v bd="$bd" \
            'BEGIN { printf "%-16s %9d | %7.3f %7.3f", name, n, bc / 1e6, bd / 1e6 }')
        for ((q = 0; q < ${#qvts[@]}; ++q)); do
            if [ "$name" = TOTAL ]; then
                qc=${sum[c$q]}; qd=${sum[d$q]}; sq=${sum[s$q]}
            else
                qc=${best[$name/c$q]}; qd=${best[$name/d$q]}; sq=${size[$name/$q]}
                sum[c$q]=$((sum[c$q] + qc)); sum[d$q]=$((sum[d$q] + qd)); sum[s$q]=$((sum[s$q] + sq))
            fi
            line+=$(awk -v qc="$qc" -v bc="$bc" -v qd="$qd" -v bd="$bd" -v sq="$sq" -v sb="$sb" \
                'BEGIN { printf " |     %7.3f %5.2f %7.3f %5.2f %6.3f", qc / 1e6, qc / bc, qd / 1e6, qd / bd, sq / sb }')
        done
        echo "$line"
    done
    echo
    unset best size sum
done
