"""The program against a hostile tree (see hostile.py), through a pipe and in
a real terminal: every directory it can enter visited once, in order, under
its own path; every one it cannot reported once with the reason; nothing raw
from a name on the terminal or in the output; the terminal in order after
every end."""
import os
import signal
import subprocess
import time
import unittest

import hostile
from hostile import (HostileTree, CutPath, expected_visits, on_screen, path_line, same_lines,
                     shown, terminal_faults, wrap)
from test_screen import UTF8, Screen
from tmuxscreen import TmuxScreen
from trees import BIN, Tree

TITLE = ["   KORVEX! V2.6", "KORVEX ? - for help"]
T = 3        # the frame's top border when the program starts on row 1
INNER = 78   # the window's width on an 80-column screen


def expected_lines(found):
    """Line mode's standard output for a run over the found directories."""
    reports = [d.report() for d in found if d.report()]
    return (TITLE + ["Reading Sub Directory System"] + reports + ["Processing all Subs"]
            + [path_line(d) for d in found] + ["Finished!", ""])


def first_difference(expected, actual):
    for i, (e, a) in enumerate(zip(expected, actual)):
        if not (e.matches(a) if isinstance(e, CutPath) else e == a):
            return "line %d: expected %r\n          got %r" % (i, e, a)
    return "expected %d lines, got %d: %r" % (len(expected), len(actual), actual[len(expected):])


def summary(found, first_report):
    """The line on standard error after a run with skipped directories."""
    n = sum(1 for d in found if d.report())
    first = first_report.split(" ", 2)[2]  # without "Cannot enter" / "Cannot read"
    return "korvex: %d director%s skipped (first: %s)" % (n, "y" if n == 1 else "ies", first)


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
        with HostileTree(chain=False) as t:
            if t.missing:
                self.skipTest("; ".join("no %s: %s" % kv for kv in t.missing.items()))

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
        self.assertEqual(after.row(3)[:len(line)], line, after.render())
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
            restore = data.rfind(b"\x1b[?7h")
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
