"""The program against a hostile tree (see hostile.py), through a pipe and in
a real terminal: every directory it can enter visited once, in order, under
its own path; every one it cannot reported once with the reason; nothing raw
from a name on the terminal or in the output; the terminal in order after
every end."""
import fcntl
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import termios
import time
import unittest

import hostile
from hostile import (HostileTree, CutPath, expected_visits, on_screen, path_line, same_lines,
                     shown, terminal_faults, wrap)
from support import TITLE, UTF8, Screen, alive, process_state, wait_file
from tmuxscreen import TmuxScreen
from trees import BIN, Tree

T = 3        # the frame's top border when the program starts on row 1
INNER = 78   # the window's width on an 80-column screen


def expected_lines(found):
    """Line mode's standard output for a run over the found directories."""
    reports = [d.report() for d in found if d.report()]
    return (TITLE + ["Reading Sub Directory System"] + reports + ["Processing all Subs"]
            + [path_line(d) for d in found] + ["Finished!", ""])


F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)


def first_difference(expected, actual):
    for i, (e, a) in enumerate(zip(expected, actual)):
        if not (e.matches(a) if isinstance(e, CutPath) else e == a):
            return "line %d: expected %r\n          got %r" % (i, e, a)
    return "expected %d lines, got %d: %r" % (len(expected), len(actual), actual[len(expected):])


def summary(found, first_report):
    """The line on standard error after a run with directories that could not
    be entered or read (one that could be entered still had its command)."""
    n = sum(1 for d in found if d.report())
    first = first_report.split(" ", 2)[2]  # without "Cannot enter" / "Cannot read"
    return ("korvex: %d director%s could not be entered or read (first: %s)"
            % (n, "y" if n == 1 else "ies", first))


def clean_line_bytes(data):
    """What in line mode's bytes is not plain text: anything but UTF-8 text and
    line feeds."""
    faults = []
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        return ["bytes that are not UTF-8 at %d: %r" % (e.start, data[e.start:e.start + 8])]
    for i, ch in enumerate(text):
        cp = ord(ch)
        if (cp < 0x20 and ch != "\n") or cp == 0x7F or 0x80 <= cp <= 0x9F:
            faults.append("raw %r at %d: %r" % (ch, i, text[max(0, i - 20):i + 20]))
    return faults


