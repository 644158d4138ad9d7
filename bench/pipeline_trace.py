#!/usr/bin/env python3
"""Summary of a block loop's timeline (qvt run with QVT_TRACE=FILE).

For every loop in the file: the loop's span, how busy each worker and the
loop's own thread were, and where the workers' idle time went:
  ramp     before every worker has had its first task
  tail     after the last task started (nothing left to give)
  wake     tasks were queued but the worker had not taken one yet
  window   no task queued, the window of blocks in flight was full: the
           oldest block held the reader back (head-of-line)
  reading  no task queued, the loop's thread was reading the next block
  writing  no task queued, the loop's thread was writing an older block
  waiting  no task queued, the loop's thread waited with room in the window
plus the spread of the tasks' times.

Usage: bench/pipeline_trace.py TRACE_FILE [WINDOW_PER_THREAD]
"""
import sys


def loops(path):
    loop = None
    with open(path) as f:
        for line in f:
            part = line.split()
            if part[0] == "loop":
                if loop is not None:
                    yield loop
                loop = {"name": part[1], "threads": int(part[3]), "marks": []}
            else:
                loop["marks"].append((float(part[3]), part[0], int(part[1]), int(part[2]), int(part[4])))
    if loop is not None:
        yield loop


def quantile(values, q):
    values = sorted(values)
    if not values:
        return 0.0
    return values[min(len(values) - 1, int(q * len(values)))]


def summarise(loop, per_thread):
    threads = loop["threads"]
    marks = sorted(loop["marks"])
    ends = [m[0] for m in marks if m[1] == "end"]
    marks = [m for m in marks if m[1] != "end"]
    t0, t1 = marks[0][0], marks[-1][0]
    span = t1 - t0
    work_start, work_end, worker_of = {}, {}, {}
    main_time = {"read": 0.0, "write": 0.0, "wait": 0.0}
    opened = {}
    for t, step, block, worker, _ in marks:
        if step == "work":
            work_start[block], worker_of[block] = t, worker
        elif step == "work_end":
            work_end[block] = t
        elif step in ("read", "write", "wait"):
            opened[step] = t
        elif step in ("read_end", "write_end", "wait_end"):
            kind = step[:-4]
            main_time[kind] += t - opened.pop(kind)
    tasks = {b: work_end[b] - work_start[b] for b in work_start if b in work_end}
    busy = [0.0] * threads
    for b, d in tasks.items():
        busy[worker_of[b]] += d

    # Sweep the marks: workers busy, tasks queued, blocks in the window, what
    # the loop's thread does; integrate the workers' idle time by cause.
    first_start = {}
    for b, t in work_start.items():
        w = worker_of[b]
        first_start[w] = min(first_start.get(w, t), t)
    ramp_end = max(first_start.values()) if len(first_start) == threads else t1
    last_start = max(work_start.values()) if work_start else t1
    window_limit = per_thread * threads
    idle = dict.fromkeys(("ramp", "tail", "wake", "window", "reading", "writing", "waiting"), 0.0)
    running = queued = window = 0
    main = "idle"
    prev = t0
    for t, step, block, worker, _ in marks:
        dt = t - prev
        free = threads - running
        if dt > 0 and free > 0:
            if prev < ramp_end:
                cause = "ramp"
            elif prev >= last_start:
                cause = "tail"
            elif queued > 0:
                cause = "wake"
            elif window >= window_limit:
                cause = "window"
            elif main == "read":
                cause = "reading"
            elif main == "write":
                cause = "writing"
            else:
                cause = "waiting"
            idle[cause] += free * dt
        prev = t
        if step == "read":
            main = "read"
            window += 1
        elif step == "read_end":
            main = "idle"
            if block in work_start:
                queued += 1
        elif step == "work":
            queued -= 1
            running += 1
        elif step == "work_end":
            running -= 1
        elif step == "wait":
            main = "wait"
        elif step == "wait_end":
            main = "idle"
        elif step == "write":
            main = "write"
        elif step == "write_end":
            main = "idle"
            window -= 1

    total_work = sum(tasks.values())
    ms = 1000.0
    print(f"{loop['name']}: {threads} workers, {len(tasks)} tasks, span {span / ms:.1f} ms, "
          f"tasks {total_work / ms:.1f} ms (parallelism {total_work / span:.2f}, "
          f"bound {total_work / threads / ms:.1f} ms)")
    print("  worker busy share: " + " ".join(f"{b / span:.2f}" for b in busy))
    print("  loop thread: read {:.1f} ms, write {:.1f} ms, wait {:.1f} ms ({:.0%} busy)".format(
        main_time["read"] / ms, main_time["write"] / ms, main_time["wait"] / ms,
        (main_time["read"] + main_time["write"]) / span))
    teardown = f", teardown {(ends[0] - t1) / ms:.1f} ms (last step to the pool and buffers gone)" if ends else ""
    print(f"  ramp {(ramp_end - t0) / ms:.1f} ms, tail {(t1 - last_start) / ms:.1f} ms "
          f"(last task start to end){teardown}")
    print("  worker idle ms by cause: " + ", ".join(f"{k} {v / ms:.1f}" for k, v in idle.items())
          + f" (total {sum(idle.values()) / ms:.1f} = {sum(idle.values()) / threads / ms:.1f} ms of span)")
    d = list(tasks.values())
    print(f"  task ms: min {min(d) / ms:.2f} p10 {quantile(d, 0.1) / ms:.2f} median {quantile(d, 0.5) / ms:.2f} "
          f"p90 {quantile(d, 0.9) / ms:.2f} max {max(d) / ms:.2f}")
    reads = [t for t, s, *_ in marks if s == "read_end"]
    print(f"  last read end at {(max(reads) - t0) / ms:.1f} ms")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    per_thread = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    for loop in loops(sys.argv[1]):
        if any(m[1] == "work" for m in loop["marks"]):
            summarise(loop, per_thread)


if __name__ == "__main__":
    main()
