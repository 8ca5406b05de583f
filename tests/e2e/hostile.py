"""A hostile directory tree, what a run over it must do, and the checks of
what the program writes to a terminal or a pipe.

The tree holds names with escape sequences and other control characters,
bytes that are not UTF-8, wide glyphs, printf directives, backslashes, names
that differ only in case, 255-byte names, a chain deeper than the host's
longest path, directories without read or search permission, symbolic-link
loops, a FIFO, a socket, a device node and a bind mount (the last two only
as root). As root the program runs as "nobody" (setpriv), so that the
permissions count; the bind mount is made in a mount namespace of the run's
own (unshare -m), so the host's mounts stay as they are.

What a run must do is worked out from the tree itself (its stored order, its
modes), not from a list written down here: walk() gives every directory the
program's scan finds, in breadth-first order, with what happens to it.
"""
import os
import pwd
import re
import shutil
import socket
import stat
import tempfile
import unicodedata
from dataclasses import dataclass

from trees import BIN, TempTree

MAXPATH = 4096     # the program's longest drive path, terminator included
HOST_PATH_MAX = 4096

# Directory names, as bytes; "a/b" makes b inside a. Each is a case of its own.
NAMES = [
    b"\x1b]0;x\x07",                      # OSC: sets the window title
    b"\x1b[2J",                           # CSI: erases the screen
    b"\x1b]0;x\x07/new\nline/\xff\xfe",   # hostile at every level of a path
    b"new\nline",
    b"nl-at-end\n",
    b"car\rreturn",
    b"tab\there",
    b"back\x08space",
    b"bell\x07",
    b"del\x7f",
    b"bad\xff\xfe\x80",                   # bytes that are not UTF-8
    b"over\xc0\xaflong",                  # an overlong "/"
    b"sur\xed\xa0\x80rogate",
    b"c1\xc2\x9b31m",                     # U+009B, the one-character CSI
    b"raw\x9b31m",                        # the same as a bare byte
    b"nel\xc2\x85",
    "中文目录".encode(),
    "📁折叠".encode(),
    "中".encode() * 40,                   # wraps early at the window's edge
    "e\u0301-combining".encode(),
    "\u202erev".encode(),                 # right-to-left override
    "ls\u2028sep".encode(),
    "☂\ufe0f".encode(),
    b"back\\slash",
    b"back/slash",                        # a real "back" holding "slash"
    b"x\\..\\..",                         # a name, not a way up
    b"\\",                                # a backslash alone
    b"\\\\x",
    b"C:",
    b"*.*",
    b"-rf",
    b"--help",
    b"%s%n%x%p%%%999999s",
    b" lead",
    b"Case", b"case", b"CASE", b"case/Case",
    b"L" * 255,
    "é".encode() * 127 + b"x",            # 255 bytes, 128 glyphs
    b"\x1b[2J" * 63 + b"\x1b[H",          # 255 bytes of escapes
]

# Names that a line ends in blanks: kept apart, see test_hostile.
TRAILING_BLANKS = [b"trail ", b" ", b"tab-end\t "]

# Directories the run's user may search but not list, list but not search, and
# neither (as "other" bits; for a run as the tree's owner they move to the
# owner's). Whichever the scan meets first names a glyph in the summary.
PERMISSIONS = [(b"noread\x1b[31m", 0o311), (b"nosearch\x07", 0o666), (b"locked\x1b", 0o700)]

CHAIN_NAME = 200   # bytes per directory of the deep chain
CHAIN_DEPTH = 24   # deeper than the longest host path


def _cp437_controls():
    table = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
    return {i: table[i] for i in range(32)}


_CONTROL_GLYPHS = _cp437_controls()


def _glyph_of_byte(b):
    if b < 32:
        return _CONTROL_GLYPHS[b]
    if b == 0x7F:
        return "\u2302"
    return bytes([b]).decode("cp437")


def shown(raw):
    """A name or path as the program shows it in line mode and in its notes:
    valid UTF-8 as it stands, a control character as its code-page-437 glyph,
    a C1 control as U+FFFD, each byte that does not decode as its glyph."""
    out = []
    text = raw.decode("utf-8", "surrogateescape")
    for ch in text:
        cp = ord(ch)
        if 0xDC80 <= cp <= 0xDCFF:      # a byte that did not decode
            out.append(_glyph_of_byte(cp - 0xDC00))
        elif cp < 32 or cp == 0x7F:
            out.append(_CONTROL_GLYPHS.get(cp, "\u2302"))
        elif 0x80 <= cp <= 0x9F:
            out.append("\ufffd")
        else:
            out.append(ch)
    return "".join(out)


