#!/bin/bash
# A vendor's launcher made with `scripts/build.sh launcher`: other texts in
# all three languages, other artwork, installer, guide name and password.
# Checks the settings and artwork checkers' refusals, the packed archives,
# then under Wine that Setup starts that installer under its new name and that
# the dialog and About box show the new texts and the new background
# (screenshots in OUT_DIR).
#
#   vendor_test.sh ROOT WORK_DIR HOST_QVT SAMPLE_INSTALLER GUIDE SESSION WINE_DIR DRIVER OUT_DIR
set -u
root=$1 work=$2 qvt=$3 sample=$4 guide=$5 session=$6 wine_dir=$7 driver=$8 shots=$9
python=${DRAVONEL_PYTHON:-python3}
failed=0
fail() { echo "FAILED: $*"; failed=1; }

fixtures=$work/fixtures
rm -rf "$fixtures" "$work/out"
mkdir -p "$fixtures/artwork" "$work/out" "$shots"

# --- the vendor's inputs ----------------------------------------------------------
cp "$root/tests/vendor/acme.settings" "$fixtures/acme.settings"
# Background and the Setup button's normal face in colours the generated
# artwork never uses, at the sizes the launcher is made for.
"$python" - "$fixtures/artwork" <<'PY' || exit 1
import sys
from PIL import Image, ImageDraw
out = sys.argv[1]
bg = Image.new("RGB", (580, 400), (200, 30, 160))
ImageDraw.Draw(bg).rectangle((40, 40, 180, 360), fill=(250, 220, 0))
bg.save(out + "/background129.bmp")
Image.new("RGB", (111, 43), (0, 160, 60)).save(out + "/button136.bmp")
PY
echo "Zq7Vendor9" >"$fixtures/password.txt"
# Another installer: the sample one with bytes of its own appended (it still
# runs, and the extracted copy must be this file).
cp "$sample" "$fixtures/acme-installer.exe"
printf 'Acme installer payload %s\n' "$(date +%s)" >>"$fixtures/acme-installer.exe"
cp "$guide" "$fixtures/Acme_Guide.chm"

# --- the checkers refuse bad input, naming the problem ---------------------------
# refuses DESCRIPTION PATTERN COMMAND...: the command fails and says PATTERN.
refuses() {
    local what=$1 pattern=$2
    shift 2
    local msg
    if msg=$("$@" 2>&1); then
        fail "$what: accepted"
    elif ! grep -q -- "$pattern" <<<"$msg"; then
        fail "$what: message does not say '$pattern': $msg"
    fi
}
texts="$root/resources/settings/make_texts.py"
defaults="$root/resources/settings/default.settings"
bad=$work/bad
rm -rf "$bad" && mkdir -p "$bad/gen" "$bad/art"
printf 'en.IDS_EXITT = Quit\n' >"$bad/typo.settings"
refuses "an unknown key" "unknown setting 'en.IDS_EXITT'" \
    "$python" "$texts" "$defaults" "$bad/typo.settings" --header "$bad/t.h" --cmake "$bad/t.cmake"
printf 'version.file = 4.2\n' >"$bad/version.settings"
refuses "a short version" "four numbers" \
    "$python" "$texts" "$defaults" "$bad/version.settings" --header "$bad/t.h" --cmake "$bad/t.cmake"
printf 'en.IDS_EXIT =\n' >"$bad/empty.settings"
refuses "an empty text" "is empty" \
    "$python" "$texts" "$defaults" "$bad/empty.settings" --header "$bad/t.h" --cmake "$bad/t.cmake"
"$python" "$root/resources/artwork/generate.py" "$bad/gen" >/dev/null || fail "artwork generator"
cp "$bad/gen/background129.bmp" "$bad/gen.bmp"
art="$root/resources/artwork/apply_artwork.py"
"$python" -c 'from PIL import Image; Image.new("RGB", (579, 400)).save("'"$bad/art"'/background129.bmp")'
refuses "a bitmap of another size" "579x400" "$python" "$art" "$bad/art" "$bad/gen"
"$python" -c 'from PIL import Image; Image.new("P", (580, 400)).save("'"$bad/art"'/background129.bmp")'
refuses "a bitmap of another depth" "8 bits per pixel" "$python" "$art" "$bad/art" "$bad/gen"
rm -f "$bad/art/"* && cp "$bad/gen.bmp" "$bad/art/background130.bmp"
refuses "an unknown bitmap name" "no such bitmap" "$python" "$art" "$bad/art" "$bad/gen"
cmp -s "$bad/gen.bmp" "$bad/gen/background129.bmp" || fail "a refused artwork directory changed the bitmaps"

