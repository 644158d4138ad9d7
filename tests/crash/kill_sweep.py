#!/usr/bin/env python3
"""Kills and races of the qvt tool on real data, with figures per case.

    kill_sweep.py QVT [--tries N] [--seed S] [--work DIR]

Data: copies of programs and changelogs of this machine (several MiB). Each
case prints how many tries ended with an archive that lost a sound entry,
listed fewer entries, listed a name twice, or left wrong bytes behind. The
kills are SIGKILL at random delays (fixed seed) within the operation's own
duration. This is the long sweep; tests/crash/crash_tests is the short one.
"""
import argparse
import gzip
import os
import random
import shutil
import signal
import subprocess
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("qvt")
ap.add_argument("--tries", type=int, default=120)
ap.add_argument("--seed", type=int, default=9)
ap.add_argument("--work", default="/tmp/qvt_kill_sweep")
ap.add_argument("--cases", default="compact,repair,adds,during,addrepair,add,delete")
args = ap.parse_args()
QVT = os.path.abspath(args.qvt)
rng = random.Random(args.seed)
work = args.work
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
env = dict(os.environ, QVT_PASSWORD="")


def run(*argv, check=False):
    p = subprocess.run([QVT, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if check and p.returncode != 0:
        sys.exit("qvt %s failed: %s" % (" ".join(argv), p.stderr.decode(errors="replace")))
    return p


def pick_sources():
    """A few programs of 1-4 MiB and two changelogs, copied into work/src."""
    src = os.path.join(work, "src")
    os.makedirs(src)
    programs = []
    for name in sorted(os.listdir("/usr/bin")):
        path = os.path.join("/usr/bin", name)
        if os.path.isfile(path) and not os.path.islink(path) and 1 << 20 <= os.path.getsize(path) <= 4 << 20:
            programs.append(path)
        if len(programs) == 4:
            break
    logs = []
    for root in sorted(os.listdir("/usr/share/doc")):
        path = os.path.join("/usr/share/doc", root, "changelog.Debian.gz")
        if os.path.isfile(path) and os.path.getsize(path) > 20000:
            logs.append(path)
        if len(logs) == 2:
            break
    out = {}
    for i, path in enumerate(programs):
        dest = os.path.join(src, "prog%d" % i)
        shutil.copyfile(path, dest)
        out["prog%d" % i] = dest
    for i, path in enumerate(logs):
        dest = os.path.join(src, "log%d" % i)
        with gzip.open(path) as f, open(dest, "wb") as g:
            g.write(f.read())
        out["log%d" % i] = dest
    return out


SOURCES = pick_sources()
CONTENT = {name: open(path, "rb").read() for name, path in SOURCES.items()}
NAMES = list(SOURCES)


def listed(archive):
    p = run("list", archive, "--xml")
    text = p.stdout.decode(errors="replace")
    names = []
    at = text.find("<FN>")
    while at >= 0:
        names.append(text[at + 4 : text.find("</FN>", at)])
        at = text.find("<FN>", at + 1)
    return p.returncode, names


def judge(archive, required, optional=()):
    """(lost, fewer, duplicates, wrong): lost = a required entry missing or
    not byte-identical; fewer = the list shows fewer than required; wrong = an
    extract that exits 0 with other bytes."""
    rc, names = listed(archive)
    dup = len(names) != len(set(names))
    lost = wrong = False
    out = os.path.join(work, "x.out")
    for name in set(required) | (set(optional) & set(names)):
        if os.path.exists(out):
            os.remove(out)
        p = run("extract", archive, name, "-o", out)
        ok = p.returncode == 0 and os.path.exists(out) and open(out, "rb").read() == CONTENT[name]
        if p.returncode == 0 and not ok:
            wrong = True
        if not ok and name in required:
            lost = True
    fewer = len(set(names) & set(required)) < len(required)
    return lost, fewer, dup, wrong


def make(archive, names):
    if os.path.exists(archive):
        os.remove(archive)
    for name in names:
        run("add", archive, SOURCES[name], "--name", name, "--quiet", check=True)


def timed(*argv):
    t = time.monotonic()
    run(*argv, check=True)
    return time.monotonic() - t


def kill_at(argv, delay):
    p = subprocess.Popen([QVT, *argv], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    time.sleep(delay)
    p.send_signal(signal.SIGKILL)
    p.wait()
    return p.returncode == -signal.SIGKILL


def report(case, tries, rows):
    print("%-44s tries %3d  " % (case, tries) + "  ".join("%s %d" % kv for kv in rows), flush=True)


def clean_scratch(archive):
    for suffix in (".compact-tmp", ".repair-tmp"):
        if os.path.lexists(archive + suffix):
            os.remove(archive + suffix)


def scratch_left(archive, suffix, final):
    """(left, taken): whether a kill left the scratch file, and whether a
    half-written one (not the final archive's records yet) is taken for an
    archive: a list of it succeeds or a repair of a copy makes one of it (it
    must not)."""
    path = archive + suffix
    if not os.path.exists(path):
        return False, False
    with open(path, "rb") as f:
        data = f.read()
    if data[125:] == final[125:]:
        return True, False
    probe = os.path.join(work, "scratch_probe.qv")
    shutil.copyfile(path, probe)
    taken = run("list", path).returncode == 0 or run("check", probe, "--repair").returncode in (0, 3)
    os.remove(probe)
    return True, taken


def case_compact():
    base = os.path.join(work, "base_c.qv")
    make(base, NAMES)
    run("delete", base, NAMES[0], check=True)
    arc = os.path.join(work, "c.qv")
    shutil.copyfile(base, arc)
    duration = timed("compact", arc)
    final = open(arc, "rb").read()
    required = NAMES[1:]
    damaged = fewer_ok = lost_after = dup_after = killed = left = half_lists = left_after = 0
    for _ in range(args.tries):
        shutil.copyfile(base, arc)
        clean_scratch(arc)
        killed += kill_at(["compact", arc], rng.uniform(0, duration * 1.2))
        was_left, lists = scratch_left(arc, ".compact-tmp", final)
        left += was_left
        half_lists += lists
        lost, fewer, dup, wrong = judge(arc, required)
        rc, _ = listed(arc)
        damaged += lost or fewer or dup or wrong
        fewer_ok += fewer and rc == 0
        run("check", arc, "--repair")  # the next writer: removes a scratch file left behind
        left_after += os.path.lexists(arc + ".compact-tmp")
        lost, fewer, dup, wrong = judge(arc, required)
        lost_after += lost
        dup_after += dup
    report("kill -9 compact (early entry deleted)", args.tries,
           [("killed", killed), ("damaged", damaged), ("list-exit-0-with-fewer", fewer_ok),
            ("lost-after-repair", lost_after), ("duplicates-after-repair", dup_after),
            ("scratch-left", left), ("half-scratch-taken-for-archive", half_lists), ("scratch-after-next-writer", left_after)])


def case_repair():
    base = os.path.join(work, "base_r.qv")
    make(base, NAMES[:1])
    first_end = os.path.getsize(base)
    for name in NAMES[1:]:
        run("add", base, SOURCES[name], "--name", name, "--quiet", check=True)
    data = open(base, "rb").read()
    data = data[:first_end] + bytes(rng.randrange(256) for _ in range(20)) + data[first_end:]
    open(base, "wb").write(data)
    arc = os.path.join(work, "r.qv")
    shutil.copyfile(base, arc)
    t = time.monotonic()
    run("check", arc, "--repair")
    duration = time.monotonic() - t
    final = open(arc, "rb").read()
    lost_n = killed = dup_n = left = half_lists = left_after = 0
    for _ in range(args.tries):
        shutil.copyfile(base, arc)
        clean_scratch(arc)
        killed += kill_at(["check", arc, "--repair"], rng.uniform(0, duration * 1.2))
        was_left, lists = scratch_left(arc, ".repair-tmp", final)
        left += was_left
        half_lists += lists
        run("check", arc, "--repair")
        left_after += os.path.lexists(arc + ".repair-tmp")
        lost, fewer, dup, wrong = judge(arc, NAMES)
        lost_n += lost or fewer
        dup_n += dup
    report("kill -9 check --repair (20-byte junk early)", args.tries,
           [("killed", killed), ("lost-a-sound-entry", lost_n), ("duplicates", dup_n),
            ("scratch-left", left), ("half-scratch-taken-for-archive", half_lists), ("scratch-after-next-writer", left_after)])


def case_adds():
    tries = min(args.tries, 20)
    arc = os.path.join(work, "a.qv")
    both_ok = lost = failed_test = refused = 0
    for _ in range(tries):
        make(arc, NAMES[5:6])
        a = subprocess.Popen([QVT, "add", arc, SOURCES[NAMES[1]], "--name", NAMES[1], "--quiet"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        b = subprocess.Popen([QVT, "add", arc, SOURCES[NAMES[2]], "--name", NAMES[2], "--quiet"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        ra, rb = a.wait(), b.wait()
        errs = a.stderr.read() + b.stderr.read()
        refused += b"in use" in errs
        both_ok += ra == 0 and rb == 0
        required = [NAMES[5]] + [n for n, r in ((NAMES[1], ra), (NAMES[2], rb)) if r == 0]
        l, fewer, dup, wrong = judge(arc, required)
        lost += l or fewer
        failed_test += run("test", arc).returncode != 0
    report("two qvt add at once", tries,
           [("both-exit-0", both_ok), ("refused-in-use", refused), ("an-exit-0-entry-lost", lost),
            ("test-fails", failed_test)])


def case_during():
    tries = min(args.tries, 20)
    arc = os.path.join(work, "d.qv")
    for op in ("delete", "compact"):
        bad = add_ok = 0
        for _ in range(tries):
            make(arc, NAMES[4:6])
            run("delete", arc, NAMES[5], check=True) if op == "compact" else None
            a = subprocess.Popen([QVT, "add", arc, SOURCES[NAMES[0]], "--name", NAMES[0], "--quiet"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.0, 0.2))
            other = run(op, arc, NAMES[4]) if op == "delete" else run(op, arc)
            ra = a.wait()
            add_ok += ra == 0
            required = ([NAMES[0]] if ra == 0 else []) + ([NAMES[4]] if op == "compact" or other.returncode != 0 else [])
            l, fewer, dup, wrong = judge(arc, required)
            bad += l or fewer or dup or wrong
        report("%s during an add" % op, tries, [("add-exit-0", add_ok), ("an-entry-corrupt-or-lost", bad)])


def case_addrepair():
    arc = os.path.join(work, "ar.qv")
    base = os.path.join(work, "base_ar.qv")
    make(base, NAMES[4:6])
    shutil.copyfile(base, arc)
    duration = timed("add", arc, SOURCES[NAMES[0]], "--name", NAMES[0], "--quiet")
    listed_wrong = extract_wrong = lost_n = 0
    tries = args.tries
    for _ in range(tries):
        shutil.copyfile(base, arc)
        kill_at(["add", arc, SOURCES[NAMES[0]], "--name", NAMES[0], "--quiet"], rng.uniform(0, duration))
        run("check", arc, "--repair")
        rc, names = listed(arc)
        if NAMES[0] in names:
            out = os.path.join(work, "x.out")
            p = run("extract", arc, NAMES[0], "-o", out)
            good = p.returncode == 0 and open(out, "rb").read() == CONTENT[NAMES[0]]
            listed_wrong += not good
            extract_wrong += p.returncode == 0 and not good
        l, fewer, dup, wrong = judge(arc, NAMES[4:6])
        lost_n += l or fewer
    report("kill -9 add, then check --repair", tries,
           [("new-entry-listed-but-not-whole", listed_wrong), ("extract-exit-0-wrong-bytes", extract_wrong),
            ("older-entry-lost", lost_n)])


def case_kill(op):
    base = os.path.join(work, "base_k.qv")
    make(base, NAMES[1:6])
    arc = os.path.join(work, "k.qv")
    shutil.copyfile(base, arc)
    argv = ["add", arc, SOURCES[NAMES[0]], "--name", NAMES[0], "--quiet"] if op == "add" else ["delete", arc, NAMES[1]]
    duration = timed(*argv)
    bad = killed = 0
    required = NAMES[1:6] if op == "add" else NAMES[2:6]
    optional = [NAMES[0]] if op == "add" else [NAMES[1]]
    for _ in range(args.tries):
        shutil.copyfile(base, arc)
        killed += kill_at(argv, rng.uniform(0, duration * 1.2))
        l, fewer, dup, wrong = judge(arc, required, optional)
        bad += l or fewer or dup or wrong
    report("kill -9 %s, no repair" % op, args.tries, [("killed", killed), ("lost-or-damaged", bad)])


for case in args.cases.split(","):
    {"compact": case_compact, "repair": case_repair, "adds": case_adds, "during": case_during,
     "addrepair": case_addrepair, "add": lambda: case_kill("add"), "delete": lambda: case_kill("delete")}[case]()
