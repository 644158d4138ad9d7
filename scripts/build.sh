#!/bin/bash
# Builds the project. With no argument: the native Release build (libqvt
# static and shared, qvt, tests), then the 32-bit Windows build, which uses the
# native qvt to make the launcher's embedded archives.
#
#   scripts/build.sh [native] [windows] [sanitize] [fuzz]
#
# Build trees live under $QVT_BUILD_DIR (default: build/ in the checkout).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QVT_BUILD_DIR:-$root/build}
jobs=${QVT_JOBS:-$(nproc)}

configure_and_build() {
    local dir=$1
    shift
    echo "== configure $dir"
    cmake -S "$root" -B "$dir" "$@" >"$dir.configure.log" 2>&1 || {
        cat "$dir.configure.log" >&2
        return 1
    }
    echo "== build $dir"
    cmake --build "$dir" -j "$jobs"
}

build_native() {
    mkdir -p "$build"
    configure_and_build "$build/native" -DCMAKE_BUILD_TYPE=Release
}

build_windows() {
    local host_tool="$build/native/qvt"
    if [ ! -x "$host_tool" ]; then
        echo "build.sh: the Windows build needs the native qvt; building native first" >&2
        build_native
    fi
    local dir="$build/windows"
    echo "== configure $dir"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw32.cmake" \
        -DQVT_HOST_TOOL="$host_tool" >"$dir.configure.log" 2>&1 || {
        cat "$dir.configure.log" >&2
        return 1
    }
    # The embedded archives feed more than one resource object; made first and
    # alone, they are never written by two make jobs at once.
    local targets
    targets=$(cmake --build "$dir" --target help)
    if grep -qw dravonel_resources <<<"$targets"; then
        echo "== build $dir (embedded resources)"
        cmake --build "$dir" --target dravonel_resources
    fi
    echo "== build $dir"
    cmake --build "$dir" -j "$jobs"
}

build_sanitize() {
    mkdir -p "$build"
    configure_and_build "$build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DQVT_SANITIZE=ON -DQVT_BENCH=OFF
}

build_fuzz() {
    mkdir -p "$build"
    CC=clang CXX=clang++ configure_and_build "$build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQVT_FUZZ=ON -DQVT_TESTS=OFF -DQVT_BENCH=OFF
}

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(native windows)
for t in "${targets[@]}"; do
    case "$t" in
    native) build_native ;;
    windows) build_windows ;;
    sanitize) build_sanitize ;;
    fuzz) build_fuzz ;;
    *) echo "build.sh: unknown build '$t' (native, windows, sanitize, fuzz)" >&2; exit 2 ;;
    esac
done