def glyph_width(ch):
    """Cells a glyph takes on the screen, for the glyphs this tree uses."""
    if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def on_screen(text):
    """Shown text as a terminal draws it: a glyph that no terminal shows by
    itself (a zero-width mark, a line separator) is U+FFFD in a cell of its own."""
    return "".join("\ufffd" if glyph_width(c) == 0 or c in "\u2028\u2029" else c
                   for c in text)


def wrap(text, width):
    """The rows a text takes in a window of that width, written from its first
    column: a wide glyph that would straddle the right edge starts the next row.
    The last row is the one the cursor ends on."""
    rows, row, used = [], "", 0
    for ch in text:
        w = glyph_width(ch) or 1
        if used + w > width:
            rows.append(row)
            row, used = "", 0
        row += ch
        used += w
        if used == width:
            rows.append(row)
            row, used = "", 0
    rows.append(row)  # the row the cursor ends on, empty after a full row
    return rows


@dataclass
class Dir:
    """One directory the scan finds, in list order."""
    names: list       # host names from the root, bytes
    dev: int
    ino: int
    enter: bool       # the run's user can search it
    read: bool        # and list it
    host: bytes       # its host path

    @property
    def drive(self):
        """Its drive path as bytes: "\\" and the names, a host "\\" as "/"."""
        return b"\\" + b"\\".join(n.replace(b"\\", b"/") for n in self.names)

    @property
    def too_long(self):
        return len(b"C:" + self.drive) >= MAXPATH

    @property
    def visited(self):
        return self.enter and not self.too_long

    def report(self):
        """The line the scan writes for it, or None. A path cut to fit is
        matched by CutPath."""
        if self.too_long:
            return CutPath(shown(self.drive), "File name too long")
        if not self.enter:
            return "Cannot enter %s: Permission denied" % shown(self.drive)
        if not self.read:
            return "Cannot read %s: Permission denied" % shown(self.drive)
        return None


class CutPath:
    """A report or path line of a directory whose path does not fit: "...\\"
    and as much of the path's end as fits, then the reason when there is one."""

    def __init__(self, full, reason=None):
        self.full = full
        self.reason = reason

    def matches(self, line):
        prefix = "Cannot enter " if self.reason else ""
        suffix = ": " + self.reason if self.reason else ""
        if not (line.startswith(prefix + "...\\") and line.endswith(suffix)):
            return False
        tail = line[len(prefix) + 3:len(line) - len(suffix)]
        return self.full.endswith(tail) and len(tail) > MAXPATH // 2

    def __repr__(self):
        return "CutPath(...%r, %r)" % (self.full[-40:], self.reason)


def same_lines(expected, actual):
    """Whether the lines agree, a CutPath matching its line."""
    return len(expected) == len(actual) and all(
        e.matches(a) if isinstance(e, CutPath) else e == a for e, a in zip(expected, actual))


