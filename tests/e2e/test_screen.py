"""The program in a real terminal: the title, the frame and the output window
as a person sees them, the roads of a run, and the screen after the end."""
import os
import unittest

from support import BLACK, BLUE, GREY, PROMPT, WHITE, YELLOW, Screen
from tmuxscreen import TmuxScreen
from trees import Tree


def lines(n, fmt="line %02d"):
    return [fmt % i for i in range(1, n + 1)]


class FramePlacement(Screen):
    def test_usage_screen_below_a_cursor_high_on_the_screen(self):
        with TmuxScreen() as tmux:
            self.start(tmux, [], before=lines(3))  # the cursor starts on row 4
            snap = tmux.wait_for(PROMPT)
            T = 6
            self.assertEqual(snap.rows()[:3], lines(3))
            self.assertEqual(snap.row(4), "")
            self.assert_title(snap, 5)
            self.assert_frame(snap, T)
            self.assertEqual(self.window(snap, T), [
                "KORVEX ? - for help", "",
                "ERROR : No Specified Command!",
                "Please Re-execute using the following form :",
                "KORVEX \"command\"",
                PROMPT, "", "", ""])
            self.assertEqual(self.colour(snap, T, 1), (WHITE, BLACK))
            self.assertEqual(self.colour(snap, T, 3), (GREY, BLACK))
            self.assertEqual(self.colour(snap, T, 6), (YELLOW, BLACK))
            self.assertEqual(self.colour(snap, T, 9, 78), (GREY, BLACK))
            self.assertEqual(snap.cursor, (2 + len(PROMPT), T + 6))
            self.assertEqual(snap.row(T + 11), "")
            tmux.send_keys("x")
            self.assertEqual(self.finish(tmux), 1)
            after = self.after
            # The frame's rows are gone; the title and the rows above stay.
            self.assertEqual(after.rows()[:4], lines(3) + [""])
            self.assert_title(after, 5)
            self.assertEqual(after.rows()[5:], [""] * 20, after.render())
            self.assertEqual(self.marker, (1, T))
            self.assert_restored(tmux)

    def test_cursor_on_the_last_row_scrolls_the_screen(self):
        with TmuxScreen() as tmux:
            self.start(tmux, [], before=lines(24))  # the cursor starts on row 25
            snap = tmux.wait_for(PROMPT)
            self.assertEqual(snap.rows()[:12], lines(24)[13:] + [""])
            self.assert_title(snap, 13)
            self.assert_frame(snap, 14)
            # Row 25 lies below the frame, blank in the terminal's own colours
            # (the screen scrolled it in: a shell's row).
            for x in (1, 40, 80):
                self.assertEqual((snap.cell(x, 25).bg, snap.row(25)), (None, ""))
            tmux.send_keys("Enter")
            self.assertEqual(self.finish(tmux), 1)
            after = self.after
            self.assertEqual(after.rows()[:12], lines(24)[13:] + [""])
            self.assert_title(after, 13)
            # Rows 14 to 25 end blank in the terminal's own colours, never in
            # the bottom-left corner's (the screen memory's rule would leave
            # white-on-blue rows below the prompt).
            for y in range(14, 26):
                self.assertEqual(after.row(y), "")
                for x in (20, 80):  # column 1 of row 14 holds the status marker
                    self.assertEqual((after.cell(x, y).fg, after.cell(x, y).bg), (None, None), y)
            self.assert_restored(tmux)

    def test_a_tall_screen_keeps_its_top_rows(self):
        with TmuxScreen(80, 50) as tmux:
            self.start(tmux, [], before=lines(45))
            snap = tmux.wait_for(PROMPT)
            T = 39  # the frame ends on row 49, above the last row
            self.assert_frame(snap, T)
            top = snap.rows()[:11]
            tmux.send_keys("q")
            self.assertEqual(self.finish(tmux), 1)
            after = self.after
            self.assertEqual(after.rows()[:11], top)
            self.assert_title(after, T - 1)
            self.assertNotIn("═", after.text())
            self.assert_restored(tmux)

    def test_a_narrow_screen_gets_a_frame_as_wide_as_itself(self):
        with TmuxScreen(60, 25) as tmux:
            self.start(tmux, [])
            snap = tmux.wait_for(PROMPT)
            self.assert_frame(snap, 3, width=60)
            self.assertEqual(self.window(snap, 3, width=60)[2], "ERROR : No Specified Command!")
            tmux.send_keys("q")
            self.assertEqual(self.finish(tmux), 1)


    def test_a_screen_too_small_for_the_frame_gets_plain_lines(self):
        for width, height in [(19, 25), (80, 12)]:
            with Tree(["a/"]) as t, TmuxScreen(width, height) as tmux:
                self.start(tmux, ["true"], tree=t)
                self.assertEqual(self.finish(tmux), 0)
                text = self.after.text()
                self.assertNotIn("═", text)
                self.assertNotIn("║", text)
                flat = text.replace("\n", "")
                for line in ["   KORVEX! V2.6", "KORVEX ? - for help", "Processing all Subs",
                             "\\a", "Finished!"]:
                    self.assertIn(line, flat, (width, height))
                self.assertEqual(flat.count("Reading Sub Directory System"), 1)


