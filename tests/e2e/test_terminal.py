"""The terminal between commands: keys typed during a run reach the shell
afterwards, modes a command leaves on are set back when the terminal comes
back and at the end, and commands write in the window's colours."""
import os
import unittest

from test_screen import BLACK, GREY, UTF8, Screen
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


if __name__ == "__main__":
    unittest.main()
