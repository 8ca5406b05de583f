"""korvex.exe under wine: on a drive letter mapped to a test tree, in line
mode through a pipe, and on a console that tmux draws at 80 x 25.

The drive letter K: is a link in the wine prefix's dosdevices to a tree this
test builds; a batch file outside the tree makes K:\\ current and starts the
program (cmd would take the quotes of a command given to "cmd /c" apart).
Hidden and system attributes are set from the Linux side as wine keeps them:
the user.DOSATTRIB extended attribute (0x2 hidden, 0x4 system).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from tmuxscreen import TmuxScreen  # noqa: E402

EXE = os.environ.get("KORVEX_EXE")
WINE_RUN = os.environ.get("KORVEX_WINE_RUN")
PREFIX = os.environ.get("KORVEX_WINEPREFIX")


def dos_path(unix_path):
    """The Z: path wine gives a Unix path."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def has_dos_attributes(directory):
    try:
        os.setxattr(directory, "user.DOSATTRIB", b"0x0")
        os.removexattr(directory, "user.DOSATTRIB")
        return True
    except OSError:
        return False


@unittest.skipUnless(EXE and WINE_RUN and PREFIX, "needs the Windows build (KORVEX_EXE, KORVEX_WINE_RUN)")
class WindowsHost(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="korvex-windows-")
        self.tree = os.path.join(self.work, "tree")
        for d in ["A/A1", "B", "\u00e9t\u00e9", "Hid", "Sys/Inner", "esc\x1b[31mred"]:
            os.makedirs(os.path.join(self.tree, d))
        with open(os.path.join(self.tree, "A", "file.txt"), "w") as f:
            f.write("x")
        os.symlink("../B", os.path.join(self.tree, "A", "link"))  # wine shows it as a reparse point, tag 0
        self.attributes = has_dos_attributes(self.tree)
        if self.attributes:
            os.setxattr(os.path.join(self.tree, "Hid"), "user.DOSATTRIB", b"0x2")
            os.setxattr(os.path.join(self.tree, "Sys"), "user.DOSATTRIB", b"0x4")
        # The wine prefix exists once the runner has run a program.
        subprocess.run([WINE_RUN, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
        self.drive = os.path.join(PREFIX, "dosdevices", "k:")
        if os.path.lexists(self.drive):
            os.unlink(self.drive)
        os.symlink(self.tree, self.drive)

    def tearDown(self):
        if os.path.islink(self.drive) and os.readlink(self.drive) == self.tree:
            os.unlink(self.drive)
        shutil.rmtree(self.work, ignore_errors=True)

    def batch(self, command_line, start="\\", setting=""):
        """A batch file that starts the program on K: and then shows where it is."""
        path = os.path.join(self.work, "run.bat")
        with open(path, "w", newline="\r\n") as f:
            f.write("@echo off\nK:\ncd " + start + "\n" + setting + dos_path(EXE) + " " + command_line +
                    "\necho status %errorlevel%\ncd\n")
        return dos_path(path)

    def run_piped(self, command_line, start="\\", setting=""):
        result = subprocess.run([WINE_RUN, "cmd", "/c", self.batch(command_line, start, setting)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60)
        return result.stdout.decode("utf-8", "replace")

    def test_line_mode_runs_the_command_in_every_directory_breadth_first(self):
        out = self.run_piped('"cd"', start="\\A")
        self.assertNotIn("\x1b", out)  # no name reaches the output as a sequence
        lines = out.split("\r\n")
        self.assertEqual(lines[:3], ["   KORVEX! V2.6", "KORVEX ? - for help", "Reading Sub Directory System"])
        # wine shows a Linux name with a control character as it stands; no
        # Windows name holds one, so it is not entered, and shows as glyphs.
        self.assertEqual(lines[3], "Cannot enter \\esc\u2190[31mred: Invalid name")
        self.assertEqual(lines[4], "Processing all Subs")
        lines = lines[:3] + lines[4:]
        # Each directory's path, then what cd printed there (in cmd's own
        # code page, so only ASCII paths are compared); the directory that
        # could not be entered has its path and no command.
        ran = lines[4:lines.index("Finished!")]
        paths = [line for line in ran if line.startswith("\\")]
        wheres = [line for line in ran if line.startswith("K:")]
        self.assertEqual(len(paths), len(wheres) + 1, ran)
        entered = [p for p in paths if "\u2190" not in p]
        for path, where in zip(entered, wheres):
            if path.isascii():
                self.assertEqual("K:" + path if path != "\\" else "K:\\", where)
        self.assertEqual(paths[0], "\\")
        depth = [p.count("\\") if p != "\\" else 0 for p in paths]
        self.assertEqual(depth, sorted(depth))  # breadth first
        names = set(paths)
        self.assertTrue({"\\A", "\\B", "\\\u00e9t\u00e9", "\\A\\A1"} <= names, paths)
        self.assertNotIn("\\A\\link", names)  # a link is not followed
        if self.attributes:
            self.assertIn("\\Hid", names)  # hidden directories are found
            self.assertFalse([p for p in paths if p.startswith("\\Sys")], paths)  # system ones are not
        # Back in the starting directory, with status 0.
        self.assertEqual(lines[lines.index("Finished!") + 1:], ["status 0", "K:\\A", ""])

    def test_line_mode_usage_and_help(self):
        out = self.run_piped("")
        self.assertIn("ERROR : No Specified Command!\r\n", out)
        self.assertTrue(out.endswith("status 1\r\nK:\\\r\n"), out)
        out = self.run_piped("?")
        self.assertIn("KORVEX V2.6 On-Line Help\r\n", out)
        self.assertTrue(out.endswith("status 0\r\nK:\\\r\n"), out)
        # KORVEX_DRIVE that names no directory stops the run before anything runs.
        out = self.run_piped('"echo ran"', setting="set KORVEX_DRIVE=K:\\nowhere\n")
        self.assertIn('KORVEX_DRIVE "K:\\nowhere" is not a readable directory: ', out)
        self.assertNotIn("ran\r\n", out)
        self.assertTrue(out.endswith("status 1\r\nK:\\\r\n"), out)
        # A network drive: cmd would run every command in the Windows folder.
        out = self.run_piped('"echo ran"', setting="set KORVEX_DRIVE=\\\\server\\share\\dir\n")
        self.assertIn('\r\nKORVEX_DRIVE "\\\\server\\share\\dir" is a network path: '
                      'cmd.exe cannot run a command there\r\n', out)
        self.assertNotIn("ran\r\n", out)
        self.assertTrue(out.endswith("status 1\r\nK:\\\r\n"), out)
        # Without COMSPEC the interpreter is cmd.exe below SystemRoot; a
        # COMSPEC too long to start stops the run with a line of its own.
        out = self.run_piped('"echo ran"', setting="set COMSPEC=\n")
        self.assertIn("\r\nran\r\n", out)
        self.assertTrue(out.endswith("status 0\r\nK:\\\r\n"), out)
        out = self.run_piped('"echo ran"', setting="set COMSPEC=C:\\" + "x" * 258 + "\n")
        self.assertIn("Cannot start the command interpreter: COMSPEC is longer than 260 characters\r\n", out)
        self.assertNotIn("ran\r\n", out)
        self.assertTrue(out.endswith("status 1\r\nK:\\\r\n"), out)
        # Upper-casing stays off: the command reaches cmd as given.
        out = self.run_piped('"echo MiXeD"')
        self.assertIn("\r\nMiXeD\r\n", out)
        # Commands side by side are refused on this host; one at a time runs.
        out = self.run_piped('-j 2 "echo ran" 2>&1')
        self.assertIn("korvex: -j: this system runs one command at a time", out)
        self.assertNotIn("ran\r\n", out)
        self.assertTrue(out.endswith("status 1\r\nK:\\\r\n"), out)
        out = self.run_piped('-j 1 "echo ran"')
        self.assertIn("\r\nran\r\n", out)
        self.assertTrue(out.endswith("status 0\r\nK:\\\r\n"), out)

    def run_direct(self, *args, drive="K:\\"):
        """The program started straight from wine, its arguments as typed (wine
        gives them to it in UTF-16), on the drive KORVEX_DRIVE names."""
        env = dict(os.environ, LANG="C.UTF-8", KORVEX_DRIVE=drive)
        result = subprocess.run([WINE_RUN, EXE, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60, env=env, cwd=self.work)
        return result.returncode, result.stdout.decode("utf-8", "replace")

    def test_a_command_beyond_the_ansi_code_page_reaches_cmd_as_typed(self):
        # "?" in place of each character outside the code page would make
        # del a wildcard for every two-character name.
        for path in ["\u65e5\u672c.txt", "ab.txt", "A/\u65e5\u672c.txt", "A/xy.txt"]:
            with open(os.path.join(self.tree, path), "w") as f:
                f.write("x")
        rc, out = self.run_direct("del \u65e5\u672c.txt")
        self.assertEqual(rc, 0, out)
        self.assertEqual(sorted(os.listdir(self.tree)), sorted(["A", "B", "\u00e9t\u00e9", "Hid", "Sys", "ab.txt",
                                                                "esc\x1b[31mred"]))
        self.assertEqual(sorted(os.listdir(os.path.join(self.tree, "A"))), ["A1", "file.txt", "link", "xy.txt"])
        # A drive named beyond the code page, and a name made by the command:
        # both exactly the characters given.
        drive = os.path.join(self.tree, "B", "\u65e5\u672c \u00e9")
        os.makedirs(drive)
        rc, out = self.run_direct("mkdir \u65e5\u672c\u00e9\u00df\u2500", drive="K:\\B\\\u65e5\u672c \u00e9")
        self.assertEqual(rc, 0, out)
        self.assertIn("Processing all Subs\r\n\\\r\nFinished!", out)
        self.assertEqual(os.listdir(drive), ["\u65e5\u672c\u00e9\u00df\u2500"])

    def test_line_mode_a_directory_that_cannot_be_current_is_reported_and_the_run_goes_on(self):
        # K:\ and the names: 258 characters can be current, 259 and 260 not
        # (the command would run in the Windows directory). Linux names that
        # hold "\\" are names, never paths: "plain\\inner" stands beside the
        # real plain/inner, and "evil\\..\\.." would enter the root again.
        long = "L" * 200
        for d in [long + "/" + "M" * 54, long + "/" + "N" * 55, long + "/" + "O" * 56,
                  "plain/inner", "plain\\inner", "evil\\..\\.."]:
            os.makedirs(os.path.join(self.tree, d))
        rc, out = self.run_direct("cd")
        self.assertEqual(rc, 0, out)
        lines = out.split("\r\n")
        skipped = [line for line in lines if line.startswith("Cannot enter ")]
        self.assertEqual(len(skipped), 5, skipped)  # each once, at the scan
        for path in ["\\" + long + "\\" + "N" * 55, "\\" + long + "\\" + "O" * 56,
                     "\\plain/inner", "\\evil/../..", "\\esc\u2190[31mred"]:
            self.assertEqual(len([s for s in skipped if s.startswith("Cannot enter " + path + ": ")]), 1, path)
        ran = lines[lines.index("Processing all Subs") + 1:lines.index("Finished!")]
        wheres = [line for line in ran if line.startswith(("K:", "C:"))]
        self.assertIn("K:\\" + long + "\\" + "M" * 54, wheres)
        self.assertEqual(wheres.count("K:\\plain\\inner"), 1)
        self.assertEqual(wheres.count("K:\\"), 1)
        self.assertFalse([w for w in wheres if w.startswith("C:")], wheres)
        # The ones not entered have their path and nothing after it.
        for path in ["\\plain/inner", "\\evil/../.."]:
            self.assertTrue(ran[ran.index(path) + 1].startswith(("\\")), ran)

    def start_in_tmux(self, tmux, command_line, before=()):
        tmux.start([WINE_RUN, "cmd", "/c", self.batch(command_line)],
                   env={"KORVEX_WINEPREFIX": PREFIX, "LANG": "C.UTF-8"}, before=before)

    def test_console_shows_the_frame_in_its_colours_and_removes_it(self):
        # In a fresh pane, and below other output: wine's console reports the
        # cursor at the top-left corner of a blank screen wherever it is; the
        # program clears the screen (what stood there scrolls into the
        # terminal's history) so that what wine draws is what it holds.
        for before in [(), ["$ earlier output"] * 7]:
            with self.subTest(before=len(before)):
                self.check_the_frame(before)

    def check_the_frame(self, before):
        with TmuxScreen(80, 25) as tmux:
            self.start_in_tmux(tmux, "", before)
            # wine's console draws a change row by row, top to bottom: the
            # prompt on row 9 can be on the screen before the frame's bottom
            # row 13 is, and the cursor moves last, so the wait is for all three.
            bottom_row = "\u255a" + "\u2550" * 78 + "\u255d"
            snap = tmux.wait_for(lambda s: s.find("<< Hit Any Key to Continue >>") is not None
                                 and s.row(13) == bottom_row and s.cursor == (31, 9), timeout=30)
            # Title on row 2 in yellow on blue; the frame from row 3 in white
            # on blue, 80 columns wide, around a 78 x 9 window.
            self.assertEqual(snap.row(2), "   KORVEX! V2.6")
            self.assertEqual((snap.cell(4, 2).fg, snap.cell(4, 2).bg), (14, 1))
            top, bottom = 3, 13
            self.assertEqual(snap.row(top), "\u2554" + "\u2550" * 78 + "\u2557")
            self.assertEqual(snap.row(bottom), "\u255a" + "\u2550" * 78 + "\u255d")
            for y in range(top + 1, bottom):
                self.assertEqual(snap.cell(1, y).text, "\u2551", y)
                self.assertEqual(snap.cell(80, y).text, "\u2551", y)
            for x in (1, 40, 80):
                self.assertEqual((snap.cell(x, top).fg, snap.cell(x, top).bg), (15, 1), x)
                self.assertEqual((snap.cell(x, bottom).fg, snap.cell(x, bottom).bg), (15, 1), x)
            # The window: the hint in white, the message in light grey (the
            # console's light grey on black is the terminal's default), the
            # prompt in yellow with the cursor behind it.
            self.assertEqual(snap.row(top + 1), "\u2551KORVEX ? - for help" + " " * 59 + "\u2551")
            self.assertEqual(snap.cell(2, top + 1).fg, 15)
            self.assertEqual(snap.row(top + 3)[1:30], "ERROR : No Specified Command!")
            self.assertIn(snap.cell(2, top + 3).fg, (7, None))
            prompt = "<< Hit Any Key to Continue >>"
            self.assertEqual(snap.row(top + 6)[1:1 + len(prompt)], prompt)
            self.assertEqual(snap.cell(2, top + 6).fg, 14)
            self.assertEqual(snap.cursor, (2 + len(prompt), top + 6))
            tmux.send_keys("Enter")
            after = tmux.wait_for(lambda s: "status 1" in s.text(), timeout=30)
            # The frame's rows are gone: what stood below moved up.
            self.assertEqual(after.row(2), "   KORVEX! V2.6")
            self.assertNotIn("\u2550", after.text())
            self.assertEqual(after.row(3), "status 1")

    def test_console_ctrl_c_at_the_prompt_is_the_key(self):
        # A console under wine sends Ctrl-C as an event, whatever the input
        # modes; at a key wait it is the key all the same.
        # The program starts straight from wine here: tmux's C-c is a SIGINT
        # to the whole process group, which would end a cmd.exe around it, and
        # with it the console.
        with TmuxScreen(80, 25) as tmux:
            tmux.start([WINE_RUN, EXE], env={"KORVEX_WINEPREFIX": PREFIX, "LANG": "C.UTF-8"})
            tmux.wait_for("<< Hit Any Key to Continue >>", timeout=30)
            tmux.send_keys("C-c")
            self.assertEqual(tmux.wait_exit(timeout=30), 1)
            after = tmux.screen()
            self.assertEqual(after.row(2), "   KORVEX! V2.6")
            self.assertNotIn("\u2550", after.text())
            self.assertNotIn("Control BREAK", after.text())

    def test_console_ctrl_c_ends_the_run_with_status_1(self):
        # In the final pause, and while a command runs: cmd under wine ends
        # with 0 when Ctrl-C ends it, and the event counts all the same.
        cases = [("in the final pause", "rem", "Finished!"),
                 ("during a command", "echo running& ping -n 3 127.0.0.1 >nul", "running")]
        for name, command, shown in cases:
            with self.subTest(name), TmuxScreen(80, 25) as tmux:
                tmux.start([WINE_RUN, EXE, command],
                           env={"KORVEX_WINEPREFIX": PREFIX, "KORVEX_DRIVE": dos_path(self.tree)})
                tmux.wait_for(shown, timeout=30)
                tmux.send_keys("C-c")
                tmux.wait_for("Control BREAK was pressed... EXITING Program...", timeout=10)
                self.assertEqual(tmux.wait_exit(timeout=30), 1)
                self.assertNotIn("\u2550", tmux.screen().text())

    def test_console_run_ends_with_finished_in_the_window(self):
        with TmuxScreen(80, 25) as tmux:
            self.start_in_tmux(tmux, '"rem"')
            snap = tmux.wait_for(lambda s: "Finished!" in s.text(), timeout=30)
            window = [snap.row(y)[1:79].rstrip() for y in range(4, 13)]
            last = [r for r in window if r]
            self.assertEqual(last[-1], "Finished!", snap)
            self.assertEqual(snap.cell(2, 4 + window.index("Finished!")).fg, 14)
            self.assertIn("\\A\\A1", window)
            for row in snap.rows():
                self.assertNotIn("\x1b", row)
            tmux.wait_for(lambda s: "status 0" in s.text(), timeout=30)

    def test_console_a_command_beyond_the_ansi_code_page_echoes_as_typed(self):
        with TmuxScreen(80, 25) as tmux:
            tmux.start([WINE_RUN, EXE, "echo \u65e5\u672c \u00e9"],
                       env={"KORVEX_WINEPREFIX": PREFIX, "LANG": "C.UTF-8", "KORVEX_DRIVE": "K:\\A\\A1"})
            # In the window, while the final pause lasts.
            tmux.wait_for(lambda s: "Finished!" in s.text() and "\u65e5\u672c \u00e9" in s.text(), timeout=30)
            self.assertEqual(tmux.wait_exit(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
