#!/usr/bin/env bash
# Where the block loops' wall time goes: runs qvt add and extract of the
# bench/scaling.sh file input (the corpus concatenated to at least 64 MiB)
# with QVT_TRACE and summarises each loop's timeline with
# bench/pipeline_trace.py (worker and loop-thread busy shares, the workers'
# idle time by cause, ramp, tail, teardown, the spread of task times), with
# the process's wall, CPU, system time, page faults and the VM's steal time.
#
# Usage: bench/pipeline_trace.sh QVT [CORPUS_DIR] [THREADS...]   (default 8 16)
set -eu

qvt="$(realpath "$1")"
corpus="${2:-}"
shift $(($# < 2 ? $# : 2))
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(8 16)
here="$(dirname "$(realpath "$0")")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QVT_PASSWORD=""

if [ -z "$corpus" ]; then
    corpus="$work/corpus"
    bash "$here/make_corpus.sh" "$corpus" >/dev/null
fi
big="$work/big.bin"
: >"$big"
while [ "$(stat -c %s "$big")" -lt $((64 * 1024 * 1024)) ]; do
    for f in "$corpus"/*; do cat "$f" >>"$big"; done
done

# The VM's steal time (ticks) and the whole machine's busy time so far.
steal() { awk '/^cpu / { print $9 }' /proc/stat; }

run() {
    local label=$1
    shift
    local before after
    before=$(steal)
    rm -f "$work/trace"
    QVT_TRACE="$work/trace" /usr/bin/time -f "%e %U %S %R %c %w %M" -o "$work/time" "$@" >/dev/null
    after=$(steal)
    read -r wall user sys faults invol vol rss <"$work/time"
    printf '== %s: wall %s s, user %s s, sys %s s, minor faults %s, context switches %s/%s, peak rss %d MiB, steal %.2f s (machine)\n' \
        "$label" "$wall" "$user" "$sys" "$faults" "$vol" "$invol" $((rss / 1024)) \
        "$(echo "$before $after" | awk '{ print ($2 - $1) / 100 }')"
    python3 "$here/pipeline_trace.py" "$work/trace"
}

for t in "${threads[@]}"; do
    rm -f "$work/a.qv" "$work/out"
    run "add -j $t" "$qvt" add "$work/a.qv" "$big" --name entry -q -j "$t"
    run "extract -j $t" "$qvt" extract "$work/a.qv" entry -o "$work/out" -q -j "$t"
    cmp -s "$work/out" "$big" || { echo "FAILED: extract -j $t did not restore the input" >&2; exit 1; }
done
