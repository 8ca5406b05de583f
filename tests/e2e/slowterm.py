"""A terminal that answers late: runs a command on a pseudo-terminal of its
own inside the terminal it is started in, and passes bytes both ways; after
the first --answers answers to cursor questions (each ends with a
device-attributes reply or a status report), the next --late answers reach the command only
--delay seconds after the terminal gave them, and later ones at once again.
Keys pass at once.

    python3 slowterm.py --answers 2 --late 1 --delay 1.5 -- ./korvex "echo x"

Its status is the command's (128 + the signal when it died of one).
"""
import argparse
import fcntl
import os
import re
import select
import signal
import struct
import sys
import termios
import time
import tty

# A cursor report, and what ends an answer: a device-attributes reply, or a
# status report.
ANSWER = re.compile(rb"\x1b\[[0-9]+;[0-9]+R|\x1b\[\?[0-9;]*c|\x1b\[0n")
UNFINISHED = re.compile(rb"\x1b(\[(\??[0-9;]*)?)?$")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--answers", type=int, default=2)
    ap.add_argument("--late", type=int, default=1 << 30)
    ap.add_argument("--delay", type=float, default=1.5)
    ap.add_argument("command", nargs="+")
    args = ap.parse_args()

    size = fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8)
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, size)
    pid = os.fork()
    if pid == 0:
        os.close(master)
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        if slave > 2:
            os.close(slave)
        os.execvp(args.command[0], args.command)
    os.close(slave)
    saved = termios.tcgetattr(0)
    tty.setraw(0)
    answered = 0
    held = []        # (due time, bytes) of answers on their way
    unsorted = b""   # from the terminal, maybe the start of an answer
    status = 1
    try:
        while True:
            now = time.monotonic()
            while held and held[0][0] <= now:
                os.write(master, held.pop(0)[1])
            timeout = max(0.0, held[0][0] - now) if held else None
            ready, _, _ = select.select([0, master], [], [], timeout)
            if master in ready:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    data = b""
                if not data:
                    break
                os.write(1, data)
            if 0 in ready:
                unsorted += os.read(0, 4096)
                out = b""
                while unsorted:
                    m = ANSWER.search(unsorted)
                    if not m:
                        u = UNFINISHED.search(unsorted)
                        cut = u.start() if u else len(unsorted)
                        out += unsorted[:cut]
                        unsorted = unsorted[cut:]
                        break
                    out += unsorted[:m.start()]
                    late = args.answers <= answered < args.answers + args.late
                    if late or held:  # answers stay in order
                        due = time.monotonic() + args.delay if late else held[-1][0]
                        held.append((due, m.group(0)))
                    else:
                        out += m.group(0)
                    if not m.group(0).endswith(b"R"):
                        answered += 1
                    unsorted = unsorted[m.end():]
                if out:
                    os.write(master, out)
        _, st = os.waitpid(pid, 0)
        status = os.waitstatus_to_exitcode(st)
        if status < 0:
            status = 128 - status
    finally:
        termios.tcsetattr(0, termios.TCSANOW, saved)
    return status


if __name__ == "__main__":
    sys.exit(main())
