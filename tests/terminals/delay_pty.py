#!/usr/bin/env python3
"""A link with latency: runs a command on a pseudo-terminal of its own inside
the terminal it is started in, and passes bytes both ways, each direction
delayed by --delay milliseconds, as ssh over a slow network does. Bytes keep
their order; a stall (--stall-at S --stall D) holds both directions from S
seconds after the start for D seconds; --split hands the terminal's answers
to the command one byte per write, 1 ms apart.

It counts what the command asks the terminal (cursor questions ESC[6n,
device attributes ESC[c) and writes, with --stats FILE, one JSON object:
the seconds from start to the command's end, the counts, the bytes each way.

    delay_pty.py --delay 50 --stats s.json -- korvex "echo hi"

Its status is the command's (128 + the signal when it died of one).
"""
import argparse
import collections
import fcntl
import json
import os
import re
import select
import signal
import struct
import sys
import termios
import time
import tty

QUESTIONS = {"cpr": re.compile(rb"\x1b\[6n"), "da": re.compile(rb"\x1b\[0?c"),
             "dsr": re.compile(rb"\x1b\[5n")}


class Direction:
    def __init__(self, src, dst, delay, split=False):
        self.src, self.dst, self.delay, self.split = src, dst, delay, split
        self.queue = collections.deque()  # (due, bytes)
        self.bytes = 0
        self.open = True

    def due(self):
        return self.queue[0][0] if self.queue else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--delay", type=float, default=50, help="milliseconds, each way")
    ap.add_argument("--stall-at", type=float, default=None)
    ap.add_argument("--stall", type=float, default=0)
    ap.add_argument("--split", action="store_true")
    ap.add_argument("--stats")
    ap.add_argument("command", nargs="+")
    a = ap.parse_args()
    delay = a.delay / 1000.0

    size = fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8)
    pid, master = os.forkpty()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, size)
        os.execvp(a.command[0], a.command)

    def winch(*_):
        s = fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8)
        fcntl.ioctl(master, termios.TIOCSWINSZ, s)
    signal.signal(signal.SIGWINCH, winch)

    saved = termios.tcgetattr(0)
    tty.setraw(0)
    start = time.monotonic()
    stall = (start + a.stall_at, start + a.stall_at + a.stall) if a.stall_at is not None else None
    up = Direction(0, master, delay, a.split)      # keys and answers, to the command
    down = Direction(master, 1, delay)             # the command's output, to the terminal
    counts = dict.fromkeys(QUESTIONS, 0)
    tail = b""
    status = None
    end = None
    try:
        while True:
            now = time.monotonic()
            for d in (up, down):
                while d.queue and d.queue[0][0] <= now and not (stall and stall[0] <= now < stall[1]):
                    _, data = d.queue.popleft()
                    if d.split and len(data) > 1:
                        for i, b in enumerate(data):
                            os.write(d.dst, bytes([b]))
                            time.sleep(0.001)
                    else:
                        os.write(d.dst, data)
            if status is not None and not down.queue and not down.open:
                break
            dues = [d.due() for d in (up, down) if d.due() is not None]
            timeout = None
            if dues:
                t = min(dues)
                if stall and stall[0] <= max(t, now) < stall[1]:
                    t = stall[1]
                timeout = max(0, t - time.monotonic())
            if status is not None and not down.open:
                timeout = 0 if timeout is None else timeout
            fds = [d.src for d in (up, down) if d.open]
            try:
                r, _, _ = select.select(fds, [], [], timeout)
            except InterruptedError:
                continue
            for d in (up, down):
                if d.src in r:
                    try:
                        data = os.read(d.src, 65536)
                    except OSError:
                        data = b""
                    if not data:
                        d.open = False
                        continue
                    d.bytes += len(data)
                    d.queue.append((time.monotonic() + d.delay, data))
                    if d is down:
                        buf = tail + data
                        for k, rx in QUESTIONS.items():
                            counts[k] += len(rx.findall(buf)) - len(rx.findall(tail))
                        tail = buf[-4:]
            if status is None:
                p, st = os.waitpid(pid, os.WNOHANG)
                if p:
                    status = st
                    end = time.monotonic()
                    # What the command wrote before it ended is still read.
    finally:
        termios.tcsetattr(0, termios.TCSADRAIN, saved)
    if status is None:
        _, status = os.waitpid(pid, 0)
        end = time.monotonic()
    if a.stats:
        with open(a.stats, "w") as f:
            json.dump({"seconds": round(end - start, 3), "questions": counts,
                       "bytes_to_terminal": down.bytes, "bytes_to_command": up.bytes}, f)
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status)
             else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
