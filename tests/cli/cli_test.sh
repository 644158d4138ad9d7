#!/usr/bin/env bash
# Drives the qvt tool through its subcommands: results, messages, exit
# statuses, and the refusal of entry names that would escape the target
# directory. Usage: cli_test.sh [QVT]; QVT (argument or environment) is the
# command that runs the tool, e.g. "build/native/qvt" or "wine .../qvt.exe".
set -u
QVT=${1:-${QVT:-}}
[ -n "$QVT" ] || { echo "usage: cli_test.sh QVT (or set QVT)"; exit 2; }
[ -f "$QVT" ] && QVT=$(realpath "$QVT")
read -r -a QVT_COMMAND <<<"$QVT"
qvt() { "${QVT_COMMAND[@]}" "$@"; }
# The Windows tool (under Wine) cannot write names with < or >, and sees
# through the Unix symbolic links Wine shows it.
windows_tool=0
[[ $QVT == *.exe* ]] && windows_tool=1
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvt_cli.XXXXXX")
trap 'chmod -R u+w "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
unset QVT_PASSWORD
failures=0
checks=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect STATUS DESCRIPTION -- COMMAND...: runs it, keeps stdout in $out and stderr in $err.
expect() {
    local want=$1 what=$2
    shift 3
    checks=$((checks + 1))
    "$@" >out.txt 2>err.txt
    local got=$?
    out=$(cat out.txt)
    err=$(cat err.txt)
    [ "$got" -eq "$want" ] || fail "$what: exit $got, expected $want; stderr: $err"
}
contains() {  # contains TEXT PATTERN DESCRIPTION
    checks=$((checks + 1))
    grep -qF -- "$2" <<<"$1" || fail "$3: '$2' not in output: $1"
}
lacks() {
    checks=$((checks + 1))
    if grep -qF -- "$2" <<<"$1"; then fail "$3: '$2' unexpectedly in output"; fi
}

# Files to store.
mkdir -p tree/sub/deeper empty_dir
head -c 200000 /dev/urandom > tree/random.bin
for i in $(seq 1 3000); do echo "line $i of a text that repeats itself quite a lot"; done > tree/text.txt
echo "small" > tree/sub/small.txt
: > tree/sub/deeper/empty.txt
echo "top" > top.txt

# Help and usage.
expect 0 "tool help" -- qvt --help
contains "$out" "extract" "tool help lists commands"
for cmd in list exists deleted-size set-texts add extract delete compact check test; do
    expect 0 "$cmd --help" -- qvt "$cmd" --help
    contains "$out" "usage: qvt $cmd" "$cmd help"
done
expect 2 "no command" -- qvt
expect 2 "unknown command" -- qvt frobnicate
contains "$err" "unknown command" "unknown command message"
expect 2 "unknown option" -- qvt list --bogus a.qv
expect 2 "missing arguments" -- qvt add a.qv

# Add a directory tree and a single file under its own name.
expect 0 "add tree" -- qvt add -v a.qv tree top.txt
contains "$out" "added tree/sub/small.txt" "add reports files"
expect 0 "add with name" -- qvt add a.qv top.txt --name "renamed & <quoted>"
expect 0 "list" -- qvt list a.qv
for name in tree tree/random.bin tree/text.txt tree/sub tree/sub/small.txt tree/sub/deeper/empty.txt top.txt \
    "renamed & <quoted>"; do
    contains "$out" "$name" "list shows $name"
done
contains "$out" "dir   tree/sub" "list marks directories"
expect 0 "list xml" -- qvt list --xml a.qv
contains "$out" "<FN>renamed &amp; &lt;quoted&gt;</FN>" "raw list text is escaped"
contains "$out" "<ARList>" "raw list text"
expect 0 "list json" -- qvt list --json a.qv
contains "$out" '"name":"renamed & <quoted>"' "json name"
if command -v python3 >/dev/null; then
    checks=$((checks + 1))
    python3 -c 'import json,sys; d=json.load(open("out.txt")); assert len(d["entries"]) == 9, d' \
        || fail "json does not parse or has the wrong entry count"
fi

# Queries.
expect 0 "exists yes" -- qvt exists a.qv tree/text.txt
contains "$out" "yes" "exists says yes"
expect 1 "exists no" -- qvt exists a.qv nothing
contains "$out" "no" "exists says no"
expect 0 "deleted size" -- qvt deleted-size a.qv
[ "$out" = "0" ] || fail "deleted size of a fresh archive: $out"

# Extract one entry and everything.
expect 0 "extract one" -- qvt extract a.qv tree/text.txt -o one.txt
cmp -s one.txt tree/text.txt || fail "extracted file differs"
expect 1 "extract missing name" -- qvt extract a.qv no/such -o x
contains "$err" "no live entry named 'no/such'" "missing name message"
[ ! -e x ] || fail "extract of a missing name created a file"
if [ "$windows_tool" -eq 1 ]; then
    # '<' and '>' cannot be in a Windows file name: that entry fails, the rest is written.
    expect 1 "extract all" -- qvt extract a.qv -C out
    contains "$err" "cannot extract 'renamed & <quoted>'" "the failing entry is named"
else
    expect 0 "extract all" -- qvt extract a.qv -C out
    [ -f "out/renamed & <quoted>" ] || fail "extract -C: renamed entry missing"
fi
for f in tree/random.bin tree/text.txt tree/sub/small.txt tree/sub/deeper/empty.txt top.txt; do
    cmp -s "out/$f" "$f" || fail "extract -C: $f differs"
done

