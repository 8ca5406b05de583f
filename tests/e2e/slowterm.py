"""A terminal link that is slow: runs a command on a pseudo-terminal of its
own inside the terminal it is started in, and passes bytes both ways,

- each way after --each-way seconds (a link with latency, as ssh over a
  long line), in order;
- once, after the command has written --stall-on, neither way for
  --stall seconds (a link that stalls);
- after the first --answers answers to cursor questions (each ends with a
  device-attributes reply or a status report), the next --late answers
  reach the command only --delay seconds after the terminal gave them;
- with --late-from N, only the bytes of each late answer from its Nth on
  are late (an answer split in two, its first part in time);
- with --split, what the terminal sends reaches the command a byte at a
  time (answers split over many reads);
- with --hold FILE, the command's first cursor question and all it writes
  after it wait until FILE exists (a link whose way to the terminal is as
  long as the test makes it): what is typed meanwhile reaches the command
  before the answer, as it does over a real link (with --hold-at N, the
  Nth question and all after it);
- with --keys-at N, what is typed (but for answers) waits until the command
  has asked its Nth cursor question, and then reaches it at once, before
  the question reaches the terminal: keys typed while the command waits for
  that answer. With --held FILE, what waits so far is written to FILE.

With --count FILE, the number of cursor questions (ESC[6n) the command asked
is written to FILE at the end.

    python3 slowterm.py --each-way 0.05 --count q -- ./korvex "echo x"

Its status is the command's (128 + the signal when it died of one).
"""
import argparse
import fcntl
import os
import re
import select
import struct
import sys
import termios
import time
import tty

# A cursor report, and what ends an answer: a device-attributes reply, or a
# status report.
ANSWER = re.compile(rb"\x1b\[[0-9]+;[0-9]+R|\x1b\[\?[0-9;]*c|\x1b\[0n")
UNFINISHED = re.compile(rb"\x1b(\[(\??[0-9;]*)?)?$")
QUESTION = b"\x1b[6n"


class Way:
    """Bytes on their way to fd, each chunk due at a time, in order."""

    def __init__(self, fd, split=False):
        self.fd = fd
        self.split = split
        self.held = []  # (due, bytes)

    def send(self, data, due):
        if self.held:
            due = max(due, self.held[-1][0])
        self.held.append((due, data))

    def due(self):
        return self.held[0][0] if self.held else None

    def pass_due(self, now, stalled_until):
        while self.held and self.held[0][0] <= now and now >= stalled_until:
            data = self.held.pop(0)[1]
            if self.split:
                for i in range(len(data)):
                    os.write(self.fd, data[i:i + 1])
                    time.sleep(0.001)
            else:
                os.write(self.fd, data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--answers", type=int, default=2)
    ap.add_argument("--late", type=int, default=0)
    ap.add_argument("--delay", type=float, default=1.5)
    ap.add_argument("--late-from", type=int, default=0)
    ap.add_argument("--each-way", type=float, default=0.0)
    ap.add_argument("--stall", type=float, default=0.0)
    ap.add_argument("--stall-on", default="")
    ap.add_argument("--split", action="store_true")
    ap.add_argument("--count")
    ap.add_argument("--hold")
    ap.add_argument("--hold-at", type=int, default=1)
    ap.add_argument("--keys-at", type=int, default=0)
    ap.add_argument("--held")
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
    to_terminal = Way(1)
    to_command = Way(master, args.split)
    answered = 0
    late_sent = 0    # bytes of the answer under way that went out so far
    stall_on = args.stall_on.encode()
    written = b""    # the command's output so far, while a stall is due
    questions = 0
    tail = b""       # the end of the command's output, for questions cut in two
    stalled_until = 0.0
    held_back = None  # from the first question on, while --hold's file is missing
    unsorted = b""   # from the terminal, maybe the start of an answer
    keys_held = b"" if args.keys_at > 0 else None  # typed, until --keys-at's question
    status = 1
    ended = False
    try:
        while True:
            now = time.monotonic()
            to_terminal.pass_due(now, stalled_until)
            to_command.pass_due(now, stalled_until)
            if held_back is not None and os.path.exists(args.hold):
                to_terminal.send(held_back, now + args.each_way)
                held_back = None
                args.hold = None
                continue
            if ended and not to_terminal.held and held_back is None:
                break
            dues = [d for d in (to_terminal.due(), to_command.due()) if d is not None]
            timeout = None
            if dues:
                timeout = max(0.0, max(min(dues), stalled_until) - now)
            if held_back is not None:
                timeout = 0.01 if timeout is None else min(timeout, 0.01)
            watched = [0] + ([] if ended else [master])
            ready, _, _ = select.select(watched, [], [], timeout)
            now = time.monotonic()
            if master in ready:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    data = b""
                if not data:
                    ended = True
                    continue
                seen = tail + data
                asked_before = questions
                questions += seen.count(QUESTION) - tail.count(QUESTION)
                tail = seen[-3:]
                if keys_held is not None and questions >= args.keys_at:
                    to_command.send(keys_held, now)
                    to_command.pass_due(now, 0.0)
                    keys_held = None
                if args.stall > 0 and stall_on:
                    written += data
                    if stall_on in written:
                        stalled_until = now + args.each_way + args.stall
                        stall_on = b""
                if args.hold and held_back is None and asked_before < args.hold_at <= questions:
                    at = -1
                    for _ in range(args.hold_at - asked_before):
                        at = data.find(QUESTION, at + 1)
                    at = max(at, 0)
                    to_terminal.send(data[:at], now + args.each_way)
                    held_back, data = b"", data[at:]
                if held_back is not None:
                    held_back += data
                else:
                    to_terminal.send(data, now + args.each_way)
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
                    if out and keys_held is not None:
                        keys_held += out
                    elif out:
                        to_command.send(out, now + args.each_way)
                    out = b""
                    part = m.group(0)
                    cut = min(len(part), max(0, args.late_from - late_sent)) if late else len(part)
                    if cut:
                        to_command.send(part[:cut], now + args.each_way)
                    if cut < len(part):
                        to_command.send(part[cut:], now + args.each_way + args.delay)
                    late_sent += len(part)
                    if not part.endswith(b"R"):
                        answered += 1
                        late_sent = 0
                    unsorted = unsorted[m.end():]
                if out and keys_held is not None:
                    keys_held += out
                elif out:
                    to_command.send(out, now + args.each_way)
                if keys_held and args.held:
                    with open(args.held + ".new", "wb") as f:
                        f.write(keys_held)
                    os.replace(args.held + ".new", args.held)
        _, st = os.waitpid(pid, 0)
        status = os.waitstatus_to_exitcode(st)
        if status < 0:
            status = 128 - status
    finally:
        termios.tcsetattr(0, termios.TCSANOW, saved)
        if args.count:
            with open(args.count, "w") as f:
                f.write("%d\n" % questions)
    return status


if __name__ == "__main__":
    sys.exit(main())
