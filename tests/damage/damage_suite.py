#!/usr/bin/env python3
"""Damage suite: breaks real archives on purpose and drives qvt over each
broken copy.

For every case: list, extract-all, check and check --repair must end without
a crash or a hang (a clear error is fine). Where the archive header survived,
the repaired archive must pass a check with no damage, and every entry whose
record bytes the damage did not touch must extract byte for byte as it was
added.

Usage: damage_suite.py QVT [--quick]
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

MARKER = struct.pack("<6I", 18, 246, 102, 147, 119, 2)
TIMEOUT = 120


class Suite:
    def __init__(self, qvt, work):
        self.qvt = qvt
        self.work = work
        self.cases = 0
        self.failures = []
        self.runs = 0

    def run(self, *args):
        self.runs += 1
        try:
            p = subprocess.run([self.qvt, *args], cwd=self.work, capture_output=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return None, "", "timeout"
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def fail(self, case, text):
        self.failures.append(f"{case}: {text}")


def parse(data):
    """Records of a sound archive: (offset, length, name, deleted, is_dir)."""
    count = struct.unpack_from("<I", data, 3)[0]
    at, records = 125, []
    for _ in range(count):
        assert data[at:at + 24] == MARKER
        n = struct.unpack_from("<I", data, at + 24)[0]
        name = data[at + 28:at + 28 + n].decode("latin-1")
        p = at + 28 + n
        mode = struct.unpack_from("<H", data, p + 4)[0]
        stored = struct.unpack_from("<I", data, p + 6)[0]
        blocks = struct.unpack_from("<H", data, p + 14)[0]
        deleted = struct.unpack_from("<I", data, p + 16)[0]
        records.append(dict(offset=at, header=48 + n, length=48 + n + stored, name=name, deleted=deleted,
                            directory=bool(mode & 0x4000), blocks=blocks))
        at += 48 + n + stored
    return records


def make_sources(root):
    rng = random.Random(20261218)
    words = ["archive", "block", "record", "entry", "sorting", "the", "of", "and", "stream", "marker"]
    def text(n):
        out = []
        size = 0
        while size < n:
            w = rng.choice(words)
            out.append(w)
            size += len(w) + 1
        return (" ".join(out)[:n]).encode()
    files = {
        "notes.txt": text(30000),
        "noise.bin": bytes(rng.getrandbits(8) for _ in range(6000)),  # stored, then an empty block
        "empty.txt": b"",
        "dir/inner.txt": text(2000),
        "dir/more/deep.txt": text(500),
        "gone.txt": text(4000),
        "tail.txt": text(9000),
    }
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def cases_for(data, records, quick):
    """(name, damaged bytes, touched byte ranges or None when the header is broken)."""
    rng = random.Random(5)
    out = []
    end = len(data)
    # Truncation at every record boundary and inside headers and payloads.
    for i, r in enumerate(records):
        out.append((f"cut at record {i} start", data[:r["offset"]], [(r["offset"], end)]))
        for k in (1, 23, 24, 27, 30, r["header"] - 1):
            if k < r["length"]:
                cut = r["offset"] + k
                out.append((f"cut inside record {i} header +{k}", data[:cut], [(r["offset"], end)]))
        if r["length"] > r["header"] + 2:
            for frac in (0.01, 0.5, 0.99):
                cut = r["offset"] + r["header"] + max(1, int((r["length"] - r["header"]) * frac))
                if cut < r["offset"] + r["length"]:
                    out.append((f"cut inside record {i} payload {frac}", data[:cut], [(r["offset"], end)]))
    out.append(("cut inside the archive header", data[:60], None))
    # Single bit flips in headers, names, counts and payloads.
    def flip(at, bit, label, touched):
        d = bytearray(data)
        d[at] ^= 1 << bit
        out.append((label, bytes(d), touched))
    for at in range(0, 125):
        if quick and at % 5:
            continue
        touched = None if at < 3 else []
        flip(at, rng.randrange(8), f"flip archive header byte {at}", touched)
    for i, r in enumerate(records):
        span = [(r["offset"], r["offset"] + r["length"])]
        step = 3 if quick else 1
        for k in range(0, r["header"], step):
            flip(r["offset"] + k, rng.randrange(8), f"flip record {i} header byte {k}", span)
        payload = r["length"] - r["header"]
        if payload > 0:
            picks = sorted({rng.randrange(payload) for _ in range(4 if quick else 12)} | {0, min(13, payload - 1)})
            for k in picks:
                flip(r["offset"] + r["header"] + k, rng.randrange(8), f"flip record {i} payload byte {k}", span)
    # A zeroed 4 KiB page at a few places.
    for start in sorted({125, 4096, records[len(records) // 2]["offset"], max(125, end - 4096)}):
        d = bytearray(data)
        stop = min(end, start + 4096)
        d[start:stop] = bytes(stop - start)
        out.append((f"zeroed page at {start}", bytes(d), [(start, stop)]))
    # A duplicated record, stray bytes behind the last record, wrong counts.
    for i in (0, len(records) - 1):
        r = records[i]
        piece = data[r["offset"]:r["offset"] + r["length"]]
        at = r["offset"] + r["length"]
        out.append((f"duplicated record {i}", data[:at] + piece + data[at:], []))
    for n in (1, 23, 24, 51, 52, 4000):
        out.append((f"{n} stray bytes", data + bytes(rng.getrandbits(8) for _ in range(n)), []))
    out.append(("stray copy of a marker", data + MARKER + b"xx", []))
    count = len(records)
    for claimed in (0, count - 1, count + 1, count + 50, 0xFFFFFFFF):
        d = bytearray(data)
        struct.pack_into("<I", d, 3, claimed)
        out.append((f"header count {claimed}", bytes(d), []))
    return out


def overlaps(r, ranges):
    a, b = r["offset"], r["offset"] + r["length"]
    return any(s < b and a < e for s, e in ranges)


def run_case(suite, name, damaged, touched, records, sources):
    suite.cases += 1
    case_dir = os.path.join(suite.work, "case")
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(case_dir)
    archive = os.path.join(case_dir, "a.qv")
    with open(archive, "wb") as f:
        f.write(damaged)

    def survived(step, result):
        code, _, err = result
        if code is None:
            suite.fail(name, f"{step} hung")
            return False
        if code < 0 or code >= 128 or "Sanitizer" in err or "runtime error" in err:
            suite.fail(name, f"{step} crashed (status {code}): {err[-400:]}")
            return False
        return True

    survived("list", suite.run("list", archive))
    survived("extract -C", suite.run("extract", archive, "-C", os.path.join(case_dir, "x1"), "-q"))
    survived("check --test", suite.run("check", archive, "--test"))
    with open(archive, "rb") as f:
        if f.read() != damaged:
            suite.fail(name, "check without --repair changed the file")
    repaired = os.path.join(case_dir, "r.qv")
    shutil.copyfile(archive, repaired)
    if not survived("check --repair", suite.run("check", repaired, "--repair")):
        return
    if touched is None:
        return  # the archive header itself is gone; a clear error is all there is
    code, out, err = suite.run("check", repaired)
    if code != 0:
        suite.fail(name, f"repaired archive does not check clean (status {code}): {out} {err}")
    target = os.path.join(case_dir, "x2")
    code, out, err = suite.run("extract", repaired, "-C", target, "-q")
    if not survived("extract after repair", (code, out, err)):
        return
    seen = set()
    for r in records:
        if r["deleted"] or r["name"] in seen:
            continue
        seen.add(r["name"])
        if overlaps(r, touched):
            continue
        path = os.path.join(target, r["name"])
        if r["directory"]:
            if not os.path.isdir(path):
                suite.fail(name, f"untouched directory {r['name']} missing after repair")
            continue
        if not os.path.isfile(path):
            # A touched record may stand in the way of the path (a directory
            # record damaged into a file): fetch the entry on its own.
            path = os.path.join(case_dir, "single")
            if os.path.exists(path):
                os.remove(path)
            code, _, err2 = suite.run("extract", repaired, r["name"], "-o", path, "-q")
            if code != 0:
                suite.fail(name, f"untouched entry {r['name']} cannot be extracted after repair ({err2.strip()[:300]})")
                continue
        with open(path, "rb") as f:
            got = f.read()
        if got != sources[r["name"]]:
            suite.fail(name, f"untouched entry {r['name']} differs after repair")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    qvt = os.path.realpath(sys.argv[1])
    quick = "--quick" in sys.argv
    work = tempfile.mkdtemp(prefix="qvt_damage_")
    try:
        suite = Suite(qvt, work)
        src = os.path.join(work, "src")
        os.makedirs(src)
        sources = make_sources(src)
        archive = os.path.join(work, "base.qv")
        order = ["notes.txt", "noise.bin", "empty.txt", "dir", "gone.txt", "tail.txt"]
        for item in order:
            code, out, err = suite.run("add", archive, os.path.join(src, item), "--name", item, "-q")
            if code != 0:
                print(f"cannot build the archive: {err}")
                return 1
        # The walk of "dir" names its files dir/..., relative to the name given.
        code, _, err = suite.run("delete", archive, "gone.txt")
        if code != 0:
            print(f"cannot delete: {err}")
            return 1
        with open(archive, "rb") as f:
            data = f.read()
        records = parse(data)
        names = {r["name"] for r in records if not r["deleted"]}
        missing = {n for n in sources if n != "gone.txt"} - names
        if missing:
            print(f"archive lacks {missing}")
            return 1
        cases = cases_for(data, records, quick)
        for name, damaged, touched in cases:
            run_case(suite, name, damaged, touched, records, sources)
        print(f"{suite.cases} damage cases, {suite.runs} qvt runs, {len(suite.failures)} failures")
        for f in suite.failures[:60]:
            print("FAIL", f)
        return 0 if not suite.failures else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
