"""Resizes in a real terminal: the frame is found again where the terminal
moved it, and drawn anew there once, whole: on a terminal that rewraps its
rows (tmux) in place of what the terminal made of the old frame's rows, and
on one that cut rows off below, as far higher as it takes. Commands and the
end get the whole screen of the size the terminal has then, and a terminal
that no longer suits a frame (too small, or absurdly large) gets the rest of
the run as plain lines."""
import os
import subprocess
import time
import unittest

from support import BLACK, BLUE, GREY, PROMPT, WHITE, Screen, wait_file
from tmuxscreen import TmuxScreen
from trees import BIN, Tree


def resize(tmux, width, height):
    tmux.tmux("resize-window", "-t", "main", "-x", str(width), "-y", str(height))
    tmux.width, tmux.height = width, height
    tmux.wait_for(lambda s: tmux.info("#{pane_width} #{pane_height}") == "%d %d" % (width, height))


def gated(gate):
    """A command that waits in the root until the gate exists, and ends at
    once elsewhere."""
    return "[ \"$PWD\" != \"$KORVEX_DRIVE\" ] || while [ ! -e '%s' ]; do sleep 0.02; done" % gate


class Resize(Screen):
    def test_growing_during_a_command_hands_the_end_the_whole_screen(self):
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            gate = os.path.join(t.base, "gate")
            self.start(tmux, [gated(gate)], tree=t)
            tmux.wait_for(lambda s: self.window(s, 3)[4] == "\\")
            resize(tmux, 80, 40)
            open(gate, "w").close()
            snap = tmux.wait_for("Finished!")
            self.assertEqual(self.finish(tmux, 20), 0)
            # The region is the whole of the 40 rows: output after the end
            # scrolls all of them.
            self.assert_restored(tmux)

    def usage(self, tmux, above):
        """The usage road, whose prompt waits for a key: the frame on the
        screen's last rows when above (lines the shell printed) fills it."""
        self.start(tmux, [], before=["line %02d" % i for i in range(1, above + 1)])
        snap = tmux.wait_for(PROMPT)
        T = snap.find(PROMPT)[1] - 6
        return T, self.window(snap, T)

    def assert_part_of_frame(self, snap, top, window, width=80):
        """The frame with its top border on row top, as far as it is on the
        screen (and, narrower than the frame, as far as the screen is wide)."""
        inner = min(width, 80) - 1
        ends = ("╗", "╝") if width >= 80 else ("═", "═")
        for y in range(max(top, 1), min(top + 10, snap.height) + 1):
            text = "".join(snap.cell(x, y).text for x in range(1, inner + 2))
            if y == top:
                self.assertEqual(text, "╔" + "═" * (inner - 1) + ends[0], snap.render())
            elif y == top + 10:
                self.assertEqual(text, "╚" + "═" * (inner - 1) + ends[1], snap.render())
            else:
                self.assertEqual(text[0], "║", snap.render())
                if width >= 80:
                    self.assertEqual(text[-1], "║", snap.render())
                self.assertEqual(text[1:79].rstrip(), window[y - top - 1][:inner - 1], snap.render())
            for x in (1, inner + 1) if width >= 80 else (1,):
                c = snap.cell(x, y)
                self.assertEqual((c.fg, c.bg), (WHITE, BLUE), (x, y))

    def assert_one_frame(self, snap, window, shell, width):
        """One frame and nothing of another: the title once, the frame below
        it as wide as fits, above it the shell's last lines (and the blank row
        the start left), below it and beside it nothing."""
        titles = [y for y in range(1, snap.height + 1) if snap.row(y) == "   KORVEX! V2.6"]
        self.assertEqual(len(titles), 1, snap.render())
        title = titles[0]
        self.assert_title(snap, title)
        self.assert_part_of_frame(snap, title + 1, window, width=width)
        if width > 80:
            self.assertEqual([snap.row(y)[80:] for y in range(title, title + 12)], [""] * 12)
        self.assertEqual(snap.rows()[:title - 1], (shell + [""])[len(shell) + 2 - title:], snap.render())
        self.assertEqual(snap.rows()[title + 11:], [""] * (snap.height - title - 11), snap.render())
        return title

    def test_a_lower_terminal_that_cuts_the_frame_off_gets_it_whole_higher(self):
        with TmuxScreen() as tmux:
            T, window = self.usage(tmux, 24)
            self.assertEqual(T, 14)
            # tmux drops the rows below the cursor (the frame's last four),
            # then pushes two rows out at the top. The screen scrolls up until
            # the frame is whole with a row below it, as at the start.
            resize(tmux, 80, 18)
            snap = tmux.wait_for(lambda s: s.cursor == (2 + len(PROMPT), 13) and
                                 s.row(17).startswith("╚"))
            self.assertEqual(snap.rows()[:5], ["line %02d" % i for i in range(21, 25)] + [""])
            self.assert_title(snap, 6)
            self.assert_part_of_frame(snap, 7, window)
            self.assertEqual(snap.row(18), "")
            tmux.send_keys("x")
            self.assertEqual(self.finish(tmux), 1)
            after = self.after
            # The frame's rows are deleted where they stand; the title stays.
            self.assertEqual(after.rows()[:5], ["line %02d" % i for i in range(21, 25)] + [""])
            self.assert_title(after, 6)
            self.assertEqual(after.rows()[6:], [""] * 12, after.render())
            self.assertEqual(self.marker, (1, 7))
            self.assert_restored(tmux)

    def test_a_taller_terminal_brings_rows_back_above_the_frame(self):
        with TmuxScreen() as tmux:
            T, window = self.usage(tmux, 24)
            resize(tmux, 80, 30)
            # tmux brings five rows back from above: the frame moves down.
            snap = tmux.wait_for(lambda s: s.cursor == (2 + len(PROMPT), 25) and
                                 s.row(T + 5).startswith("╔"))
            self.assertEqual(snap.row(1), "line 09")
            self.assert_title(snap, T + 4)
            self.assert_part_of_frame(snap, T + 5, window)
            self.assertEqual(snap.rows()[T + 15:], [""] * (30 - T - 15))
            tmux.send_keys("x")
            self.assertEqual(self.finish(tmux), 1)
            self.assert_title(self.after, T + 4)
            self.assertNotIn("═", self.after.text())
            self.assert_restored(tmux)

    def test_a_narrower_terminal_shows_what_fits_and_a_wider_one_all(self):
        with TmuxScreen() as tmux:
            shell = ["line %02d" % i for i in range(1, 13)]
            T, window = self.usage(tmux, 12)
            # tmux cuts each of the frame's rows in two, which pushes the rows
            # above the cursor up; the program erases what the frame became
            # and draws it once where the first of those rows begins.
            resize(tmux, 60, 25)
            snap = tmux.wait_for(lambda s: s.cursor[0] == 2 + len(PROMPT) and
                                 s.row(s.cursor[1] + 4).startswith("╚") and
                                 s.row(s.cursor[1] + 5) == "")
            top = self.assert_one_frame(snap, window, shell, 60) + 1
            self.assertEqual(snap.cursor[1], top + 6)
            resize(tmux, 90, 25)
            snap = tmux.wait_for(lambda s: s.row(top + 10).startswith("╚" + "═" * 78 + "╝"))
            self.assertEqual(self.assert_one_frame(snap, window, shell, 90), top - 1)
            tmux.send_keys("x")
            self.assertEqual(self.finish(tmux), 1)
            # The frame's rows are deleted where they stand; the title stays.
            after = self.after
            self.assert_title(after, top - 1)
            self.assertEqual(after.rows()[top - 1:], [""] * (25 - top + 1), after.render())
            self.assertEqual(self.marker, (1, top))
            self.assert_restored(tmux)

    def test_rewrapped_and_cut_during_commands_the_frame_is_drawn_once(self):
        """tmux rewraps its rows when its width changes: narrowed, each of the
        frame's rows becomes two and the rows above go up; widened, nothing
        that the program drew again joins. Made lower, it drops the rows below
        the cursor. Each time the frame is drawn once, whole, in place of what
        the terminal made of the old one."""
        shell = ["line %02d" % i for i in range(1, 13)]
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            order = [p for p, _ in t.expected_order()]
            marks = os.path.join(t.base, "marks")
            os.mkdir(marks)
            # The n-th command says it has started and on which terminal,
            # then waits for its gate.
            command = ('m="%s"; n=$(ls "$m" | grep -c started); tty > "$m/$n"; mv "$m/$n" "$m/$n.started"; '
                       'while [ ! -e "$m/$n.go" ]; do sleep 0.02; done' % marks)
            self.start(tmux, [command], tree=t, before=shell)
            head = ["KORVEX ? - for help", "", "Reading Sub Directory System", "Processing all Subs"]
            for n, (width, height) in enumerate([(60, 25), (80, 25), (80, 18)]):
                started = os.path.join(marks, "%d.started" % n)
                wait_file(started)
                resize(tmux, width, height)
                # The program has seen the resize when the command's terminal
                # has the new size.
                with open(started) as f:
                    terminal = f.read().strip()
                deadline = time.monotonic() + 10
                while subprocess.run(["stty", "-F", terminal, "size"], stdout=subprocess.PIPE,
                                     text=True).stdout.split() != [str(height), str(width)]:
                    self.assertLess(time.monotonic(), deadline, "the command's terminal keeps its size")
                    time.sleep(0.01)
                open(os.path.join(marks, "%d.go" % n), "w").close()
                shown = order[:n + 2] if n < 2 else order + ["Finished!"]
                window = (head + shown + [""] * 9)[:9]
                snap = tmux.wait_for(lambda s: s.find(shown[-1]) and s.width == width and
                                     s.row(s.find(shown[-1])[1] + 10 - len(head) - len(shown)).startswith("╚" + "═" * 50))
                self.assert_one_frame(snap, window, shell, width)
            self.assertEqual(self.finish(tmux), 0)
            after = self.after
            titles = [y for y in range(1, after.height + 1) if after.row(y) == "   KORVEX! V2.6"]
            self.assertEqual(len(titles), 1, after.render())
            for glyph in "╔═╗║╚╝":
                self.assertNotIn(glyph, after.text())
            self.assertEqual(after.rows()[titles[0]:], [""] * (18 - titles[0]), after.render())
            self.assertEqual(self.marker, (1, titles[0] + 1))
            self.assert_restored(tmux)

    def test_the_frame_drawn_again_holds_what_the_commands_wrote(self):
        """A command's lines stay in the window when the program draws the
        frame anew after a resize, narrower and wider again, in the colours
        the command gave them, and so does what a command wrote before the
        terminal was resized while it ran: the program knows what the
        commands wrote."""
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            order = [p for p, _ in t.expected_order()]
            marks = os.path.join(t.base, "marks")
            os.mkdir(marks)
            # The root's command writes a line, half of it red; each other
            # writes a word, says it has started and on which terminal, then
            # waits for its gate.
            command = ('if [ "$PWD" = "$KORVEX_DRIVE" ]; then printf "one \\033[31mtwo\\033[m\\n"; exit; fi; '
                       'printf waits; m="%s"; n=$(ls "$m" | grep -c started); tty > "$m/$n"; '
                       'mv "$m/$n" "$m/$n.started"; while [ ! -e "$m/$n.go" ]; do sleep 0.02; done' % marks)
            self.start(tmux, [command], tree=t, before=["line %02d" % i for i in range(1, 13)])
            for n, width in enumerate([60, 80]):
                started = os.path.join(marks, "%d.started" % n)
                wait_file(started)
                resize(tmux, width, 25)
                with open(started) as f:
                    terminal = f.read().strip()
                deadline = time.monotonic() + 10
                while subprocess.run(["stty", "-F", terminal, "size"], stdout=subprocess.PIPE,
                                     text=True).stdout.split() != ["25", str(width)]:
                    self.assertLess(time.monotonic(), deadline, "the command's terminal keeps its size")
                    time.sleep(0.01)
                open(os.path.join(marks, "%d.go" % n), "w").close()
                # The line the command wrote, below it the next path (which the
                # command's line end left in column 1, over the frame's side),
                # then the word the first waiting command wrote and the last
                # path after it; at 80 columns the frame's right side, which
                # no row at 60 held, shows that it was drawn anew.
                def framed(text):
                    return text + (" " * (79 - len(text)) + "║" if width == 80 else "")

                def redrawn(s):
                    titles = [y for y in range(1, s.height + 1) if s.row(y) == "   KORVEX! V2.6"]
                    return (s.width == width and len(titles) == 1 and s.row(titles[0] + 7) == framed("║one two") and
                            s.row(titles[0] + 8).startswith(order[1]) and
                            s.row(titles[0] + 9) == framed("║waits" + order[2]) and
                            s.row(titles[0] + 10).startswith("║waits" if n else "║") and
                            s.row(titles[0] + 11).startswith("╚" + "═" * (width - 2)))
                snap = tmux.wait_for(redrawn)
                title = snap.find("   KORVEX! V2.6")[1]
                self.assertEqual(snap.row(title + 6), "║\\" + " " * 77 + "║" if width == 80 else "║\\", snap.render())
                for x, colour in [(2, GREY), (4, GREY), (6, 4), (8, 4)]:
                    c = snap.cell(x, title + 7)
                    self.assertEqual((c.fg, c.bg), (colour, BLACK), (x, snap.render()))
            self.assertEqual(self.finish(tmux), 0)
            self.assert_restored(tmux)

    def test_resized_and_back_during_one_command_the_frame_is_drawn_again(self):
        """Lower for a while, tmux drops the frame's rows below the cursor and
        does not bring them back when it grows again; narrower for a while,
        it joins the rows it split. The size at the command's end is the
        frame's own, and the frame is drawn again whole where it stands."""
        shell = ["line %02d" % i for i in range(1, 13)]
        for sizes in ([(80, 18), (80, 25)], [(60, 25), (80, 25)]):
            with Tree(["a/"]) as t, TmuxScreen() as tmux:
                order = [p for p, _ in t.expected_order()]
                gate = os.path.join(t.base, "gate")
                where = os.path.join(t.base, "tty")
                self.start(tmux, ["[ \"$PWD\" != \"$KORVEX_DRIVE\" ] || { tty > '%s.new'; mv '%s.new' '%s'; "
                                  "while [ ! -e '%s' ]; do sleep 0.02; done; }" % (where, where, where, gate)],
                           tree=t, before=shell)
                wait_file(where)
                with open(where) as f:
                    terminal = f.read().strip()
                for width, height in sizes:
                    resize(tmux, width, height)
                    # The program has seen the size when the command's terminal has it.
                    deadline = time.monotonic() + 10
                    while subprocess.run(["stty", "-F", terminal, "size"], stdout=subprocess.PIPE,
                                         text=True).stdout.split() != [str(height), str(width)]:
                        self.assertLess(time.monotonic(), deadline, (sizes, "the command's terminal keeps its size"))
                        time.sleep(0.01)
                open(gate, "w").close()
                head = ["KORVEX ? - for help", "", "Reading Sub Directory System", "Processing all Subs"]
                window = (head + order + ["Finished!"] + [""] * 9)[:9]
                snap = tmux.wait_for(lambda s: s.find("Finished!") and
                                     s.row(s.find("Finished!")[1] + 10 - len(head) - len(order) - 1).startswith("╚"))
                self.assert_one_frame(snap, window, shell, 80)
                self.assertEqual(self.finish(tmux), 0)
                self.assert_restored(tmux)

    def test_a_command_that_wrote_and_was_narrowed_leaves_one_frame(self):
        """The command's lines are in the frame's rows when tmux rewraps them;
        the end finds the frame where they went and draws it once there."""
        shell = ["line %02d" % i for i in range(1, 13)]
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            gate = os.path.join(t.base, "gate")
            where = os.path.join(t.base, "tty")
            self.start(tmux, ["[ \"$PWD\" != \"$KORVEX_DRIVE\" ] || { echo written; tty > '%s.new'; "
                              "mv '%s.new' '%s'; while [ ! -e '%s' ]; do sleep 0.02; done; }"
                              % (where, where, where, gate)], tree=t, before=shell)
            wait_file(where)
            with open(where) as f:
                terminal = f.read().strip()
            tmux.wait_for(lambda s: s.find("written"))
            resize(tmux, 60, 25)
            deadline = time.monotonic() + 10
            while subprocess.run(["stty", "-F", terminal, "size"], stdout=subprocess.PIPE,
                                 text=True).stdout.split() != ["25", "60"]:
                self.assertLess(time.monotonic(), deadline, "the command's terminal keeps its size")
                time.sleep(0.01)
            open(gate, "w").close()
            snap = tmux.wait_for(lambda s: s.find("Finished!") and
                                 any(s.row(y).startswith("╚") for y in range(s.find("Finished!")[1], 26)))
            titles = [y for y in range(1, 26) if snap.row(y) == "   KORVEX! V2.6"]
            self.assertEqual(len(titles), 1, snap.render())
            top = titles[0] + 1
            self.assertEqual(snap.row(top), "╔" + "═" * 59, snap.render())
            self.assertEqual(snap.row(top + 10), "╚" + "═" * 59, snap.render())
            # No piece of the old frame above the new one or below it.
            framed = [y for y in range(1, 26) if set(snap.row(y)) & set("╔╗╚╝║═")]
            self.assertEqual((framed[0], framed[-1]), (top, top + 10), snap.render())
            self.assertEqual(snap.rows()[:top - 2], (shell + [""])[len(shell) + 3 - top:], snap.render())
            self.assertEqual(self.finish(tmux), 0)
            self.assert_restored(tmux)

    def test_a_terminal_too_small_for_the_frame_gets_the_rest_as_lines(self):
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            order = [p for p, _ in t.expected_order()]
            gate = os.path.join(t.base, "gate")
            self.start(tmux, [gated(gate)], tree=t)
            T = 3
            tmux.wait_for(lambda s: self.window(s, T)[4] == "\\")
            resize(tmux, 80, 12)
            open(gate, "w").close()
            self.assertEqual(self.finish(tmux), 0)
            after = self.after
            # The frame's rows are gone where they stood; the title stays, and
            # what the run wrote afterwards follows as lines.
            self.assert_title(after, T - 1)
            self.assertNotIn("═", after.text())
            self.assertNotIn("║", after.text())
            self.assertEqual(after.rows()[T - 1:T + 2], order[1:] + ["Finished!"])
            self.assertEqual(self.marker, (1, T + 3))  # a line ends with its line end
            self.assert_restored(tmux)

    def test_too_small_at_a_key_prompt_the_prompt_goes_on_as_a_line(self):
        with TmuxScreen() as tmux:
            script = ('"$@"; s=$?; stty -a | grep -o " -*echo " | head -1; '
                      'printf "[exit %d]" $s; exec sleep 600')
            tmux.start(["sh", "-c", script, "sh", BIN], env={"LANG": "C.UTF-8"})
            tmux.wait_for(PROMPT)
            resize(tmux, 80, 12)
            snap = tmux.wait_for(lambda s: "═" not in s.text() and PROMPT in s.rows())
            self.assertEqual(snap.rows()[:3], ["", "   KORVEX! V2.6", PROMPT])
            tmux.send_keys("x")  # still one key, not echoed, no Enter needed
            self.assertEqual(self.finish(tmux), 1)
            self.assertEqual(self.after.rows()[:4], ["", "   KORVEX! V2.6", PROMPT, " echo"])
            self.assert_restored(tmux)

    def test_an_enormous_terminal_gets_lines_and_keeps_its_modes(self):
        # The terminal's size as the kernel gives it, far beyond any screen.
        for rows, columns in [(65535, 65535), (1001, 80), (25, 1001)]:
            with Tree(["a/"]) as t, TmuxScreen() as tmux:
                script = ('stty rows %d cols %d; "$@"; s=$?; stty rows 25 cols 80; '
                          'stty -a | grep -o " -*echo " | head -1; printf "[exit %%d]" $s; exec sleep 600'
                          % (rows, columns))
                e = {"LANG": "C.UTF-8"}
                e.update(t.env())
                tmux.start(["sh", "-c", script, "sh", BIN, "true"],
                           env=e)
                self.assertEqual(self.finish(tmux), 0, (rows, columns))
                text = self.after.text()
                self.assertNotIn("═", text)
                for line in ["   KORVEX! V2.6", "Processing all Subs", "\\a", "Finished!", " echo"]:
                    self.assertIn(line, self.after.rows(), (rows, columns, text))

    def test_a_size_beyond_a_thousand_during_the_run_gets_lines(self):
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            gate = os.path.join(t.base, "gate")
            self.start(tmux, [gated(gate)], tree=t)
            tmux.wait_for(lambda s: self.window(s, 3)[4] == "\\")
            # The kernel's idea of the size, far beyond the pane's own.
            subprocess.run(["stty", "-F", tmux.info("#{pane_tty}"), "rows", "1200", "cols", "80"],
                           check=True)
            open(gate, "w").close()
            self.assertEqual(self.finish(tmux), 0)
            after = self.after
            self.assert_title(after, 2)
            self.assertNotIn("═", after.text())
            self.assertEqual(after.rows()[2:4], ["\\a", "Finished!"])


    def test_rows_a_command_wrapped_stay_rows_of_their_own(self):
        """tmux marks the row a command's line wrapped out of and keeps the
        mark under what is drawn over it later: a wider terminal then joins
        that row with the next. The program draws such rows again after the
        command (erased first, which clears the mark), so that narrowed and
        widened while the next command runs, every row of the frame is still
        its own, the command's text in place."""
        line = "".join(str(i % 10) for i in range(100))
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            gate = os.path.join(t.base, "gate")
            where = os.path.join(t.base, "tty")
            # The root's command writes a line longer than the terminal is
            # wide, from the window's second column: 79 cells, then 21 on the
            # next row, from over the frame's left side.
            self.start(tmux, ['if [ "$PWD" = "$KORVEX_DRIVE" ]; then echo %s; exit; fi; '
                              "tty > '%s.new'; mv '%s.new' '%s'; while [ ! -e '%s' ]; do sleep 0.02; done"
                              % (line, where, where, where, gate)], tree=t,
                       before=["line %02d" % i for i in range(1, 13)])
            wait_file(where)
            with open(where) as f:
                terminal = f.read().strip()
            snap = tmux.wait_for(lambda s: s.find(line[:20]))
            y = snap.find(line[:20])[1]
            self.assertEqual(snap.row(y), "║" + line[:79], snap.render())
            self.assertEqual(snap.row(y + 1), line[79:] + " " * 58 + "║", snap.render())
            # No row is marked as going on in the next: tmux's joined capture
            # shows every row as it is.
            joined = tmux.tmux("capture-pane", "-p", "-J", "-t", "main").split("\n")
            self.assertEqual([r.rstrip() for r in joined[:25]], snap.rows())
            before = snap.rows()
            for width in (60, 100):
                resize(tmux, width, 25)
                deadline = time.monotonic() + 10
                while subprocess.run(["stty", "-F", terminal, "size"], stdout=subprocess.PIPE,
                                     text=True).stdout.split() != ["25", str(width)]:
                    self.assertLess(time.monotonic(), deadline, "the command's terminal keeps its size")
                    time.sleep(0.01)
            # While the command runs the terminal alone has moved the rows:
            # split at 60 columns, each is whole again at 100, and none is
            # joined with the next.
            self.assertEqual(tmux.wait_for(lambda s: s.width == 100).rows(), before)
            open(gate, "w").close()
            self.assertEqual(self.finish(tmux), 0)
            self.assert_restored(tmux)


if __name__ == "__main__":
    unittest.main()
