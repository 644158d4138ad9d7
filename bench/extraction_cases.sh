#!/bin/bash
# What extraction leaves behind in the hostile and mistaken cases, and what
# the decoder bomb costs, for one qvt binary (compare two builds by running
# it with each):
#   bench/extraction_cases.sh [QVT]     (default build/native/qvt)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
qvt=$(realpath "${1:-$root/build/native/qvt}")
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
cd "$w" || exit 1
echo "== the decoder bomb (tests/fixtures/decoder_bomb.qv: 214 bytes, a 31-byte block claiming 16 M symbols)"
/usr/bin/time -f "qvt test: %U s user, %M KB max RSS" "$qvt" test "$root/tests/fixtures/decoder_bomb.qv" >/dev/null 2>time.txt
echo "exit $?; $(tail -1 time.txt)"
python3 - "$root/tests/fixtures/decoder_bomb.qv" <<'PY'
import struct, sys
one = open(sys.argv[1], 'rb').read()
record = one[125:]
out = bytearray(one[:125])
out[3:7] = struct.pack('<I', 10)
for i in range(10):
    out += record[:28] + ('bomb%06d' % i).encode() + record[38:]
open('bomb10.qv', 'wb').write(out)
PY
/usr/bin/time -f "qvt test: %U s user, %M KB max RSS" "$qvt" test bomb10.qv >/dev/null 2>time.txt
rc=$?
echo "ten such entries ($(stat -c %s bomb10.qv) bytes): exit $rc; $(tail -1 time.txt)"
head -c 3000 /dev/urandom > secret.bin; seq 1 20000 > text.txt
"$qvt" add a.qv secret.bin text.txt --password right >/dev/null 2>&1
echo "== wrong password onto an existing file"
echo "precious" > dest; "$qvt" extract a.qv text.txt -o dest --password wrong >/dev/null 2>&1; echo "exit $?, dest now: '$(head -c 20 dest)' ($(stat -c %s dest) bytes)"
echo "precious" > dest; "$qvt" extract a.qv text.txt -o dest --password wrong --any-password >/dev/null 2>&1; echo "(--any-password) exit $?, dest now: '$(head -c 20 dest)' ($(stat -c %s dest) bytes)"
echo "== -C with a wrong password"
mkdir c1; "$qvt" extract a.qv -C c1 --password wrong >/dev/null 2>&1; echo "exit $?, files left: $(find c1 -type f | wc -l)"
mkdir c2; "$qvt" extract a.qv -C c2 --password wrong --any-password >/dev/null 2>&1; echo "(--any-password) exit $?, files left: $(find c2 -type f | wc -l)"
echo "== hard link at the destination"
echo "outside" > outside; ln outside linked; "$qvt" extract a.qv text.txt -o linked --password right >/dev/null 2>&1; echo "exit $?, outside now: '$(head -c 20 outside | tr '\n' ' ')' links: $(stat -c %h outside)"
echo "== umask 077"
(umask 077; "$qvt" extract a.qv text.txt -o m077 --password right >/dev/null 2>&1; echo "exit $?, mode $(stat -c %a m077)")
printf 'QV\x01\x01\x00\x00\x00\x00\x00\x00\x00' > d.qv; head -c 114 /dev/zero >> d.qv
python3 - <<'PY'
import struct
name=b"dir"; marker=struct.pack('<6I',18,246,102,147,119,2)
rec=marker+struct.pack('<I',len(name))+name+struct.pack('<iHIIHI',1700000000,0x41FF,0,4096,0,0)
open('d.qv','ab').write(rec)
# a file record whose one empty block cannot give its fileSize of 2,000,000
blk=struct.pack('<IIHI',32,0xFFFFFFFF,0x8000,0)
name=b"big"
rec=marker+struct.pack('<I',len(name))+name+struct.pack('<iHIIHI',1700000000,0x81A4,len(blk),2000000,1,0)+blk
hdr=b'QV'+bytes([1])+struct.pack('<II',1,0)+bytes(114)
open('s.qv','wb').write(hdr+rec)
PY
mkdir -p ex; chmod 700 ex; (umask 077; "$qvt" extract d.qv dir -o ex >/dev/null 2>&1; echo "directory entry 0777 over an existing 0700 directory: exit $?, mode now $(stat -c %a ex)")
echo "== record whose blocks do not give its size (fileSize 2000000, one empty block)"
$qvt extract s.qv big -o big.out >/dev/null 2>&1; echo "exit $?, big.out: $( [ -e big.out ] && stat -c %s big.out || echo absent)"
