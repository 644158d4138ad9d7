#!/bin/bash
# Installs the build into a temporary prefix and uses it as another project
# would: checks the installed tree, then builds examples/qvt_example.c against
# it with find_package (shared and static) and with pkg-config (shared and
# static), and runs each program.
#
#   install_test.sh SOURCE_DIR BUILD_DIR C_COMPILER
set -u
src=$1 build=$2 cc=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/qvt-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failed=0
fail() { echo "FAILED: $*"; failed=1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    fail "cmake --install"
    exit 1
}

version=$(sed -n 's/^#define QVT_VERSION_STRING "\(.*\)"$/\1/p' "$src/archive/qvt.h")
major=${version%%.*}
[ -n "$version" ] || fail "no QVT_VERSION_STRING in archive/qvt.h"

# --- the installed tree -------------------------------------------------------
for f in bin/qvt include/qvt/qvt.h lib/libqvt.a "lib/libqvt.so.$version" lib/cmake/qvt/qvtConfig.cmake \
    lib/cmake/qvt/qvtConfigVersion.cmake lib/cmake/qvt/qvtTargets.cmake lib/pkgconfig/qvt.pc; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ "$(readlink "$prefix/lib/libqvt.so.$major")" = "libqvt.so.$version" ] ||
    fail "lib/libqvt.so.$major does not point at libqvt.so.$version"
[ "$(readlink "$prefix/lib/libqvt.so")" = "libqvt.so.$major" ] || fail "lib/libqvt.so does not point at libqvt.so.$major"
soname=$(readelf -d "$prefix/lib/libqvt.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libqvt.so.$major" ] || fail "soname is '$soname', not libqvt.so.$major"
cmp -s "$src/archive/qvt.h" "$prefix/include/qvt/qvt.h" || fail "installed header differs from archive/qvt.h"
bash "$src/tests/install/exports_test.sh" "$prefix/lib/libqvt.so.$version" "$prefix/include/qvt/qvt.h" || failed=1
for f in share/man/man1/qvt.1 share/bash-completion/completions/qvt share/zsh/site-functions/_qvt; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
"$prefix/bin/qvt" --version | grep -qF "$version" || fail "the installed qvt --version does not say $version"
# The installed tool works on its own, away from the build tree.
echo "installed tool" >"$work/note.txt"
"$prefix/bin/qvt" add "$work/tool.qv" "$work/note.txt" --name note.txt >/dev/null &&
    "$prefix/bin/qvt" list "$work/tool.qv" | grep -q 'note.txt' || fail "the installed qvt cannot add and list"
# Every file the install reports is there (the man page and completions too).
while read -r f; do
    [ -e "$f" ] || fail "listed as installed but missing: $f"
done <"$build/install_manifest.txt"

pc_version=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion qvt)
[ "$pc_version" = "$version" ] || fail "qvt.pc says version '$pc_version', the header $version"

# --- the example against the installed package --------------------------------
# run_example TAG PROGRAM LINKS_SHARED(0|1)
run_example() {
    local tag=$1 program=$2 shared=$3
    [ -x "$program" ] || { fail "$tag: no program built"; return; }
    if ldd "$program" | grep -q "libqvt.so.$major => $prefix/lib/"; then
        [ "$shared" = 1 ] || fail "$tag: linked libqvt.so although static was asked for"
    else
        [ "$shared" = 0 ] || fail "$tag: does not load libqvt.so.$major from the prefix"
    fi
    mkdir -p "$work/run-$tag"
    if "$program" "$work/run-$tag" >"$work/run-$tag.log" 2>&1; then
        echo "$tag: example passed"
    else
        cat "$work/run-$tag.log"
        fail "$tag: the example failed"
    fi
}

for kind in shared static; do
    static=OFF
    [ $kind = static ] && static=ON
    dir=$work/cmake-$kind
    if cmake -S "$src/examples" -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
        -DQVT_EXAMPLE_STATIC=$static >"$dir.log" 2>&1 && cmake --build "$dir" >>"$dir.log" 2>&1; then
        run_example "find_package-$kind" "$dir/qvt_example" $([ $kind = shared ] && echo 1 || echo 0)
    else
        cat "$dir.log"
        fail "find_package-$kind: the example does not build"
    fi
done

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cflags=$(pkg-config --cflags qvt)
# shellcheck disable=SC2046
if "$cc" $cflags "$src/examples/qvt_example.c" -o "$work/pc-shared" $(pkg-config --libs qvt) \
    -Wl,-rpath,"$prefix/lib" 2>"$work/pc-shared.log"; then
    run_example pkg-config-shared "$work/pc-shared" 1
else
    cat "$work/pc-shared.log"
    fail "pkg-config-shared: the example does not build"
fi
# The static library by its file name: -lqvt alone would take the shared one.
# shellcheck disable=SC2046
if "$cc" $cflags "$src/examples/qvt_example.c" -o "$work/pc-static" \
    $(pkg-config --static --libs qvt | sed 's/-lqvt\b/-l:libqvt.a/') 2>"$work/pc-static.log"; then
    run_example pkg-config-static "$work/pc-static" 0
else
    cat "$work/pc-static.log"
    fail "pkg-config-static: the example does not build"
fi

[ $failed -eq 0 ] && echo "install test: all checks passed"
exit $failed
