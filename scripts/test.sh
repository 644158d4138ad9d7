#!/bin/bash
# Builds everything and runs every test: native unit, CLI and damage tests,
# the sanitizer build's tests, a short run of each fuzz target, the Windows
# tests under Wine and the end-to-end tests of the launcher under Wine + Xvfb.
# Every step runs even when an earlier one failed; the summary at the end
# lists each step, and the exit status is 1 when any step failed.
#
#   QVT_FUZZ_SECONDS   seconds per fuzz target (default 15)
#   QVT_BUILD_DIR      where the build trees go (default build/)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export QVT_BUILD_DIR=${QVT_BUILD_DIR:-$root/build}
build=$QVT_BUILD_DIR
jobs=${QVT_JOBS:-$(nproc)}
fuzz_seconds=${QVT_FUZZ_SECONDS:-15}
mkdir -p "$build"

steps=()
results=()
times=()
start_all=$SECONDS

# step NAME COMMAND...: runs one step, records its result and duration.
step() {
    local name=$1
    shift
    local started=$SECONDS
    echo
    echo "################ $name"
    if "$@"; then
        results+=("passed")
    else
        results+=("FAILED")
    fi
    steps+=("$name")
    times+=($((SECONDS - started)))
}

run_ctest() {
    local dir=$1
    shift
    [ -f "$dir/CTestTestfile.cmake" ] || { echo "no build in $dir"; return 1; }
    # A selection that finds no test is a failure, not a pass.
    (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 900 -j "$jobs" "$@")
}

# The threaded tests as GoogleTest shards side by side, their files in memory
# as in the unit test shards; a shard's log is shown when it fails.
run_tsan_tests() {
    local tests="$build/tsan/tests/unit_tests"
    [ -x "$tests" ] || { echo "no ThreadSanitizer build in $build/tsan"; return 1; }
    local shards=6 i failed=0
    local tmp=/tmp
    [ -d /dev/shm ] && tmp=/dev/shm
    local pids=()
    for ((i = 0; i < shards; ++i)); do
        (cd "$build/tsan" && GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i TMPDIR=$tmp \
            TSAN_OPTIONS=halt_on_error=1 "$tests" --gtest_filter='ThreadedBlocks.*:ExportThreads.*' \
            >"$build/tsan/shard_$i.log" 2>&1) &
        pids+=($!)
    done
    for ((i = 0; i < shards; ++i)); do
        if wait "${pids[$i]}"; then
            grep -E '^\[  PASSED  \]' "$build/tsan/shard_$i.log" | sed "s/^/shard $i: /"
        else
            echo "shard $i FAILED:"
            cat "$build/tsan/shard_$i.log"
            failed=1
        fi
    done
    # Every shard ran, and together they ran at least one test.
    grep -q '^\[       OK \]' "$build/tsan"/shard_*.log || { echo "no threaded test ran"; failed=1; }
    return $failed
}

step "install dependencies" bash "$root/scripts/install-deps.sh"
step "native build (Release)" bash "$root/scripts/build.sh" native
step "native tests" run_ctest "$build/native"
step "sanitizer build (ASan+UBSan)" bash "$root/scripts/build.sh" sanitize
step "sanitizer tests" run_ctest "$build/sanitize"
step "ThreadSanitizer build" bash "$root/scripts/build.sh" tsan
# The tests that run blocks or calls on several threads.
step "ThreadSanitizer tests (threaded)" run_tsan_tests
step "fuzz targets (${fuzz_seconds}s each)" bash "$root/scripts/fuzz.sh" "$fuzz_seconds"
step "Windows build (MinGW-w64 i686)" bash "$root/scripts/build.sh" windows
step "Windows tests under Wine" run_ctest "$build/windows" -LE e2e
# The end-to-end tests share one X display and one desktop: one at a time.
step "end-to-end tests (Wine + Xvfb)" run_ctest "$build/windows" -L e2e -j 1

echo
echo "################ summary"
failed=0
for i in "${!steps[@]}"; do
    printf '  %-40s %-7s %5ss\n' "${steps[$i]}" "${results[$i]}" "${times[$i]}"
    [ "${results[$i]}" = passed ] || failed=1
done
shots=$(find "$build/windows/screenshots" -name '*.png' 2>/dev/null | sort)
if [ -n "$shots" ]; then
    echo "  screenshots:"
    echo "$shots" | sed 's/^/    /'
fi
echo "  total time $((SECONDS - start_all))s"
if [ $failed -ne 0 ]; then
    echo "  RESULT: FAILED"
    exit 1
fi
echo "  RESULT: all steps passed"
