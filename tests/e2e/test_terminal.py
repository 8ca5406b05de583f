"""The terminal between commands: keys typed during a run reach the shell
afterwards, modes a command leaves on are set back when the terminal comes
back and at the end, commands write in the window's colours, and a terminal
that answers late costs little and shows nothing of its late answers. Each
command runs on a terminal of the program's own: what it writes is followed
there (the program asks nothing after it), Ctrl-C typed there is told from a
command's own SIGINT, its questions get their answers, and a stop of the
program alone leaves the frame sound."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from support import BLACK, GREY, HEAD, MESSAGE, UTF8, Screen
import test_jobcontrol
from tmuxscreen import TmuxScreen
from trees import BIN, BUILD_DIR, Tree

SLOWTERM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slowterm.py")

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


class TypedDuringARun(Screen):
    def test_keys_typed_during_ls_reach_the_shell_in_order(self):
        # Keys typed one by one while commands run and between them (each
        # goes to the command's terminal or waits in the program for the
        # next one; the run lasts seconds, the typing a fraction of one):
        # the shell gets the whole line, in order.
        names = ["d%03d/" % i for i in range(150)]
        with Tree(names) as t, TmuxScreen() as tmux:
            e = dict(UTF8)
            e.update(t.env())
            script = ('trap : INT QUIT; "$@"; printf "[exit %d]" $?; '
                      'IFS= read -r line; printf "[got %s]" "$line"; exec sleep 600')
            tmux.start(["sh", "-c", script, "sh", BIN, "ls; sleep 0.01"], env=e)
            tmux.wait_for("Processing all Subs")
            typed = "echo the quick brown fox 0123456789"
            for c in typed:
                tmux.send_text(c)
                time.sleep(0.002)
            snap = tmux.wait_for("[exit ", timeout=60)
            self.assertIn("[exit 0]", snap.text(), snap.render())
            tmux.send_keys("Enter")
            snap = tmux.wait_for(lambda s: "[got " in s.text())
            self.assertIn("[got %s]" % typed, snap.text(), snap.render())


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


    def test_origin_mode_left_on_where_the_cursor_is_asked(self):
        # Origin mode on over the whole screen, the cursor moved to row 10,
        # then a glyph whose width terminals disagree on: the cursor is asked,
        # and origin mode goes off only after the answer (its reset homes the
        # cursor). The next path follows the glyph; title and frame intact.
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            command = ('if [ "$PWD" = "%s" ]; then printf "x\\033[?6h\\033[10;5H\\360\\237\\230\\200"; fi'
                       % t.root)
            self.start(tmux, [command], tree=t)
            snap = tmux.wait_for("Finished!")
            T = 3
            order = [p for p, _ in t.expected_order()]
            self.assert_title(snap, T - 1)
            self.assert_borders(snap, T)
            self.assertEqual(snap.find(order[1]), (7, 10), snap.render())
            self.assertEqual(self.finish(tmux), 0)
            self.assertEqual(tmux.info("#{origin_flag}"), "0")

    def test_the_end_sets_back_only_what_is_left_changed(self):
        # The first command leaves keypad and cursor-key modes on: they are
        # set back after it. The end then sends no mode resets at all (one
        # sent blindly is not free: Emacs' term.el counts columns wrong
        # after DECKPNM), only what the program itself set.
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            command = ('if [ "$PWD" = "%s" ]; then printf "one\\033=\\033[?1h\\n"; else echo two; fi'
                       % t.root)
            self.start(tmux, [command], tree=t, record=True)
            self.assertEqual(self.finish(tmux), 0)
            self.assertEqual(tmux.info("#{keypad_cursor_flag} #{keypad_flag}"), "0 0")
            recorded = tmux.recorded()
        between, _, end = recorded.rpartition(b"Finished!")
        self.assertIn(b"\x1b>", between.split(b"one", 1)[1])
        end = end.split(b"[exit", 1)[0]
        self.assertTrue(end.endswith(b"\x1b7\x1b[1;25r\x1b8\x1b[0m\x1b[?25h"), end)
        for reset in (b"\x1b>", b"\x1b[?1l", b"\x1b[?7h", b"\x1b[4l"):
            self.assertNotIn(reset, end)


class Colours(Screen):
    def test_a_cursor_left_below_the_frame_leaves_nothing_after_the_end(self):
        # Started low, the frame ends on row 24; the last command leaves its
        # cursor on row 25, below the frame. "Finished!" goes where the
        # program's text may go (its first letter on the bottom border, as
        # after any command that ends on that row), and the end leaves no
        # piece of it: every row below the shell's marker blank, uncoloured.
        with Tree(["a/b/c/"]) as t, TmuxScreen() as tmux:
            self.start(tmux, ['printf "hi\\n\\n"'], tree=t, before=["%d" % i for i in range(1, 20)])
            snap = tmux.wait_for("inished!")
            self.assertEqual(snap.row(24)[1:], "═" * 78 + "╝", snap.render())
            self.assertEqual(snap.row(25), "", snap.render())
            self.assertEqual(self.finish(tmux), 0)
            x, y = self.marker
            for row in range(y + 1, 26):
                self.assertEqual(self.after.row(row), "", self.after.render())
                for col in (1, 2):
                    c = self.after.cell(col, row)
                    self.assertEqual((c.fg, c.bg), (None, None), "row %d\n%s" % (row, self.after.render()))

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


def descendants(pid):
    children = subprocess.run(["pgrep", "-P", str(pid)], stdout=subprocess.PIPE,
                              text=True).stdout.split()
    return [int(c) for c in children] + [d for c in children for d in descendants(c)]


def program_modes(tmux):
    """The modes (stty -a) of the terminal the program of this pane writes
    to (other tests run it too), or "" before it runs."""
    pids = [p for p in descendants(tmux.info("#{pane_pid}"))
            if os.path.realpath("/proc/%d/exe" % p) == os.path.realpath(BIN)]
    try:
        device = os.readlink("/proc/%d/fd/1" % pids[0])
    except (IndexError, OSError):
        return ""
    return subprocess.run(["stty", "-F", device, "-a"], stdout=subprocess.PIPE, text=True).stdout


class SlowStart(Screen):
    ANSWER = re.compile(r"\[[0-9]+;[0-9]+R|\[\?[0-9;]*c|\^\[|\[\?1;2")

    def test_a_slow_links_start_answer_gives_the_window_and_stays_unseen(self):
        # The start's answer comes 1.5 s or 3 s late, or its first part in
        # time and the rest 1.5 s late (cut inside the attributes reply, or
        # after the cursor report: taken for a terminal that answers the
        # report alone, and the attributes come during the first command),
        # while a line is typed: the frame stands below the cursor as on a
        # fast link, no piece of the answer shows, and the shell afterwards
        # (on the same slow terminal) reads the typed line and nothing else.
        cases = [("1.5 s", ["--delay", "1.5"]), ("3 s", ["--delay", "3"]),
                 ("cut, 1.5 s", ["--delay", "1.5", "--late-from", "11"]),
                 ("report alone, then attributes", ["--delay", "1.5", "--late-from", "6"])]
        answer = self.ANSWER
        for name, link in cases:
            with self.subTest(name), Tree(["a/"]) as t, TmuxScreen() as tmux:
                e = dict(UTF8)
                e.update(t.env())
                script = ('"$@"; s=$?; read -r -t 2 x; printf "[%s][exit %d]" "$x" $s; '
                          'read -t 1 y; printf "[%s]" "$y"')
                tmux.start(["sh", "-c", 'trap : INT QUIT; "$@"; exec sleep 600', "sh",
                            sys.executable, SLOWTERM, "--answers", "0", "--late", "1"] + link +
                           ["--", "bash", "-c", script, "bash", BIN, "sleep 0.8"], env=e)
                # Typed while the program waits for the answer (its terminal
                # raw); the line's end after the run.
                tmux.wait_for(lambda _: "-icanon" in program_modes(tmux))
                tmux.send_text("typed")
                shown = []

                def running(snap):
                    if answer.search(snap.text()):
                        shown.append(snap.render(colours=False))
                    return "Finished!" in snap.text()
                snap = tmux.wait_for(running, timeout=20)
                order = [p for p, _ in t.expected_order()]
                # The command's terminal echoes the keys it was given.
                self.assert_title(snap, 2)
                self.assert_frame(snap, 3)
                self.assertEqual(self.window(snap, 3)[2:7],
                                 ["Reading Sub Directory System", "Processing all Subs", order[0],
                                  "typed" + order[1], "Finished!"], snap.render())
                tmux.send_keys("Enter")
                snap = tmux.wait_for(lambda s: re.search(r"\[exit \d+\]\[", s.text()), timeout=20)
                self.assertEqual(shown, [])
                self.assertIn("[typed][exit 0][]", snap.text(), snap.render())
                self.assertIsNone(answer.search(snap.text()), snap.render())

    def start_held(self, tmux, t, command, hold):
        """Runs the program on a link (slowterm.py) that holds its start's
        question until the file hold exists, in a shell that afterwards
        shows the program's status, whether the terminal's modes are as it
        found them, and then a line it reads."""
        e = dict(UTF8)
        e.update(t.env())
        script = ('trap : INT QUIT; m=$(stty -g); "$@"; s=$?; '
                  '[ "$(stty -g)" = "$m" ] && m=same || m=changed; '
                  'printf "[exit %d][%s]" $s "$m"; read -r -t 10 x; printf "[got %s]" "$x"')
        tmux.start(["sh", "-c", 'trap : INT QUIT; "$@"; exec sleep 600', "sh", sys.executable,
                    SLOWTERM, "--hold", hold, "--", "bash", "-c", script, "bash", BIN, command], env=e)

    def watch(self, tmux, what, shown, timeout=30):
        """Waits for what (a text), keeping each screen that shows a piece
        of an answer."""
        def seen(snap):
            if self.ANSWER.search(snap.text()):
                shown.append(snap.render(colours=False))
            return what in snap.text()
        return tmux.wait_for(seen, timeout=timeout)

    def test_keys_that_make_signals_during_the_wait_make_them(self):
        # Ctrl-C typed while the program waits for its start's answer (keys
        # typed before it) is the break: once the answer has come, in the
        # window; when the wait is over first, in line mode. Ctrl-\ ends the
        # program as SIGQUIT. No command runs, the keys typed before go back
        # to the shell, the modes are as found, and nothing of the answer
        # shows.
        cases = [("Ctrl-C, the window", "C-c", False, 1), ("Ctrl-C, line mode", "C-c", True, 1),
                 ("Ctrl-\\", "C-\\", False, 128 + signal.SIGQUIT)]
        for name, key, line_mode, status in cases:
            with self.subTest(name), Tree(["a/"]) as t, TmuxScreen() as tmux:
                hold = os.path.join(t.base, "hold")
                self.start_held(tmux, t, t.log_command(), hold)
                tmux.wait_for(lambda _: "-icanon" in program_modes(tmux))
                tmux.send_text("typed")
                tmux.send_keys(key)
                if line_mode:
                    # The wait is over: the answer will come late.
                    tmux.wait_for(lambda _: " icanon" in program_modes(tmux), timeout=20)
                # The keys are on their way before the question.
                open(hold, "w").close()
                shown = []
                if status == 1:
                    snap = self.watch(tmux, MESSAGE, shown)
                    if line_mode:
                        self.assertNotIn("═", snap.text(), snap.render())
                        self.assertEqual(snap.rows()[:3], ["   KORVEX! V2.6", "KORVEX ? - for help",
                                                           MESSAGE], snap.render())
                    else:
                        self.assert_frame(snap, 3)
                        self.assertEqual(self.window(snap, 3)[:4],
                                         ["KORVEX ? - for help", "", MESSAGE, ""], snap.render())
                self.watch(tmux, "[exit ", shown)
                tmux.send_keys("Enter")
                snap = self.watch(tmux, "[got ", shown)
                # (The line read ends where Enter was echoed.)
                self.assertIn("[exit %d][same]\n[got typed]" % status, snap.text(), snap.render())
                self.assertEqual(t.ran_in(), [])
                self.assertEqual(shown, [])

    def test_an_answer_after_the_wait_reaches_neither_commands_nor_the_shell(self):
        # The start's answer comes once its wait is over (line mode), while
        # the program runs: it does not show as the terminal's echo, and the
        # shell afterwards reads only what was typed during the wait.
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            hold = os.path.join(t.base, "hold")
            self.start_held(tmux, t, "sleep 0.5", hold)
            tmux.wait_for(lambda _: "-icanon" in program_modes(tmux))
            tmux.send_text("typed")
            tmux.wait_for(lambda _: " icanon" in program_modes(tmux), timeout=20)
            open(hold, "w").close()
            shown = []
            snap = self.watch(tmux, "Finished!", shown)
            order = [p for p, _ in t.expected_order()]
            self.assertEqual(snap.rows()[:8], HEAD + order + ["Finished!"], snap.render())
            self.watch(tmux, "[exit ", shown)
            tmux.send_keys("Enter")
            snap = self.watch(tmux, "[got ", shown)
            self.assertIn("[exit 0][same]\n[got typed]", snap.text(), snap.render())
            self.assertEqual(shown, [])


class KeysWhileAnAnswerIsAwaited(Screen):
    def test_keys_that_make_signals_during_the_question_after_a_command_make_them(self):
        # The first command writes a glyph whose width terminals disagree
        # on, so the program asks for the cursor after it; keys typed during
        # the command reach the program while it waits for that answer (the
        # link holds them until the question). Ctrl-C is the break, Ctrl-\
        # ends the program as SIGQUIT, Ctrl-Z stops it (here, in a group
        # that no shell controls, it goes on at once and the run with it).
        # The keys typed before go back to the shell, no control byte with
        # them, the modes are as found, and nothing of the answer shows.
        cases = [("Ctrl-C", "C-c", "\x03", 1, 1), ("Ctrl-\\", "C-\\", "\x1c", 128 + signal.SIGQUIT, 1),
                 ("Ctrl-Z", "C-z", "\x1a", 0, 2)]
        for name, key, byte, status, ran in cases:
            with self.subTest(name), Tree(["a/"]) as t, TmuxScreen() as tmux:
                gate = os.path.join(t.base, "gate")
                held = os.path.join(t.base, "held")
                command = ('%s; if [ "$PWD" = "%s" ]; then printf "\\360\\237\\230\\200"; '
                           'while [ ! -e "%s" ]; do sleep 0.02; done; fi' % (t.log_command(), t.root, gate))
                self.start(tmux, t, command, ["--keys-at", "2", "--held", held])
                tmux.wait_for(lambda _: len(t.ran_in()) == 1)
                tmux.send_text("typed")
                tmux.send_keys(key)

                def holding(_):
                    if not os.path.exists(held):
                        return False
                    with open(held, "rb") as f:
                        return f.read() == ("typed" + byte).encode()
                tmux.wait_for(holding)
                open(gate, "w").close()
                self.finished(tmux, status, ran, t)

    def test_keys_that_make_signals_after_a_command_while_its_answer_is_awaited(self):
        # A command asks the terminal for its cursor and ends; the link
        # holds the question (and all after it), and the start's answer came
        # late, so the program waits seconds for the command's answer. Keys
        # typed then (once the command has ended and the program waits on
        # the terminal alone) act as between commands, the keys before them
        # go back to the shell.
        cases = [("Ctrl-C", "C-c", 1, 1), ("Ctrl-\\", "C-\\", 128 + signal.SIGQUIT, 1), ("Ctrl-Z", "C-z", 0, 2)]
        for name, key, status, ran in cases:
            with self.subTest(name), Tree(["a/"]) as t, TmuxScreen() as tmux:
                hold = os.path.join(t.base, "hold")
                command = '%s; if [ "$PWD" = "%s" ]; then printf "\\033[6n"; fi' % (t.log_command(), t.root)
                self.start(tmux, t, command, ["--answers", "0", "--late", "1", "--delay", "1.5",
                                              "--hold-at", "2", "--hold", hold])
                tmux.wait_for(lambda _: len(t.ran_in()) == 1)
                program = [p for p in descendants(tmux.info("#{pane_pid}")) if is_program(p)]
                program = [p for p in program if parent(p) not in program][0]
                tmux.wait_for(lambda _: not test_jobcontrol.interpreters(program) and waits_on_one(program))
                tmux.send_text("typed")
                tmux.send_keys(key)
                open(hold, "w").close()
                self.finished(tmux, status, ran, t)

    def start(self, tmux, t, command, link):
        """Runs the program on a link (slowterm.py) in a shell that
        afterwards shows its status, whether the terminal's modes are as it
        found them, and the bytes of a line it reads."""
        e = dict(UTF8)
        e.update(t.env())
        script = ('trap : INT QUIT; m=$(stty -g); "$@"; s=$?; '
                  '[ "$(stty -g)" = "$m" ] && m=same || m=changed; '
                  'printf "[exit %d][%s]" $s "$m"; read -r -t 10 x; '
                  'printf "[got %s]" "$(printf %s "$x" | od -An -tx1 | tr -d " \\n")"')
        tmux.start(["sh", "-c", 'trap : INT QUIT; "$@"; exec sleep 600', "sh", sys.executable,
                    SLOWTERM] + link + ["--", "bash", "-c", script, "bash", BIN, command], env=e)

    def finished(self, tmux, status, ran, t):
        """The program ends with status after ran commands (the break's
        message in the frame when status is 1), the modes as found, and the
        shell reads "typed"; no piece of an answer showed."""
        shown = []

        def watch(what):
            def seen(snap):
                if SlowStart.ANSWER.search(snap.text()):
                    shown.append(snap.render(colours=False))
                return what in snap.text()
            return tmux.wait_for(seen, timeout=30)
        if status == 1:
            snap = watch(MESSAGE)
            self.assert_frame(snap, 3)
        watch("[exit ")
        tmux.send_keys("Enter")
        snap = watch("[got ")
        self.assertIn("[exit %d][same]\n[got 7479706564]" % status, snap.text(), snap.render())
        self.assertEqual(len(t.ran_in()), ran)
        self.assertEqual(shown, [])


def is_program(pid):
    try:
        return os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(BIN)
    except OSError:
        return False


def parent(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


# poll and ppoll, by system call number on this machine.
POLLS = {"x86_64": ("7", "271"), "aarch64": ("73",)}.get(os.uname().machine, ())


def waits_on_one(pid):
    """Whether the process is blocked in poll on one descriptor (the
    program reading its terminal alone, not relaying a command)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    return len(fields) > 2 and fields[0] in POLLS and int(fields[2], 16) == 1


