#!/bin/bash
# The Wine session of one build tree: a prefix, one persistent wineserver and
# a private Xvfb display, shared by every test program of that tree.
#
#   wine-session.sh start DIR        create the prefix if needed, start Xvfb and wineserver
#   wine-session.sh run DIR PROG ... start if needed, then run PROG under wine (exit status kept)
#   wine-session.sh env DIR          print the environment (for `eval`)
#   wine-session.sh stop DIR         stop the wineserver and the Xvfb this script started
#
# Tests never use the caller's own display: windows would pop up on the
# developer's screen and screenshots would depend on it. QVT_WINE_HOST_DISPLAY=1
# (for interactive runs) uses $DISPLAY instead when it is set.
set -u

cmd=${1:?usage: wine-session.sh start|run|env|stop DIR [PROG ARGS...]}
dir=${2:?wine session directory missing}
shift 2
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

export WINEPREFIX="$dir/prefix"
export WINEDEBUG=-all
export WINEARCH=win32
# No Mono or Gecko download prompts while the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Wine takes the user's language (and so the string table a program loads)
# from the Unix locale. Test runs get a fixed one, en_US.UTF-8 unless
# QVT_WINE_LOCALE names another; the locales are compiled into the session
# directory, so the system needs none of them generated.
make_locales() {
    [ -f "$dir/locales/.done" ] && return 0
    command -v localedef >/dev/null 2>&1 || return 0
    mkdir -p "$dir/locales"
    local l
    for l in en_US zh_TW zh_CN; do
        localedef -c -i "$l" -f UTF-8 "$dir/locales/$l.UTF-8" 2>>"$dir/localedef.log" ||
            log "cannot compile the locale $l.UTF-8 (see $dir/localedef.log)"
    done
    touch "$dir/locales/.done"
}

# The environment of a test program: set only for wine itself (bash would
# complain that it cannot switch to a locale it does not know).
locale_env=()
use_test_locale() {
    if [ "${QVT_WINE_HOST_DISPLAY:-0}" = 1 ]; then
        return 0  # interactive: the caller's own language
    fi
    locale_env=(-u LANGUAGE LOCPATH="$dir/locales" LC_ALL="${QVT_WINE_LOCALE:-en_US.UTF-8}")
}

log() { echo "wine-session: $*" >&2; }

xvfb_alive() {
    [ -f "$dir/xvfb.pid" ] && kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null
}

start_xvfb() {
    if xvfb_alive && [ -f "$dir/display" ]; then
        return 0
    fi
    local n
    for n in $(seq 90 140); do
        [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
        # Daemons get no inherited descriptors: CTest waits for its pipes to close.
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >"$dir/xvfb.log" 2>&1 9>&- &
        echo $! >"$dir/xvfb.pid"
        local i
        for i in $(seq 1 50); do
            if [ -e "/tmp/.X11-unix/X$n" ]; then
                # Another session may have taken this display a moment earlier.
                sleep 0.3
                kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null || break
                echo ":$n" >"$dir/display"
                return 0
            fi
            kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null || break
            sleep 0.1
        done
        kill "$(cat "$dir/xvfb.pid")" 2>/dev/null
        rm -f "$dir/xvfb.pid"
    done
    log "could not start Xvfb (see $dir/xvfb.log)"
    return 1
}

server_socket_dir() {
    local inode dev
    inode=$(stat -c %i "$WINEPREFIX" 2>/dev/null) || return 1
    dev=$(stat -c %d "$WINEPREFIX" 2>/dev/null) || return 1
    printf '/tmp/.wine-%s/server-%x-%x' "$(id -u)" "$dev" "$inode"
}

# Imports cmake/wine-prefix.reg (crash dialog off, Wine-drawn frames, CJK
# fonts). regedit wants UTF-16; the multi-string font list is written as hex.
configure_prefix() {
    local here link reg
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    link="hex(7):$(printf 'wqy-microhei.ttc,WenQuanYi Micro Hei\0\0' | iconv -f UTF-8 -t UTF-16LE |
        od -An -tx1 -v | tr -s ' \n' ',' | sed 's/^,//; s/,$//')"
    reg="$dir/prefix-settings.reg"
    { printf '\xff\xfe'; sed "s/@FONTLINK@/$link/" "$here/wine-prefix.reg" | sed 's/$/\r/' |
        iconv -f UTF-8 -t UTF-16LE; } >"$reg"
    wine regedit /S "$(winepath -w "$reg" 2>/dev/null)" </dev/null >>"$dir/wineboot.log" 2>&1 9>&-
    # Wine draws the caption buttons with its Marlett font, which this Wine
    # does not find on its own (they would show as letters).
    local marlett=/usr/share/wine/fonts/marlett.ttf
    if [ -f "$marlett" ] && [ -d "$WINEPREFIX/drive_c/windows/Fonts" ]; then
        ln -sf "$marlett" "$WINEPREFIX/drive_c/windows/Fonts/marlett.ttf"
    fi
}

start_session() {
    exec 9>"$dir/lock"
    flock 9
    make_locales
    use_test_locale
    if [ "${QVT_WINE_HOST_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
        # Interactive use (scripts/run.sh): show windows on the caller's display.
        export DISPLAY
    else
        start_xvfb || return 1
        export DISPLAY
        DISPLAY=$(cat "$dir/display")
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        log "creating Wine prefix $WINEPREFIX (once per build tree)"
        wineboot -i </dev/null >"$dir/wineboot.log" 2>&1 9>&-
        wineserver -w 9>&-
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            log "wineboot failed (see $dir/wineboot.log)"
            return 1
        fi
    fi
    if [ ! -S "$(server_socket_dir)/socket" ]; then
        wineserver -p </dev/null >>"$dir/wineserver.log" 2>&1 9>&-
        # Bring up Wine's service processes and the desktop window now, with
        # their output in a log: started from inside a test they would keep
        # that test's output pipe open and CTest would wait for them forever.
        wineboot </dev/null >>"$dir/wineboot.log" 2>&1 9>&-
        touch "$dir/server.started"
    fi
    if [ ! -f "$dir/prefix.configured" ]; then
        configure_prefix && touch "$dir/prefix.configured"
    fi
    flock -u 9
}

case "$cmd" in
start)
    start_session
    ;;
run)
    start_session || exit 1
    exec 9>&-
    exec env "${locale_env[@]}" wine "$@"
    ;;
env)
    start_session || exit 1
    printf 'export WINEPREFIX=%q WINEDEBUG=%q WINEARCH=%q WINEDLLOVERRIDES=%q DISPLAY=%q\n' \
        "$WINEPREFIX" "$WINEDEBUG" "$WINEARCH" "$WINEDLLOVERRIDES" "$DISPLAY"
    ;;
stop)
    if [ -d "$WINEPREFIX" ]; then
        wineserver -k 2>/dev/null
        wineserver -w 2>/dev/null
    fi
    rm -f "$dir/server.started"
    if xvfb_alive; then
        kill "$(cat "$dir/xvfb.pid")"
    fi
    rm -f "$dir/xvfb.pid" "$dir/display"
    ;;
*)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
esac
