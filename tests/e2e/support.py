"""What the end-to-end tests share: the program's fixed texts and colours,
the base class of the tests that read the program's screen in tmux, and the
waits on files and processes that the tests start."""
import os
import re
import subprocess
import time
import unittest

from trees import BIN

UTF8 = {"LANG": "C.UTF-8", "LC_ALL": None, "LC_CTYPE": None}
YELLOW, WHITE, GREY, BLUE, BLACK = 14, 15, 7, 1, 0
PROMPT = "<< Hit Any Key to Continue >>"
MESSAGE = "Control BREAK was pressed... EXITING Program..."
# Line mode's first lines: the title and the hint, then the two headings of
# a run over a tree without reports.
TITLE = ["   KORVEX! V2.6", "KORVEX ? - for help"]
HEAD = TITLE + ["Reading Sub Directory System", "Processing all Subs"]


def wait_file(path, timeout=10):
    """Waits until path exists (a command of the test's tree made it)."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("no " + path)
        time.sleep(0.005)


def process_state(pid):
    """The state letter of a process ("R", "S", "T", "Z", ...) from
    /proc/PID/stat; OSError when there is no such process."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def settled_state(pid, states, timeout=10):
    """The state letter of a process once it is one of states, or the last
    one read when it is not within timeout seconds. A process signalled to
    stop is stopping until it leaves the kernel call it was in (state "D"
    or "R" meanwhile): this waits, bounded, for it to settle."""
    deadline = time.monotonic() + timeout
    state = process_state(pid)
    while state not in states and time.monotonic() < deadline:
        time.sleep(0.01)
        state = process_state(pid)
    return state


def alive(pid):
    """Whether the process exists and has not ended (a zombie has)."""
    try:
        return process_state(pid) != "Z"
    except OSError:
        return False


class Screen(unittest.TestCase):
    """Checks on snapshots; T is the row of the frame's top border."""

    def start(self, tmux, args, tree=None, before=(), env=None, limits=None, record=False):
        e = dict(UTF8)
        e.update(tree.env() if tree else {})
        for k in ("KORVEX_DRIVE", "COMSPEC"):
            if tree is None or k not in tree.env():
                e.setdefault(k, None)
        e.update(env or {})
        # A shell runs the program and then writes its status where the
        # program left the cursor, in whatever colours the terminal is in, and
        # keeps the pane alive so that its modes can be read.
        # Ctrl-C reaches the shell too: it must outlive it (the program and
        # its commands start with the signal at its default all the same).
        # limits: shell commands that set the program's limits first.
        wrapper = 'trap : INT QUIT; "$@"; printf "[exit %d]" $?; exec sleep 600'
        if limits:
            wrapper = '(%s; exec "$@"); printf "[exit %%d]" $?; exec sleep 600' % limits
            wrapper = 'trap : INT QUIT; ' + wrapper
        tmux.start(["sh", "-c", wrapper, "sh", BIN] + list(args), env=e, before=before, record=record)

    def finish(self, tmux, timeout=20):
        """Waits for the program's end; returns its status. self.after is the
        screen then, with the status marker blanked out; self.marker is where
        the marker began, which is where the program left the cursor."""
        pattern = re.compile(r"\[exit (\d+)\]")
        snap = tmux.wait_for(lambda s: pattern.search(s.text()), timeout)
        for y in range(1, snap.height + 1):
            m = pattern.search(snap.row(y))
            if m:
                x = m.start() + 1
                self.marker = (x, y)
                for i in range(len(m.group(0))):
                    c = snap.cell(x + i, y)
                    self.assertEqual((c.fg, c.bg, c.blink), (None, None, False),
                                     "the shell's text after the end is in the terminal's colours")
                    snap.cells[y - 1][x - 1 + i] = type(c)()
                self.after = snap
                return int(m.group(1))
        raise AssertionError("no status marker")

    def program_pid(self, tmux):
        out = subprocess.run(["pgrep", "-P", tmux.info("#{pane_pid}")],
                             stdout=subprocess.PIPE, text=True).stdout.split()
        return int(out[0])

    def assert_title(self, snap, row):
        self.assertEqual(snap.row(row)[:15], "   KORVEX! V2.6", snap.render())
        for x in range(1, 16):
            c = snap.cell(x, row)
            self.assertEqual((c.fg, c.bg), (YELLOW, BLUE), "title column %d" % x)
        self.assertIsNone(snap.cell(16, row).bg)

    def assert_frame(self, snap, top, width=80):
        inner = width - 2
        expected = {top: "╔" + "═" * inner + "╗", top + 10: "╚" + "═" * inner + "╝"}
        for y in range(top, top + 11):
            text = "".join(snap.cell(x, y).text for x in range(1, width + 1))
            if y in expected:
                self.assertEqual(text, expected[y], "border row %d\n%s" % (y, snap.render()))
                cells = range(1, width + 1)
            else:
                self.assertEqual((text[0], text[-1]), ("║", "║"), "side row %d\n%s" % (y, snap))
                cells = (1, width)
            for x in cells:
                c = snap.cell(x, y)
                self.assertEqual((c.fg, c.bg), (WHITE, BLUE), "frame cell %d,%d" % (x, y))

    def window(self, snap, top, width=80):
        """The output window's nine rows of text, trailing blanks removed."""
        return ["".join(snap.cell(x, y).text for x in range(2, width)).rstrip()
                for y in range(top + 1, top + 10)]

    def colour(self, snap, top, row, col=1):
        c = snap.cell(1 + col, top + row)
        return c.fg, c.bg

    def assert_restored(self, tmux):
        """After finish(): scroll region the whole screen, cursor shown, the
        shell's text in the terminal's own colours (checked by finish)."""
        self.assertEqual(tmux.info("#{scroll_region_upper} #{scroll_region_lower}"),
                         "0 %d" % (tmux.height - 1))
        self.assertEqual(tmux.info("#{cursor_flag}"), "1")
