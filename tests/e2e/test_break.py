"""Ctrl-C, Ctrl-\\, SIGTERM, SIGHUP and SIGQUIT in a real terminal: every way
out ends once, with the right status, the frame removed and the terminal as
it was."""
import os
import signal
import time
import unittest

from support import MESSAGE, PROMPT, YELLOW, Screen, process_state, wait_file
from tmuxscreen import TmuxScreen
from trees import BUILD_DIR, Tree

T = 3  # the frame's top row when the program starts on row 1


def ignores_sigint(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigIgn:"):
                return bool(int(line.split()[1], 16) >> (signal.SIGINT - 1) & 1)
    return False


def interrupt_between_commands(pid, commands_left, timeout=20):
    """Sends SIGINT at a moment the program does not leave it to a command
    and still has commands to run: stops the program, looks whether it
    ignores SIGINT (it does while a command runs) and whether commands_left()
    says so, and sends it only then; else goes on."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        os.kill(pid, signal.SIGSTOP)
        while process_state(pid) not in ("T", "t", "Z"):
            time.sleep(0.0005)
        between = not ignores_sigint(pid) and commands_left()
        if between:
            os.kill(pid, signal.SIGINT)
        os.kill(pid, signal.SIGCONT)
        if between:
            return True
        time.sleep(0.002)
    return False


class Break(Screen):
    def assert_removed(self, tmux):
        after = self.after
        self.assert_title(after, 2)
        self.assertNotIn("═", after.text(), after.render())
        self.assertNotIn(MESSAGE, after.text())
        self.assert_restored(tmux)

    def test_in_the_final_pause(self):
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            self.start(tmux, [t.log_command()], tree=t)
            tmux.wait_for("Finished!")
            tmux.send_keys("C-c")
            snap = tmux.wait_for(MESSAGE)
            rows = self.window(snap, T)
            self.assertEqual(rows[5:], ["\\a", "Finished!", MESSAGE, ""])
            self.assertEqual(self.colour(snap, T, 8), (YELLOW, 0))
            self.assertEqual(self.finish(tmux), 1)
            self.assertEqual(len(t.ran_in()), 2)  # every directory was processed
            self.assert_removed(tmux)

    def test_a_second_break_in_the_handlers_pause_writes_the_message_again(self):
        with Tree([]) as t, TmuxScreen() as tmux:
            self.start(tmux, ["true"], tree=t)
            tmux.wait_for("Finished!")
            tmux.send_keys("C-c")
            tmux.wait_for(MESSAGE)
            tmux.send_keys("C-c")
            snap = tmux.wait_for(lambda s: s.text().count(MESSAGE) == 2)
            self.assertEqual(self.window(snap, T)[5:], ["Finished!", MESSAGE, MESSAGE, ""])
            self.assertEqual(self.finish(tmux), 1)
            self.assert_removed(tmux)

    def test_a_flood_of_breaks_in_the_handlers_pause_ends_once(self):
        # Each break noticed in the pause starts the handler again, in a
        # loop, not within itself: thousands of them leave the stack as it
        # was, and the end comes once, a pause after the last.
        with Tree([]) as t, TmuxScreen() as tmux:
            # A small stack, which a few hundred handlers within each other
            # would overflow.
            self.start(tmux, ["true"], tree=t, limits="ulimit -s 256")
            tmux.wait_for("Finished!")
            pid = self.program_pid(tmux)
            os.kill(pid, signal.SIGINT)
            tmux.wait_for(MESSAGE)
            for _ in range(5000):
                try:
                    os.kill(pid, signal.SIGINT)
                except ProcessLookupError:
                    self.fail("the program ended during the breaks")
                time.sleep(0.0002)
            self.assertEqual(self.finish(tmux), 1)
            self.assert_removed(tmux)

    def test_during_the_scan_no_command_runs(self):
        # The scan is held at one directory's open (a library preloaded into
        # the program, see hold_open.cpp) from before the key is sent until
        # the program has had its SIGINT, so the key lands during the scan
        # however fast the machine: without the read-ahead the scan's own
        # thread is held, with it a worker, which the scan waits for.
        shim = os.path.abspath(os.path.join(BUILD_DIR, "tests", "hold_open.so"))
        asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
        for ahead in ("0", "1"):
            with self.subTest(read_ahead=ahead), \
                    Tree(["a/b/", "a/held/c/", "d/e/", "f/"]) as t, TmuxScreen() as tmux:
                mark = os.path.join(t.base, "holding")
                self.start(tmux, [t.log_command()], tree=t,
                           env={"KORVEX_READAHEAD": ahead, "LD_PRELOAD": shim, "HOLD_OPEN_NAME": "held",
                                "HOLD_OPEN_MARK": mark, "ASAN_OPTIONS": asan})
                # The heading may still wait in the program's output then.
                wait_file(mark, timeout=30)
                tmux.send_keys("C-c")
                snap = tmux.wait_for(MESSAGE)
                self.assertEqual(self.window(snap, T)[:3],
                                 ["KORVEX ? - for help", "", "Reading Sub Directory System"])
                self.assertNotIn("Processing all Subs", snap.text())
                self.assertEqual(self.finish(tmux), 1)
                self.assertEqual(t.ran_in(), [])
                self.assert_removed(tmux)

    def test_ctrl_c_presses_during_commands_stop_the_run(self):
        # The interpreter (dash) dies of the first press: a break, as if it
        # had been noticed as the command ended. The presses that follow fall
        # into the handler's pause.
        names = ["d%02d/" % i for i in range(19)]
        with Tree(names) as t, TmuxScreen() as tmux:
            self.start(tmux, ["%s; sleep 0.3" % t.log_command()], tree=t)
            wait_file(t.log)
            for _ in range(10):
                tmux.send_keys("C-c")
                time.sleep(0.05)
            snap = tmux.wait_for(MESSAGE)
            self.assertNotIn("Finished!", snap.text())
            self.assertEqual(self.finish(tmux), 1)
            self.assertLess(len(t.ran_in()), 20)
            self.assert_removed(tmux)

    def test_ctrl_backslash_during_a_command_stops_the_run(self):
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            self.start(tmux, ["%s; sleep 30" % t.log_command()], tree=t)
            wait_file(t.log)
            tmux.send_keys("C-\\")
            tmux.wait_for(MESSAGE)
            self.assertEqual(self.finish(tmux), 1)
            self.assertEqual(t.ran_in(), [os.path.realpath(t.root)])
            self.assert_removed(tmux)

    def test_a_command_that_survives_ctrl_c_lets_the_run_go_on(self):
        # The command's interpreter handles the key and exits: the command
        # was ended early, and the run goes on. Each press comes while a
        # command runs (its line is in the log). A key that comes between
        # the log line and the start of a sleep has the shell take its trap
        # once that sleep ends, so the sleeps are short.
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            self.start(tmux, ["trap 'exit 0' INT; %s; while :; do sleep 0.05; done" % t.log_command()],
                       tree=t)
            for k in range(3):
                deadline = time.monotonic() + 10
                while len(t.ran_in()) < k + 1:
                    self.assertLess(time.monotonic(), deadline, tmux.screen().render())
                    time.sleep(0.005)
                tmux.send_keys("C-c")
            tmux.wait_for("Finished!")
            self.assertEqual(self.finish(tmux), 0)
            self.assertEqual(t.ran_in(), [os.path.realpath(h) for _, h in t.expected_order()])
            self.assert_removed(tmux)

    def test_between_commands_no_further_command_runs(self):
        # Commands that take a few milliseconds, so that a loaded machine
        # still finds moments between them before the last has run.
        names = ["d%03d/" % i for i in range(600)]
        with Tree(names) as t, TmuxScreen() as tmux:
            self.start(tmux, [t.log_command() + "; sleep 0.005"], tree=t)
            wait_file(t.log)
            pid = self.program_pid(tmux)
            # Interrupts that arrive while a command runs are the command's.
            self.assertTrue(interrupt_between_commands(pid, lambda: len(t.ran_in()) < 601))
            self.assertEqual(self.finish(tmux), 1)
            self.assertLess(len(t.ran_in()), 601)
            self.assert_removed(tmux)

    def test_ctrl_backslash_in_the_final_pause_ends_as_sigquit(self):
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            self.start(tmux, ["true"], tree=t)
            tmux.wait_for("Finished!")
            tmux.send_keys("C-\\")
            self.assertEqual(self.finish(tmux), 128 + signal.SIGQUIT)
            self.assert_removed(tmux)

    def test_at_the_usage_prompt_ctrl_c_is_the_key(self):
        with TmuxScreen() as tmux:
            self.start(tmux, [])
            tmux.wait_for(PROMPT)
            tmux.send_keys("C-c")
            self.assertEqual(self.finish(tmux), 1)
            self.assert_removed(tmux)


class Crash(Screen):
    def test_a_stack_overflow_puts_the_terminal_back(self):
        # A program that draws in a window of its own and then overflows its
        # stack: the crash's handler has a stack of its own.
        # A sanitizer's own handler of the fault is left out.
        driver = os.path.join(BUILD_DIR, "tests", "crash_driver")
        asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "handle_segv=0") if o)
        with TmuxScreen() as tmux:
            tmux.start(["sh", "-c", '"$@"; printf "[exit %d]" $?; exec sleep 600', "sh", driver],
                       env={"ASAN_OPTIONS": asan})
            self.assertEqual(self.finish(tmux), 128 + signal.SIGSEGV)
            self.assert_restored(tmux)


class Signals(Screen):
    def check_signal(self, sig):
        with Tree(["a/", "b/", "c/"]) as t, TmuxScreen() as tmux:
            started = os.path.join(t.base, "started")
            self.start(tmux, ["touch '%s'; sleep 30" % started], tree=t)
            wait_file(started)
            os.kill(self.program_pid(tmux), sig)
            self.assertEqual(self.finish(tmux), 128 + sig)
            after = self.after
            self.assert_title(after, 2)
            self.assertNotIn("═", after.text(), after.render())
            self.assert_restored(tmux)

    def test_sigterm_in_the_middle_of_a_run(self):
        self.check_signal(signal.SIGTERM)

    def test_sighup_in_the_middle_of_a_run(self):
        self.check_signal(signal.SIGHUP)

    def test_sigterm_and_sigquit_at_a_key_prompt(self):
        for sig in (signal.SIGTERM, signal.SIGQUIT):
            with TmuxScreen() as tmux:
                self.start(tmux, ["?"])
                tmux.wait_for(PROMPT)
                os.kill(self.program_pid(tmux), sig)
                self.assertEqual(self.finish(tmux), 128 + sig)
                self.assertNotIn("═", self.after.text(), self.after.render())
                self.assert_restored(tmux)
                # Echo and line editing are back: a typed line shows.
                tmux.send_text("typed")
                tmux.wait_for("typed")


if __name__ == "__main__":
    unittest.main()
