#!/usr/bin/env bash
# Drives the qvt tool through its subcommands: results, messages, exit
# statuses, and the refusal of entry names that would escape the target
# directory. Usage: cli_test.sh PATH_TO_QVT
set -u
QVT=$(realpath "$1")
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
expect 0 "tool help" -- "$QVT" --help
contains "$out" "extract" "tool help lists commands"
for cmd in list exists deleted-size set-texts add extract delete compact check test; do
    expect 0 "$cmd --help" -- "$QVT" "$cmd" --help
    contains "$out" "usage: qvt $cmd" "$cmd help"
done
expect 2 "no command" -- "$QVT"
expect 2 "unknown command" -- "$QVT" frobnicate
contains "$err" "unknown command" "unknown command message"
expect 2 "unknown option" -- "$QVT" list --bogus a.qv
expect 2 "missing arguments" -- "$QVT" add a.qv

# Add a directory tree and a single file under its own name.
expect 0 "add tree" -- "$QVT" add a.qv tree top.txt
contains "$out" "added tree/sub/small.txt" "add reports files"
expect 0 "add with name" -- "$QVT" add a.qv top.txt --name "renamed & <quoted>"
expect 0 "list" -- "$QVT" list a.qv
for name in tree tree/random.bin tree/text.txt tree/sub tree/sub/small.txt tree/sub/deeper/empty.txt top.txt \
    "renamed & <quoted>"; do
    contains "$out" "$name" "list shows $name"
done
contains "$out" "dir   tree/sub" "list marks directories"
expect 0 "list xml" -- "$QVT" list --xml a.qv
contains "$out" "<FN>renamed &amp; &lt;quoted&gt;</FN>" "raw list text is escaped"
contains "$out" "<ARList>" "raw list text"
expect 0 "list json" -- "$QVT" list --json a.qv
contains "$out" '"name":"renamed & <quoted>"' "json name"
if command -v python3 >/dev/null; then
    checks=$((checks + 1))
    python3 -c 'import json,sys; d=json.load(open("out.txt")); assert len(d["entries"]) == 9, d' \
        || fail "json does not parse or has the wrong entry count"
fi

# Queries.
expect 0 "exists yes" -- "$QVT" exists a.qv tree/text.txt
contains "$out" "yes" "exists says yes"
expect 1 "exists no" -- "$QVT" exists a.qv nothing
contains "$out" "no" "exists says no"
expect 0 "deleted size" -- "$QVT" deleted-size a.qv
[ "$out" = "0" ] || fail "deleted size of a fresh archive: $out"

# Extract one entry and everything.
expect 0 "extract one" -- "$QVT" extract a.qv tree/text.txt -o one.txt
cmp -s one.txt tree/text.txt || fail "extracted file differs"
expect 1 "extract missing name" -- "$QVT" extract a.qv no/such -o x
contains "$err" "no live entry named 'no/such'" "missing name message"
[ ! -e x ] || fail "extract of a missing name created a file"
expect 0 "extract all" -- "$QVT" extract a.qv -C out
for f in tree/random.bin tree/text.txt tree/sub/small.txt tree/sub/deeper/empty.txt top.txt; do
    cmp -s "out/$f" "$f" || fail "extract -C: $f differs"
done
[ -f "out/renamed & <quoted>" ] || fail "extract -C: renamed entry missing"

# Passwords: command line, environment, and the wrong one.
expect 0 "add with password" -- "$QVT" add p.qv tree/text.txt --password sesame
expect 0 "extract with password" -- "$QVT" extract p.qv tree/text.txt -o pw1.txt --password sesame
cmp -s pw1.txt tree/text.txt || fail "password round trip"
expect 0 "extract with env password" -- env QVT_PASSWORD=sesame "$QVT" extract p.qv tree/text.txt -o pw2.txt
cmp -s pw2.txt tree/text.txt || fail "env password round trip"
expect 0 "extract with named env password" -- env MYPW=sesame "$QVT" extract p.qv tree/text.txt -o pw3.txt \
    --password-env MYPW
expect 2 "unset named env" -- "$QVT" extract p.qv tree/text.txt -o pw4.txt --password-env NOT_SET_HERE
expect 1 "wrong password" -- "$QVT" extract p.qv tree/text.txt -o pw5.txt --password wrong
contains "$err" "p.qv" "error names the archive"
contains "$err" "(code -2)" "error gives the code"
expect 3 "test with wrong password" -- "$QVT" test p.qv --password wrong
contains "$out" "entries that failed their test: 1" "test counts the failure"
expect 0 "test with right password" -- "$QVT" test p.qv --password sesame

# Header texts.
expect 0 "set texts" -- "$QVT" set-texts p.qv --pt "product 7" --password newpass
expect 0 "list after set-texts" -- "$QVT" list --json p.qv
lacks "$out" '"ptText":""' "PT text was set"
expect 0 "old password still extracts" -- "$QVT" extract p.qv tree/text.txt -o pw6.txt --password sesame

# Delete and compact.
size_before=$(stat -c %s a.qv)
expect 0 "delete" -- "$QVT" delete a.qv tree/random.bin
expect 1 "exists after delete" -- "$QVT" exists a.qv tree/random.bin
expect 1 "delete missing" -- "$QVT" delete a.qv tree/random.bin
contains "$err" "no live entry named" "delete of a missing name"
expect 0 "deleted size after delete" -- "$QVT" deleted-size a.qv
[ "$out" -gt 200000 ] || fail "deleted size after deleting random data: $out"
expect 0 "compact" -- "$QVT" compact a.qv
size_after=$(stat -c %s a.qv)
[ "$size_after" -lt "$size_before" ] || fail "compact did not shrink ($size_before -> $size_after)"
expect 0 "deleted size after compact" -- "$QVT" deleted-size a.qv
[ "$out" = "0" ] || fail "deleted size after compact: $out"

