#!/bin/bash
# Runs every libFuzzer target for a bounded time, each from a scratch copy of
# its committed seed corpus fuzz/corpus/<target without _fuzz>/ (the committed
# corpus stays as it is). Crashes are kept under <build>/fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]      (default 20)
#
# Builds the fuzz tree first when needed. Exit status 1 when any target fails.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QVT_BUILD_DIR:-$root/build}
seconds=${1:-20}
case "$seconds" in
'' | *[!0-9]*) echo "fuzz.sh: time must be a number of seconds" >&2; exit 2 ;;
esac

bash "$root/scripts/build.sh" fuzz || exit 1

targets=()
for source in "$root"/fuzz/*_fuzz.cpp; do
    [ -e "$source" ] || continue
    targets+=("$(basename "$source" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz.sh: FAILED: no fuzz targets in fuzz/"
    exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=()
for name in "${targets[@]}"; do
    binary="$build/fuzz/fuzz/$name"
    if [ ! -x "$binary" ]; then
        echo "== $name: FAILED: not built ($binary)"
        failed+=("$name")
        continue
    fi
    seeds="$root/fuzz/corpus/${name%_fuzz}"
    corpus="$scratch/$name"
    artifacts="$build/fuzz/artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    if [ -d "$seeds" ]; then
        cp -r "$seeds"/. "$corpus"/
    else
        echo "fuzz.sh: $name has no seed corpus ($seeds); starting empty"
    fi
    log="$build/fuzz/$name.log"
    echo "== $name: ${seconds}s from $(find "$corpus" -type f | wc -l) seeds"
    "$binary" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1
    status=$?
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    if [ $status -eq 0 ]; then
        echo "   ok, ${runs:-?} runs, corpus now $(find "$corpus" -type f | wc -l) files"
    else
        echo "   FAILED (status $status); log $log, artifacts in $artifacts"
        grep -m1 -E 'ERROR:|runtime error:|==ERROR' "$log" | sed 's/^/   /'
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz.sh: failing targets: ${failed[*]}"
    exit 1
fi
echo "fuzz.sh: all ${#targets[@]} targets ran ${seconds}s without a finding"
