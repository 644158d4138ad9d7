#!/bin/bash
# Runs a cross-built console program under the build tree's Wine session as if
# it were a native one: same arguments and exit status, and its output with
# the C runtime's CRLF line ends turned into LF, so that scripts written for
# the native tool can drive it.
#
#   wine-tool.sh SESSION_SCRIPT WINE_DIR PROGRAM.exe ARGS...
set -u
session=$1 wine_dir=$2 program=$3
shift 3
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
bash "$session" run "$wine_dir" "$program" "$@" >"$out" 2>"$err"
status=$?
tr -d '\r' <"$out"
tr -d '\r' <"$err" >&2
exit $status
