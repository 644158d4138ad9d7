#!/bin/bash
# Screenshots of the launcher's dialog and About box under Xvfb, in one locale.
# The driver shows each window and waits; this script photographs the screen
# around it with ImageMagick and answers, so the picture is what X shows (the
# window's outline included). Wine copies a window's painting to X on its own
# time, so the picture is taken again until it shows more than one colour and
# two takes in a row agree (bounded by QVT_SHOT_WAIT seconds, default 60).
#
#   screenshot.sh SESSION WINE_DIR OUT_DIR TAG LOCALE WORK_DIR DRIVER ARGS...
set -u
session=$1 wine_dir=$2 out=$3 tag=$4 locale=$5 work=$6
shift 6
mkdir -p "$out" "$work"
export QVT_WINE_LOCALE=$locale
eval "$(bash "$session" env "$wine_dir")" || exit 1
rm -f "$work/$tag".* "$work/$tag"-about.* "$out/$tag.png" "$out/$tag-about.png"

# Chinese Windows draws its menus and captions in a Chinese UI font. In a
# Chinese locale Wine keeps Tahoma and links it to Windows' own CJK fonts,
# which are not installed here, so Chinese text would show as boxes. For these
# runs the UI fonts are the CJK font from Debian's packages (a LOGFONTW each).
metrics='HKCU\Control Panel\Desktop\WindowMetrics'
ui_fonts=(MenuFont CaptionFont SmCaptionFont MessageFont StatusFont)
logfont() {  # weight (hex byte pairs of a LOGFONTW, height -12, default charset)
    local face
    face=$(printf 'WenQuanYi Micro Hei' | iconv -f UTF-8 -t UTF-16LE | od -An -tx1 -v | tr -d ' \n')
    face=$(printf '%-128s' "$face" | tr ' ' 0)
    printf 'f4ffffff000000000000000000000000%s0000000100000000%s' "$1" "$face"
}
set_ui_fonts() {
    local font weight
    for font in "${ui_fonts[@]}"; do
        if [ "$1" = add ]; then
            weight=90010000
            case $font in *Caption*) weight=bc020000 ;; esac
            bash "$session" run "$wine_dir" reg add "$metrics" /v "$font" /t REG_BINARY \
                /d "$(logfont $weight)" /f >/dev/null 2>&1
        else
            bash "$session" run "$wine_dir" reg delete "$metrics" /v "$font" /f >/dev/null 2>&1
        fi
    done
}
case "$locale" in
zh_*)
    set_ui_fonts add
    trap 'set_ui_fonts delete' EXIT
    ;;
esac

bash "$session" run "$wine_dir" "$@" "screenshot-$tag" &
driver=$!

status=0
for shot in "$tag" "$tag-about"; do
    while [ ! -f "$work/$shot.ready" ]; do
        if ! kill -0 $driver 2>/dev/null; then
            echo "the driver ended before $shot was shown"
            wait $driver
            exit 1
        fi
        sleep 0.2
    done
    read -r x y w h <"$work/$shot.ready"
    # A margin around the window shows its outline against the screen.
    m=16
    x=$((x - m < 0 ? 0 : x - m)) y=$((y - m < 0 ? 0 : y - m))
    geometry="$((w + 2 * m))x$((h + 2 * m))+$x+$y"
    deadline=$((SECONDS + ${QVT_SHOT_WAIT:-60}))
    previous= settled=0 takes=0
    while :; do
        import -window root -crop "$geometry" +repage -strip "$out/$shot.png"
        takes=$((takes + 1))
        # One flat colour means nothing is drawn yet; the same pixels twice,
        # that the drawing is done.
        measure=$(convert "$out/$shot.png" -format '%[fx:standard_deviation] %#' info:)
        spread=${measure%% *} signature=${measure#* }
        if ! awk "BEGIN { exit !($spread < 0.02) }" && [ "$signature" = "$previous" ]; then
            settled=1
            break
        fi
        previous=$signature
        [ $SECONDS -ge $deadline ] && break
        sleep 0.2
    done
    touch "$work/$shot.shot"
    if [ $settled = 1 ]; then
        echo "screenshot $out/$shot.png ($takes takes)"
    elif awk "BEGIN { exit !($spread < 0.02) }"; then
        echo "FAILED: $out/$shot.png is nearly one colour (deviation $spread) after $takes takes"
        status=1
    else
        echo "FAILED: $out/$shot.png kept changing over $takes takes"
        status=1
    fi
done
wait $driver || status=1
exit $status
