#!/usr/bin/env bash
# Scaling of the block coding with threads: qvt add and extract with 1, 2, 4,
# 8 and 16 threads against lbzip2 -9 -n N / lbzip2 -d -n N, pbzip2 -9 -p N /
# pbzip2 -d -p N and bzip2 -9 / bzip2 -d on one core, on three inputs made
# from the bench corpus (bench/make_corpus.sh): one file of at least 64 MiB
# (the corpus files concatenated until it is that large), the corpus as a
# directory, and the corpus cut into files of 16 KiB as a directory of many
# small files (the bzip2 tools read each directory as one tar stream).
#
# Every configuration runs once per round and the rounds are interleaved, so
# that the machine's drift hits all alike; the table gives the median wall and
# processor time (user + system) of the rounds, and the ratios are taken from
# those medians of the same run. Every output is checked against its input.
#
# Usage: bench/scaling.sh QVT[,QVT2...] [ROUNDS] [CORPUS_DIR]
#   THREADS="1 4 16" (default 1 2 4 8 16) and KINDS="file small" (default
#   file dir small) pick a part of the table, TOOLS="lbzip2" (default lbzip2
#   pbzip2 bzip2) the other tools; the rss column is the peak resident
#   memory of each run. With several qvt binaries (a base and a change),
#   each runs in every round, the first as qvt, the others as qvt2, qvt3...
#   Without bzip2 the ratios to it are left out.
set -eu

IFS=, read -r -a qvts <<<"$1"
for i in "${!qvts[@]}"; do qvts[$i]="$(realpath "${qvts[$i]}")"; done
rounds="${2:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QVT_PASSWORD=""
read -r -a threads <<<"${THREADS:-1 2 4 8 16}"
read -r -a kinds <<<"${KINDS:-file dir small}"
read -r -a tools <<<"${TOOLS:-lbzip2 pbzip2 bzip2}"
uses() {
    local t
    for t in "${tools[@]}"; do [ "$t" = "$1" ] && return 0; done
    return 1
}