# Passwords: command line, environment, and the wrong one.
expect 0 "add with password" -- qvt add p.qv tree/text.txt --password sesame
expect 0 "extract with password" -- qvt extract p.qv tree/text.txt -o pw1.txt --password sesame
cmp -s pw1.txt tree/text.txt || fail "password round trip"
expect 0 "extract with env password" -- env QVT_PASSWORD=sesame "${QVT_COMMAND[@]}" extract p.qv tree/text.txt -o pw2.txt
cmp -s pw2.txt tree/text.txt || fail "env password round trip"
expect 0 "extract with named env password" -- env MYPW=sesame "${QVT_COMMAND[@]}" extract p.qv tree/text.txt -o pw3.txt \
    --password-env MYPW
expect 2 "unset named env" -- qvt extract p.qv tree/text.txt -o pw4.txt --password-env NOT_SET_HERE
# A password other than the one the header records is refused before decoding;
# --any-password leaves it to the block checksum.
expect 1 "wrong password" -- qvt extract p.qv tree/text.txt -o pw5.txt --password wrong
contains "$err" "p.qv" "error names the archive"
contains "$err" "not the password the archive was made with" "wrong password named as such"
[ ! -e pw5.txt ] || fail "a refused password left a file"
expect 1 "missing password" -- env -u QVT_PASSWORD "${QVT_COMMAND[@]}" extract p.qv tree/text.txt -o pw5.txt
contains "$err" "none was given" "missing password named as such"
expect 1 "wrong password, tried anyway" -- qvt extract p.qv tree/text.txt -o pw5.txt --password wrong --any-password
contains "$err" "(code -2)" "error gives the code"
[ ! -e pw5.txt ] || fail "a failed entry left a file"
echo "kept" > pw5.txt
expect 1 "wrong password onto an existing file" -- qvt extract p.qv tree/text.txt -o pw5.txt --password wrong --any-password
[ "$(cat pw5.txt)" = kept ] || fail "a failed entry changed the existing file"
rm -f pw5.txt
mkdir -p pwdir
expect 1 "wrong password with -C" -- qvt extract p.qv -C pwdir --password wrong
[ -z "$(ls -A pwdir)" ] || fail "extract -C with a refused password left something: $(ls -A pwdir)"
expect 1 "wrong password with -C, tried anyway" -- qvt extract p.qv -C pwdir --password wrong --any-password
[ -z "$(find pwdir -type f)" ] || fail "extract -C with a wrong password left files: $(find pwdir -type f)"
expect 1 "test with wrong password" -- qvt test p.qv --password wrong
contains "$err" "not the password the archive was made with" "test refuses the wrong password"
expect 3 "test with wrong password, tried anyway" -- qvt test p.qv --password wrong --any-password
contains "$out" "entries that failed their test: 1" "test counts the failure"
expect 1 "check --test with wrong password" -- qvt check p.qv --test --password wrong
cp p.qv p2.qv
expect 1 "add with another password than the archive was made with" -- qvt add p2.qv top.txt --password other
contains "$err" "made with another password" "add names the password mismatch"
expect 0 "add with another password, anyway" -- qvt add p2.qv top.txt --name other.txt --password other --any-password
expect 0 "that entry extracts with its password and --any-password" -- qvt extract p2.qv other.txt -o pw7.txt \
    --password other --any-password
cmp -s pw7.txt top.txt || fail "entry added with another password"
expect 1 "a password for an archive made without one" -- qvt extract a.qv tree/text.txt -o pw5.txt --password sesame
contains "$err" "not the password the archive was made with" "password refused for an archive made without one"
[ ! -e pw5.txt ] || fail "a refused password left a file"
expect 0 "list shows that a password text is set" -- qvt list p.qv
contains "$out" "password text: set" "list table shows the password text is set"
expect 0 "list --json" -- qvt list --json p.qv
contains "$out" '"passwordText":true' "JSON shows the password text is set"
lacks "$out" '"etText"' "JSON does not show the password text"
expect 0 "list --raw" -- qvt list --raw p.qv
lacks "$out" "<ET></ET>" "raw list keeps the password text"
expect 0 "test with right password" -- qvt test p.qv --password sesame

# --password-file takes the first line, without its line end.
printf 'sesame\r\nnot this line\n' > pw.file
expect 0 "extract with a password file" -- qvt extract p.qv tree/text.txt -o pwf.txt --password-file pw.file
cmp -s pwf.txt tree/text.txt || fail "password file round trip"
expect 2 "missing password file" -- qvt extract p.qv tree/text.txt -o pwg.txt --password-file no.such
contains "$err" "cannot read the password file" "password file message"

# Header texts.
expect 0 "set texts" -- qvt set-texts p.qv --pt "product 7" --password newpass
expect 0 "list after set-texts" -- qvt list --json p.qv
lacks "$out" '"ptText":""' "PT text was set"
expect 1 "old password after set-texts is refused" -- qvt extract p.qv tree/text.txt -o pw6.txt --password sesame
expect 0 "old password still extracts with --any-password" -- qvt extract p.qv tree/text.txt -o pw6.txt \
    --password sesame --any-password
cmp -s pw6.txt tree/text.txt || fail "old password round trip"

# Delete and compact.
size_before=$(stat -c %s a.qv)
expect 0 "delete" -- qvt delete a.qv tree/random.bin
expect 1 "exists after delete" -- qvt exists a.qv tree/random.bin
expect 1 "delete missing" -- qvt delete a.qv tree/random.bin
contains "$err" "no live entry named" "delete of a missing name"
expect 0 "deleted size after delete" -- qvt deleted-size a.qv
[ "$out" -gt 200000 ] || fail "deleted size after deleting random data: $out"
expect 0 "compact" -- qvt compact a.qv
size_after=$(stat -c %s a.qv)
[ "$size_after" -lt "$size_before" ] || fail "compact did not shrink ($size_before -> $size_after)"
expect 0 "deleted size after compact" -- qvt deleted-size a.qv
[ "$out" = "0" ] || fail "deleted size after compact: $out"

