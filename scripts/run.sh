#!/bin/bash
# Builds everything and starts the launcher, Dravonel.exe, under Wine.
# With a display ($DISPLAY set) the dialog opens there and the script returns
# when it is closed. Without one it runs on a private Xvfb display, saves a
# screenshot of the dialog and says where it is.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export QVT_BUILD_DIR=${QVT_BUILD_DIR:-$root/build}
build=$QVT_BUILD_DIR

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" native windows

exe="$build/windows/Dravonel.exe"
qvt="$build/native/qvt"
session="$build/windows/wine-run"
wine_session=(bash "$root/cmake/wine-session.sh")

cli_demo() {
    # Without the launcher, show the archive tool at work on a sample archive.
    local work
    work=$(mktemp -d)
    printf 'Dravonel sample file\n%.0s' $(seq 1 200) >"$work/sample.txt"
    cp "$qvt" "$work/qvt-binary"
    echo "== qvt add $work/sample.qvt"
    "$qvt" add "$work/sample.qvt" "$work/sample.txt" "$work/qvt-binary"
    echo "== qvt list"
    "$qvt" list "$work/sample.qvt"
    rm -rf "$work"
}

if [ ! -f "$exe" ]; then
    echo "run.sh: $exe was not built; showing the qvt tool instead"
    cli_demo
    exit 0
fi

if [ -n "${DISPLAY:-}" ]; then
    echo "run.sh: starting $exe under Wine on display $DISPLAY (close the dialog to end)"
    QVT_WINE_HOST_DISPLAY=1 "${wine_session[@]}" run "$session" "$exe"
    exit 0
fi

# No display: a private Xvfb, a screenshot, then the session is shut down.
eval "$("${wine_session[@]}" env "$session")"
trap '"${wine_session[@]}" stop "$session"' EXIT
echo "run.sh: no display; starting $exe under Wine on Xvfb $DISPLAY"
wine "$exe" &
found=""
for _ in $(seq 1 120); do
    found=$(xdotool search --onlyvisible --classname 'dravonel.exe' 2>/dev/null | head -1 || true)
    [ -n "$found" ] && break
    sleep 0.5
done
if [ -z "$found" ]; then
    echo "run.sh: the launcher's window did not appear within a minute" >&2
    exit 1
fi
mkdir -p "$build/screenshots"
shot="$build/screenshots/dravonel-run.png"
# Wine puts the skin on the screen on its own time: the picture is taken again
# until it shows more than one colour and two takes in a row agree.
previous=""
for _ in $(seq 1 300); do
    import -window root "$shot"
    measure=$(convert "$shot" -format '%[fx:standard_deviation] %#' info:)
    spread=${measure%% *} signature=${measure#* }
    if awk "BEGIN { exit !($spread >= 0.02) }" && [ "$signature" = "$previous" ]; then break; fi
    previous=$signature
    sleep 0.2
done
echo "run.sh: the launcher came up; screenshot of the screen: $shot"
echo "run.sh: (set DISPLAY to use the launcher itself; this session now ends)"
