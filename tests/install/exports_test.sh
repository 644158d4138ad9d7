#!/bin/bash
# The dynamic symbol table of libqvt.so holds exactly the public functions:
# those declared in the public header, which must be these eleven.
#
#   exports_test.sh LIBRARY HEADER [NAME...]
# With names given, they replace the expected list (the checker's own test).
set -u
lib=$1 header=$2
shift 2
expected=(QVT_AddFile QVT_AddFileW QVT_CheckArchiveFile QVT_CheckFileExisted QVT_CompressArchive
    QVT_DeleteFile QVT_ErrorText QVT_ExtractFile QVT_GetCumulatedDeletedSize QVT_ListFile
    QVT_UpdatePassword)
[ $# -gt 0 ] && expected=("$@")
want=$(printf '%s\n' "${expected[@]}" | sort)
failed=0

have=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' | sort) || exit 1
if [ "$have" != "$want" ]; then
    echo "FAILED: $lib exports other symbols than expected:"
    diff <(echo "$want") <(echo "$have") | sed -n 's/^[<>]/  &/p'
    failed=1
fi

declared=$(grep -oE 'QVT_(LIB_)?API [^(]*\b(QVT_[A-Za-z]+)\(' "$header" | grep -oE 'QVT_[A-Za-z]+\($' |
    tr -d '(' | sort)
if [ "$declared" != "$want" ]; then
    echo "FAILED: $header declares other functions than expected:"
    diff <(echo "$want") <(echo "$declared") | sed -n 's/^[<>]/  &/p'
    failed=1
fi
[ $failed -eq 0 ] && echo "$lib: exactly the ${#expected[@]} public functions"
exit $failed