# Check, damage and repair.
expect 0 "check sound" -- qvt check a.qv --test
contains "$out" "no damage found" "sound check"
cp a.qv damaged.qv
printf 'garbage behind the last record, longer than a marker' >> damaged.qv
expect 3 "check damaged" -- qvt check damaged.qv
contains "$out" "damaged stretches: 1" "damage counted"
cmp -s damaged.qv <(cat a.qv; printf 'garbage behind the last record, longer than a marker') \
    || fail "check without --repair changed the file"
expect 3 "repair" -- qvt check damaged.qv --repair
contains "$out" "repaired" "repair reported"
expect 0 "check after repair" -- qvt check damaged.qv --test
expect 0 "extract after repair" -- qvt extract damaged.qv tree/text.txt -o rep.txt
cmp -s rep.txt tree/text.txt || fail "entry after repair differs"

# Hostile names: the library stores any name; extraction below a directory refuses the escaping ones.
expect 0 "add hostile names" -- qvt add h.qv top.txt --name "../escaped.txt"
qvt add h.qv top.txt --name "/abs/escaped.txt" >/dev/null
qvt add h.qv top.txt --name 'C:\escaped.txt' >/dev/null
qvt add h.qv top.txt --name 'sub\..\..\escaped.txt' >/dev/null
qvt add h.qv top.txt --name 'deep/ok.txt' >/dev/null
qvt add h.qv top.txt --name 'back\slash.txt' >/dev/null
mkdir -p jail
expect 3 "extract hostile" -- qvt extract h.qv -C jail/inner
for name in "../escaped.txt" "/abs/escaped.txt" 'C:\escaped.txt' 'sub\..\..\escaped.txt'; do
    contains "$err" "refused entry name '$name'" "refusal of $name"
done
contains "$out" "2 extracted, 4 refused" "hostile summary"
[ -f jail/inner/deep/ok.txt ] || fail "sound name below the directory not extracted"
[ -f jail/inner/back/slash.txt ] || fail "backslash is a separator"
found=$(find "$WORK" -name 'escaped.txt' | wc -l)
[ "$found" -eq 0 ] || fail "a hostile name was written: $(find "$WORK" -name 'escaped.txt')"
[ ! -e /abs/escaped.txt ] || fail "absolute name was written"
expect 3 "extract hostile single" -- qvt extract h.qv "../escaped.txt"
contains "$err" "refused entry name" "single hostile extract"
expect 0 "extract hostile single with -o" -- qvt extract h.qv "../escaped.txt" -o chosen.txt
cmp -s chosen.txt top.txt || fail "explicit destination"

# A symbolic link already in the target directory does not lead a write outside it.
if [ "$windows_tool" -eq 0 ]; then
    mkdir -p linkjail outside
    ln -s "$WORK/outside" linkjail/deep
    expect 3 "extract through a link" -- qvt extract h.qv -C linkjail
    contains "$err" "symbolic link" "link refusal"
    [ ! -e outside/ok.txt ] || fail "wrote through a symbolic link"
fi
# Control bytes in names are not sent to the terminal.
qvt add ctl.qv top.txt --name "$(printf 'bad\033[2Jname')" >/dev/null
expect 0 "list control bytes" -- qvt list ctl.qv
lacks "$out" "$(printf '\033')" "escape byte in the table"

# A writer kept waiting by another process's lock says so once on stderr,
# then does its work when the lock is let go.
if [ "$windows_tool" -eq 0 ] && command -v flock >/dev/null; then
    qvt add -q held.qv top.txt tree/sub/small.txt >/dev/null
    for command in "add held.qv top.txt --name again.txt" "delete held.qv top.txt" "compact held.qv"; do
        rm -f lock_taken lock_release
        flock -s held.qv -c 'touch lock_taken; while [ ! -e lock_release ]; do sleep 0.05; done' &
        holder=$!
        while [ ! -e lock_taken ]; do sleep 0.05; done
        read -r -a words <<<"$command"
        qvt "${words[@]}" >wait_out.txt 2>wait_err.txt &
        waiter=$!
        for _ in $(seq 1 100); do
            grep -q "waiting for it" wait_err.txt && break
            sleep 0.05
        done
        touch lock_release
        wait "$holder"
        wait "$waiter"
        got=$?
        checks=$((checks + 1))
        [ "$got" -eq 0 ] || fail "$command after a wait: exit $got; stderr: $(cat wait_err.txt)"
        checks=$((checks + 1))
        [ "$(grep -cxF "qvt: the archive is in use by another process; waiting for it (up to 10 s)" \
            wait_err.txt)" -eq 1 ] || fail "$command: the wait is not said once: $(cat wait_err.txt)"
    done
    expect 0 "list after the waits" -- qvt list held.qv
    contains "$out" "again.txt" "the add that waited is in"
    lacks "$out" "top.txt" "the delete that waited took the entry out"
    expect 0 "check after the waits" -- qvt check held.qv
fi