# Check, damage and repair.
expect 0 "check sound" -- "$QVT" check a.qv --test
contains "$out" "no damage found" "sound check"
cp a.qv damaged.qv
printf 'garbage behind the last record, longer than a marker' >> damaged.qv
expect 3 "check damaged" -- "$QVT" check damaged.qv
contains "$out" "damaged stretches: 1" "damage counted"
cmp -s damaged.qv <(cat a.qv; printf 'garbage behind the last record, longer than a marker') \
    || fail "check without --repair changed the file"
expect 3 "repair" -- "$QVT" check damaged.qv --repair
contains "$out" "repaired" "repair reported"
expect 0 "check after repair" -- "$QVT" check damaged.qv --test
expect 0 "extract after repair" -- "$QVT" extract damaged.qv tree/text.txt -o rep.txt
cmp -s rep.txt tree/text.txt || fail "entry after repair differs"

# Hostile names: the library stores any name; extraction below a directory refuses the escaping ones.
expect 0 "add hostile names" -- "$QVT" add h.qv top.txt --name "../escaped.txt"
"$QVT" add h.qv top.txt --name "/abs/escaped.txt" >/dev/null
"$QVT" add h.qv top.txt --name 'C:\escaped.txt' >/dev/null
"$QVT" add h.qv top.txt --name 'sub\..\..\escaped.txt' >/dev/null
"$QVT" add h.qv top.txt --name 'deep/ok.txt' >/dev/null
"$QVT" add h.qv top.txt --name 'back\slash.txt' >/dev/null
mkdir -p jail
expect 3 "extract hostile" -- "$QVT" extract h.qv -C jail/inner
for name in "../escaped.txt" "/abs/escaped.txt" 'C:\escaped.txt' 'sub\..\..\escaped.txt'; do
    contains "$err" "refused entry name '$name'" "refusal of $name"
done
contains "$out" "2 extracted, 4 refused" "hostile summary"
[ -f jail/inner/deep/ok.txt ] || fail "sound name below the directory not extracted"
[ -f jail/inner/back/slash.txt ] || fail "backslash is a separator"
found=$(find "$WORK" -name 'escaped.txt' | wc -l)
[ "$found" -eq 0 ] || fail "a hostile name was written: $(find "$WORK" -name 'escaped.txt')"
[ ! -e /abs/escaped.txt ] || fail "absolute name was written"
expect 3 "extract hostile single" -- "$QVT" extract h.qv "../escaped.txt"
contains "$err" "refused entry name" "single hostile extract"
expect 0 "extract hostile single with -o" -- "$QVT" extract h.qv "../escaped.txt" -o chosen.txt
cmp -s chosen.txt top.txt || fail "explicit destination"

# A symbolic link already in the target directory does not lead a write outside it.
mkdir -p linkjail outside
ln -s "$WORK/outside" linkjail/deep
expect 3 "extract through a link" -- "$QVT" extract h.qv -C linkjail
contains "$err" "symbolic link" "link refusal"
[ ! -e outside/ok.txt ] || fail "wrote through a symbolic link"
# Control bytes in names are not sent to the terminal.
"$QVT" add ctl.qv top.txt --name "$(printf 'bad\033[2Jname')" >/dev/null
expect 0 "list control bytes" -- "$QVT" list ctl.qv
lacks "$out" "$(printf '\033')" "escape byte in the table"

# Errors name the archive and say what went wrong.
expect 1 "list missing archive" -- "$QVT" list missing.qv
contains "$err" "missing.qv" "missing archive named"
echo "not an archive at all" > junk.qv
expect 1 "list junk" -- "$QVT" list junk.qv
contains "$err" "junk.qv" "junk named"
expect 1 "check junk" -- "$QVT" check junk.qv
expect 1 "add to itself" -- "$QVT" add a.qv a.qv
contains "$err" "itself" "self add refused"
expect 1 "add missing source" -- "$QVT" add a.qv no_such_file
mkdir -p dirarchive.qv
expect 1 "archive is a directory" -- "$QVT" add dirarchive.qv top.txt
[ -d dirarchive.qv ] || fail "directory archive replaced"

# Stop file: the add is cancelled, the stop file removed and the archive kept.
cp a.qv s.qv
touch stop.flag
expect 1 "stop file" -- "$QVT" add s.qv tree/text.txt --stop-file stop.flag
contains "$err" "cancelled" "stop file message"
[ ! -e stop.flag ] || fail "stop file not removed"
cmp -s s.qv a.qv || fail "stop file changed the archive"

# A walk of a directory that holds the archive skips the archive.
mkdir -p self && cp top.txt self/
"$QVT" add self/in.qv top.txt >/dev/null
expect 0 "walk skips the archive" -- "$QVT" add self/in.qv self
contains "$err" "skipping the archive itself" "self skip message"

# No progress line when stderr is not a terminal.
expect 0 "quiet progress" -- "$QVT" add big.qv tree/random.bin
lacks "$err" "left" "no progress without a terminal"

echo "$checks checks, $failures failures"
[ "$failures" -eq 0 ]