class NoTerminalOfTheirOwn(Screen):
    def test_another_terminals_dev_tty_costs_no_question(self):
        # No pseudo-terminal can be had (/dev/ptmx is /dev/null in a mount
        # namespace of the program's), so commands get the real terminal.
        # Another terminal's process writes to its own /dev/tty all along:
        # the program asks for the cursor only after the command that wrote
        # to this terminal through /dev/tty, and the next path follows that
        # output.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a bind mount needs root and unshare")
        with Tree(["d0/", "d1/", "d2/", "d3/"]) as t, TmuxScreen() as tmux, \
                TmuxScreen() as other:
            other.start(["sh", "-c", "while :; do printf x > /dev/tty; sleep 0.005; done"])
            other.wait_for("xxx")
            count = os.path.join(t.base, "questions")
            e = dict(UTF8)
            e.update(t.env())
            third = t.expected_order()[2][1]
            command = ('sleep 0.3; if [ "$PWD" = "%s" ]; then printf hi > /dev/tty; fi' % third)
            inner = 'mount --bind /dev/null /dev/ptmx && exec "$@"'
            script = 'trap : INT QUIT; "$@"; printf "[exit %d]" $?; exec sleep 600'
            tmux.start(["sh", "-c", script, "sh", sys.executable, SLOWTERM, "--count", count, "--",
                        "unshare", "-m", "sh", "-c", inner, "sh", BIN, command], env=e)
            snap = tmux.wait_for("Finished!", timeout=30)
            order = [p for p, _ in t.expected_order()]
            self.assertEqual(self.window(snap, 3)[3:9],
                             order[:3] + ["hi" + order[3], order[4], "Finished!"], snap.render())
            self.assertEqual(self.finish(tmux), 0)
            with open(count) as f:
                self.assertEqual(int(f.read()), 2)


