#!/usr/bin/env bash
# How qvt's whole-archive commands grow with the number of entries: an
# archive of N tiny files, then test (the walk and decoding, nothing
# written), extract-all (-C) and a delete of N/4 names in one call, at
# 1,000 / 4,000 / 16,000 entries (or the counts given). Prints a table of
# wall-clock seconds and the ratio of each count's time to the first's;
# linear commands stay near the ratio of the counts (16 for 16,000 vs
# 1,000). tar x of the same tree on the same file system is the reference
# for what creating N files costs there (extraction syncs each file and its
# directory, tar does not).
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

declare -A add_t test_t extract_t delete_t tar_t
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
    tar cf "$dir/t.tar" -C "$dir" tree
    mkdir -p "$dir/tar_out"
    tar_t[$n]=$(seconds tar xf "$dir/t.tar" -C "$dir/tar_out")
    test_t[$n]=$(seconds "$qvt" test -q "$dir/a.qvt")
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
    rm -rf "$dir/out" "$dir/tree" "$dir/tar_out" "$dir/t.tar"
done

first=${counts[0]}
ratio() { echo "scale=1; $1 / $2" | bc; }
printf '%8s %8s %8s %11s %10s %9s | %6s %8s %7s\n' entries "add (s)" "test (s)" "extract (s)" "delete (s)" \
    "tar x (s)" "test x" "extract x" "delete x"
for n in "${counts[@]}"; do
    printf '%8d %8.2f %8.2f %11.2f %10.2f %9.2f | %6s %8s %7s\n' "$n" "${add_t[$n]}" "${test_t[$n]}" \
        "${extract_t[$n]}" "${delete_t[$n]}" "${tar_t[$n]}" "$(ratio "${test_t[$n]}" "${test_t[$first]}")" \
        "$(ratio "${extract_t[$n]}" "${extract_t[$first]}")" "$(ratio "${delete_t[$n]}" "${delete_t[$first]}")"
done
echo "(delete: N/4 names in one call; ratios (x) against $first entries)"
