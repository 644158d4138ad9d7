#!/usr/bin/env bash
# Writes the seed corpora of the archive fuzz targets from small archives made
# by the qvt tool, sound and damaged. Usage: make_archive_corpus.sh QVT
set -eu
QVT=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
mkdir -p d/sub seeds
printf 'archive block record entry sorting %.0s' $(seq 1 60) > d/text.txt
head -c 700 /dev/urandom > d/noise.bin
: > d/empty.txt
echo small > d/sub/s.txt
"$QVT" set-texts seeds/empty.qv --pt "pt text" --password "pw" >/dev/null
"$QVT" add seeds/one.qv d/text.txt -q
"$QVT" add seeds/tree.qv d -q
cp seeds/tree.qv seeds/deleted.qv && "$QVT" delete seeds/deleted.qv d/text.txt
"$QVT" add seeds/password.qv d/text.txt d/sub/s.txt --password pw -q
"$QVT" set-texts seeds/password.qv --pt "second text" >/dev/null
cp seeds/tree.qv seeds/stray.qv && printf 'stray bytes behind the last record' >> seeds/stray.qv
cp seeds/tree.qv seeds/namelength.qv && printf '\xff' | dd of=seeds/namelength.qv bs=1 seek=$((125 + 24)) conv=notrunc 2>/dev/null
head -c $(( $(stat -c %s seeds/one.qv) - 40 )) seeds/one.qv > seeds/cut.qv
cp seeds/namelength.qv seeds/placeholder.qv && { "$QVT" check seeds/placeholder.qv --repair >/dev/null || true; }
for target in archive_list archive_extract archive_check archive_repair archive_compact; do
    mkdir -p "$HERE/corpus/$target"
    cp seeds/*.qv "$HERE/corpus/$target/"
done
ls -l seeds
