#!/usr/bin/env bash
# One-process A/B of the decoder's fused entropy pass between two revisions:
# the codec of each built as a shared library, both loaded by decode_ab
# (bench/decode_ab.cpp), which decodes every block of the files by both in
# alternating runs and prints per file B's time over A's.
# Usage: bench/decode_ab.sh REV_A REV_B [RUNS] FILE...
#   REV: a git revision, or "." for the working tree. RUNS: default 3.
# The harness comes from build/native (scripts/build.sh native).
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
harness="$root/build/native/bench/decode_ab"
[ -x "$harness" ] || { echo "build $harness first (scripts/build.sh native)" >&2; exit 2; }
revA="$1"
revB="$2"
shift 2
runs=3
case "${1:-}" in
    '' | *[!0-9]*) ;;
    *) runs="$1"; shift ;;
esac
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# library REV NAME: the codec of REV as $work/NAME.so
library() {
    local src="$work/$2-src"
    mkdir -p "$src" "$work/$2-obj"
    if [ "$1" = . ]; then
        cp -r "$root/codec" "$src/"
    else
        git -C "$root" archive "$1" codec | tar -x -C "$src"
    fi
    # -fno-gnu-unique: an inline variable (a header's constexpr table) would
    # otherwise be one object for the whole process, so B would read A's.
    ls "$src"/codec/*.cpp | xargs -P "${QVT_JOBS:-3}" -I{} sh -c \
        'g++ -O3 -DNDEBUG -fPIC -fno-gnu-unique -std=c++17 -I"$1" -c "$2" -o "$3/$(basename "$2" .cpp).o"' \
        _ "$src" {} "$work/$2-obj"
    g++ -shared -o "$work/$2.so" "$work/$2-obj"/*.o
}

library "$revA" a
library "$revB" b
"$harness" "$work/a.so" "$work/b.so" "$runs" "$@"
