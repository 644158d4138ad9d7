#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal, as a user at a terminal would, and
records what the terminal shows.

  pty_session.py [options] STEP... -- COMMAND...

Steps, run in order while the command runs:
  expect:TEXT   wait until TEXT has been shown since the last expect
  send:TEXT     type TEXT (\\n, \\x04 and the like are understood)
  unlock        release the lock that --hold took
  sleep:S       wait S seconds, showing the command's output meanwhile
  check-echo    write to --echo-file whether the terminal echoes now
Options:
  --hold FILE   hold a shared lock on FILE from before the start to 'unlock'
                (a writer then waits for it, as behind another reader)
  --raw FILE    the bytes the terminal received
  --screen FILE the lines the terminal shows at the end (carriage returns
                applied, so a line that was redrawn and cleared is blank)
  --echo-file FILE
  --timeout S   for each expect and for the end (default 20)
  --columns N   the terminal's width (default 80)
The exit status is the command's, or 128 + the signal that ended it; 90 when
an expected text did not appear in time.
"""
import fcntl
import os
import pty
import select
import struct
import sys
import termios
import time


def render(raw):
    lines = []
    for line in raw.decode("utf-8", "replace").replace("\r\n", "\n").split("\n"):
        screen = []
        column = 0
        for ch in line:
            if ch == "\r":
                column = 0
                continue
            if column < len(screen):
                screen[column] = ch
            else:
                screen.append(ch)
            column += 1
        lines.append("".join(screen).rstrip())
    return "\n".join(lines).rstrip("\n") + "\n"


def main(argv):
    options = {"--hold": None, "--raw": None, "--screen": None, "--echo-file": None, "--timeout": "20",
               "--columns": "80"}
    steps = []
    i = 0
    while i < len(argv) and argv[i] != "--":
        if argv[i] in options:
            options[argv[i]] = argv[i + 1]
            i += 2
        else:
            steps.append(argv[i])
            i += 1
    command = argv[i + 1:]
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
    timeout = float(options["--timeout"])

    held = None
    if options["--hold"]:
        held = os.open(options["--hold"], os.O_RDONLY)
        fcntl.flock(held, fcntl.LOCK_SH)

    pid, master = pty.fork()
    if pid == 0:
        try:
            size = struct.pack("HHHH", 24, int(options["--columns"]), 0, 0)
            fcntl.ioctl(0, termios.TIOCSWINSZ, size)
            os.execvp(command[0], command)
        finally:
            os._exit(127)

    raw = bytearray()
    seen = 0  # what an expect has already matched

    def pump(wait):
        ready, _, _ = select.select([master], [], [], wait)
        if not ready:
            return True
        try:
            data = os.read(master, 4096)
        except OSError:  # the command closed the terminal
            return False
        raw.extend(data)
        return bool(data)

    status = 0
    for step in steps:
        kind, _, arg = step.partition(":")
        if kind == "expect":
            want = arg.encode()
            deadline = time.monotonic() + timeout
            while raw.find(want, seen) < 0:
                if time.monotonic() > deadline or not pump(0.05):
                    if raw.find(want, seen) >= 0:
                        break
                    sys.stderr.write("pty_session: '%s' did not appear; the terminal shows:\n%s"
                                     % (arg, render(bytes(raw))))
                    status = 90
                    break
            if status:
                break
            seen = raw.find(want, seen) + len(want)
        elif kind == "send":
            os.write(master, arg.encode().decode("unicode_escape").encode("latin-1"))
        elif kind == "sleep":
            deadline = time.monotonic() + float(arg)
            while time.monotonic() < deadline and pump(0.05):
                pass
        elif kind == "unlock":
            if held is not None:
                os.close(held)
                held = None
        elif kind == "check-echo":
            echo = termios.tcgetattr(master)[3] & termios.ECHO
            with open(options["--echo-file"], "w") as f:
                f.write("echo on\n" if echo else "echo off\n")
        else:
            sys.stderr.write("pty_session: unknown step %s\n" % step)
            status = 2
            break
    if held is not None:
        os.close(held)

    deadline = time.monotonic() + timeout
    ended = None
    while ended is None:
        alive = pump(0.05)
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            ended = code
        elif time.monotonic() > deadline:
            os.kill(pid, 9)
            ended = os.waitpid(pid, 0)[1]
            status = status or 91
        elif not alive:
            time.sleep(0.01)
    while pump(0.05):
        pass
    if options["--echo-file"] and "check-echo" not in steps:
        echo = termios.tcgetattr(master)[3] & termios.ECHO
        with open(options["--echo-file"], "w") as f:
            f.write("echo on\n" if echo else "echo off\n")
    os.close(master)
    if options["--raw"]:
        with open(options["--raw"], "wb") as f:
            f.write(raw)
    if options["--screen"]:
        with open(options["--screen"], "w") as f:
            f.write(render(bytes(raw)))
    if status:
        return status
    if os.WIFSIGNALED(ended):
        return 128 + os.WTERMSIG(ended)
    return os.WEXITSTATUS(ended)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