corpus="${3:-$work/corpus}"
[ -d "$corpus" ] || bash "$(dirname "$0")/make_corpus.sh" "$corpus" >/dev/null
big="$work/big.bin"
: >"$big"
while [ "$(stat -c %s "$big")" -lt $((64 * 1024 * 1024)) ]; do
    for f in "$corpus"/*; do cat "$f" >>"$big"; done
done
tar -C "$(dirname "$corpus")" -cf "$work/corpus.tar" "$(basename "$corpus")"
small="$work/small"
mkdir -p "$small"
for f in "$corpus"/*; do split -b 16384 -a 4 "$f" "$small/$(basename "$f")."; done
tar -C "$work" -cf "$work/small.tar" small

# run NAME COMMAND...: one timed run; appends "NAME wall cpu maxrss_kb".
run() {
    local name=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || {
        echo "FAILED: $name" >&2
        cat "$work/stderr" >&2
        exit 1
    }
    awk -v n="$name" '{ printf "%s %.3f %.3f %d\n", n, $1, $2 + $3, $4 }' "$work/time" >>"$work/results"
}

same() { cmp -s "$1" "$2" || { echo "FAILED: $3 did not restore its input" >&2; exit 1; }; }

one_round() {
    local input=$1 kind=$2 tree=${3:-} t q name qvt
    for t in "${threads[@]}"; do
        for q in "${!qvts[@]}"; do
            qvt=${qvts[$q]}
            name=qvt$([ "$q" -eq 0 ] || echo $((q + 1)))
            rm -f "$work/a.qv"
            if [ "$kind" = file ]; then
                run "$kind $name-j$t add" "$qvt" add "$work/a.qv" "$input" --name entry -q -j "$t"
                run "$kind $name-j$t extract" "$qvt" extract "$work/a.qv" entry -o "$work/out" -q -j "$t"
                same "$work/out" "$input" "$name -j $t"
                rm -f "$work/out"
            else
                # Added by its own name, as the tar stream holds it.
                run "$kind $name-j$t add" sh -c "cd '$(dirname "$tree")' && '$qvt' add '$work/a.qv' '$(basename "$tree")' -q -j $t"
                rm -rf "$work/x"
                mkdir "$work/x"
                run "$kind $name-j$t extract" "$qvt" extract "$work/a.qv" -C "$work/x" -q -j "$t"
                diff -r "$tree" "$work/x/$(basename "$tree")" >/dev/null || {
                    echo "FAILED: $name -j $t did not restore the directory" >&2
                    exit 1
                }
            fi
            stat -c %s "$work/a.qv" >"$work/size.$kind.$name"
        done
        if uses lbzip2; then
            run "$kind lbzip2-n$t add" sh -c "lbzip2 -9 -n $t -c '$input' >'$work/a.bz2'"
            run "$kind lbzip2-n$t extract" sh -c "lbzip2 -d -n $t -c '$work/a.bz2' >'$work/out'"
            same "$work/out" "$input" "lbzip2 -n $t"
        fi
        if uses pbzip2; then
            run "$kind pbzip2-p$t add" sh -c "pbzip2 -9 -p$t -c '$input' >'$work/a.bz2'"
            run "$kind pbzip2-p$t extract" sh -c "pbzip2 -d -p$t -c '$work/a.bz2' >'$work/out'"
            same "$work/out" "$input" "pbzip2 -p $t"
        fi
    done
    if uses bzip2; then
        run "$kind bzip2 add" sh -c "bzip2 -9 -c '$input' >'$work/a.bz2'"
        stat -c %s "$work/a.bz2" >"$work/size.$kind.bzip2"
        run "$kind bzip2 extract" sh -c "bzip2 -d -c '$work/a.bz2' >'$work/out'"
        same "$work/out" "$input" "bzip2"
    fi
}

: >"$work/results"
for r in $(seq 1 "$rounds"); do
    echo "round $r of $rounds" >&2
    for kind in "${kinds[@]}"; do
        case $kind in
            file) one_round "$big" file ;;
            dir) one_round "$work/corpus.tar" dir "$corpus" ;;
            small) one_round "$work/small.tar" small "$small" ;;
        esac
    done
done

printf 'file: %d bytes (corpus concatenated), dir: %s (%d bytes as tar), small: %d files of 16 KiB or less (%d bytes as tar); %s rounds, medians\n' \
    "$(stat -c %s "$big")" "$corpus" "$(stat -c %s "$work/corpus.tar")" "$(find "$small" -type f | wc -l)" \
    "$(stat -c %s "$work/small.tar")" "$rounds"
for kind in "${kinds[@]}"; do
    printf '%s: qvt archive %d bytes' "$kind" "$(cat "$work/size.$kind.qvt")"
    for f in "$work/size.$kind.qvt"[0-9]*; do
        [ -e "$f" ] && printf ', %s %d bytes' "${f##*.}" "$(cat "$f")"
    done
    [ -e "$work/size.$kind.bzip2" ] && printf ', bzip2 -9 %d bytes' "$(cat "$work/size.$kind.bzip2")"
    printf '\n'
done
awk '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{
    key = $1 " " $2 " " $3
    wall[key] = wall[key] " " $4; cpu[key] = cpu[key] " " $5; rss[key] = rss[key] " " $6
    if (!(key in seen)) { seen[key] = 1; order[++count] = key }
    seenKind[$1] = 1
}
END {
    for (i = 1; i <= count; i++) {
        k = order[i]; W[k] = median(wall[k]); C[k] = median(cpu[k]); R[k] = median(rss[k])
    }
    printf "%-5s %-12s %-8s %9s %9s %9s | %10s %10s | %12s\n", "input", "tool", "step", "wall s", "cpu s", "rss MiB", "wall/bzip2", "cpu/bzip2", "wall/lbzip2"
    for (i = 1; i <= count; i++) {
        k = order[i]; split(k, p, " ")
        base = p[1] " bzip2 " p[3]
        tool = p[2]; lb = ""
        if (tool ~ /^qvt[0-9]*-j/) {
            n = substr(tool, index(tool, "-j") + 2); lb = p[1] " lbzip2-n" n " " p[3]
            seenQvt[substr(tool, 1, index(tool, "-j") - 1)] = 1
        }
        printf "%-5s %-12s %-8s %9.2f %9.2f %9.1f | %10s %10s | %12s\n", p[1], p[2], p[3], W[k], C[k], R[k] / 1024,
            base in W ? sprintf("%.3f", W[k] / W[base]) : "-", base in W ? sprintf("%.3f", C[k] / C[base]) : "-",
            lb in W ? sprintf("%.3f", W[k] / W[lb]) : "-"
    }
    for (kind in seenKind) for (q in seenQvt) for (side = 1; side <= 2; side++) {
        step = side == 1 ? "add" : "extract"
        one = kind " " q "-j1 " step
        if (!(one in W)) continue
        printf "%s %s: %s speedup over 1 thread:", kind, step, q
        for (n = 2; n <= 16; n *= 2) if ((kind " " q "-j" n " " step) in W) printf "  %d threads %.2fx", n, W[one] / W[kind " " q "-j" n " " step]
        printf "\n"
    }
}' "$work/results"