# --- the build ------------------------------------------------------------------
launcher_out=$work/out
QVT_BUILD_DIR=$work/build bash "$root/scripts/build.sh" launcher --qvt "$qvt" \
    --installer "$fixtures/acme-installer.exe" --guide "$fixtures/Acme_Guide.chm" \
    --password-file "$fixtures/password.txt" --settings "$fixtures/acme.settings" \
    --installer-name ACME_Setup.exe --out "$launcher_out" >"$work/build.log" 2>&1 || {
    tail -40 "$work/build.log"
    fail "build.sh launcher"
    exit 1
}
exe=$launcher_out/Dravonel.exe
[ -f "$exe" ] || { fail "no $exe"; exit 1; }

# The archives are packed with the vendor's password, not the default one, and
# are the ones inside the executable.
res=$work/build/launcher/resources
"$qvt" extract "$res/installer144.qvt" IDR_EXE_VELTA -o "$work/check.exe" --password Zq7Vendor9 >/dev/null 2>&1 &&
    cmp -s "$work/check.exe" "$fixtures/acme-installer.exe" || fail "the installer archive does not hold the vendor's installer under the vendor's password"
if "$qvt" extract "$res/installer144.qvt" IDR_EXE_VELTA -o "$work/wrong.exe" --password mQ284rZe >/dev/null 2>&1; then
    fail "the installer archive opens with the default password"
fi
"$python" - "$exe" "$res/installer144.qvt" "$res/guide145.qvt" <<'PY' || fail "the executable does not carry the vendor's archives"
import sys
exe = open(sys.argv[1], "rb").read()
sys.exit(0 if all(open(p, "rb").read() in exe for p in sys.argv[2:]) else 1)
PY
grep -q 'Acme widget driver launcher' <(iconv -f UTF-16LE -t UTF-8 -c "$exe" 2>/dev/null) ||
    fail "the version information does not carry the vendor's description"

# --- under Wine -------------------------------------------------------------------
w() { echo "Z:$1"; }
e2e_args=(--launcher "$(w "$exe")" --work "$(w "$work/e2e")" --installer "$(w "$fixtures/acme-installer.exe")"
    --installer-name ACME_Setup.exe)
mkdir -p "$work/e2e"
bash "$session" run "$wine_dir" "$driver" setup "${e2e_args[@]}" || fail "Setup under Wine"

# screenshot LOCALE TAG EXPECT...: the dialog and About box in one language.
screenshot() {
    local locale=$1 tag=$2
    shift 2
    printf '%s\n' "$@" >"$work/$tag.expect"
    bash "$root/tests/e2e/screenshot.sh" "$session" "$wine_dir" "$shots" "$tag" "$locale" "$work/e2e" \
        "$driver" "${e2e_args[@]}" --expect "$(w "$work/$tag.expect")" || fail "screenshots in $locale"
    # The vendor's background: its magenta at the left of the dialog's face.
    local png=$shots/$tag.png
    [ -f "$png" ] || return
    local colours
    colours=$(convert "$png" -format %c histogram:info:- 2>/dev/null | sort -rn | head -3)
    grep -qiE '#C81EA0|\(200,30,160\)' <<<"$colours" ||
        fail "$png: the vendor's background colour is not among the most used ones: $colours"
}
screenshot en_US.UTF-8 vendor_en "dialog.caption=Install Acme" "button.setup=Install Acme" \
    "button.usermanual=Read the Guide" "button.exit=Quit" "about.caption=About Acme Loader" \
    "about.text=Acme Loader Version 4.2" 'about.text=Copyright (C) 2026 Acme "Widgets" Inc.'
screenshot zh_TW.UTF-8 vendor_zh_TW "dialog.caption=安裝 Acme" "button.setup=安裝 Acme" \
    "button.usermanual=閱讀指南" "button.exit=結束" "about.caption=About Acme Loader"

[ $failed -eq 0 ] && echo "vendor launcher: all checks passed"
exit $failed