class HostileTree(TempTree):
    """The tree in a temporary directory, the user the program runs as, and
    the log its command writes. Removed by cleanup() or a with-block."""

    def __init__(self, names=NAMES, chain=True, specials=True, trailing=False):
        self.base = tempfile.mkdtemp(prefix="korvex-hostile-")
        os.chmod(self.base, 0o755)
        self.root = os.path.join(self.base, "drive")
        self.root_b = os.fsencode(self.root)
        self.log = os.path.join(self.base, "ran.log")
        self.gate = os.path.join(self.base, "gate")
        self.missing = {}   # a feature that could not be made: why
        self.excluded = set()  # relative host paths the scan must not list (mount points)
        self.bind = None
        self.as_root = os.geteuid() == 0
        self.user = None
        if self.as_root:
            if shutil.which("setpriv") is None:
                self.missing["permissions"] = "root without setpriv cannot run the program as another user"
            else:
                try:
                    pw = pwd.getpwnam("nobody")
                    self.user = (pw.pw_uid, pw.pw_gid)
                except KeyError:
                    self.missing["permissions"] = "root, and there is no user nobody to run as"
        self._mkdir(b"")
        for name in names:
            self._mkdir(name)
        if trailing:
            for name in TRAILING_BLANKS:
                self._mkdir(name)
        for f in (self.log,):
            open(f, "wb").close()
            os.chmod(f, 0o666)
        os.mkdir(self.gate)
        os.chmod(self.gate, 0o755)
        if chain:
            self._chain()
        if specials:
            self._specials()

    # Building ---------------------------------------------------------------

    def path(self, rel):
        return os.path.join(self.root_b, rel) if rel else self.root_b

    def _mkdir(self, rel, mode=0o755):
        p = self.path(rel)
        os.makedirs(p, exist_ok=True)
        os.chmod(p, mode)

    def _chain(self):
        """CHAIN_DEPTH directories of CHAIN_NAME bytes each, made one below the
        other by descriptor: their path passes the host's longest."""
        fd = os.open(self.path(b"deep"), os.O_RDONLY | os.O_DIRECTORY) \
            if os.path.isdir(self.path(b"deep")) else None
        if fd is None:
            self._mkdir(b"deep")
            fd = os.open(self.path(b"deep"), os.O_RDONLY | os.O_DIRECTORY)
        for level in range(CHAIN_DEPTH):
            name = b"%02d" % level + b"\x1b[7m" + b"c" * (CHAIN_NAME - 6)
            os.mkdir(name, 0o755, dir_fd=fd)
            os.chmod(name, 0o755, dir_fd=fd)
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        os.close(fd)

    def _specials(self):
        # Each permission case holds a directory of its own that the scan
        # therefore never finds.
        if "permissions" not in self.missing:
            for name, mode in PERMISSIONS:
                self._mkdir(name + b"/inside", 0o755)
                os.chmod(self.path(name), mode if self.as_root else self._owner_mode(mode))
        # Symbolic links: a loop of two, one to the root, one up, one to
        # itself, one to a directory beside it, one dangling.
        for link, target in ((b"loopA", b"loopB"), (b"loopB", b"loopA"), (b"up", b".."),
                             (b"self", b"self"), (b"toroot", b"/"), (b"Case/back", b"../case"),
                             (b"nowhere", b"no/such")):
            os.symlink(target, self.path(link))
        # Entries that are not directories: a file, a FIFO, a socket, a device.
        open(self.path(b"file"), "wb").close()
        os.mkfifo(self.path(b"fifo"))
        os.mkfifo(self.path(b"case/fifo\x1b[2J"))
        here = os.getcwd()
        try:
            os.chdir(self.root_b)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind("sock")
            s.close()
        finally:
            os.chdir(here)
        if self.as_root:
            os.mknod(self.path(b"null-device"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            # The root bound onto a directory of its own: followed, it would
            # never end.
            if shutil.which("unshare") and shutil.which("mount"):
                self._mkdir(b"bound")
                self.bind = (self.root, os.path.join(self.root, "bound"))
                self.excluded.add(b"bound")
            else:
                self.missing["bind mount"] = "unshare or mount is not installed"
        else:
            self.missing["device node"] = "making a device node needs root"
            self.missing["bind mount"] = "a bind mount needs root"

    @staticmethod
    def _owner_mode(mode):
        """The "other" bits of a mode moved to the owner's, for a run as the
        tree's owner."""
        return (mode & 0o007) << 6

    # Running ----------------------------------------------------------------

    def argv(self, args, program=BIN):
        """The program's command line (or another program's): as the run's
        user, in a mount namespace with the bind mount when there is one."""
        argv = [program] + list(args)
        if self.user:
            argv = ["setpriv", "--reuid=%d" % self.user[0], "--regid=%d" % self.user[1],
                    "--clear-groups", "--"] + argv
        if self.bind:
            argv = ["unshare", "-m", "sh", "-c",
                    'mount --bind "$1" "$2" || exit 99; shift 2; exec "$@"', "sh",
                    self.bind[0], self.bind[1]] + argv
        return argv

    def record_command(self, gated=False):
        """A command that appends where it runs to the log: the directory's
        device and inode, its "pwd -P" (none where the host cannot give it),
        then a NUL. Gated, it then waits until open_gate lets it go on."""
        cmd = "{ stat -c %%d:%%i . && pwd -P; printf '\\0'; } 2>/dev/null >> '%s'" % self.log
        if gated:
            # Each directory's command waits for a gate of its own (named by
            # the directory's device and inode), so that no opening meant for
            # one command can let another one through.
            cmd += ("; g='%s'/$(stat -c %%d:%%i .); while [ ! -e \"$g\" ]; do sleep 0.01; done"
                    % self.gate)
        return cmd

    def visits(self):
        """(device:inode, host path or None) per command run, in order."""
        with open(self.log, "rb") as f:
            records = f.read().split(b"\0")[:-1]
        out = []
        for r in records:
            ident, _, path = r.partition(b"\n")
            out.append((ident.decode(), path[:-1] if path.endswith(b"\n") else (path or None)))
        return out

    def open_gate(self, timeout=10.0):
        """Lets the command that ran last go on."""
        ident = self.visits()[-1][0]
        open(os.path.join(self.gate, ident), "w").close()

    # What a run must do -----------------------------------------------------

    def _may(self, st):
        """What the run's user may do in a directory: (search, list)."""
        if self.as_root and not self.user:
            return True, True
        shift = 0 if self.user else 6
        bits = (st.st_mode >> shift) & 0o7
        return bool(bits & 1), bool(bits & 4)

    def walk(self):
        """Every directory the scan finds, in breadth-first order with siblings
        in the host's stored order: real directories without dot names or
        mount points, below the directories the run's user can enter and list."""
        st = os.stat(self.root_b)
        enter, read = self._may(st)
        found = [Dir([], st.st_dev, st.st_ino, enter, read, os.path.realpath(self.root_b))]
        i = 0
        while i < len(found):
            d = found[i]
            i += 1
            if not (d.visited and d.read):
                continue
            fd = self._open(d.names)
            try:
                for name in sorted_as_stored(fd):
                    rel = b"/".join(d.names + [name])
                    if name.startswith(b".") or rel in self.excluded:
                        continue
                    st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                    if not stat.S_ISDIR(st.st_mode):
                        continue
                    enter, read = self._may(st)
                    found.append(Dir(d.names + [name], st.st_dev, st.st_ino, enter, read,
                                     d.host + b"/" + name))
            finally:
                os.close(fd)
        return found

    def _open(self, names):
        fd = os.open(self.root_b, os.O_RDONLY | os.O_DIRECTORY)
        for n in names:
            below = os.open(n, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = below
        return fd


def sorted_as_stored(fd):
    """The names of the open directory in the order the host returns them."""
    return [os.fsencode(n) for n in os.listdir(fd)]


def expected_visits(found):
    """(device:inode, host path or None) for each directory a command must run
    in: the pwd is None where the host path is longer than the host can give."""
    return [("%d:%d" % (d.dev, d.ino), d.host if len(d.host) < HOST_PATH_MAX else None)
            for d in found if d.visited]


def path_line(d):
    return CutPath(shown(d.drive)) if d.too_long else shown(d.drive)


# What reaches a terminal ------------------------------------------------------

# The terminal writer's own sequences: CUP, SGR (always the full state, reset
# first), DECSTBM, DL, DECTCEM and DECAWM, DSR and DA (its cursor question),
# IND, DECSC and DECRC, and the modes it sets again when the terminal comes
# back (the alternate screen, IRM, DECOM, DECCKM, DECKPNM).
_WRITER_SEQUENCES = re.compile(rb"""
    \x1b\[ (?: [0-9]+;[0-9]+[Hr]
             | 0(?:;(?:3[0-7]|9[0-7]|4[0-7]|5))*m
             | [0-9]+M
             | \?(?:25|7|1049|6|1)[hl]
             | 4l
             | [56]n | c )
  | \x1b[78D>]
""", re.VERBOSE)

# A note line as the terminal's line discipline passes it on (LF as CR LF).
_NOTE_LINE = re.compile(rb"(korvex: [^\x00-\x1f\x7f]*)\r?\n")
# The part of the restoring sequence that every end has (cursor back, colours
# reset, cursor shown; the modes a command left changed may follow).
RESTORE = b"\x1b8\x1b[0m\x1b[?25h"


def terminal_faults(data, ascii_only=False):
    """What in the bytes written to a terminal is not the writer's own: an
    escape sequence it does not send, a control byte (CR, LF, BS, BEL, ...) or
    a C1 control, bytes that are not UTF-8 (with ascii_only, anything but
    printable ASCII). After the last restoring sequence the program's notes
    may follow, each a line "korvex: ..." with its line end."""
    faults = []
    restore = data.rfind(RESTORE)
    if restore >= 0:
        # Their line ends are the program's own; their text is checked as any.
        data = data[:restore] + _NOTE_LINE.sub(rb"\1", data[restore:])

    def check_text(at, end):
        chunk = data[at:end]
        try:
            text = chunk.decode("utf-8")
        except UnicodeDecodeError as e:
            faults.append("bytes that are not UTF-8 at %d: %r" % (at + e.start, chunk[e.start:e.start + 8]))
            return
        for k, ch in enumerate(text):
            cp = ord(ch)
            if cp < 0x20 or cp == 0x7F or 0x80 <= cp <= 0x9F or (ascii_only and cp > 0x7E):
                faults.append("raw %r near %d: %r" % (ch, at, text[max(0, k - 20):k + 20]))
                return

    i = text_start = 0
    while i < len(data):
        if data[i] == 0x1B:
            check_text(text_start, i)
            m = _WRITER_SEQUENCES.match(data, i)
            if m:
                i = m.end()
            else:
                faults.append("a sequence the writer does not send at %d: %r" % (i, data[i:i + 16]))
                i += 1
            text_start = i
        else:
            i += 1
    check_text(text_start, len(data))
    return faults
