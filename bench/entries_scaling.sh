#!/usr/bin/env bash
# How qvt's whole-archive commands grow with the number of entries: an
# archive of N tiny files, then extract-all (-C) and a delete of N/4 names in
# one call, at 1,000 / 4,000 / 16,000 entries (or the counts given). Prints a
# table of wall-clock seconds and the ratio of each count's time to the
# first's; linear commands stay near the ratio of the counts (16 for
# 16,000 vs 1,000).
# Usage: bench/entries_scaling.sh QVT [COUNT...]
set -eu

qvt=$(realpath "$1")
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 4000 16000)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvt_scaling.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QVT_PASSWORD=""

seconds() {  # seconds COMMAND...: wall-clock time of one run
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

declare -A add_t extract_t delete_t
for n in "${counts[@]}"; do
    dir="$work/n$n"
    mkdir -p "$dir/tree"
    for i in $(seq 1 "$n"); do echo "entry $i" >"$dir/tree/f$i.txt"; done
    (
        cd "$dir"
        add_t[$n]=$(seconds "$qvt" add -q a.qvt tree)
        echo "add $n ${add_t[$n]}" >"$dir/add.time"
    )
    add_t[$n]=$(cut -d' ' -f3 "$dir/add.time")
    extract_t[$n]=$(seconds "$qvt" extract -q "$dir/a.qvt" -C "$dir/out")
    got=$(find "$dir/out/tree" -type f | wc -l)
    [ "$got" -eq "$n" ] || {
        echo "extract of $n entries wrote $got files" >&2
        exit 1
    }
    names=()
    for i in $(seq 1 4 "$n"); do names+=("tree/f$i.txt"); done
    delete_t[$n]=$(seconds "$qvt" delete "$dir/a.qvt" "${names[@]}")
    left=$("$qvt" list --json "$dir/a.qvt" | grep -o '"name"' | wc -l)
    # the directory record stays
    [ "$left" -eq $((n + 1 - ${#names[@]})) ] || {
        echo "delete of ${#names[@]} names left $left entries of $((n + 1))" >&2
        exit 1
    }
    rm -rf "$dir/out" "$dir/tree"
done

first=${counts[0]}
printf '%8s %10s %12s %12s %14s %14s\n' entries "add (s)" "extract (s)" "delete (s)" "extract ratio" "delete ratio"
for n in "${counts[@]}"; do
    er=$(echo "scale=1; ${extract_t[$n]} / ${extract_t[$first]}" | bc)
    dr=$(echo "scale=1; ${delete_t[$n]} / ${delete_t[$first]}" | bc)
    printf '%8d %10.2f %12.2f %12.2f %14s %14s\n' "$n" "${add_t[$n]}" "${extract_t[$n]}" "${delete_t[$n]}" "$er" "$dr"
done
echo "(delete: N/4 names in one call; ratios against $first entries)"
