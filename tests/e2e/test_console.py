"""The console on a real terminal (tmux at 80 x 25) and through a pipe.

The driver program runs a scripted sequence of console operations; the test
compares the screen tmux shows with the expected screen: every row's text,
the colours of every cell (cells not listed must have the terminal's own
colours) and the cursor. Inserted text holding control bytes must reach the
terminal only as glyphs; keys come back as getch codes; the terminal is left
as it was found; a row rewritten 100,000 times costs little output.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from tmuxscreen import TmuxScreen

BUILD_DIR = os.environ.get("KORVEX_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
DRIVER = os.path.join(BUILD_DIR, "tests", "console_driver")

UTF8 = {"LANG": "C.UTF-8", "LC_ALL": None, "LC_CTYPE": None, "COMSPEC": None}
ASCII = {"LANG": "C", "LC_ALL": None, "LC_CTYPE": None, "COMSPEC": None}

BLACK, BLUE, GREEN, RED, GREY, YELLOW, WHITE = 0, 1, 2, 4, 7, 14, 15

# Our own control sequences: CSI ... final, DECSC, DECRC, IND.
OWN_SEQUENCES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[78D>]")


def span(y, x1, x2, fg, bg, blink=False):
    return (y, x1, x2, fg, bg, blink)


class ConsoleTest(unittest.TestCase):
    def run_driver(self, tmux, *args, env=UTF8, **kw):
        tmux.start([DRIVER, *args], env=env, **kw)

    def assert_screen(self, snap, rows, spans, cursor):
        """rows: {y: text} (other rows empty); spans: colours of cells
        (others the terminal's own); cursor: (x, y)."""
        expected_rows = [rows.get(y, "") for y in range(1, snap.height + 1)]
        self.assertEqual(snap.rows(), expected_rows, "\n" + snap.render())
        colours = {}
        for y, x1, x2, fg, bg, blink in spans:
            for x in range(x1, x2 + 1):
                colours[(x, y)] = (fg, bg, blink)
        for y in range(1, snap.height + 1):
            for x in range(1, snap.width + 1):
                c = snap.cell(x, y)
                want = colours.get((x, y), (None, None, False))
                self.assertEqual((c.fg, c.bg, c.blink), want,
                                 "colours of cell %d,%d\n%s" % (x, y, snap.render()))
        self.assertEqual(snap.cursor, cursor, "\n" + snap.render())

    def assert_left_as_found(self, tmux):
        self.assertEqual(tmux.info("#{scroll_region_upper} #{scroll_region_lower}"), "0 24")
        self.assertEqual(tmux.info("#{cursor_flag}"), "1")


@unittest.skipUnless(shutil.which("tmux"), "needs tmux")
class Drawing(ConsoleTest):
    # The script starts below three lines of the shell (cursor on row 4). The
    # glyph written past column 80 of row 25 scrolls the whole screen one row,
    # so everything ends one row higher than it was written.
    @staticmethod
    def script_screen():
        def window_row(text, outside):
            return (" " * 4 + text.ljust(40) + " " * 5 + outside).rstrip()

        window = ["line 3", "line 5", "line 6", "line 7", "line 8", "line 9", "blink"]
        rows = {1: "pre 2", 2: "pre 3", 3: "start at row 4", 24: " " * 79 + "Z", 25: "bottom"}
        spans = [span(3, 1, 14, GREY, BLACK), span(24, 80, 80, GREY, BLACK),
                 span(25, 1, 80, BLACK, GREEN)]
        for i, text in enumerate(window):
            y, outside = 5 + i, "outside %d" % (6 + i)
            rows[y] = window_row(text, outside)
            spans.append(span(y, 50, 49 + len(outside), GREY, BLACK))
            if text == "blink":  # written over the blank that delline left
                spans += [span(y, 5, 9, YELLOW, RED, True), span(y, 10, 44, WHITE, BLUE)]
            else:
                spans.append(span(y, 5, 44, WHITE, BLUE))
        return rows, spans, (7, 25)

    def check_script(self, *args):
        with TmuxScreen() as tmux:
            self.run_driver(tmux, "script", *args, before=["pre 1", "pre 2", "pre 3"], hold=True)
            snap = tmux.wait_for("bottom")
            self.assert_screen(snap, *self.script_screen())
            tmux.send_keys("q")
            self.assertEqual(tmux.wait_exit(), 0)
            # The screen keeps what the program wrote; the terminal is as found.
            self.assert_screen(tmux.screen(), *self.script_screen())
            self.assert_left_as_found(tmux)

    def test_script_drawn_at_once(self):
        self.check_script()

    def test_script_drawn_step_by_step(self):
        self.check_script("stepped")

    def test_modes_as_found_after_the_end(self):
        with TmuxScreen() as tmux, tempfile.TemporaryDirectory() as d:
            tmux.start("stty -g > before; %s script; s=$?; stty -g > after; exit $s" % DRIVER,
                       env=UTF8, cwd=d, hold=True)
            tmux.wait_for("bottom")
            tmux.send_keys("q")
            self.assertEqual(tmux.wait_exit(), 0)
            with open(os.path.join(d, "before")) as b, open(os.path.join(d, "after")) as a:
                self.assertEqual(a.read(), b.read())

    # A command run in between moves the cursor, leaves a scroll region of
    # rows 3 to 20 and a red background: the console learns the cursor, and
    # sends region and colours again before it relies on them. The rows the
    # whole screen's scrolls free are blank in the terminal's own colours.
    def test_a_command_in_between(self):
        with TmuxScreen() as tmux:
            self.run_driver(tmux, "command")
            snap = tmux.wait_for("w5")
            self.assert_screen(
                snap,
                {1: "before", 2: "from the command", 3: "after", 5: "w3", 6: "w4", 7: "w5"},
                [span(1, 1, 6, GREY, BLACK), span(3, 1, 5, GREY, BLACK),
                 span(5, 1, 2, GREY, BLACK), span(6, 1, 2, GREY, BLACK),
                 span(7, 1, 2, GREY, BLACK)],
                (3, 7))
            tmux.send_keys("q")
            self.assertEqual(tmux.wait_exit(), 0)


INSERTED_UTF8 = "[a\u2190[31mred\u266a\u25d9b\u2022\u25d8c\u00a0\u251c(d\u00a22J\ufffde\u65e5f]"
INSERTED_ASCII = "[a?[31mred??b??c +(d?2J?e??f]"
BOX_UTF8 = ["\u2554════\u2557", "║ ok ║", "╚════╝"]
BOX_ASCII = ["+====+", "| ok |", "+====+"]


@unittest.skipUnless(shutil.which("tmux"), "needs tmux")
class InsertedText(ConsoleTest):
    """A name holding ESC, CR, LF, BEL, BS, bytes that are not UTF-8 and a
    C1 control shows as glyphs, in place, and nothing of it reaches the
    terminal as a control."""

    def check(self, env, line, box, utf8):
        with TmuxScreen() as tmux:
            self.run_driver(tmux, "inserted", env=env, record=True)
            snap = tmux.wait_for(box[2])
            self.assert_screen(snap, {1: line, 2: box[0], 3: box[1], 4: box[2]},
                               [span(1, 1, 29, GREY, BLACK)] +
                               [span(y, 1, 6, GREY, BLACK) for y in (2, 3, 4)],
                               (7, 4))
            tmux.send_keys("q")
            self.assertEqual(tmux.wait_exit(), 0)
            sent = tmux.recorded()
        self.assertNotIn(b"\x1b[31m", sent)
        self.assertNotIn(b"\x1b[2J", sent)
        text = OWN_SEQUENCES.sub(b"", sent)
        if utf8:
            shown = text.decode("utf-8")  # fails on a stray byte
            bad = [ch for ch in shown if ord(ch) < 0x20 or 0x7f <= ord(ch) <= 0x9f]
        else:
            bad = [b for b in text if b < 0x20 or b > 0x7e]
        self.assertEqual(bad, [], text)

    def test_utf8_terminal(self):
        self.check(UTF8, INSERTED_UTF8, BOX_UTF8, True)

    def test_ascii_terminal(self):
        self.check(ASCII, INSERTED_ASCII, BOX_ASCII, False)


class LineMode(unittest.TestCase):
    """Through a pipe: plain lines, no escape sequence at all."""

    def run_piped(self, *args):
        env = {k: v for k, v in os.environ.items() if k not in UTF8}
        env["LANG"] = "C.UTF-8"
        result = subprocess.run([DRIVER, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                env=env, timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertNotIn(b"\x1b", result.stdout)
        return result.stdout.decode("utf-8")

    def test_inserted_text(self):
        self.assertEqual(self.run_piped("inserted"), "\n".join([INSERTED_UTF8] + BOX_UTF8) + "\n")

    def test_a_rewritten_row_goes_out_once(self):
        self.assertEqual(self.run_piped("rewrite"), "rewriting\ndir099999\ndone\n")

    def test_script(self):
        out = self.run_piped("script")
        self.assertTrue(out.startswith("start at row 1\n"), out)
        self.assertTrue(out.endswith("bottom\n"), out)
        self.assertEqual([c for c in out if ord(c) < 0x20 and c != "\n"], [])


@unittest.skipUnless(shutil.which("tmux"), "needs tmux")
class Keys(unittest.TestCase):
    KEYS = [("F1", [0, 59]), ("Up", [0, 72]), ("Home", [0, 71]), ("End", [0, 79]),
            ("S-F3", [0, 86]), ("F12", [0, 134]), ("BTab", [0, 15]), ("C-c", [3]),
            ("Escape", [27]), ("Enter", [13]), ("é", [130]), ("q", [113])]

    def check_keys(self, command):
        with TmuxScreen() as tmux:
            tmux.start(command, env=UTF8)
            tmux.wait_for("ready")
            codes = []
            for key, expected in self.KEYS:
                if key == "é":
                    tmux.send_text(key)
                else:
                    tmux.send_keys(key)
                codes += expected
                want = ["ready"] + [str(c) for c in codes]
                tmux.wait_for(lambda s: s.rows()[:len(want)] == want, timeout=5)
            self.assertEqual(tmux.wait_exit(), 0)

    def test_keys_on_the_terminal(self):
        self.check_keys([DRIVER, "keys"])

    def test_keys_from_a_terminal_on_standard_input_in_line_mode(self):
        self.check_keys("%s keys | cat" % DRIVER)


@unittest.skipUnless(shutil.which("tmux"), "needs tmux")
class Throttle(unittest.TestCase):
    def test_100000_rewrites_of_a_row_cost_at_most_64_kb(self):
        with TmuxScreen() as tmux:
            tmux.start([DRIVER, "rewrite"], env=UTF8, record=True)
            snap = tmux.wait_for("done", timeout=60)
            self.assertEqual(snap.rows()[:3], ["rewriting", "dir099999", "done"])
            tmux.send_keys("q")
            self.assertEqual(tmux.wait_exit(), 0)
            sent = tmux.recorded()
        self.assertLessEqual(len(sent), 64 * 1024)


if __name__ == "__main__":
    unittest.main()
