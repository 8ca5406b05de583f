"""The terminal between commands: keys typed during a run reach the shell
afterwards, modes a command leaves on are set back when the terminal comes
back and at the end, commands write in the window's colours, and a terminal
that answers late costs little and shows nothing of its late answers."""
import os
import re
import sys
import time
import unittest

from support import BLACK, GREY, UTF8, Screen
from tmuxscreen import TmuxScreen
from trees import BIN, Tree

RED = 4


class TypedAhead(Screen):
    def test_keys_typed_during_a_run_reach_the_shell_afterwards(self):
        # Each command writes (so the program asks for the cursor after it and
        # reads what was typed with the answer), then waits at a gate of its
        # own; a part of a line is typed while each command runs, the rest
        # after the end.
        with Tree(["a/", "b/", "c/"]) as t, TmuxScreen() as tmux:
            gates = os.path.join(t.base, "gates")
            os.mkdir(gates)
            wait = ("echo x; : > '%s'/$$; while [ ! -e '%s'/$$.go ]; do sleep 0.02; done"
                    % (gates, gates))
            e = dict(UTF8)
            e.update(t.env())
            # After the program, the shell reads one line and shows it.
            script = ('trap : INT QUIT; "$@"; printf "[exit %d]" $?; '
                      'read -r line; printf "[got %s]" "$line"; exec sleep 600')
            tmux.start(["sh", "-c", script, "sh", BIN, wait], env=e)

            def waiting(_):
                names = os.listdir(gates)
                return [n for n in names if not n.endswith(".go") and n + ".go" not in names]

            typed = ["echo", " he", "llo", " wo", "rld"]
            for part in typed[:4]:
                tmux.wait_for(waiting)
                tmux.send_text(part)
                # The terminal echoes it while the command runs: it has arrived.
                tmux.wait_for(part.strip())
                open(os.path.join(gates, waiting(None)[0] + ".go"), "w").close()
            tmux.send_text(typed[4])  # in the final pause, or after the end
            tmux.send_keys("Enter")
            snap = tmux.wait_for(lambda s: "[got " in s.text(), timeout=20)
            self.assertIn("[got echo hello world]", snap.text(), snap.render())


class ModesLeftOn(Screen):
    def assert_borders(self, snap, T):
        self.assertEqual(snap.row(T), "╔" + "═" * 78 + "╗", snap.render())
        self.assertEqual(snap.row(T + 10), "╚" + "═" * 78 + "╝", snap.render())
        for y in range(T + 1, T + 10):
            self.assertEqual(snap.cell(80, y).text, "║", "row %d\n%s" % (y, snap.render()))

    def test_modes_a_command_leaves_on_are_set_back(self):
        # The first command turns on insert mode, application cursor keys and
        # keypad, autowrap off, and leaves the alternate screen on with text
        # on it; the program's next output must land on the normal screen
        # where the command left its cursor there, each glyph in its cell.
        modes = r"printf 'one\n\033[4h\033[?1h\033=\033[?7l\033[?1049hALT\033[2;2H'"
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            command = 'if [ "$PWD" = "%s" ]; then %s; else echo two; fi' % (t.root, modes)
            self.start(tmux, [command], tree=t)
            snap = tmux.wait_for("Finished!")
            T = 3
            order = [p for p, _ in t.expected_order()]
            self.assertNotIn("ALT", snap.text(), "the alternate screen is left\n" + snap.render())
            self.assert_borders(snap, T)
            self.assertEqual([snap.find(text) for text in (order[0], "one", order[1], "two", "Finished!")],
                             [(2, T + 5), (2, T + 6), (1, T + 7), (2, T + 8), (1, T + 9)],
                             snap.render())
            self.assertEqual(self.finish(tmux), 0)
            self.assertEqual(tmux.info("#{alternate_on} #{insert_flag} #{keypad_cursor_flag} "
                                       "#{keypad_flag} #{wrap_flag}"), "0 0 0 0 1")
            self.assert_restored(tmux)

    def test_origin_mode_a_command_leaves_on_is_set_back(self):
        # Origin mode in a scroll region of the command's own: the command's
        # cursor ends at the region's top (row 5), where the program goes on,
        # drawing in screen coordinates again.
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            command = ('if [ "$PWD" = "%s" ]; then printf "one\\n\\033[5;8r\\033[?6h"; fi'
                       % t.root)
            self.start(tmux, [command], tree=t)
            snap = tmux.wait_for("Finished!")
            T = 3
            order = [p for p, _ in t.expected_order()]
            self.assert_borders(snap, T)
            self.assertEqual([snap.find(text) for text in (order[1], "Finished!")],
                             [(1, 5), (2, 6)], snap.render())
            self.assertEqual(self.finish(tmux), 0)
            self.assertEqual(tmux.info("#{origin_flag}"), "0")
            self.assert_restored(tmux)


