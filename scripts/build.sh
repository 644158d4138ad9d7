#!/bin/bash
# Builds the project. With no argument: the native Release build (libqvt
# static and shared, qvt, tests), then the 32-bit Windows build, which uses the
# native qvt to make the launcher's embedded archives.
#
#   scripts/build.sh [native] [windows] [sanitize] [tsan] [fuzz]
#   scripts/build.sh launcher [--installer SETUP.exe] [--guide GUIDE.chm]
#       [--password-file FILE] [--settings FILE] [--out DIR]
#       [--installer-name NAME] [--guide-name NAME] [--running-name NAME] [--qvt PATH]
#
# `launcher` builds a vendor's Dravonel.exe in its own tree ($QVT_BUILD_DIR/launcher)
# and copies it to DIR (default $QVT_BUILD_DIR/launcher/out); see README.md.
# Whatever is not given is as in the default build.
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

# AddressSanitizer + UBSan: Debug with -O1, the lowest level at which the
# sanitizers' own documentation calls the speed reasonable; every check stays.
build_sanitize() {
    mkdir -p "$build"
    configure_and_build "$build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DQVT_SANITIZE=ON -DQVT_BENCH=OFF \
        "-DCMAKE_C_FLAGS_DEBUG=-g -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1"
}

# ThreadSanitizer: the unit tests only, optimised so the threaded ones stay quick.
build_tsan() {
    mkdir -p "$build"
    configure_and_build "$build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVT_TSAN=ON -DQVT_BENCH=OFF
}

build_fuzz() {
    mkdir -p "$build"
    CC=clang CXX=clang++ configure_and_build "$build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQVT_FUZZ=ON -DQVT_TESTS=OFF -DQVT_BENCH=OFF
}

# A vendor's launcher: their installer, guide, password, texts and artwork.
build_launcher() {
    local installer="" guide="" password_file="" settings="" out="" qvt=""
    local installer_name=VELTA.exe guide_name="" running_name=""
    absolute() { # the absolute path of an existing file, or an error
        [ -e "$1" ] || { echo "build.sh launcher: $2 $1 does not exist" >&2; return 1; }
        realpath "$1"
    }
    while [ $# -gt 0 ]; do
        [ $# -ge 2 ] || { echo "build.sh launcher: $1 needs a value" >&2; return 2; }
        case "$1" in
        --installer) installer=$(absolute "$2" installer) || return 2 ;;
        --guide) guide=$(absolute "$2" guide) || return 2 ;;
        --password-file) password_file=$(absolute "$2" "password file") || return 2 ;;
        --settings) settings=$(absolute "$2" "settings file") || return 2 ;;
        --out) out=$2 ;;
        --installer-name) installer_name=$2 ;;
        --guide-name) guide_name=$2 ;;
        --running-name) running_name=$2 ;;
        --qvt) qvt=$(absolute "$2" "qvt tool") || return 2 ;;
        *) echo "build.sh launcher: unknown option $1" >&2; return 2 ;;
        esac
        shift 2
    done
    # The guide is extracted under its own name unless told otherwise.
    if [ -z "$guide_name" ]; then
        guide_name=Pelorix_UserGuide.chm
        [ -n "$guide" ] && guide_name=$(basename "$guide")
    fi
    if [ -z "$qvt" ]; then
        build_native
        qvt="$build/native/qvt"
    fi
    local dir="$build/launcher"
    [ -n "$out" ] || out="$dir/out"
    mkdir -p "$dir" "$out"
    # Every setting is passed, set or empty: the tree's cache keeps no value
    # of an earlier call.
    echo "== configure $dir"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw32.cmake" \
        -DQVT_TESTS=OFF -DQVT_BENCH=OFF -DQVT_HOST_TOOL="$qvt" \
        -DDRAVONEL_INSTALLER="$installer" -DDRAVONEL_USER_GUIDE="$guide" \
        -DDRAVONEL_ARCHIVE_PASSWORD_FILE="$password_file" -DDRAVONEL_SETTINGS="$settings" \
        -DDRAVONEL_INSTALLER_NAME="$installer_name" -DDRAVONEL_GUIDE_NAME="$guide_name" \
        -DDRAVONEL_RUNNING_NAME="$running_name" >"$dir.configure.log" 2>&1 || {
        cat "$dir.configure.log" >&2
        return 1
    }
    echo "== build $dir (launcher)"
    cmake --build "$dir" --target dravonel_resources
    cmake --build "$dir" --target Dravonel -j "$jobs"
    cp "$dir/Dravonel.exe" "$out/Dravonel.exe"
    echo "launcher: $out/Dravonel.exe"
}

if [ "${1:-}" = launcher ]; then
    shift
    build_launcher "$@"
    exit $?
fi

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(native windows)
for t in "${targets[@]}"; do
    case "$t" in
    native) build_native ;;
    windows) build_windows ;;
    sanitize) build_sanitize ;;
    tsan) build_tsan ;;
    fuzz) build_fuzz ;;
    *) echo "build.sh: unknown build '$t' (native, windows, sanitize, tsan, fuzz, launcher)" >&2; exit 2 ;;
    esac
done
