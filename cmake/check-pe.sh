#!/bin/bash
# Checks a cross-built executable: a 32-bit PE that needs no DLL beyond the
# system's own (the runtime, C++ library and threads are linked in), and, as
# asked, the GUI subsystem, dynamic base with NX, and exports by name.
#
#   check-pe.sh OBJDUMP EXE [--gui] [--export NAME]... [--no-other-exports]
set -u
objdump=$1
exe=$2
shift 2
dump=$("$objdump" -p "$exe") || { echo "cannot read $exe"; exit 1; }
failed=0
fail() { echo "FAILED: $exe: $*"; failed=1; }

grep -q 'file format pei-i386' <<<"$dump" || fail "not a 32-bit PE image"
# Only DLLs every Windows has; a MinGW runtime DLL here means the static link failed.
while read -r dll; do
    case "${dll,,}" in
    kernel32.dll | user32.dll | gdi32.dll | shell32.dll | advapi32.dll | msvcrt.dll | ole32.dll | \
    comctl32.dll | comdlg32.dll | shlwapi.dll | version.dll | ws2_32.dll | ntdll.dll) ;;
    *) fail "depends on $dll" ;;
    esac
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")

exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
listed=()
while [ $# -gt 0 ]; do
    case "$1" in
    --gui)
        grep -Eq '^Subsystem[[:space:]]+0*2[[:space:]]' <<<"$dump" || fail "not a GUI-subsystem program"
        characteristics=$(sed -n 's/^DllCharacteristics[[:space:]]*//p' <<<"$dump" | head -1)
        (( 0x$characteristics & 0x40 )) || fail "no dynamic base (DllCharacteristics $characteristics)"
        (( 0x$characteristics & 0x100 )) || fail "not NX compatible (DllCharacteristics $characteristics)"
        ;;
    --export)
        grep -qx "$2" <<<"$exports" || fail "does not export $2 by name (exports: $(echo $exports))"
        listed+=("$2")
        shift
        ;;
    --no-other-exports)
        while read -r name; do
            [ -n "$name" ] || continue
            printf '%s\n' "${listed[@]}" | grep -qx -- "$name" || fail "exports $name, which is not listed"
        done <<<"$exports"
        ;;
    esac
    shift
done
[ $failed -eq 0 ] && echo "$exe: ok"
exit $failed