class Tracking(Screen):
    def test_the_tracker_agrees_with_the_terminal(self):
        # A table of what commands write, and random mixes of it: wherever
        # the tracker says it knows the cursor, tmux's cursor report agrees.
        with Tree([]) as t, TmuxScreen() as tmux:
            out = os.path.join(t.base, "cases")
            tmux.start([os.path.join(BUILD_DIR, "tests", "tracker_driver"), out], env=UTF8)
            deadline = time.monotonic() + 30
            def text():
                if not os.path.exists(out):
                    return ""
                with open(out) as f:
                    return f.read()
            while not text().endswith("done\n"):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            lines = text().splitlines()[:-1]
        known = [line.split() for line in lines if line.split()[1] == "known"]
        wrong = [" ".join(k) for k in known if k[2] != k[4]]
        self.assertEqual(wrong, [])
        self.assertGreater(len(known), len(lines) // 3)

    def through_link(self, tmux, t, command, *link):
        """Starts the program on a slow link (slowterm.py) that counts the
        cursor questions it asks; returns the count's file."""
        count = os.path.join(t.base, "questions")
        e = dict(UTF8)
        e.update(t.env())
        script = 'trap : INT QUIT; "$@"; printf "[exit %d]" $?; exec sleep 600'
        tmux.start(["sh", "-c", script, "sh", sys.executable, SLOWTERM, "--count", count] +
                   list(link) + ["--", BIN, command], env=e)
        return count

    def questions(self, count):
        with open(count) as f:
            return int(f.read())

    # Text, tabs, colours, erase, backspace, cursor moves and a line end
    # (then a step right, into the window's column): the next path stands
    # where the command left the cursor, and the start's question is the
    # only one.
    PLAIN = "printf 'x\\ty\\033[31mz\\033[0m\\033[K\\b\\033[3Cw\\n\\033[C'"
    SHOWN = "x      yz  w"

    def test_no_question_after_commands_that_write_plain_text(self):
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            count = self.through_link(tmux, t, self.PLAIN)
            snap = tmux.wait_for("Finished!")
            order = [p for p, _ in t.expected_order()]
            self.assertEqual(self.window(snap, 3)[4:9],
                             [order[0], self.SHOWN, order[1], self.SHOWN, "Finished!"],
                             snap.render())
            self.assertEqual(self.finish(tmux), 0)
            self.assertEqual(self.questions(count), 1)

    def test_a_stall_and_split_answers_lose_no_output(self):
        # 50 ms each way, the answers a byte at a time, and a 2 s stall as
        # the third command starts (the run outlasts it): every command's
        # output stays in the window, in order (each writes a word, and the
        # next path follows it on its row).
        names = ["d%d/" % i for i in range(5)]
        with Tree(names) as t, TmuxScreen() as tmux:
            count = self.through_link(tmux, t, "sleep 0.6; printf out", "--each-way", "0.05",
                                      "--split", "--stall", "2", "--stall-on", "\\d2")
            snap = tmux.wait_for("outFinished!", timeout=30)
            order = [p for p, _ in t.expected_order()]
            self.assertEqual(self.window(snap, 3)[2:9],
                             [order[0]] + ["out" + p for p in order[1:]] + ["outFinished!"],
                             snap.render())
            self.assertEqual(self.finish(tmux, timeout=30), 0)
            self.assertEqual(self.questions(count), 1)


class Interrupts(Screen):
    def test_a_commands_own_sigint_is_no_break(self):
        # The interpreter kills itself with SIGINT: the command's result, and
        # the run goes on; a Ctrl-C typed while a command runs is the break.
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            self.start(tmux, [t.log_command() + "; kill -INT $$"], tree=t)
            snap = tmux.wait_for("Finished!")
            self.assertNotIn(MESSAGE, snap.text())
            self.assertEqual(self.finish(tmux), 0)
            self.assertEqual(len(t.ran_in()), 3)
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            gate = os.path.join(t.base, "gate")
            self.start(tmux, ["%s; while [ ! -e '%s' ]; do sleep 0.02; done" % (t.log_command(), gate)],
                       tree=t)
            tmux.wait_for(lambda s: len(t.ran_in()) == 1)
            tmux.send_keys("C-c")
            snap = tmux.wait_for(MESSAGE)
            self.assertEqual(self.finish(tmux), 1)
            self.assertEqual(len(t.ran_in()), 1)

    def test_a_literal_ctrl_c_typed_during_a_command_is_a_key(self):
        # Ctrl-V Ctrl-C while a command runs: a key, never a signal, and given
        # back to the shell at the end as the byte it is.
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            gate = os.path.join(t.base, "gate")
            e = dict(UTF8)
            e.update(t.env())
            script = ('trap : INT QUIT; "$@"; printf "[exit %d]" $?; '
                      'IFS= read -r line; printf "[got %s]" "$(printf %s "$line" | od -An -tx1 | tr -d " ")"; '
                      'exec sleep 600')
            tmux.start(["sh", "-c", script, "sh", BIN,
                        "%s; while [ ! -e '%s' ]; do sleep 0.02; done" % (t.log_command(), gate)], env=e)
            tmux.wait_for(lambda s: len(t.ran_in()) == 1)
            tmux.send_keys("C-v", "C-c")
            tmux.wait_for("^C")
            tmux.send_text("ab")
            open(gate, "w").close()
            snap = tmux.wait_for("[exit ")
            tmux.send_keys("Enter")
            snap = tmux.wait_for(lambda s: "[got " in s.text())
            self.assertIn("[exit 0]", snap.text(), snap.render())
            self.assertIn("[got 036162]", snap.text(), snap.render())
            self.assertNotIn("═", snap.text(), snap.render())


class CommandsQuestions(Screen):
    def test_a_commands_own_question_is_answered_to_it(self):
        # Each command asks for device attributes and the cursor and ends
        # at once: the answers are its own, never the program's nor the
        # shell's; the window is whole.
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            e = dict(UTF8)
            e.update(t.env())
            script = ('trap : INT QUIT; "$@"; printf "[exit %d]" $?; '
                      'IFS= read -r line; printf "[got %s]" "$line"; exec sleep 600')
            tmux.start(["sh", "-c", script, "sh", BIN, "printf '\\033[c\\033[6nq'"], env=e)
            snap = tmux.wait_for("[exit ")
            T = 3
            order = [p for p, _ in t.expected_order()]
            self.assertIn("[exit 0]", snap.text())
            tmux.send_text("typed\n")
            snap = tmux.wait_for(lambda s: "[got " in s.text())
            self.assertIn("[got typed]", snap.text(), snap.render())
            self.assertIsNone(re.search(r"\^\[|\[\?[0-9;]*c|[0-9]+;[0-9]+R", snap.text()), snap.render())

    def test_a_command_that_reads_the_answer_gets_it(self):
        with Tree([]) as t, TmuxScreen() as tmux:
            out = os.path.join(t.base, "answer")
            command = ("stty raw -echo; printf '\\033[c'; dd bs=1 count=6 2>/dev/null | od -An -c > '%s'; "
                       "stty sane" % out)
            self.start(tmux, [command], tree=t)
            tmux.wait_for("Finished!")
            self.assertEqual(self.finish(tmux), 0)
            with open(out) as f:
                self.assertEqual(f.read().split()[:4], ["033", "[", "?", "1"])


class OwnTerminal(Screen):
    def test_a_command_reads_its_terminal_and_sees_its_size(self):
        # The root's command reads a line typed on the terminal and shows
        # it; the next one waits, the terminal is resized meanwhile, and it
        # reports the size its own terminal has then.
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            gate, size = os.path.join(t.base, "gate"), os.path.join(t.base, "size")
            command = ('if [ "$PWD" = "%s" ]; then read x; echo "got $x"; else '
                       "while [ ! -e '%s' ]; do sleep 0.02; done; stty size > '%s'; fi"
                       % (t.root, gate, size))
            self.start(tmux, [command], tree=t)
            tmux.wait_for("Processing all Subs")
            tmux.send_text("hello\n")
            tmux.wait_for("got hello")
            tmux.wait_for(lambda s: any(row.startswith("\\a") for row in s.rows()))
            tmux.tmux("resize-window", "-t", "main", "-x", "90", "-y", "30")
            open(gate, "w").close()
            self.assertEqual(self.finish(tmux), 0)
            with open(size) as f:
                self.assertEqual(f.read().split(), ["30", "90"])


    def test_jobs_a_command_leaves_outlive_it_and_the_run(self):
        # Each command leaves a job in its own process group (a
        # non-interactive interpreter makes none): the job waits for the gate,
        # opened once the program has ended, then writes its file. No hang-up
        # of the command's terminal may reach it, neither at the next start
        # nor at the end, as on the real terminal.
        from support import wait_file
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            gate = os.path.join(t.base, "gate")
            job = ("(while [ ! -e '%s' ]; do sleep 0.02; done; echo alive > '%s'/alive.\"${PWD##*/}\") &"
                   % (gate, t.base))
            try:
                self.start(tmux, [job], tree=t)
                self.assertEqual(self.finish(tmux), 0)
            finally:
                open(gate, "w").close()  # ends the jobs that live, whatever happened
            for name in ("drive", "a"):
                wait_file(os.path.join(t.base, "alive." + name), timeout=10)

    def test_commands_get_the_cpus_the_program_has(self):
        # The process that starts commands follows the program from CPU to
        # CPU; the commands themselves may run on any CPU the program may.
        def cpus(listed):
            out = set()
            for part in listed.split(","):
                first, _, last = part.partition("-")
                out.update(range(int(first), int(last or first) + 1))
            return out
        with Tree(["a/", "a/b/"]) as t, TmuxScreen() as tmux:
            command = ("sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status > '%s'/cpus.\"${PWD##*/}\""
                       % t.base)
            self.start(tmux, [command], tree=t)
            self.assertEqual(self.finish(tmux), 0)
            for name in ("drive", "a", "b"):
                with open(os.path.join(t.base, "cpus." + name)) as f:
                    self.assertEqual(cpus(f.read().strip()), os.sched_getaffinity(0), name)

class StoppedAlone(Screen):
    # The interactive shell of the job-control tests, not their cases.
    shell = test_jobcontrol.JobControl.shell
    run_line = test_jobcontrol.JobControl.run_line
    program_pid = test_jobcontrol.JobControl.program_pid
    status = test_jobcontrol.JobControl.status
    start_gated = test_jobcontrol.JobControl.start_gated

    def test_sigstop_and_fg_during_a_command(self):
        # The program alone is stopped (SIGSTOP, which it cannot see coming:
        # the terminal stays as the relay has it, and the shell writes its
        # lines there); fg: the frame is drawn anew below the shell's lines,
        # and the rest of the run, "Finished!" and the end's removal are
        # sound there.
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            gate, pid = self.start_gated(tmux, t, "")
            os.kill(pid, signal.SIGSTOP)
            snap = tmux.wait_for(lambda s: test_jobcontrol.STOPPED.search(s.text()))
            stopped = snap.find("[1] + Stopped")[1]
            open(gate, "w").close()
            tmux.send_text("fg")
            tmux.send_keys("C-j")  # the terminal is raw: Enter would be a CR
            snap = tmux.wait_for(lambda s: [y for y in range(stopped + 1, s.height + 1)
                                            if s.row(y).startswith("   KORVEX! V2.6")])
            title = [y for y in range(stopped + 1, snap.height + 1)
                     if snap.row(y).startswith("   KORVEX! V2.6")][0]
            snap = tmux.wait_for("Finished!")
            self.assert_title(snap, title)
            self.assert_frame(snap, title + 1)
            self.assertEqual(self.window(snap, title + 1)[4:7], ["\\", "\\a", "Finished!"],
                             snap.render())
            self.assertEqual(self.status(tmux), 0)
            after = tmux.screen()
            self.assert_title(after, title)
            self.assertEqual(after.row(title + 1), "$ echo status=$?")

    def test_sigstop_and_sigcont_unseen_leave_the_frame(self):
        # Stopped and continued while nobody wrote: the frame stays where
        # it is, the run goes on in it.
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            gate = os.path.join(t.base, "gate")
            self.start_plain(tmux, t, gate)
            pid = self.program_pid(tmux)
            os.kill(pid, signal.SIGSTOP)
            os.kill(pid, signal.SIGCONT)
            open(gate, "w").close()
            snap = tmux.wait_for("Finished!")
            order = [p for p, _ in t.expected_order()]
            self.assertEqual(self.window(snap, 3)[4:8], order + ["Finished!"], snap.render())
            self.assertEqual(self.finish(tmux), 0)

    def start_plain(self, tmux, t, gate):
        self.start(tmux, ["if [ \"$PWD\" = '%s' ]; then while [ ! -e '%s' ]; do sleep 0.02; done; fi"
                                  % (t.root, gate)], tree=t)
        tmux.wait_for(lambda s: self.window(s, 3)[4] == "\\")


if __name__ == "__main__":
    unittest.main()