class Colours(Screen):
    def test_commands_write_in_the_colours_of_the_window(self):
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            command = ('if [ "$PWD" = "%s" ]; then echo plain; else printf "\\033[31mred\\n"; fi'
                       % t.root)
            self.start(tmux, [command], tree=t)
            snap = tmux.wait_for("Finished!")
            T = 3
            x, y = snap.find("plain")
            for i in range(5):
                c = snap.cell(x + i, y)
                self.assertEqual((c.fg, c.bg), (GREY, BLACK), "plain: %d\n%s" % (i, snap.render()))
            # A command's own colours are its own; the program's next text
            # is in the window's colours all the same.
            x, y = snap.find("red")
            self.assertEqual(snap.cell(x, y).fg, RED)
            x, y = snap.find("Finished!")
            self.assertNotEqual(snap.cell(x, y).fg, RED)
            self.assertEqual(snap.cell(x, y).bg, BLACK)
            self.assertEqual(self.finish(tmux), 0)
            self.assert_restored(tmux)


class LateAnswers(Screen):
    def test_a_terminal_that_answers_late(self):
        # After the start, one answer (to the question after the root's
        # command) reaches the program 1.5 s late, while the third command
        # runs; later answers come at once again. The unanswered question
        # costs a second, the next ones little; the late answer never shows
        # on the screen and is never taken for the answer to a later question
        # (the third command moves the cursor down a row, and the next path
        # stands there).
        with Tree(["d0/", "d1/", "d2/"]) as t, TmuxScreen() as tmux:
            e = dict(UTF8)
            e.update(t.env())
            slow = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slowterm.py")
            order = [p for p, _ in t.expected_order()]
            third = t.expected_order()[2][1]
            # Every command writes to the terminal without moving the cursor;
            # the third takes a while and moves it down a row.
            command = ('if [ "$PWD" = "%s" ]; then sleep 1.2; printf "\\n\\033[C"; fi; '
                       'printf "\\033[0m"' % third)
            script = 'trap : INT QUIT; "$@"; printf "[exit %d]" $?; exec sleep 600'
            begun = time.monotonic()
            tmux.start(["sh", "-c", script, "sh", sys.executable, slow, "--answers", "2",
                        "--late", "1", "--delay", "1.5", "--", BIN, command], env=e)
            answer = re.compile(r"\[[0-9]+;[0-9]+R|\[\?[0-9;]*c|\^\[")
            shown = []

            def finished(snap):
                if answer.search(snap.text()):
                    shown.append(snap.render(colours=False))
                return "Finished!" in snap.text()
            snap = tmux.wait_for(finished, timeout=30)
            T = 3
            self.assertEqual(self.window(snap, T), [
                "", "Reading Sub Directory System", "Processing all Subs"] + order[:3] + [""] +
                order[3:] + ["Finished!"], snap.render())
            self.assertEqual(self.finish(tmux, timeout=30), 0)
            took = time.monotonic() - begun
            self.assertEqual(shown, [])
            self.assertIsNone(answer.search(self.after.text()), self.after.render())
            # The second and the pause; each command at a second would be
            # four more.
            self.assertLess(took, 5.5)


if __name__ == "__main__":
    unittest.main()
