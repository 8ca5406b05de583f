"""A private tmux server for end-to-end tests of full-screen programs.

TmuxScreen starts its own tmux server (its own socket in a temporary
directory, no configuration file, status line off, a fixed size and TERM),
runs one command in its only pane, sends it keys, and reads the pane back as
a Snapshot: a grid of cells with their text, PC colour numbers and blink, and
the cursor. Waiting is done by polling the screen with a timeout, never by a
fixed sleep. The server is killed on close(), at the end of a with-block, or
when the object is collected.

    with TmuxScreen() as tmux:                      # 80 x 25, TERM=tmux-256color
        tmux.start(["./prog", "arg"], env={"LANG": "C.UTF-8"}, before=["$ prog"])
        snap = tmux.wait_for("Press a key")         # text, or a predicate
        assert snap.cell(1, 2).fg == 14             # 1-based, as the console counts
        tmux.send_keys("Enter")
        assert tmux.wait_exit() == 0

Colours are PC colour numbers (the ANSI colours mapped back: SGR 34 is PC 1
blue, 93 is PC 14 yellow, 44 is background 1); the terminal's default colour is
None, distinct from an explicit black (0). A cell erased by the terminal (EL,
ED, a scroll) shows no colour in tmux's capture, only explicitly written ones
do, so colour checks see what a program wrote as text.

Coordinates are 1-based (column x, row y), like the PC console's.

When the command ends, tmux marks the pane dead and from then on reports its
cursor as hidden, whatever the command left. To look at the terminal as the
command left it (cursor shown, scroll region), start it with hold=True: the
pane then runs a small waiter that starts the command, keeps its status and
stays alive; command_pid() gives the command's own process.
"""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unicodedata
from dataclasses import dataclass

TERM = "tmux-256color"

# ANSI colour index to PC colour index: red and blue swap places.
_ANSI_TO_PC = (0, 4, 2, 6, 1, 5, 3, 7)


@dataclass(frozen=True)
class Cell:
    """One screen cell. text is "" for the right half of a double-width glyph."""
    text: str = " "
    fg: int = None      # PC colour 0-15, or None for the terminal's default
    bg: int = None      # PC colour 0-7 (8-15 for bright backgrounds), or None
    blink: bool = False
    bold: bool = False
    reverse: bool = False


DEFAULT = Cell()


class Snapshot:
    """The pane at one moment: cells[y-1][x-1] and the cursor (x, y)."""

    def __init__(self, width, height, cells, cursor):
        self.width = width
        self.height = height
        self.cells = cells
        self.cursor = cursor

    def cell(self, x, y):
        return self.cells[y - 1][x - 1]

    def row(self, y):
        """The text of row y, trailing blanks removed."""
        return "".join(c.text for c in self.cells[y - 1]).rstrip(" ")

    def rows(self):
        return [self.row(y) for y in range(1, self.height + 1)]

    def text(self):
        """All rows, joined by newlines, trailing blank rows removed."""
        return "\n".join(self.rows()).rstrip("\n")

    def find(self, text):
        """The (x, y) where text first starts on a row, or None."""
        for y in range(1, self.height + 1):
            line, columns = "", []
            for x, c in enumerate(self.cells[y - 1], start=1):
                line += c.text
                columns += [x] * len(c.text)
            i = line.find(text)
            if i >= 0:
                return (columns[i], y)
        return None

    def render(self, colours=True):
        """The snapshot as text for a failure message: the rows between bars,
        then (with colours) one layer of foreground and one of background
        colours, a hex digit per cell and '.' for the default colour; blinking
        cells are marked '*' in a third layer when there are any."""
        bar = "   +" + "-" * self.width + "+"
        out = [f"cursor at column {self.cursor[0]}, row {self.cursor[1]}", bar]
        for y in range(1, self.height + 1):
            line = "".join(c.text for c in self.cells[y - 1])  # a wide glyph shows over two
            mark = "<" if y == self.cursor[1] else " "
            out.append(f"{y:2} |{line}|{mark}")
        out.append(bar)
        if colours:
            def layer(name, pick):
                out.append(name)
                for y in range(1, self.height + 1):
                    out.append(f"{y:2} |" + "".join(pick(c) for c in self.cells[y - 1]) + "|")
            hexdigit = lambda v: "." if v is None else "%x" % v
            layer("foreground", lambda c: hexdigit(c.fg))
            layer("background", lambda c: hexdigit(c.bg))
            if any(c.blink for row in self.cells for c in row):
                layer("blink", lambda c: "*" if c.blink else ".")
        return "\n".join(out)

    def __str__(self):
        return self.render(colours=False)


