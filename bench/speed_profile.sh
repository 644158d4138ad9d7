#!/usr/bin/env bash
# Where `qvt add` and `qvt extract` spend their time, per file: samples of
# the processor clock (perf record -e cpu-clock) grouped into the codec's
# stages by function name; "fused" is the decoder's one pass over both
# entropy streams, the merge and the move-to-front. Prints, per file and direction, each stage's share
# of the samples and the samples' total in milliseconds.
# Usage: bench/speed_profile.sh QVT CORPUS_DIR...
set -eu

qvt="$1"
shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QVT_PASSWORD=""
# One thread, as bench/speed.sh measures.
export QVT_THREADS=1

# Stage of a function name; names not listed count as "other".
stages='
function stage(s) {
    if (s ~ /\[k\]/) return "kernel";
    if (s ~ /SuffixArray|InducedSort|BwtForward|SortSuffixes|RadixSort|Induce|RefineGroup|ShortPrefixes|SortGroup|SuffixBefore|NearRandomSample|HasLongRepeats/) return "sort";
    if (s ~ /DecodeRanks|DecodeSideChunk/) return "fused";
    if (s ~ /MainEncode|MainDecode|MainModel/) return "main";
    if (s ~ /SideEncode|SideDecode|AdaptiveModel|PutPending|FlushBytes|arith::/) return "side+arith";
    if (s ~ /Mtf|memchr/) return "mtf";
    if (s ~ /SplitSymbols|MergeSymbols/) return "split";
    if (s ~ /BwtInverse|WalkSplit|WalkPlain|FillEntries/) return "unbwt";
    if (s ~ /Analyze|DetectSample|CountBytes|CountLogSum|ScanContent|HoldsTrigram/) return "analysis";
    if (s ~ /Delta|X86|Text|Trigram|RunLength|ReverseBytes|Stride13|LastByteFix|Word/) return "filters";
    if (s ~ /Checksum/) return "crc";
    if (s ~ /Xor|Password|Scramble/) return "scramble";
    if (s ~ /memmove|memcpy|memset/) return "mem";
    return "other";
}'

order="analysis filters sort mtf split main side+arith fused unbwt crc scramble mem kernel other"
printf '%-16s %-3s %7s' file dir ms
for s in $order; do printf ' %8s' "$s"; done
printf '\n'
for corpus in "$@"; do
    for f in "$corpus"/*; do
        [ -f "$f" ] || continue
        name="$(basename "$f")"
        for dir in c d; do
            if [ $dir = c ]; then
                rm -f "$work/a.qvt"
                perf record -q -e cpu-clock -F 4000 -o "$work/perf.data" \
                    "$qvt" add "$work/a.qvt" "$f" --name entry --quiet >/dev/null 2>&1
            else
                rm -f "$work/out"
                perf record -q -e cpu-clock -F 4000 -o "$work/perf.data" \
                    "$qvt" extract "$work/a.qvt" entry -o "$work/out" >/dev/null 2>&1
            fi
            perf report -i "$work/perf.data" --stdio --sort symbol 2>/dev/null |
                awk -v name="$name" -v dir="$dir" -v order="$order" "$stages"'
                /^#/ || NF < 3 { next }
                /%/ { p = $1; sub("%", "", p); $1 = ""; share[stage($0)] += p }
                END {
                    printf "%-16s %-3s %7s", name, dir, "";
                    n = split(order, o, " ");
                    for (i = 1; i <= n; ++i) printf " %7.1f%%", share[o[i]];
                    printf "\n";
                }' >"$work/line"
            samples=$(perf script -i "$work/perf.data" -F ip 2>/dev/null | wc -l)
            awk -v s="$samples" '{ printf "%s", substr($0, 1, 20); printf "%7d", s / 4; print substr($0, 28) }' "$work/line"
        done
    done
done