class Run(Screen):
    def test_the_overview_road_on_the_screen(self):
        with Tree(["DOS/UTIL/", "GAMES/"]) as t, TmuxScreen() as tmux:
            order = [p for p, _ in t.expected_order()]
            self.start(tmux, [t.log_command()], tree=t)
            snap = tmux.wait_for("Finished!")
            T = 3
            self.assert_frame(snap, T)
            self.assertEqual(self.window(snap, T), [
                "KORVEX ? - for help", "",
                "Reading Sub Directory System",
                "Processing all Subs"] + order + ["Finished!"])
            self.assertEqual(self.colour(snap, T, 3), (WHITE, BLACK))
            self.assertEqual(self.colour(snap, T, 4), (WHITE, BLACK))
            self.assertEqual(self.colour(snap, T, 5), (GREY, BLACK))
            self.assertEqual(self.colour(snap, T, 9), (YELLOW, BLACK))
            self.assertEqual(snap.cursor, (2 + len("Finished!"), T + 9))
            self.assertEqual(self.finish(tmux), 0)
            self.assertEqual(len(t.ran_in()), 4)
            after = self.after
            self.assert_title(after, 2)
            self.assertEqual(after.rows()[2:], [""] * 23)
            self.assert_restored(tmux)

    def test_each_path_is_printed_before_its_command_runs(self):
        # The root's command waits for a gate: until it opens, the window shows
        # the root's path and no other, and the progress row is overwritten.
        with Tree(["a-rather-long-directory-name/", "b/"]) as t, TmuxScreen() as tmux:
            gate = os.path.join(t.base, "gate")
            self.start(tmux, ["while [ ! -e '%s' ]; do sleep 0.02; done" % gate], tree=t)
            T = 3
            snap = tmux.wait_for(lambda s: self.window(s, T)[4] == "\\")
            rows = self.window(snap, T)
            self.assertEqual(rows[3], "Processing all Subs")
            self.assertEqual(rows[5:], ["", "", "", ""])
            open(gate, "w").close()
            snap = tmux.wait_for("Finished!")
            self.assertEqual(self.window(snap, T)[4:],
                             [p for p, _ in t.expected_order()] + ["Finished!", ""])
            self.assertEqual(self.finish(tmux), 0)

    def test_many_paths_scroll_inside_the_window(self):
        with Tree(["d%02d/" % i for i in range(20)]) as t, TmuxScreen() as tmux:
            order = [p for p, _ in t.expected_order()]
            self.start(tmux, ["true"], tree=t, before=["above"])
            snap = tmux.wait_for("Finished!")
            T = 4
            self.assertEqual(snap.row(1), "above")
            self.assert_title(snap, 3)
            self.assert_frame(snap, T)
            self.assertEqual(self.window(snap, T), order[-8:] + ["Finished!"])
            self.assertEqual(self.finish(tmux), 0)

    def test_command_output_goes_to_the_terminal_where_the_cursor_is(self):
        with Tree([]) as t, TmuxScreen() as tmux:
            self.start(tmux, ["echo HELLO"], tree=t)
            snap = tmux.wait_for("Finished!")
            T = 3
            # The command's line stands below the root's path, from column 1
            # (it ignores the window), and "Finished!" follows on the next row.
            hello = snap.find("HELLO")
            self.assertEqual(hello, (2, T + 6), snap.render())
            self.assertEqual(snap.find("Finished!"), (1, T + 7))
            self.assertEqual(self.finish(tmux), 0)

    def test_a_name_with_escape_sequences_shows_as_glyphs(self):
        with Tree([]) as t, TmuxScreen() as tmux:
            os.mkdir(t.path(b"\x1b]0;x\x07\x1b[2Jred\x1b[31m\ttab"))
            self.start(tmux, ["true"], tree=t)
            snap = tmux.wait_for("Finished!")
            self.assertEqual(self.window(snap, 3)[5], "\\←]0;x•←[2Jred←[31m○tab")
            self.assertEqual(self.finish(tmux), 0)


