#!/usr/bin/env bash
# One-core speed against bzip2: for every file of each corpus, the processor
# time (user + system) of `qvt add` and `qvt extract` next to `bzip2 -9` and
# `bzip2 -d` on the same file. The four commands run one after another for
# each file, and the whole corpus is gone through ROUNDS times, so all tools
# see the same machine load; each figure is the best of the rounds. Every
# restore is compared with the original. Prints per file and in total the
# times in seconds and qvt's time over bzip2's (below 1.0 means faster).
# Usage: bench/speed.sh QVT CORPUS_DIR... [-r ROUNDS]
set -eu

qvt=""
corpora=()
rounds=5
while [ $# -gt 0 ]; do
    case "$1" in
        -r) rounds="$2"; shift 2 ;;
        *) if [ -z "$qvt" ]; then qvt="$1"; else corpora+=("$1"); fi; shift ;;
    esac
done
if [ -z "$qvt" ] || [ ${#corpora[@]} -eq 0 ]; then
    echo "usage: bench/speed.sh QVT CORPUS_DIR... [-r ROUNDS]" >&2
    exit 2
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QVT_PASSWORD=""

# Processor time of "$@" in microseconds.
cpu_us() {
    local times
    times="$( { TIMEFORMAT='%3U %3S'; time "$@" >/dev/null 2>&1; } 2>&1 )"
    awk -v t="$times" 'BEGIN { split(t, a, " "); printf "%d", (a[1] + a[2]) * 1e6 + 0.5 }'
}

qvt_add() { rm -f "$2"; "$qvt" add "$2" "$1" --name entry --quiet; }
qvt_extract() { rm -f "$2"; "$qvt" extract "$1" entry -o "$2"; }
bz_add() { bzip2 -9 -c "$1" >"$2"; }
bz_extract() { bzip2 -d -c "$1" >"$2"; }

for corpus in "${corpora[@]}"; do
    files=()
    for f in "$corpus"/*; do [ -f "$f" ] && files+=("$f"); done
    declare -A best=()
    declare -A size=()
    for ((r = 1; r <= rounds; ++r)); do
        for f in "${files[@]}"; do
            name="$(basename "$f")"
            for op in qc bc qd bd; do
                case $op in
                    qc) t=$(cpu_us qvt_add "$f" "$work/a.qvt") ;;
                    bc) t=$(cpu_us bz_add "$f" "$work/a.bz2") ;;
                    qd) t=$(cpu_us qvt_extract "$work/a.qvt" "$work/q.out")
                        cmp -s "$f" "$work/q.out" || { echo "qvt did not restore $name" >&2; exit 1; } ;;
                    bd) t=$(cpu_us bz_extract "$work/a.bz2" "$work/b.out")
                        cmp -s "$f" "$work/b.out" || { echo "bzip2 did not restore $name" >&2; exit 1; } ;;
                esac
                key="$name/$op"
                if [ -z "${best[$key]:-}" ] || [ "$t" -lt "${best[$key]}" ]; then best[$key]=$t; fi
            done
            size[$name/q]=$(stat -c %s "$work/a.qvt")
            size[$name/b]=$(stat -c %s "$work/a.bz2")
        done
    done

    echo "corpus $corpus, best of $rounds interleaved rounds, processor seconds"
    printf '%-16s %9s | %7s %7s %6s | %7s %7s %6s | %6s\n' file bytes "qvt c" "bz2 c" ratio "qvt d" "bz2 d" ratio size
    tqc=0; tbc=0; tqd=0; tbd=0; tq=0; tb=0; tn=0
    worst_c=0; worst_d=0
    for f in "${files[@]}"; do
        name="$(basename "$f")"
        n=$(stat -c %s "$f")
        qc=${best[$name/qc]}; bc=${best[$name/bc]}; qd=${best[$name/qd]}; bd=${best[$name/bd]}
        tqc=$((tqc + qc)); tbc=$((tbc + bc)); tqd=$((tqd + qd)); tbd=$((tbd + bd))
        tq=$((tq + size[$name/q])); tb=$((tb + size[$name/b])); tn=$((tn + n))
        awk -v name="$name" -v n="$n" -v qc="$qc" -v bc="$bc" -v qd="$qd" -v bd="$bd" \
            -v sq="${size[$name/q]}" -v sb="${size[$name/b]}" 'BEGIN {
            printf "%-16s %9d | %7.3f %7.3f %6.2f | %7.3f %7.3f %6.2f | %6.3f\n", name, n,
                qc / 1e6, bc / 1e6, (bc > 0 ? qc / bc : 0), qd / 1e6, bd / 1e6, (bd > 0 ? qd / bd : 0), sq / sb }'
    done
    awk -v n="$tn" -v qc="$tqc" -v bc="$tbc" -v qd="$tqd" -v bd="$tbd" -v sq="$tq" -v sb="$tb" 'BEGIN {
        printf "%-16s %9d | %7.3f %7.3f %6.2f | %7.3f %7.3f %6.2f | %6.3f\n", "TOTAL", n,
            qc / 1e6, bc / 1e6, qc / bc, qd / 1e6, bd / 1e6, qd / bd, sq / sb }'
    echo
    unset best size
done
