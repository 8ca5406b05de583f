"""Ctrl-Z and fg from an interactive shell (dash, with job control): while
the program is stopped the terminal is the shell's as it was (echo on, the
whole screen scrolls, the cursor shows, the frame stays where it was); after
fg the title and frame are drawn anew below the cursor with what the window
held, the run goes on there, and the end removes that frame."""
import os
import re
import signal
import subprocess
import time
import unittest

from support import PROMPT, UTF8, Screen, process_state, settled_state
from tmuxscreen import TmuxScreen
from trees import BIN, Tree

STOPPED = re.compile(r"\[1\] \+ Stopped")


def interpreters(pid):
    """The command interpreters the program started alone: the children of
    its command terminal's session process (a fork of the program, so
    with its command line), or of the program itself."""
    def children(p):
        return subprocess.run(["pgrep", "-P", str(p)], stdout=subprocess.PIPE,
                              text=True).stdout.split()

    def cmdline(p):
        with open("/proc/%s/cmdline" % p, "rb") as f:
            return f.read()
    own = cmdline(pid)
    out = []
    for child in children(pid):
        out += children(child) if cmdline(child) == own else [child]
    return out


def at_prompt(snap):
    """The shell waits for a line: the cursor just after "$ " at the start of
    a row."""
    x, y = snap.cursor
    return x == 3 and snap.cell(1, y).text + snap.cell(2, y).text == "$ "


def frame_above(snap, row):
    """The top border's row of the last frame that ends above row."""
    tops = [y for y in range(1, row) if snap.row(y).startswith("╔")]
    return tops[-1] if tops else None


