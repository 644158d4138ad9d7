#!/bin/bash
# Installs what the builds and tests need on Debian 12. Safe to run again:
# when everything is there it only checks and returns.
set -euo pipefail

packages=(
    cmake make g++ git python3 file procps util-linux
    googletest libgtest-dev
    gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686
    wine wine32:i386 xvfb xauth x11-utils xdotool imagemagick
    fonts-wqy-microhei locales
    clang libclang-rt-14-dev
    python3-pil fp-utils
    bzip2 lbzip2 pbzip2 xz-utils zstd p7zip-full
    pkg-config binutils
    zsh
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "install-deps: need root (or sudo) to run: $*" >&2
        exit 1
    fi
}

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

need_i386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    need_i386=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_i386 -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

if [ $need_i386 -eq 1 ]; then
    echo "install-deps: adding the i386 architecture (for wine32)"
    as_root dpkg --add-architecture i386
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -q
as_root apt-get install -y -q "${missing[@]}"
