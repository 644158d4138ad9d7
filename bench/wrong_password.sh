#!/bin/bash
# How many extractions with a wrong password report success: 1,000 tiny
# (1-64 bytes, stored blocks), 1,000 incompressible (65-20,000 random bytes,
# stored blocks) and 100 text entries (coded), added by qvt with the password
# "sesame" and extracted one by one, each with one of eleven wrong passwords
# (the empty one included). Counted twice: as qvt extracts by default (the
# header's password text decides) and with --any-password (the block
# checksum alone decides, as for a caller of the library). A success with
# bytes other than the entry's is a wrong result reported as success.
#
#   bench/wrong_password.sh [QVT]     (default build/native/qvt)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
qvt=${1:-$root/build/native/qvt}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

python3 - <<'PY'
import os, random
random.seed(20261218)
words = "the archive block sort of a file and its entries when there other here".split()
for kind, count in (("tiny", 1000), ("noise", 1000), ("text", 100)):
    os.makedirs(kind)
    for i in range(count):
        if kind == "tiny":
            data = bytes(random.getrandbits(8) for _ in range(random.randint(1, 64)))
        elif kind == "noise":
            data = os.urandom(random.randint(65, 20000))
        else:
            n = random.randint(2000, 50000)
            text = []
            size = 0
            while size < n:
                w = random.choice(words)
                text.append(w)
                size += len(w) + 1
            data = " ".join(text).encode()[:n]
        with open(f"{kind}/{i:04d}", "wb") as f:
            f.write(data)
PY

wrong=("" "sesamf" "Sesame" "x" "ab" "abcd" "sesame1" "12345678" "esames" "zzzzzz" "se")
for kind in tiny noise text; do
    (cd "$kind" && "$qvt" add "../$kind.qv" $(ls) --password sesame -q >/dev/null 2>&1) || {
        echo "wrong_password.sh: cannot build the $kind archive" >&2
        exit 1
    }
done
printf '%-6s %7s | %-24s | %-24s\n' kind entries "qvt default: ok (wrong)" "--any-password: ok (wrong)"
for kind in tiny noise text; do
    total=0 refusedOk=0 refusedWrong=0 anyOk=0 anyWrong=0
    for file in "$kind"/*; do
        name=$(basename "$file")
        pw=${wrong[$((10#$name % ${#wrong[@]}))]}
        total=$((total + 1))
        rm -f out
        if "$qvt" extract "$kind.qv" "$name" -o out --password "$pw" -q >/dev/null 2>&1; then
            refusedOk=$((refusedOk + 1))
            cmp -s out "$file" || refusedWrong=$((refusedWrong + 1))
        fi
        rm -f out
        if "$qvt" extract "$kind.qv" "$name" -o out --password "$pw" --any-password -q >/dev/null 2>&1; then
            anyOk=$((anyOk + 1))
            cmp -s out "$file" || anyWrong=$((anyWrong + 1))
        fi
    done
    printf '%-6s %7d | %-24s | %-24s\n' "$kind" "$total" "$refusedOk ($refusedWrong)" "$anyOk ($anyWrong)"
done