# An add whose commit fails (the disk refuses the sync) takes back every
# record of the call; entries it already listed are then said not kept.
# QVT_FAIL_SYNC_TOOL is the tool linked so that the preload reaches it.
if [ "$windows_tool" -eq 0 ] && [ -n "${QVT_FAIL_SYNC:-}" ]; then
    preloadable=("${QVT_COMMAND[@]}")
    [ -n "${QVT_FAIL_SYNC_TOOL:-}" ] && preloadable=("$QVT_FAIL_SYNC_TOOL")
    qvt add -q unsynced.qv top.txt >/dev/null
    cp unsynced.qv unsynced_before.qv
    for flags in "-v" ""; do
        read -r -a flag_words <<<"$flags"
        expect 1 "add $flags with a failing commit" -- env LD_PRELOAD="$QVT_FAIL_SYNC" \
            ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
            "${preloadable[@]}" add "${flag_words[@]}" unsynced.qv tree/sub tree/text.txt
        contains "$err" "qvt: unsynced.qv: none of the entries of this add were kept" "add $flags says none kept"
        contains "$out" "0 entries added to unsynced.qv" "add $flags counts none"
        checks=$((checks + 1))
        cmp -s unsynced.qv unsynced_before.qv || fail "add $flags with a failing commit changed the archive"
        [ -n "$flags" ] || continue
        for name in tree/sub/ tree/sub/small.txt tree/sub/deeper/ tree/sub/deeper/empty.txt tree/text.txt; do
            contains "$out" "added $name" "the failed add listed $name"
            contains "$out" "not kept $name" "the failed add takes back $name"
        done
        last_added=$(grep -n '^added ' <<<"$out" | tail -1 | cut -d: -f1)
        first_taken=$(grep -n '^not kept ' <<<"$out" | head -1 | cut -d: -f1)
        checks=$((checks + 1))
        [ "${last_added:-0}" -lt "${first_taken:-0}" ] || fail "'not kept' lines do not follow the listing: $out"
    done
    expect 0 "list after the failed commits" -- qvt list unsynced.qv
    lacks "$out" "text.txt" "nothing of the failed adds is in"
fi

# Errors name the archive and say what went wrong.
expect 1 "list missing archive" -- qvt list missing.qv
contains "$err" "missing.qv" "missing archive named"
echo "not an archive at all" > junk.qv
expect 1 "list junk" -- qvt list junk.qv
contains "$err" "junk.qv" "junk named"
expect 1 "check junk" -- qvt check junk.qv
expect 1 "add to itself" -- qvt add a.qv a.qv
contains "$err" "itself" "self add refused"
expect 1 "add missing source" -- qvt add a.qv no_such_file
mkdir -p dirarchive.qv
expect 1 "archive is a directory" -- qvt add dirarchive.qv top.txt
[ -d dirarchive.qv ] || fail "directory archive replaced"

# Stop file: the add is cancelled, the stop file removed and the archive kept.
cp a.qv s.qv
touch stop.flag
expect 1 "stop file" -- qvt add s.qv tree/text.txt --stop-file stop.flag
contains "$err" "cancelled" "stop file message"
[ ! -e stop.flag ] || fail "stop file not removed"
cmp -s s.qv a.qv || fail "stop file changed the archive"

# A walk of a directory that holds the archive skips the archive.
mkdir -p self && cp top.txt self/
qvt add self/in.qv top.txt >/dev/null
expect 0 "walk skips the archive" -- qvt add self/in.qv self
contains "$err" "skipping the archive itself" "self skip message"

# Threads: a tree and a file give the same archive with one thread and with
# four (random.bin is stored, its last block read again), and extract alike.
expect 0 "add -j 1" -- qvt add -q -j 1 j1.qv tree top.txt
expect 0 "add -j 4" -- qvt add -q -j 4 j4.qv tree top.txt
cmp -s j1.qv j4.qv || fail "add -j 4 wrote another archive than -j 1"
mkdir -p xj1 xj4
expect 0 "extract -j 1" -- qvt extract -q -j 1 j4.qv -C xj1
expect 0 "extract -j 4" -- qvt extract -q -j 4 j4.qv -C xj4
diff -r xj1 xj4 >/dev/null || fail "extract -j 4 wrote other files than -j 1"
diff -r tree xj4/tree >/dev/null || fail "extract -j 4 did not restore the tree"

# Compression levels: -6 is the plain add, every level extracts, one level at most.
expect 0 "add help lists levels" -- qvt add --help
contains "$out" "--best = -9" "add help names --best"
qvt add plain.qv tree/text.txt >/dev/null
expect 0 "add -6" -- qvt add six.qv tree/text.txt -6
cmp -s plain.qv six.qv || fail "-6 differs from the plain add"
for lv in --fast -2 -7 --best; do
    rm -f lv.qv lv.txt
    expect 0 "add $lv" -- qvt add lv.qv tree/text.txt tree/random.bin "$lv" -q
    [ -z "$out$err" ] || fail "$lv -q printed: $out$err"
    expect 0 "extract after $lv" -- qvt extract lv.qv tree/text.txt -o lv.txt
    cmp -s lv.txt tree/text.txt || fail "$lv: extracted text differs"
done
expect 2 "two levels" -- qvt add two.qv top.txt -1 --best
contains "$err" "at most one compression level" "two levels message"
[ ! -e two.qv ] || fail "two levels created the archive"

# No progress line when stderr is not a terminal.
expect 0 "quiet progress" -- qvt add big.qv tree/random.bin
lacks "$err" "left" "no progress without a terminal"