class Fixture(unittest.TestCase):
    def test_what_this_host_lets_the_tree_hold(self):
        # Each feature of the tree is there as the run's user meets it, or
        # this host cannot make it and its subtest is skipped saying why.
        with HostileTree(chain=False) as t:
            def kind(rel):
                return stat.S_IFMT(os.lstat(t.path(rel)).st_mode)

            def as_the_run(script, *args):
                # Through the run's own command line: as its user, with the
                # bind mount made (status 99 when it cannot be).
                p = subprocess.run(t.argv(["-c", script, "sh"] + list(args), program="sh"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=20)
                self.assertEqual(p.returncode, 0, p.stdout)
                return p.stdout

            def permissions():
                probe = 'test -x "$1" && printf x; test -r "$1" && printf r; exit 0'
                for name, _ in hostile.PERMISSIONS:
                    may = as_the_run(probe, t.path(name))
                    self.assertEqual((b"x" in may, b"r" in may), t._may(os.stat(t.path(name))), name)

            def bind_mount():
                inside = as_the_run('stat -c %d:%i "$1"', os.path.join(t.root, "bound"))
                root = os.stat(t.root)
                self.assertEqual(inside, b"%d:%d\n" % (root.st_dev, root.st_ino))

            features = {
                "permissions": permissions,
                "FIFO": lambda: self.assertEqual(kind(b"fifo"), stat.S_IFIFO),
                "socket": lambda: self.assertEqual(kind(b"sock"), stat.S_IFSOCK),
                "symbolic links": lambda: self.assertEqual(os.readlink(t.path(b"loopA")), b"loopB"),
                "device node": lambda: self.assertEqual(kind(b"null-device"), stat.S_IFCHR),
                "bind mount": bind_mount,
            }
            for feature, check in features.items():
                with self.subTest(feature):
                    if feature in t.missing:
                        self.skipTest(t.missing[feature])
                    check()

    def test_the_tree_holds_what_it_should(self):
        # Guards the fixture: every hostile name a visited directory, the chain
        # past the longest path, the reports there to be made.
        with HostileTree() as t:
            found = t.walk()
            visited = {b"/".join(d.names) for d in found if d.visited}
            for name in hostile.NAMES:
                self.assertIn(name, visited)
            self.assertTrue(any(len(d.host) > hostile.HOST_PATH_MAX for d in found))
            self.assertTrue(any(d.too_long for d in found))
            if "permissions" not in t.missing:
                self.assertEqual(sum(1 for d in found if not d.enter), 2)
                self.assertEqual(sum(1 for d in found if d.enter and not d.read), 1)


class LineMode(unittest.TestCase):
    def run_lines(self, t, args, env, timeout=60):
        return subprocess.run(t.argv(args), env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)

    def test_a_hostile_tree_through_a_pipe(self):
        with HostileTree() as t:
            found = t.walk()
            p = self.run_lines(t, [t.record_command()], t.env(LC_ALL="C"))
            self.assertEqual(p.returncode, 0, p.stderr[-2000:])
            self.assertEqual(clean_line_bytes(p.stdout), [])
            self.assertEqual(clean_line_bytes(p.stderr), [])
            lines = p.stdout.decode("utf-8").split("\n")
            expected = expected_lines(found)
            self.assertTrue(same_lines(expected, lines), first_difference(expected, lines))
            # Each command ran in its own directory, once, in order, and nowhere else.
            self.assertEqual(t.visits(), expected_visits(found))
            reports = [line for line in lines if line.startswith("Cannot ")]
            self.assertEqual(p.stderr.decode("utf-8"), summary(found, reports[0]) + "\n")

    def test_a_directory_swapped_for_a_link_is_not_entered(self):
        # The root's command puts a link where a listed directory was: to a
        # directory outside the drive, or to one the run visits anyway.
        for target in ("outside", "drive/a"):
            with Tree(["a/", "b/inner/"]) as t:
                os.mkdir(os.path.join(t.base, "outside"))
                root = os.path.realpath(t.root)
                swap = ("if [ \"$(pwd -P)\" = '%s' ]; then rm -rf b; ln -s '%s' b; fi; %s"
                        % (root, os.path.join(t.base, target), t.log_command()))
                p = subprocess.run([BIN, swap], env=t.env(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                self.assertEqual(p.returncode, 0, target)
                self.assertEqual(t.ran_in(), [root, os.path.join(root, "a")], target)
                out = p.stdout.decode().split("\n")
                self.assertIn("Cannot enter \\b: Not a directory", out, target)
                self.assertIn("Cannot enter \\b\\inner: Not a directory", out, target)

    def test_names_ending_in_blanks_keep_them(self):
        # A path ends its line: its trailing blanks are the name's own.
        with HostileTree(names=[], chain=False, specials=False, trailing=True) as t:
            found = t.walk()
            p = self.run_lines(t, [t.record_command()], t.env(LC_ALL="C"))
            self.assertEqual(p.returncode, 0)
            self.assertEqual(t.visits(), expected_visits(found))
            lines = p.stdout.decode("utf-8").split("\n")
            self.assertEqual(lines, expected_lines(found))

    def test_hostile_settings_are_named_as_glyphs(self):
        # The drive setting and the interpreter are the user's, but a message
        # that names them is still nothing a terminal would act on, and a long
        # one is a line like any other (named in full or cut, not overrun).
        long_shell = "/" + "s" * 5000
        cases = [
            ({"KORVEX_DRIVE": "/no/such\x1b]0;x\x07\x1b[2J"},
             "KORVEX_DRIVE \"/no/such←]0;x•←[2J\" is not a readable directory: ",
             "No such file or directory"),
            ({"COMSPEC": "/no/such\x1b[2J\x9b"},
             "Cannot start the command interpreter: /no/such←[2J\ufffd: ",
             "No such file or directory"),
            ({"COMSPEC": long_shell},
             "Cannot start the command interpreter: /sss", ": File name too long"),
        ]
        for setting, start, end in cases:
            with Tree(["a/"]) as t:
                env = t.env(**setting)
                p = subprocess.run([BIN, "true"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                err = p.stderr.decode("utf-8", "replace")
                self.assertEqual(p.returncode, 1, setting)
                self.assertEqual(clean_line_bytes(p.stdout), [], setting)
                self.assertTrue(err.startswith("korvex: " + start) and err.endswith(end + "\n")
                                and err.count("\n") == 1, err[:600])
                self.assertIn(err[len("korvex: "):-1], p.stdout.decode("utf-8").split("\n"))


class Faults(unittest.TestCase):
    """Output that cannot be written, a command that makes it non-blocking, a
    termination while commands have started others, a mount made during the
    run: none is a silent loss, an orphan or a way out of the drive."""

    def test_write_errors_are_reported_and_end_with_status_1(self):
        # An output that fills up, and one closed at start (its number is
        # /dev/null then, for the program's opens and the commands alike).
        with Tree(["a/", "b/"]) as t:
            fd1 = os.path.join(t.base, "fd1")
            cases = [
                ("/dev/full", ["sh", "-c", 'exec "$@" > /dev/full', "sh"],
                 "No space left on device"),
                ("closed", ["sh", "-c", 'exec "$@" >&-', "sh"], "Bad file descriptor"),
            ]
            for name, wrap, reason in cases:
                for args in (["o=$(readlink /proc/$$/fd/1); echo \"$o\" >> '%s'; %s" % (fd1, t.log_command())],
                             ["--version"]):
                    for f in (t.log, fd1):
                        if os.path.exists(f):
                            os.unlink(f)
                    p = subprocess.run(wrap + [BIN] + args, env=t.env(), stdin=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, timeout=30)
                    self.assertEqual(p.returncode, 1, (name, args))
                    self.assertEqual(p.stderr.decode(), "korvex: write error: %s\n" % reason,
                                     (name, args))
                    if args[0] != "--version":
                        # The run went on.
                        self.assertEqual(len(t.ran_in()), 3, name)
                        with open(fd1) as f:
                            self.assertEqual(set(f.read().split()),
                                             {"/dev/full" if name == "/dev/full" else "/dev/null"})

    def test_a_reader_that_has_gone_ends_the_run(self):
        # With SIGPIPE ignored (as some services and pty.fork leave it), the
        # reader goes while the first command runs: no other command runs.
        names = ["d%03d/" % i for i in range(50)]
        with Tree(names) as t:
            gone = os.path.join(t.base, "gone")
            cmd = "%s; while [ ! -e '%s' ]; do sleep 0.01; done" % (t.log_command(), gone)
            p = subprocess.Popen([BIN, cmd], env=t.env(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 restore_signals=False,
                                 preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
            self.assertEqual(p.stdout.readline(), b"   KORVEX! V2.6\n")
            p.stdout.close()
            open(gone, "w").close()
            err = p.stderr.read()
            self.assertEqual(p.wait(timeout=30), 1)
            self.assertEqual(err, b"korvex: write error: Broken pipe\n")
            self.assertEqual(t.ran_in(), [os.path.realpath(t.root)])

    def test_a_command_that_makes_the_output_non_blocking_loses_nothing(self):
        # The pipe is small and read only once it is full, so that the
        # program's writes meet it full, non-blocking since the root's command.
        names = ["%03d-%s/" % (i, "n" * 60) for i in range(300)]
        with Tree(names) as t:
            root = os.path.realpath(t.root)
            cmd = ("[ \"$(pwd -P)\" = '%s' ] && '%s' -c 'import os; os.set_blocking(1, False)'; :"
                   % (root, sys.executable))
            r, w = os.pipe()
            fcntl.fcntl(r, F_SETPIPE_SZ, 4096)
            size = fcntl.fcntl(r, F_GETPIPE_SZ)
            p = subprocess.Popen([BIN, cmd], env=t.env(), stdin=subprocess.DEVNULL,
                                 stdout=w, stderr=subprocess.PIPE)
            os.close(w)
            deadline = time.monotonic() + 30
            while True:
                queued = struct.unpack("i", fcntl.ioctl(r, termios.FIONREAD, b"\0" * 4))[0]
                if queued >= size or p.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.005)
            with os.fdopen(r, "rb") as f:
                out = f.read()
            err = p.stderr.read()
            self.assertEqual(p.wait(timeout=30), 0, err)
            self.assertEqual(err, b"")
            lines = out.decode().split("\n")
            self.assertEqual(lines[-2:], ["Finished!", ""])
            self.assertEqual(len([l for l in lines if l.startswith("\\")]), len(names) + 1)

    def descendants_command(self, t, pids, stop=False):
        """A command that starts a background job, a job in a session of its
        own and a job's own child, writes their ids and its own, then waits
        (or stops itself)."""
        started = os.path.join(t.base, "started")
        return ("sleep 60 & echo $! >> '{p}'; setsid sleep 60 & echo $! >> '{p}'; "
                "( sleep 60 & echo $! >> '{p}'; wait ) & echo $! >> '{p}'; echo $$ >> '{p}'; "
                "echo $$ > '{p}.shell'; while [ $(wc -l < '{p}') -lt 5 ]; do sleep 0.01; done; "
                "touch '{s}'; {wait}"
                .format(p=pids, s=started, wait="kill -STOP $$" if stop else "sleep 60"))

    def test_termination_ends_everything_the_command_started(self):
        # SIGTERM or SIGHUP to the program alone, the command running or
        # stopped: the program ends, and no process of the run outlives it.
        for sig, stop in ((signal.SIGTERM, False), (signal.SIGHUP, False),
                          (signal.SIGTERM, True)):
            with Tree(["a/"]) as t:
                pids = os.path.join(t.base, "pids")
                p = subprocess.Popen([BIN, self.descendants_command(t, pids, stop)], env=t.env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
                try:
                    wait_file(os.path.join(t.base, "started"))
                    with open(pids) as f:
                        started = [int(x) for x in f.read().split()]
                        self.assertEqual(len(started), 5)
                    if stop:
                        deadline = time.monotonic() + 10
                        with open(pids + ".shell") as f:
                            shell = int(f.read())
                        while process_state(shell) != "T":
                            self.assertLess(time.monotonic(), deadline)
                            time.sleep(0.005)
                    p.send_signal(sig)
                    out, err = p.communicate(timeout=20)
                    self.assertEqual(p.returncode, 128 + sig, (sig, stop, err))
                    self.assertEqual([pid for pid in started if alive(pid)], [], (sig, stop))
                    self.assertEqual(out.decode().split("\n")[-1], "")
                finally:
                    if p.poll() is None:
                        p.kill()
                    with open(pids) as f:
                        for pid in f.read().split():
                            try:
                                os.kill(int(pid), signal.SIGKILL)
                            except OSError:
                                pass

    def test_a_mount_made_during_the_run_is_not_entered(self):
        # The root's command binds a directory outside the drive onto B,
        # whose directories the scan has listed already.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a bind mount needs root and unshare")
        with Tree(["A/", "B/b1/b2/"]) as t:
            other = os.path.join(t.base, "other")
            os.makedirs(os.path.join(other, "b1", "b2"))
            cmd = ("case $(pwd -P) in */drive) mount --bind '%s' '%s' || exit 9;; esac; "
                   "touch WAS_HERE; %s" % (other, t.path("B"), t.log_command()))
            p = subprocess.run(["unshare", "-m", BIN, cmd], env=t.env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            if p.returncode == 1 and b"unshare" in p.stderr:
                self.skipTest(p.stderr.decode())
            out = p.stdout.decode().split("\n")
            root = os.path.realpath(t.root)
            self.assertEqual(t.ran_in(), [root, root + "/A"], out)
            for path in ("\\B", "\\B\\b1", "\\B\\b1\\b2"):
                self.assertIn("Cannot enter %s: Invalid cross-device link" % path, out)
            found = [d for d, _, files in os.walk(t.base) if "WAS_HERE" in files]
            self.assertEqual(sorted(found), [root, root + "/A"])
            self.assertEqual(p.returncode, 0)


class OnTheScreen(Screen):
    """The hostile tree in tmux. The command waits at a gate in each
    directory, so that the screen can be read while it shows that path."""

    def start_hostile(self, tmux, t, gated=True, env=None):
        e = dict(UTF8, COMSPEC=None)
        e.update(env or {})
        e["KORVEX_DRIVE"] = t.root
        # hold: the pane outlives the program, so that the terminal's modes can
        # be read as the program left them.
        tmux.start(t.argv([t.record_command(gated=gated)]), env=e, record=True, hold=True)

    def wait_visits(self, t, n, tmux, timeout=10):
        deadline = time.monotonic() + timeout
        while len(t.visits()) < n:
            if time.monotonic() > deadline:
                raise AssertionError("%d of %d commands ran\n%s"
                                     % (len(t.visits()), n, tmux.screen().render()))
            time.sleep(0.005)

    def path_shown(self, d):
        """Whether the window shows the path's glyphs on the rows above the
        cursor, as far as the window holds them."""
        rows = [r.rstrip(" ") for r in wrap(on_screen(shown(d.drive)), INNER)]

        def shows(snap):
            x, y = snap.cursor
            if x != 2 or not T + 1 <= y <= T + 9:
                return False
            window = self.window(snap, T)
            above = y - T - 1  # window rows above the cursor's
            n = min(len(rows), above)
            return n > 0 and window[above - n:above] == rows[len(rows) - n:]
        shows.__name__ = "the path %r" % shown(d.drive)[-60:]
        return shows

    def assert_after(self, tmux, t, found, status):
        self.assertEqual(tmux.wait_exit(), status)
        after = tmux.screen()
        self.assert_title(after, 2)
        self.assertNotIn("═", after.text(), after.render())
        first = next(d.report() for d in found if d.report())
        line = summary(found, first) if isinstance(first, str) else summary(found, "x x ...\\")
        # The line is longer than the screen is wide: it wraps onto row 4.
        self.assertEqual((after.row(3).ljust(after.width) + after.row(4))[:len(line)], line,
                         after.render())
        self.assert_restored(tmux)
        self.assertEqual(terminal_faults(tmux.recorded()), [])

    def test_each_path_as_glyphs_and_nothing_raw_on_the_terminal(self):
        with HostileTree() as t, TmuxScreen() as tmux:
            found = t.walk()
            visited = [d for d in found if d.visited]
            self.start_hostile(tmux, t)
            for k, d in enumerate(visited):
                self.wait_visits(t, k + 1, tmux)
                tmux.wait_for(self.path_shown(d), timeout=5)
                t.open_gate()
            tmux.wait_for("Finished!")
            self.assert_after(tmux, t, found, 0)
            self.assertEqual(t.visits(), expected_visits(found))

    def test_ascii_terminal_gets_ascii_only(self):
        with HostileTree(chain=False) as t, TmuxScreen() as tmux:
            found = t.walk()
            self.start_hostile(tmux, t, gated=False,
                               env={"LANG": "C", "LC_ALL": "C", "LC_CTYPE": None})
            self.assertEqual(tmux.wait_exit(), 0)
            self.assert_restored(tmux)
            data = tmux.recorded()
            restore = data.rfind(hostile.RESTORE)
            self.assertEqual(terminal_faults(data[:restore], ascii_only=True), [])
            self.assertEqual(t.visits(), expected_visits(found))
            # The summary after the end goes to the same terminal: a UTF-8
            # glyph there would be bytes an 8-bit terminal takes for C1
            # controls (0x80-0x9F).
            self.assertEqual(terminal_faults(data[restore:], ascii_only=True), [],
                             "the notes after the end")

    def test_a_command_that_leaves_the_terminal_disturbed(self):
        # Cursor hidden, a scroll region, no autowrap, colours: the program
        # takes the terminal back from the command and still leaves it in order.
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            cmd = "printf '\\033[?25l\\033[3;6r\\033[?7l\\033[44m'"
            tmux.start([BIN, cmd], env=dict(UTF8, KORVEX_DRIVE=t.root, COMSPEC=None), hold=True)
            self.assertEqual(tmux.wait_exit(), 0)
            self.assert_restored(tmux)
            self.assertEqual(tmux.info("#{wrap_flag}"), "1")

    def check_signal(self, sig):
        with HostileTree() as t, TmuxScreen() as tmux:
            found = t.walk()
            visited = [d for d in found if d.visited]
            self.start_hostile(tmux, t)
            for k in range(5):
                self.wait_visits(t, k + 1, tmux)
                tmux.wait_for(self.path_shown(visited[k]), timeout=5)
                if k < 4:
                    t.open_gate()
            os.kill(tmux.command_pid(), sig)
            self.assert_after(tmux, t, found, 128 + sig)
            self.assertEqual(t.visits(), expected_visits(found)[:5])

    def test_sigterm_while_a_command_runs(self):
        self.check_signal(signal.SIGTERM)

    def test_sighup_while_a_command_runs(self):
        self.check_signal(signal.SIGHUP)


if __name__ == "__main__":
    unittest.main()