def _char_width(ch):
    if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


class _Sgr:
    """The graphic rendition as tmux's capture emits it; it carries over
    from line to line (capture-pane -e sends only the changes)."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.fg = self.bg = None
        self.blink = self.bold = self.reverse = False

    def apply(self, params):
        codes = [int(p) if p.isdigit() else 0 for p in params.split(";")] if params else [0]
        i = 0
        while i < len(codes):
            c = codes[i]
            if c == 0:
                self.reset()
            elif c == 1:
                self.bold = True
            elif c == 22:
                self.bold = False
            elif c == 5 or c == 6:
                self.blink = True
            elif c == 25:
                self.blink = False
            elif c == 7:
                self.reverse = True
            elif c == 27:
                self.reverse = False
            elif 30 <= c <= 37:
                self.fg = _ANSI_TO_PC[c - 30]
            elif 90 <= c <= 97:
                self.fg = 8 + _ANSI_TO_PC[c - 90]
            elif c == 39:
                self.fg = None
            elif 40 <= c <= 47:
                self.bg = _ANSI_TO_PC[c - 40]
            elif 100 <= c <= 107:
                self.bg = 8 + _ANSI_TO_PC[c - 100]
            elif c == 49:
                self.bg = None
            elif c in (38, 48):
                # 38;5;n (256 colours; 0-15 are the 16 above) or 38;2;r;g;b
                value = None
                if i + 2 < len(codes) and codes[i + 1] == 5:
                    n = codes[i + 2]
                    value = (_ANSI_TO_PC[n] if n < 8 else 8 + _ANSI_TO_PC[n - 8]) if n < 16 else 256 + n
                    i += 2
                elif i + 4 < len(codes) and codes[i + 1] == 2:
                    value = ("rgb",) + tuple(codes[i + 2:i + 5])
                    i += 4
                if c == 38:
                    self.fg = value
                else:
                    self.bg = value
            i += 1

    def cell(self, text):
        return Cell(text, self.fg, self.bg, self.blink, self.bold, self.reverse)


def parse_capture(capture, width, height, cursor):
    """A Snapshot from the output of capture-pane -p -e -N."""
    sgr = _Sgr()
    cells = []
    lines = capture.split("\n")
    for y in range(height):
        line = lines[y] if y < len(lines) else ""
        row = []
        i = 0
        while i < len(line):
            ch = line[i]
            if ch == "\x1b":
                if i + 1 < len(line) and line[i + 1] == "[":
                    j = i + 2
                    while j < len(line) and not ("\x40" <= line[j] <= "\x7e"):
                        j += 1
                    if j < len(line) and line[j] == "m":
                        sgr.apply(line[i + 2:j])
                    i = j + 1
                elif i + 1 < len(line) and line[i + 1] == "]":
                    j = line.find("\x1b\\", i)  # OSC (a hyperlink) up to ST
                    i = len(line) if j < 0 else j + 2
                else:
                    i += 2
                continue
            if ch in "\x0e\x0f":  # SO / SI around line-drawing characters
                i += 1
                continue
            w = _char_width(ch)
            if w == 0:
                # A combining mark belongs to the glyph before it.
                index = len(row) - 1
                while index >= 0 and not row[index].text:
                    index -= 1
                if index >= 0:
                    last = row[index]
                    row[index] = Cell(last.text + ch, last.fg, last.bg, last.blink, last.bold,
                                      last.reverse)
            else:
                row.append(sgr.cell(ch))
                if w == 2:
                    row.append(sgr.cell(""))
            i += 1
        row = row[:width] + [DEFAULT] * (width - len(row))
        cells.append(row)
    return Snapshot(width, height, cells, cursor)


class TmuxScreen:
    """A tmux server of its own with one pane of width x height."""

    def __init__(self, width=80, height=25, term=TERM):
        if shutil.which("tmux") is None:
            raise RuntimeError("tmux is not installed")
        self.width = width
        self.height = height
        self.term = term
        self._dir = tempfile.mkdtemp(prefix="tmuxscreen-")
        self.socket = os.path.join(self._dir, "socket")
        self._record = None
        self._status = None
        self._pid = None
        self._started = False

    # The server ------------------------------------------------------------

    def tmux(self, *args, check=True):
        """Runs one tmux command line on this server; returns its output."""
        result = subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                encoding="utf-8", errors="replace", timeout=30)
        if check and result.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout

    def start(self, command, env=None, cwd=None, before=(), record=False, hold=False):
        """Runs command in the pane: an argv list, or a string for /bin/sh.

        env: variables to set (a value of None unsets one) on top of this
        process's environment; TERM is always the screen's own. cwd: its
        directory. before: lines the shell prints first, so that the command
        starts with the cursor at column 1 of row len(before) + 1. record:
        keep every byte the command writes to the terminal (see recorded());
        lines printed by `before` may be in it too. hold: keep the pane alive
        after the command ends (see the module's notes).
        """
        if self._started:
            raise RuntimeError("one command per TmuxScreen")
        self._started = True
        argv = ["/bin/sh", "-c", command] if isinstance(command, str) else [str(a) for a in command]
        if hold:
            self._status = os.path.join(self._dir, "status")
            self._pid = os.path.join(self._dir, "pid")
            argv = [sys.executable, os.path.abspath(__file__), "--hold", self._status, self._pid] + argv
        command = shlex.join(argv)
        script = []
        for name, value in (env or {}).items():
            if value is None:
                script.append(f"unset {name}")
        for line in before:
            script.append("printf '%s\\n' " + shlex.quote(line))
        if record:
            script.append(f"tmux -S {shlex.quote(self.socket)} wait-for korvex-go")
        script.append("exec " + command)
        args = ["start-server", ";",
                "set", "-g", "exit-empty", "off", ";",
                "set", "-g", "status", "off", ";",
                "set", "-g", "remain-on-exit", "on", ";",
                "set", "-g", "remain-on-exit-format", "", ";",
                "set", "-g", "escape-time", "0", ";",
                "set", "-g", "default-terminal", self.term, ";",
                "set", "-g", "default-shell", "/bin/sh", ";",
                "new-session", "-d", "-s", "main", "-x", str(self.width), "-y", str(self.height)]
        if cwd is not None:
            args += ["-c", str(cwd)]
        for name, value in (env or {}).items():
            if value is not None:
                args += ["-e", f"{name}={value}"]
        args.append("; ".join(script))
        self.tmux(*args)
        if record:
            self._record = os.path.join(self._dir, "recorded")
            self.tmux("pipe-pane", "-O", "-t", "main",
                      f"cat > {shlex.quote(self._record)}; touch {shlex.quote(self._record)}.done")
            self.tmux("wait-for", "-S", "korvex-go")

    def close(self):
        if os.path.exists(self.socket):
            subprocess.run(["tmux", "-S", self.socket, "kill-server"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # Input -----------------------------------------------------------------

    def send_keys(self, *keys):
        """Sends keys by tmux's names: "Up", "F1", "S-F3", "C-c", "Escape",
        "Enter", "BTab", "a", ..."""
        self.tmux("send-keys", "-t", "main", *keys)

    def send_text(self, text):
        """Types text literally."""
        self.tmux("send-keys", "-t", "main", "-l", text)

    # Output ----------------------------------------------------------------

    def info(self, fmt):
        """A tmux format of the pane, e.g. "#{scroll_region_lower}"."""
        return self.tmux("display", "-p", "-t", "main", fmt).rstrip("\n")

    def screen(self):
        """The pane now, as a Snapshot."""
        out = self.tmux("capture-pane", "-p", "-e", "-N", "-t", "main", ";",
                        "display", "-p", "-t", "main", "#{cursor_x} #{cursor_y}")
        capture, _, cursor = out.rstrip("\n").rpartition("\n")
        x, y = (int(v) for v in cursor.split())
        return parse_capture(capture, self.width, self.height, (x + 1, y + 1))

    def wait_for(self, what, timeout=30.0):
        """Polls the screen until what holds: a text that appears on it, or a
        predicate of the Snapshot. Returns that snapshot; on timeout raises
        AssertionError showing the last one. The timeout only bounds a
        failure: a sanitizer build on two busy CPUs can take many seconds to
        start the program and draw its first frame."""
        if isinstance(what, str):
            text = what
            what = lambda snap: snap.find(text) is not None
            description = repr(text)
        else:
            description = getattr(what, "__name__", "a condition")
        deadline = time.monotonic() + timeout
        while True:
            snap = self.screen()
            if what(snap):
                return snap
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {description}\n{snap.render()}")
            time.sleep(0.02)

    def command_pid(self, timeout=10.0):
        """The process id of the command (the pane's own with hold=False)."""
        if self._pid is None:
            return int(self.info("#{pane_pid}"))
        deadline = time.monotonic() + timeout
        while not os.path.exists(self._pid + ".done"):
            if time.monotonic() > deadline:
                raise AssertionError("the command did not start")
            time.sleep(0.01)
        with open(self._pid) as f:
            return int(f.read())

    def wait_exit(self, timeout=10.0):
        """Waits for the command to end, and for tmux to have read all it
        wrote. Returns its exit status, or -N when signal N killed it."""
        deadline = time.monotonic() + timeout
        if self._status is not None:
            while not os.path.exists(self._status + ".done"):
                if time.monotonic() > deadline:
                    raise AssertionError(f"the command did not end\n{self.screen().render()}")
                time.sleep(0.02)
            with open(self._status) as f:
                return int(f.read())
        dead_since = None
        while True:
            dead, status, sig = (self.info("#{pane_dead}|#{pane_dead_status}|#{pane_dead_signal}")
                                 .split("|"))
            if dead == "1" and (status or sig):
                return int(status) if status else -int(sig)
            if dead == "1":
                # Now and then tmux 3.3 closes a pane whose process it has not
                # reaped (its SIGCHLD went unnoticed); another SIGCHLD makes it
                # collect every child that has ended.
                dead_since = dead_since or time.monotonic()
                if time.monotonic() - dead_since > 0.2:
                    os.kill(int(self.tmux("display", "-p", "#{pid}").strip()), signal.SIGCHLD)
                    dead_since = time.monotonic()
            if time.monotonic() > deadline:
                raise AssertionError(f"the command did not end\n{self.screen().render()}")
            time.sleep(0.02)

    def recorded(self, timeout=10.0):
        """Every byte the command wrote to the terminal (start(record=True)).
        Ends the recording, and with it the pane: take screens first."""
        if self._record is None:
            raise RuntimeError("start the command with record=True")
        self.tmux("kill-session", "-t", "main", check=False)
        done = self._record + ".done"
        deadline = time.monotonic() + timeout
        while not os.path.exists(done):
            if time.monotonic() > deadline:
                raise AssertionError("the recording did not end")
            time.sleep(0.02)
        with open(self._record, "rb") as f:
            return f.read()



def _hold(status_path, pid_path, argv):
    """The waiter of a held pane: starts argv in the foreground of the pane,
    writes its pid, waits for it, waits until the terminal has shown all it
    wrote, writes its status, and stays until the pane is killed."""
    for sig in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(sig, lambda *_: None)  # keys for the command, not for the waiter
    pid = os.fork()
    if pid == 0:
        # The command gets the dispositions the pane gave: Python ignores
        # these two for itself, and an ignored signal would outlive exec.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _write_file(pid_path, str(pid))
    _, status = os.waitpid(pid, 0)
    _terminal_caught_up()
    _write_file(status_path, str(os.waitstatus_to_exitcode(status)))
    while True:
        signal.pause()


def _write_file(path, text):
    with open(path, "w") as f:
        f.write(text)
    open(path + ".done", "w").close()


def _terminal_caught_up(timeout=5.0):
    """Asks the terminal for a status report (DSR 5): it answers only after
    everything written before, so then the screen is what the command left.
    The terminal's modes are put back as the command left them."""
    import select
    import termios
    try:
        fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return
    try:
        left = termios.tcgetattr(fd)
        raw = termios.tcgetattr(fd)
        raw[3] &= ~(termios.ICANON | termios.ECHO)
        raw[6][termios.VMIN] = 1
        raw[6][termios.VTIME] = 0
        termios.tcsetattr(fd, termios.TCSANOW, raw)
        try:
            os.write(fd, b"\x1b[5n")
            got = b""
            deadline = time.monotonic() + timeout
            while b"\x1b[0n" not in got and time.monotonic() < deadline:
                if select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                    got += os.read(fd, 256)
        finally:
            termios.tcsetattr(fd, termios.TCSANOW, left)
    finally:
        os.close(fd)


if __name__ == "__main__" and len(sys.argv) > 4 and sys.argv[1] == "--hold":
    _hold(sys.argv[2], sys.argv[3], sys.argv[4:])