class JobControl(Screen):
    def shell(self, tmux, tree=None, before=()):
        """An interactive dash in the pane, its prompt "$ "."""
        env = dict(UTF8)
        env.update({"PS1": "$ ", "ENV": None, "COMSPEC": None, "KORVEX_DRIVE": None})
        if tree is not None:
            env["KORVEX_DRIVE"] = tree.root
        path = os.path.dirname(os.path.abspath(BIN)) + ":" + os.environ["PATH"]
        tmux.start(["env", "PATH=" + path, "dash", "-i"], env=env, before=before)
        tmux.wait_for(at_prompt)

    def run_line(self, tmux, line):
        """Types a command line; returns the row its echo ends on."""
        tmux.send_text(line)
        snap = tmux.wait_for(lambda s: s.find(line[-20:]) is not None)
        row = snap.find(line[-20:])[1]
        tmux.send_keys("Enter")
        return row

    def program_pid(self, tmux):
        shell = tmux.info("#{pane_pid}")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            out = subprocess.run(["pgrep", "-P", shell], stdout=subprocess.PIPE, text=True).stdout.split()
            if out:
                return int(out[0])
            time.sleep(0.01)
        raise AssertionError("the program did not start")

    def status(self, tmux):
        """The program's exit status, asked of the shell once it is back."""
        tmux.wait_for(at_prompt)
        tmux.send_text("echo status=$?\n")
        snap = tmux.wait_for(lambda s: re.search(r"status=\d+\n", s.text() + "\n"))
        return int(re.search(r"status=(\d+)", snap.text()).group(1))

    def assert_sound_while_stopped(self, tmux, window):
        """The shell's report and prompt below the frame, which stays (the
        shell's lines may have scrolled it up); typed text shows, in the
        terminal's own colours; the whole screen scrolls; the cursor shows."""
        snap = tmux.wait_for(at_prompt)
        self.assertIsNotNone(STOPPED.search(snap.text()), snap.render())
        stopped = snap.find("[1] + Stopped")[1]
        frame_top = frame_above(snap, stopped)
        self.assertEqual(stopped, frame_top + 11, snap.render())
        self.assert_frame(snap, frame_top)
        self.assertEqual(self.window(snap, frame_top), window)
        self.assertEqual(tmux.info("#{scroll_region_upper} #{scroll_region_lower} #{cursor_flag}"),
                         "0 %d 1" % (tmux.height - 1))
        tmux.send_text("echo typed")
        snap = tmux.wait_for("$ echo typed")
        x, y = snap.find("echo typed")
        self.assertEqual([(snap.cell(x + i, y).fg, snap.cell(x + i, y).bg) for i in range(4)],
                         [(None, None)] * 4)
        tmux.send_keys("Enter")
        snap = tmux.wait_for(lambda s: "typed" in s.rows())
        tmux.wait_for(at_prompt)
        tmux.send_text("stty -a | grep -o ' -*echo '\n")
        snap = tmux.wait_for(lambda s: s.row(s.cursor[1] - 1) in (" echo", " -echo"))
        self.assertEqual(snap.row(snap.cursor[1] - 1), " echo", "echo on while stopped")

    def fg(self, tmux):
        """fg, and the new title drawn below the job's command line that the
        shell echoes; returns S, the row the cursor stood on when the program
        went on: the title stands on the row below it, as at the start."""
        tmux.wait_for(at_prompt)
        tmux.send_text("fg\n")

        def drawn(snap):
            rows = snap.rows()
            fg = [y for y, row in enumerate(rows, start=1) if row.startswith("$ fg")]
            if not fg:
                return False
            y = fg[-1]  # the row below it, 0-based
            if not rows[y].startswith("korvex"):
                return False
            for title in range(y + 1, len(rows)):
                if rows[title].startswith("   KORVEX! V2.6"):
                    return title  # the row above it, 1-based
            return False

        snap = tmux.wait_for(drawn)
        return drawn(snap)

    def test_ctrl_z_in_the_final_pause_then_fg(self):
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            self.shell(tmux, t)
            order = [p for p, _ in t.expected_order()]
            self.run_line(tmux, "korvex true")
            snap = tmux.wait_for("Finished!")
            tmux.send_keys("C-z")
            T = 4  # the shell's line, a blank row, the title, the frame
            window = ["KORVEX ? - for help", "", "Reading Sub Directory System",
                      "Processing all Subs"] + order + ["Finished!", ""]
            self.assert_sound_while_stopped(tmux, window)
            S = self.fg(tmux)
            # Drawn anew below the cursor, as at the start: a blank row, the
            # title, the frame, the window as it was and the cursor after
            # "Finished!".
            snap = tmux.wait_for(lambda s: s.row(S + 1).startswith("   KORVEX! V2.6"))
            self.assertEqual(snap.row(S), "")
            self.assertEqual(snap.row(S - 1), "korvex true")
            self.assert_title(snap, S + 1)
            self.assert_frame(snap, S + 2)
            self.assertEqual(self.window(snap, S + 2), window)
            self.assertEqual(self.colour(snap, S + 2, 8), (14, 0))
            self.assertEqual(snap.cursor, (2 + len("Finished!"), S + 2 + 8))
            # The old frame stays above, as the shell's lines do.
            self.assertTrue(snap.row(snap.find("[1] + Stopped")[1] - 1).startswith("╚"))
            self.assertEqual(self.status(tmux), 0)
            after = tmux.screen()
            # The end removes the new frame where it stands; the title stays.
            self.assert_title(after, S + 1)
            self.assertEqual(after.row(S + 2), "$ echo status=$?")
            self.assertEqual(tmux.info("#{scroll_region_upper} #{scroll_region_lower} #{cursor_flag}"),
                             "0 24 1")

    def start_gated(self, tmux, t, options, after="", before=""):
        """Starts korvex in the shell with a command that waits for a gate
        file (before, what it does first); returns the gate's path and the
        program's pid once the root's command runs."""
        self.shell(tmux, t)
        gate = os.path.join(t.base, "gate")
        self.run_line(tmux, "export G=%s" % gate)
        self.run_line(tmux, "korvex %s'%swhile [ ! -e \"$G\" ]; do sleep 0.02; done%s'" % (options, before, after))
        tmux.wait_for(lambda s: self.window(s, 5)[4] == "\\")
        return gate, self.program_pid(tmux)

    def test_ctrl_z_during_a_command_stops_it_with_the_program(self):
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            gate, pid = self.start_gated(tmux, t, "")
            tmux.send_keys("C-z")
            tmux.wait_for(at_prompt)
            children = interpreters(pid)
            self.assertEqual(len(children), 1)
            self.assertEqual(process_state(pid), "T")
            self.assertEqual(settled_state(int(children[0]), ("T",)), "T")
            open(gate, "w").close()
            S = self.fg(tmux)
            # The command goes on and ends; then the frame is drawn anew below
            # the cursor and the run goes on in it.
            snap = tmux.wait_for("Finished!")
            self.assert_title(snap, S + 1)
            self.assert_frame(snap, S + 2)
            self.assertEqual(self.window(snap, S + 2)[4:7], ["\\", "\\a", "Finished!"])
            self.assertEqual(self.status(tmux), 0)
            after = tmux.screen()
            self.assert_title(after, S + 1)
            self.assertEqual(after.row(S + 2), "$ echo status=$?")

    def test_ctrl_z_after_a_command_wrote_the_frame_drawn_anew_holds_its_lines(self):
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            gate, _ = self.start_gated(tmux, t, "", before="echo wrote; ")
            tmux.wait_for(lambda s: self.window(s, 5)[4:6] == ["\\", "wrote"])
            tmux.send_keys("C-z")
            tmux.wait_for(at_prompt)
            open(gate, "w").close()
            S = self.fg(tmux)
            # The next path goes on after the stopped command's line (from
            # column 1, where its line feed left the cursor), over the echo
            # of the stop key, as if it had not been typed.
            snap = tmux.wait_for("Finished!")
            rows = [snap.row(S + 2 + y)[:79].rstrip() for y in range(5, 10)]
            self.assertEqual(rows, ["║\\", "║wrote", "\\a", "║wrote", "Finished!"], snap.render())
            self.assertEqual(self.status(tmux), 0)

    def test_ctrl_z_when_a_command_filled_the_window_the_frame_drawn_anew_is_whole_and_goes(self):
        # The command's last line feed leaves the cursor on the bottom border,
        # where the stop key's echo goes: the frame drawn anew below it has
        # its border whole (the echo is not the command's), and the end
        # deletes that frame's rows, none of the stopped one's.
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            gate, _ = self.start_gated(tmux, t, "", before='[ -e "$G" ] || seq 4; ')
            tmux.wait_for(lambda s: self.window(s, 5)[4:6] == ["\\", "1"] and s.row(14)[:1] == "4")
            tmux.send_keys("C-z")
            tmux.wait_for(at_prompt)
            open(gate, "w").close()
            self.fg(tmux)

            def last_title(snap):
                return max(y for y in range(1, 26) if snap.row(y).startswith("   KORVEX! V2.6"))
            snap = tmux.wait_for("Finished!")
            bottom = snap.row(last_title(snap) + 11)
            self.assertEqual(bottom[1:79], "═" * 78, snap.render())
            self.assertEqual(self.status(tmux), 0)
            snap = tmux.screen()
            rows = [snap.row(y) for y in range(last_title(snap) + 1, 26)]
            self.assertFalse([r for r in rows if r[:1] in ("╔", "║", "╚")], snap.render())

    def test_ctrl_z_with_commands_side_by_side_stops_them_all_and_fg_goes_on(self):
        with Tree(["a/", "b/"]) as t, TmuxScreen() as tmux:
            gate, pid = self.start_gated(tmux, t, "-j 3 ", "; echo done")
            deadline = time.monotonic() + 10
            children = []
            while len(children) < 3 and time.monotonic() < deadline:
                children = subprocess.run(["pgrep", "-P", str(pid)], stdout=subprocess.PIPE,
                                          text=True).stdout.split()
            self.assertEqual(len(children), 3)
            tmux.send_keys("C-z")
            tmux.wait_for(at_prompt)
            self.assertEqual(process_state(pid), "T")
            # Every command is stopped, and all it started (its group); a
            # sleep that ended just before the stop stays a zombie, since
            # its stopped shell cannot reap it.
            for child in children:
                self.assertEqual(settled_state(int(child), ("T",)), "T")
                for grandchild in subprocess.run(["pgrep", "-P", child], stdout=subprocess.PIPE,
                                                 text=True).stdout.split():
                    self.assertIn(settled_state(int(grandchild), ("T", "Z")), ("T", "Z"))
            open(gate, "w").close()
            S = self.fg(tmux)
            snap = tmux.wait_for("Finished!")
            self.assert_frame(snap, S + 2)
            want = []
            for path, _ in t.expected_order():
                want += [path, "done"]
            self.assertEqual(self.window(snap, S + 2)[-7:], want + ["Finished!"])
            self.assertEqual(self.status(tmux), 0)

    def test_a_stop_at_a_key_prompt(self):
        with TmuxScreen() as tmux:
            self.shell(tmux, before=["line %02d" % i for i in range(1, 18)])
            self.run_line(tmux, "korvex")
            snap = tmux.wait_for(PROMPT)
            T = snap.find(PROMPT)[1] - 6
            window = self.window(snap, T)
            os.kill(self.program_pid(tmux), signal.SIGTSTP)
            self.assert_sound_while_stopped(tmux, window)
            S = self.fg(tmux)
            snap = tmux.wait_for(lambda s: s.find(PROMPT) and s.find(PROMPT)[1] > S)
            top = snap.find(PROMPT)[1] - 6
            self.assert_title(snap, top - 1)
            self.assert_frame(snap, top)
            self.assertEqual(self.window(snap, top), window)
            self.assertEqual(snap.cursor, (2 + len(PROMPT), top + 6))
            tmux.send_keys("x")  # the prompt takes its key as before
            self.assertEqual(self.status(tmux), 1)

    def test_without_job_control_ctrl_z_changes_nothing(self):
        # Started by a shell without job control the program cannot be
        # stopped (nobody could continue it): the frame stays as it is and
        # the run goes on.
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            self.start(tmux, ["true"], tree=t)
            snap = tmux.wait_for("Finished!")
            tmux.send_keys("C-z")
            self.assertEqual(self.finish(tmux), 0)
            self.assert_title(self.after, 2)
            self.assertEqual(self.after.rows()[2:], [""] * 23)
            self.assert_restored(tmux)


if __name__ == "__main__":
    unittest.main()