# Selection: names, directory subtrees, patterns and exclusions, on extract, test and delete.
mkdir -p sel/docs/api sel/src
echo a > sel/docs/a.txt; echo b > sel/docs/api/b.txt; echo c > sel/docs/api/c.md
echo m > sel/src/main.c; echo r > sel/readme.txt
qvt add -q sel.qv sel >/dev/null
# selection... | exclusions | files expected below the target (sorted)
while IFS='|' read -r selection exclusions expected; do
    rm -rf selout
    read -r -a sel_args <<<"$selection"
    ex_args=()
    for x in $exclusions; do ex_args+=(--exclude "$x"); done
    expect 0 "extract selection '$selection' excluding '$exclusions'" -- \
        qvt extract sel.qv "${sel_args[@]}" "${ex_args[@]}" -C selout
    got=$( (cd selout 2>/dev/null && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ') )
    [ "$got" = "$expected" ] || fail "selection '$selection' / '$exclusions': got '$got', expected '$expected'"
done <<'TABLE'
sel/docs/||sel/docs/a.txt sel/docs/api/b.txt sel/docs/api/c.md 
sel/docs||sel/docs/a.txt sel/docs/api/b.txt sel/docs/api/c.md 
*.txt||sel/docs/a.txt sel/docs/api/b.txt sel/readme.txt 
sel/docs/api/?.md sel/src/main.c||sel/docs/api/c.md sel/src/main.c 
sel/*/[ab]*.txt||sel/docs/a.txt sel/docs/api/b.txt 
|*.md api|sel/docs/a.txt sel/readme.txt sel/src/main.c 
sel|sel/src|sel/docs/a.txt sel/docs/api/b.txt sel/docs/api/c.md sel/readme.txt 
TABLE
expect 1 "extract of a name that matches nothing" -- qvt extract sel.qv 'nothing*' sel/readme.txt -C selout2
contains "$err" "no live entry named 'nothing*'" "unmatched selection named"
[ -f selout2/sel/readme.txt ] || fail "the matching selection was still extracted"
expect 0 "test a subtree" -- qvt test sel.qv sel/docs -v
contains "$out" "entries tested: 5" "test counts the subtree (directory records included)"

# Delete: several names, a directory with what it holds, a pattern; exclusions keep entries.
cp sel.qv del.qv
expect 0 "delete a directory with what it holds" -- qvt delete del.qv sel/docs/api -v
contains "$out" "3 deleted" "directory record and two files"
expect 0 "delete a pattern, keeping one" -- qvt delete del.qv '*.txt' --exclude readme.txt
expect 0 "list after deletes" -- qvt list --json del.qv
for gone in sel/docs/api sel/docs/api/b.txt sel/docs/api/c.md sel/docs/a.txt; do
    lacks "$out" "\"name\":\"$gone\"" "deleted $gone"
done
for kept in sel/readme.txt sel/src/main.c sel/docs; do contains "$out" "\"name\":\"$kept\"" "kept $kept"; done
expect 1 "delete of a missing and a present name" -- qvt delete del.qv nope sel/src/main.c
contains "$err" "no live entry named 'nope'" "missing name named"
expect 1 "the present one went" -- qvt exists del.qv sel/src/main.c

# Messages for archives that are missing or are not archives.
echo "just text, no archive" > plain.txt
while IFS='|' read -r what expected_status message; do
    read -r -a cmd <<<"$what"
    expect "$expected_status" "$what" -- qvt "${cmd[@]}"
    contains "$err" "$message" "message of '$what'"
done <<'TABLE'
delete nosuch.qvt x|1|nosuch.qvt: no such archive
delete plain.txt x|1|archive damaged or not an archive
test nosuch.qvt|1|nosuch.qvt: no such archive
check nosuch.qvt|1|nosuch.qvt: no such archive
extract nosuch.qvt|1|nosuch.qvt: no such archive
extract sel.qv -C|2|-C needs a directory
extract sel.qv x -o|2|-o needs a destination
add plain.qv plain.txt --password-file|2|--password-file needs a file name
TABLE
cmp -s plain.txt <(echo "just text, no archive") || fail "delete changed a file that is not an archive"
[ ! -e nosuch.qvt ] || fail "a missing archive was created"

# test and check change nothing: a read-only archive can be tested and checked, not repaired.
# Root writes any file, so as root the tool runs as nobody on a copy nobody may read.
ro_dir=$(mktemp -d "${TMPDIR:-/tmp}/qvt_ro.XXXXXX")
chmod 755 "$ro_dir"
cp p.qv "$ro_dir/ro.qv"
chmod 444 "$ro_dir/ro.qv"
reader=(qvt)
if [ "$(id -u)" -eq 0 ] && setpriv --reuid=nobody --regid=nogroup --clear-groups "${QVT_COMMAND[@]}" --help \
    >/dev/null 2>&1; then
    reader=(setpriv --reuid=nobody --regid=nogroup --clear-groups "${QVT_COMMAND[@]}")
fi
if [ "${reader[0]}" != qvt ] || [ ! -w "$ro_dir/ro.qv" ]; then
    expect 0 "test read-only" -- "${reader[@]}" test "$ro_dir/ro.qv" --password sesame --any-password
    expect 0 "check read-only" -- "${reader[@]}" check "$ro_dir/ro.qv" --test --password sesame --any-password
    expect 1 "repair read-only" -- "${reader[@]}" check "$ro_dir/ro.qv" --repair
    contains "$err" "cannot open the file for writing" "repair needs write access"
fi
rm -rf "$ro_dir"
# Failed tests are named, by test and by check --test.
qvt add -q two.qv top.txt --name good.txt --password right >/dev/null
qvt add -q two.qv top.txt --name "$(printf 'bad\033[31m.txt')" --password other --any-password >/dev/null
for cmd in "test" "check --test"; do
    read -r -a c <<<"$cmd"
    expect 3 "$cmd names failures" -- qvt "${c[@]}" two.qv --password right
    contains "$out" 'bad\x1b[31m.txt: block checksum mismatch' "$cmd names the failed entry, escaped"
    lacks "$out" "good.txt:" "$cmd does not name the sound entry"
    lacks "$out" "$(printf '\033')" "$cmd sends no escape byte"
done

# Overwrite policy: replace by default, -k keeps existing files.
mkdir -p ow
echo "old" > ow/top.txt
expect 0 "extract replaces" -- qvt extract a.qv top.txt -C ow
cmp -s ow/top.txt top.txt || fail "extract did not replace the existing file"
echo "old" > ow/top.txt
expect 0 "extract -k keeps" -- qvt extract a.qv top.txt -C ow -k
contains "$out" "1 kept" "kept counted"
[ "$(cat ow/top.txt)" = "old" ] || fail "-k replaced an existing file"

# Directory times come back after the directory's contents are written.
mkdir -p dt/inner
echo x > dt/inner/file.txt
touch -d '2001-02-03 04:05:06 UTC' dt/inner dt
qvt add -q dt.qv dt >/dev/null
expect 0 "extract a tree with directory times" -- qvt extract dt.qv -C dtout
for d in dt dt/inner; do
    checks=$((checks + 1))
    [ "$(stat -c %Y "dtout/$d")" = "$(stat -c %Y "$d")" ] ||
        fail "time of directory $d: $(stat -c %Y "dtout/$d"), stored $(stat -c %Y "$d")"
done
expect 0 "info counts file bytes only" -- qvt info dt.qv --brief
contains "$out" "live bytes:       2, stored as" "directory sizes are not content"

# Standard output.
expect 0 "extract to stdout" -- qvt extract a.qv tree/text.txt -o -
cmp -s out.txt tree/text.txt || fail "-o - wrote something else than the entry"
lacks "$err" "extracted" "no summary with -o -"
# The entry passes through a private temporary directory, gone afterwards
# whether the entry came out sound or not.
if [ "$windows_tool" -eq 0 ]; then
    mkdir -p stdout_tmp
    expect 0 "extract to stdout through TMPDIR" -- env TMPDIR="$WORK/stdout_tmp" "${QVT_COMMAND[@]}" \
        extract a.qv tree/text.txt -o -
    cmp -s out.txt tree/text.txt || fail "-o - through TMPDIR wrote something else than the entry"
    expect 1 "damaged entry to stdout" -- env TMPDIR="$WORK/stdout_tmp" "${QVT_COMMAND[@]}" \
        extract p.qv tree/text.txt -o - --password wrong --any-password
    checks=$((checks + 1))
    [ ! -s out.txt ] || fail "a failed entry reached stdout"
    checks=$((checks + 1))
    [ -z "$(ls -A stdout_tmp)" ] || fail "-o - left temporary files: $(ls -A stdout_tmp)"
fi

# Version and help.
expect 0 "version" -- qvt --version
contains "$out" "qvt 1." "tool version"
contains "$out" "libqvt 1." "library version"
contains "$out" "archive format version 1" "format version"

# list --xml is one XML document, --raw the library's text as it is; control bytes are escaped.
qvt add -q x.qv top.txt --name "$(printf 'ctl\033]0;title\007<&>')" >/dev/null
qvt add -q x.qv top.txt --name "plain name" >/dev/null
expect 0 "list xml document" -- qvt list --xml x.qv
lacks "$out" "$(printf '\033')" "no escape byte in --xml"
if command -v python3 >/dev/null; then
    checks=$((checks + 1))
    python3 - out.txt <<'PY' || fail "--xml is not one well-formed document with both names"
import sys, xml.dom.minidom as m
d = m.parse(sys.argv[1])
assert d.documentElement.tagName == "List", d.documentElement.tagName
names = [n.firstChild.data for n in d.getElementsByTagName("FN")]
assert names == ["ctl\\x1b]0;title\\x07<&>", "plain name"], names
PY
fi
expect 0 "list raw" -- qvt list --raw x.qv
contains "$out" "<ARList>" "raw is the library's text"
lacks "$out" "<List" "raw is not wrapped"

# A name with a NUL inside (made by patching a stored name) is listed whole and never extracted.
qvt add -q nulname.qv top.txt --name "evilXname.txt" >/dev/null
qvt add -q nulname.qv top.txt --name "fine.txt" >/dev/null
python3 -c 'import sys; p=sys.argv[1]; b=bytearray(open(p,"rb").read()); i=b.index(b"evilXname"); b[i+4]=0; open(p,"wb").write(b)' nulname.qv
expect 0 "list a NUL name" -- qvt list nulname.qv
contains "$out" 'evil\x00name.txt' "NUL shown escaped in the table"
expect 0 "json of a NUL name" -- qvt list --json nulname.qv
contains "$out" 'evil\u0000name.txt' "NUL kept in JSON"
expect 3 "extract refuses a NUL name" -- qvt extract nulname.qv -C nulout
contains "$err" "refused entry name 'evil\x00name.txt' (NUL byte in the name)" "NUL refusal"
contains "$out" "1 extracted, 1 refused" "NUL summary"
[ ! -e nulout/evil ] || fail "a NUL name was extracted under its prefix"

# set-texts refuses what the header cannot hold.
expect 2 "PT over the limit" -- qvt set-texts pt.qv --pt 123456789012345678901
contains "$err" "at most 20" "PT limit named"
[ ! -e pt.qv ] || fail "a refused set-texts created the archive"
expect 0 "PT at the limit" -- qvt set-texts pt.qv --pt 12345678901234567890

# add: --replace and --update delete the older entries after adding; stdin; exclusions; long paths.
echo "version 1" > r.txt
qvt add -q rep.qv r.txt >/dev/null
echo "version 2" > r.txt
expect 0 "add --replace" -- qvt add rep.qv r.txt --replace
contains "$out" "1 older entry deleted" "replace reports the deletion"
expect 0 "replaced entry extracts the new one" -- qvt extract rep.qv r.txt -o -
[ "$out" = "version 2" ] || fail "after --replace the entry holds '$out'"
expect 0 "info after replace" -- qvt info rep.qv --brief
contains "$out" "1 live (1 file, 0 directories), 1 deleted" "one live, one deleted"
touch -d '2000-01-01' r.txt
expect 0 "add --update of an older file" -- qvt add rep.qv r.txt -u
contains "$out" "0 entries added" "update skips an older file"
echo "version 3" > r.txt
touch -d '2030-01-01' r.txt
expect 0 "add --update of a newer file" -- qvt add rep.qv r.txt -u
contains "$out" "1 older entry deleted" "update replaces"
expect 0 "extract after update" -- qvt extract rep.qv r.txt -o -
[ "$out" = "version 3" ] || fail "after --update the entry holds '$out'"

printf 'from standard input\n' | qvt add -q in.qv - --name piped.txt
expect 0 "extract what came from stdin" -- qvt extract in.qv piped.txt -o -
[ "$out" = "from standard input" ] || fail "stdin entry holds '$out'"
expect 2 "stdin needs a name" -- qvt add in.qv -
contains "$err" "needs an entry name" "stdin name message"

expect 0 "add with exclusions" -- qvt add -v ex.qv sel --exclude '*.md' --exclude src
lacks "$out" "c.md" "excluded by pattern"
lacks "$out" "main.c" "excluded directory"
contains "$out" "added sel/docs/api/b.txt" "the rest is added"

long_dir=long
for i in $(seq 1 45); do long_dir="$long_dir/component_$i"; done
mkdir -p "$long_dir"
echo deep > "$long_dir/deep.txt"
echo shallow > long/shallow.txt
expect 1 "an over-long path is skipped and the add goes on" -- qvt add lp.qv long
contains "$err" "skipping" "long path named"
checks=$((checks + 1))
# Windows file calls may give up on a long directory before its path reaches the limit.
grep -qE "path longer than|cannot read it" <<<"$err" || fail "the reason for the skip is not given: $err"
expect 0 "the rest was added" -- qvt exists lp.qv long/shallow.txt

# The man page documents every command and every option that --help shows.
man_page="$SOURCE_DIR/tools/qvt/qvt.1"
[ -n "${QVT_MAN_PAGE:-}" ] && man_page=$QVT_MAN_PAGE
if [ -f "$man_page" ]; then
    man_text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$man_page")
    for cmd in list info exists deleted-size set-texts add extract delete compact check test; do
        contains "$man_text" ".SS $cmd" "man page section for $cmd"
        qvt "$cmd" --help >help.txt
        for option in $(grep -oE '(^|[ [(,])--?[a-zA-Z][a-zA-Z-]*' help.txt | grep -oE -- '--?[a-zA-Z][a-zA-Z-]*' | sort -u); do
            contains "$man_text" "$option" "man page names $cmd $option"
        done
    done
else
    fail "no man page at $man_page"
fi

# Shell completion: bash completes commands, options and entry names; bash and
# zsh completion know every long option that --help shows.
bash_completion="$SOURCE_DIR/tools/qvt/completions/qvt.bash"
zsh_completion="$SOURCE_DIR/tools/qvt/completions/_qvt"
complete_words() {  # complete_words WORD...: what bash offers for the last word
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _qvt
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
if [ -f "$bash_completion" ] && source "$bash_completion"; then
    while IFS='|' read -r line expected; do
        read -r -a cw <<<"$line"
        [[ $line == *" " ]] && cw+=("")
        got=$(complete_words "${cw[@]}")
        checks=$((checks + 1))
        [ "$got" = "$expected" ] || fail "completion of '$line': got '$got', expected '$expected'"
    done <<'TABLE'
qvt ex|exists extract 
qvt extract --k|--keep-old-files 
qvt list --|--help --json --raw --xml 
qvt extract sel.qv sel/docs/a|sel/docs/a.txt sel/docs/api sel/docs/api/b.txt sel/docs/api/c.md 
qvt delete -v sel.qv sel/src|sel/src sel/src/main.c 
qvt info --|--brief --help 
TABLE
else
    fail "no bash completion at $bash_completion"
fi
for cmd in list info exists deleted-size set-texts add extract delete compact check test; do
    qvt "$cmd" --help >help.txt
    for option in $(grep -oE -- '--[a-z][a-z-]*' help.txt | sort -u); do
        [ "$option" = "--help" ] && continue
        contains "$(cat "$bash_completion")" "$option" "bash completion offers $cmd $option"
        contains "$(cat "$zsh_completion")" "$option" "zsh completion offers $cmd $option"
    done
done
# Both completions parse in their shell (zsh comes with scripts/install-deps.sh).
checks=$((checks + 2))
bash -n "$bash_completion" || fail "bash completion does not parse"
if command -v zsh >/dev/null; then
    zsh -n "$zsh_completion" || fail "zsh completion does not parse"
else
    fail "zsh is not installed: the zsh completion cannot be checked"
fi

# At a terminal: the password prompts and the progress line, as a user sees
# them (a pseudo-terminal; the Windows tool under Wine has no such terminal).
# pty_run STATUS WHAT STEP... -- COMMAND...: the final screen in $screen, the
# bytes the terminal got in $raw, the echo setting at the end in $echo.
pty_run() {
    local want=$1 what=$2
    shift 2
    checks=$((checks + 1))
    python3 "$SOURCE_DIR/tests/cli/pty_session.py" --screen screen.txt --raw raw.txt --echo-file echo.txt "$@"
    local got=$?
    screen=$(cat screen.txt)
    raw=$(tr '\r' '\n' <raw.txt)
    echo=$(cat echo.txt)
    [ "$got" -eq "$want" ] || fail "$what: exit $got, expected $want; the terminal shows: $screen"
}
if [ $windows_tool = 0 ] && command -v python3 >/dev/null; then
    mkdir -p tty && cd tty || exit 1
    head -c 3000000 /dev/urandom >big.bin
    echo "kept under a password" >note.txt

    pty_run 0 "add asking twice" 'expect:Password: ' 'send:s3cret\n' 'expect:Password again: ' 'send:s3cret\n' \
        -- "${QVT_COMMAND[@]}" add pw.qv note.txt --ask-password
    contains "$screen" "1 entry added to pw.qv" "add after the prompts"
    lacks "$raw" "s3cret" "the typed password is not echoed"
    contains "$echo" "echo on" "the terminal echoes again after the prompts"
    expect 0 "the asked password is the archive's" -- qvt extract pw.qv note.txt -o - --password s3cret
    [ "$out" = "kept under a password" ] || fail "entry added under the asked password holds '$out'"
    expect 1 "another password is refused" -- qvt extract pw.qv note.txt -o - --password other

    pty_run 0 "extract asks once" 'expect:Password: ' 'send:s3cret\n' \
        -- "${QVT_COMMAND[@]}" extract pw.qv note.txt -o - --ask-password
    contains "$screen" "kept under a password" "extract after one prompt"
    lacks "$screen" "again" "extract asks only once"
    pty_run 1 "extract with a wrong answer" 'expect:Password: ' 'send:wrong\n' \
        -- "${QVT_COMMAND[@]}" extract pw.qv note.txt -o - --ask-password
    lacks "$screen" "kept under a password" "nothing extracted with a wrong answer"

    # Answers that must not lead to an archive: two different ones, the end
    # of input (Ctrl-D) and Ctrl-C, which must also give the echo back.
    while IFS='|' read -r status what steps message; do
        rm -f no.qv
        read -r -a step_list <<<"$steps"
        pty_run "$status" "$what" "${step_list[@]}" -- "${QVT_COMMAND[@]}" add no.qv note.txt --ask-password
        contains "$screen" "$message" "$what: message"
        contains "$echo" "echo on" "$what: the terminal echoes again"
        checks=$((checks + 1))
        [ ! -e no.qv ] || fail "$what: an archive was made"
    done <<'TABLE'
2|two different answers|expect:Password: send:one\n expect:again: send:two\n|the two passwords differ
2|the input ends at the prompt|expect:Password: send:half\x04\x04|no password read
130|Ctrl-C at the prompt|expect:Password: send:abc\x03|Password:
TABLE
    expect 2 "no terminal to ask on" -- setsid -w "${QVT_COMMAND[@]}" add no.qv note.txt --ask-password
    contains "$err" "needs a terminal" "no terminal message"

    # A writer waits while another process reads the archive (here: holds a
    # reader's lock); meanwhile its progress line stands, and it is wiped
    # before the closing message.
    cp pw.qv lock.qv
    pty_run 0 "progress of an add" --hold lock.qv 'expect: left' unlock \
        -- "${QVT_COMMAND[@]}" add lock.qv big.bin --password s3cret
    contains "$raw" "adding 0/1 entries  0 B / 2.9 MiB  0 B/s  --:-- left" "add progress line"
    contains "$screen" "1 entry added to lock.qv" "add closing message"
    lacks "$screen" "left" "the add's progress line is wiped"
    # Held past a moment, the wait is said once, on a line of its own above
    # the progress line, and the add goes on once the lock is free.
    cp pw.qv wait.qv
    pty_run 0 "add waiting for the lock" --hold wait.qv 'expect:waiting for it' 'expect: left' sleep:0.6 \
        unlock -- "${QVT_COMMAND[@]}" add wait.qv big.bin --password s3cret
    wait_line="qvt: the archive is in use by another process; waiting for it (up to 10 s)"
    checks=$((checks + 1))
    grep -qxF -- "$wait_line" <<<"$screen" || fail "the wait is not said on a line of its own: $screen"
    checks=$((checks + 1))
    [ "$(grep -cF "waiting for it" <<<"$raw")" -eq 1 ] || fail "the wait is said more than once: $raw"
    contains "$screen" "1 entry added to wait.qv" "the add goes on after the wait"
    lacks "$screen" "left" "the progress line after the wait is wiped"
    # Held throughout, the add gives up after its wait with the archive as it
    # was; the progress line is wiped before the error, which stands alone.
    cp wait.qv wait_before.qv
    pty_run 1 "add giving up its wait" --hold wait.qv 'expect: left' \
        'expect:the archive is in use (code -21)' unlock \
        -- "${QVT_COMMAND[@]}" add wait.qv big.bin --name gave_up.bin --password s3cret
    checks=$((checks + 1))
    grep -qx "qvt: wait.qv: cannot add big.bin: the archive is in use (code -21)" <<<"$screen" ||
        fail "the error after the wait is not on a line of its own: $screen"
    lacks "$screen" "left" "the progress line is wiped before the error"
    checks=$((checks + 1))
    cmp -s wait.qv wait_before.qv || fail "an add that gave up its wait changed the archive"
    pty_run 0 "progress of a repair" --hold lock.qv 'expect: left' unlock \
        -- "${QVT_COMMAND[@]}" check --repair lock.qv
    contains "$raw" "checking 0 B / 2.9 MiB  0 B/s  --:-- left" "check progress line"
    contains "$screen" "no damage found" "check closing message"
    lacks "$screen" "left" "the check's progress line is wiped"
    # On a narrow terminal the line gives up the rate and the entry counts and
    # never reaches the last column, where it would wrap and pile up.
    pty_run 0 "progress on 40 columns" --columns 40 --hold lock.qv 'expect: left' sleep:0.6 unlock \
        -- "${QVT_COMMAND[@]}" add lock.qv big.bin --name narrow.bin --password s3cret
    contains "$raw" "adding 0 B / 2.9 MiB  --:-- left" "narrow progress line"
    checks=$((checks + 1))
    widest=$(awk '/ left/ { if (length($0) > w) w = length($0) } END { print w + 0 }' <<<"$raw")
    [ "$widest" -le 39 ] || fail "a line of $widest columns on a 40-column terminal: $raw"
    lacks "$screen" "left" "the narrow progress line is wiped"
    pty_run 0 "no progress line with -q" --hold lock.qv sleep:1.5 unlock \
        -- "${QVT_COMMAND[@]}" add -q lock.qv note.txt --name quiet.txt --password s3cret
    lacks "$raw" "left" "-q draws no progress line"
    cd .. || exit 1
fi

echo "$checks checks, $failures failures"
[ "$failures" -eq 0 ]