PAGE_1 = [
    "KORVEX ? - for help", "",
    "KORVEX V2.6 On-Line Help", "",
    "KORVEX is quite simple actually.",
    "All it does is execute the command passed on the command",
    "line in every subdirectory on the default hard drive.",
    PROMPT, ""]
PAGE_2 = [
    "Pass the command within \"'s if the command is more then",
    "one word.", "",
    "Examples :",
    "   KORVEX DIR",
    "   KORVEX \"DIR /P\"",
    "   KORVEX \"DS NED > NUL\"   - Personal favorite!",
    PROMPT, ""]


class Help(Screen):
    def test_both_pages_as_a_person_sees_them(self):
        for arg in ["?", "--help"]:
            with TmuxScreen() as tmux:
                self.start(tmux, [arg])
                snap = tmux.wait_for(PROMPT)
                T = 3
                self.assertEqual(self.window(snap, T), PAGE_1, arg)
                self.assertEqual(self.colour(snap, T, 1), (WHITE, BLACK))
                for row in (3, 5, 6, 7):
                    self.assertEqual(self.colour(snap, T, row), (GREY, BLACK), row)
                self.assertEqual(self.colour(snap, T, 8), (YELLOW, BLACK))
                self.assertEqual(snap.cursor, (2 + len(PROMPT), T + 8))
                tmux.send_keys("Enter")
                snap = tmux.wait_for("Examples :")
                self.assertEqual(self.window(snap, T), PAGE_2)
                self.assertEqual(self.colour(snap, T, 1), (GREY, BLACK))
                self.assertEqual(self.colour(snap, T, 8), (YELLOW, BLACK))
                self.assertEqual(snap.cursor, (2, T + 9))
                tmux.send_keys("x")
                self.assertEqual(self.finish(tmux), 0)
                after = self.after
                self.assert_title(after, 2)
                self.assertEqual(after.rows()[2:], [""] * 23)
                self.assert_restored(tmux)

    def test_an_extended_key_answers_both_prompts(self):
        for key in ["Up", "F1"]:
            with TmuxScreen() as tmux:
                self.start(tmux, ["?x"])
                tmux.wait_for(PROMPT)
                tmux.send_keys(key)
                self.assertEqual(self.finish(tmux), 0, key)

    def test_ctrl_c_at_the_prompts_is_a_key(self):
        with TmuxScreen() as tmux:
            self.start(tmux, ["?"])
            tmux.wait_for(PROMPT)
            tmux.send_keys("C-c")
            tmux.wait_for("Examples :")
            tmux.send_keys("C-c")
            self.assertEqual(self.finish(tmux), 0)
            self.assertNotIn("Control BREAK", self.after.text())


class Errors(Screen):
    def test_an_interpreter_that_cannot_start_leaves_its_reason(self):
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            self.start(tmux, ["true"], tree=t, env={"COMSPEC": "/no/such/shell"})
            self.assertEqual(self.finish(tmux), 1)
            after = self.after
            self.assert_title(after, 2)
            self.assertTrue(after.row(3).startswith("korvex: Cannot start the command interpreter"),
                            after.render())
            self.assertIn("/no/such/shell", after.row(3))
            self.assert_restored(tmux)

    def test_skipped_directories_are_summed_up_after_the_end(self):
        with Tree(["keep/", "gone/"]) as t, TmuxScreen() as tmux:
            cmd = "rm -rf '%s'" % t.path("gone")
            self.start(tmux, [cmd], tree=t)
            snap = tmux.wait_for("Finished!")
            self.assertIn("Cannot enter \\gone: No such file or directory", self.window(snap, 3))
            self.assertEqual(self.finish(tmux), 0)
            after = self.after
            self.assert_title(after, 2)
            # One line, wrapped at the screen's edge.
            self.assertEqual((after.row(3).ljust(after.width) + after.row(4)).rstrip(),
                             "korvex: 1 directory could not be entered or read "
                             "(first: \\gone: No such file or directory)")
            self.assert_restored(tmux)


if __name__ == "__main__":
    unittest.main()
