"""-j N: several commands at once, each directory's path and then its
command's whole output in list order, in line mode and inside the window."""
import os
import time
import unittest

from support import HEAD, MESSAGE, Screen, alive, wait_file
from tmuxscreen import TmuxScreen
from trees import Tree, run_lines

T = 3  # the frame's top row when the program starts on row 1

# Each directory's command writes two lines with a pause between them; the
# pause is longest for the first directories, so that later commands end
# first and their output must wait its turn.
UNEVEN = ('n=$(basename "$PWD"); case $n in drive) s=0.4;; a) s=0.3;; b) s=0.2;; *) s=0;; esac; '
          'printf "%s one\\n" "$n"; sleep $s; printf "%s\\ttwo\\n" "$n"')


# Said once when output waits in the commands' pipes for want of room.
PIPES_NOTE = (b"korvex: no room left to keep the output of commands waiting their turn: "
              b"it waits in their pipes\n")


def expected_lines(t, lines_of):
    out = list(HEAD)
    for path, host in t.expected_order():
        out.append(path)
        out.extend(lines_of(os.path.basename(host)))
    return out + ["Finished!", ""]


class LineMode(unittest.TestCase):
    def test_order_and_grouping_with_commands_of_uneven_length(self):
        with Tree(["a/", "b/", "c/", "d/", "a/x/", "b/y/"]) as t:
            for jobs in (["-j", "4"], ["--jobs=2"], ["-j", "1024"]):
                with self.subTest(jobs=jobs):
                    status, out, err = run_lines(jobs + [UNEVEN], t.env())
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(out.split("\n"),
                                     expected_lines(t, lambda n: [n + " one", n + "\ttwo"]))

    def test_each_command_runs_in_its_own_directory_with_null_input(self):
        with Tree(["a/", "b/", "a/x/", "c d/"]) as t:
            status, out, err = run_lines(["-j", "3", "--", t.log_command() + "; cat; echo end"], t.env(),
                                         stdin=b"typed\n")
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(sorted(t.ran_in()),
                             sorted(os.path.realpath(h) for _, h in t.expected_order()))
            self.assertEqual(out.split("\n"), expected_lines(t, lambda n: ["end"]))

    def test_commands_start_while_an_earlier_one_runs_never_more_than_n_at_once(self):
        # The root's command waits until five later commands have ended; with
        # two at once, those must start and end while it runs. Every command
        # notes its start ("+") and end ("-") in one file: never more than
        # two are between the two notes.
        with Tree(["d%02d/" % i for i in range(12)]) as t:
            notes = os.path.join(t.base, "notes")
            cmd = ('n=$(basename "$PWD"); echo "+ $n" >> %(f)s; '
                   'if [ $n = drive ]; then i=0; '
                   'while [ $(grep -c "^-" %(f)s) -lt 5 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; '
                   '[ $i -lt 200 ] && echo "$n saw five end" || echo "$n gave up"; '
                   'else sleep 0.05; echo "$n ran"; fi; echo "- $n" >> %(f)s' % {"f": "'%s'" % notes})
            status, out, err = run_lines(["-j", "2", cmd], t.env())
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out.split("\n"), expected_lines(
                t, lambda n: [n + (" saw five end" if n == "drive" else " ran")]))
            with open(notes) as f:
                lines = f.read().split("\n")[:-1]
            running = most = 0
            for line in lines:
                running += 1 if line[0] == "+" else -1
                most = max(most, running)
            self.assertEqual(len(lines), 2 * 13)
            self.assertEqual(most, 2, lines)

    def test_a_directory_that_cannot_be_entered_among_parallel_ones(self):
        # The root's command removes "gone" while "a" runs beside it; "gone"
        # is entered only when the root's turn is over (two at once).
        with Tree(["a/", "gone/", "z/"]) as t:
            cmd = ("[ \"$(pwd -P)\" = '%s' ] && rm -rf '%s'; sleep 0.1; %s; echo ran"
                   % (os.path.realpath(t.root), t.path("gone"), t.log_command()))
            order = t.expected_order()
            status, out, err = run_lines(["-j", "2", cmd], t.env())
            self.assertEqual(status, 0)
            want = list(HEAD)
            for path, host in order:
                want.append(path)
                want.append("Cannot enter \\gone: No such file or directory" if path == "\\gone" else "ran")
            self.assertEqual(out.split("\n"), want + ["Finished!", ""])
            self.assertNotIn(os.path.realpath(t.path("gone")), t.ran_in())
            self.assertEqual(err, "korvex: 1 directory could not be entered or read "
                                  "(first: \\gone: No such file or directory)\n")

    def test_a_command_writing_more_than_the_in_memory_bound(self):
        # While the root's command sleeps, the others write 3 MB each: they
        # must not block, and none of it may be lost or reordered.
        with Tree(["a/", "b/"]) as t:
            cmd = '[ "$(basename "$PWD")" = drive ] && sleep 1; seq 1 400000 | sed "s/^/$(basename "$PWD") /"'
            status, out, err = run_lines(["-j", "3", cmd], t.env(), timeout=120)
            self.assertEqual((status, err), (0, ""))
            want = expected_lines(t, lambda n: ["%s %d" % (n, i) for i in range(1, 400001)])
            lines = out.split("\n")
            self.assertEqual(len(lines), len(want))
            self.assertTrue(lines == want, "output differs")

            # A temporary file that takes no more than 2 MiB (and a write
            # beyond that refused, not a signal): the rest waits in memory
            # after what the file holds, then in the pipes, as said once.
            import resource
            import signal
            import subprocess
            from trees import BIN

            def small_files():
                resource.setrlimit(resource.RLIMIT_FSIZE, (2 << 20, resource.RLIM_INFINITY))
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            p = subprocess.run([BIN, "-j", "3", cmd], env=t.env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=small_files, timeout=120)
            self.assertEqual((p.returncode, p.stderr), (0, PIPES_NOTE))
            lines = p.stdout.decode().split("\n")
            self.assertEqual(len(lines), len(want))
            self.assertTrue(lines == want, "output differs with a small file")

    def test_memory_stays_bounded_when_no_temporary_file_takes_the_waiting_output(self):
        # While the root's command sleeps, the others' output (64 MB in all)
        # must wait: with TMPDIR on a full tmpfs, a read-only one or missing,
        # it waits in memory up to its bound and then in the pipes, said once;
        # the output is that of -j 1, and the program's peak resident memory
        # stays far below what keeping it all would take. (A sanitized build's
        # memory is not checked.)
        import shutil
        import subprocess
        from trees import BIN
        if os.geteuid() != 0 or not shutil.which("unshare") or not os.path.exists("/usr/bin/time"):
            self.skipTest("the tmpfs mounts need root and unshare, the peak memory GNU time")
        with open(BIN, "rb") as f:
            sanitized = b"__asan_init" in f.read()
        cmd = '[ "$(basename "$PWD")" = drive ] && sleep 0.5; yes "$(basename "$PWD") some text" | head -c 8000000'
        with Tree(["d%d/" % i for i in range(8)]) as t:
            one = subprocess.run([BIN, "-j", "1", cmd], env=t.env(), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((one.returncode, one.stderr), (0, b""))
            tmp = os.path.join(t.base, "tmp")
            peak = os.path.join(t.base, "peak")
            for case, prepare in [("full", "mount -t tmpfs -o size=256k tmpfs \"$T\"; cat /dev/zero > \"$T/fill\""),
                                  ("read-only", "mount -t tmpfs -o ro tmpfs \"$T\""),
                                  ("missing", "rmdir \"$T\"")]:
                with self.subTest(case=case):
                    os.makedirs(tmp, exist_ok=True)
                    script = ('T="$1"; P="$2"; shift 2; %s 2>/dev/null; export TMPDIR="$T"; '
                              'exec /usr/bin/time -f %%M -o "$P" "$@"' % prepare)
                    p = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", tmp, peak, BIN, "-j", "4", cmd],
                                       env=t.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual((p.returncode, p.stderr), (0, PIPES_NOTE))
                    self.assertTrue(p.stdout == one.stdout, "output differs from -j 1")
                    with open(peak) as f:
                        kb = int(f.read().split()[-1])
                    if not sanitized:
                        self.assertLess(kb, 40 << 10, "peak resident memory in KB")

    def test_as_many_at_once_as_the_descriptors_allow(self):
        # -j 1024 in a limit of 256 open files (soft and hard): the run fits
        # the number at once to the descriptors, says so once, and ends.
        import resource
        import subprocess
        from trees import BIN
        with Tree(["d%03d/" % i for i in range(300)]) as t:
            p = subprocess.run([BIN, "-j", "1024", "sleep 0.1; echo ran"], env=t.env(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256)))
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stdout.decode().split("\n"), expected_lines(t, lambda n: ["ran"]))
            self.assertRegex(p.stderr.decode(), r"^korvex: \d+ commands at once, not more: "
                                                r"the limit of open files allows no more\n$")

    def test_commands_see_the_users_limit_of_open_files(self):
        # A run that needs more descriptors than the limit allows raises it
        # for itself; one that fits leaves its commands the limit as set.
        import resource
        import subprocess
        from trees import BIN
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 512:
            self.skipTest("hard limit of open files below 512")

        def run(limit, args):
            p = subprocess.run([BIN] + args, env=t.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard)),
                               timeout=60)
            return p.returncode, p.stdout.decode(), p.stderr.decode()

        with Tree(["d%02d/" % i for i in range(40)]) as t:
            status, out, err = run(256, ["-j", "4", "ulimit -n"])
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out.split("\n"), expected_lines(t, lambda n: ["256"]))
            # Forty at once, each holding its descriptors a while, in a limit of 32.
            status, out, err = run(32, ["-j", "40", "sleep 0.2; echo ran"])
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out.split("\n"), expected_lines(t, lambda n: ["ran"]))

    def test_a_small_limit_of_processes_means_fewer_at_once(self):
        # As a user of its own (nothing else counts against its limit) with
        # room for only a few processes: the threads that start commands
        # give way to the commands, and every command runs; the scan's
        # workers, too, are fewer where the limit leaves no room for them.
        import resource
        import shutil
        import subprocess
        from trees import BIN
        if os.getuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run as another user")
        user = 50000 + os.getpid() % 10000
        # Builtins only: a command makes no process of its own.
        cmd = 'i=0; while [ $i -lt 300 ]; do i=$((i+1)); done; echo "$i"'
        with Tree(["d%02d/" % i for i in range(16)]) as t:
            os.chmod(t.base, 0o755)
            for limit, jobs in ((4, "1"), (4, "8"), (8, "8")):
                with self.subTest(limit=limit, jobs=jobs):
                    p = subprocess.run(
                        ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                         BIN, "-j", jobs, cmd],
                        env=t.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit)),
                        timeout=60)
                    self.assertEqual((p.returncode, p.stderr), (0, b""))
                    self.assertEqual(p.stdout.decode().split("\n"), expected_lines(t, lambda n: ["300"]))

    def test_bad_values_are_refused_and_nothing_runs(self):
        with Tree(["a/"]) as t:
            for args, option in [(["-j", "0", "x"], "-j"), (["-j", "abc", "x"], "-j"),
                                 (["-j", "-1", "x"], "-j"), (["-j", "1025", "x"], "-j"),
                                 (["-j", ""], "-j"), (["-j"], "-j"),
                                 (["--jobs=0", "x"], "--jobs"), (["--jobs=", "x"], "--jobs"),
                                 (["--jobs=99999999999999999999", "x"], "--jobs")]:
                with self.subTest(args=args):
                    status, out, err = run_lines(args + [t.log_command()], t.env()) if args[-1] == "x" \
                        else run_lines(args, t.env())
                    self.assertEqual((status, out), (1, ""))
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertTrue(err.startswith("korvex: %s: " % option), err)
                    self.assertEqual(t.ran_in(), [])

    def test_options_then_the_command(self):
        with Tree([]) as t:
            # Without a command: the usage road.
            status, out, _ = run_lines(["-j", "2"], t.env())
            self.assertEqual(status, 1)
            self.assertIn("ERROR : No Specified Command!", out)
            # "--" ends the options: a command may begin with "-".
            status, out, _ = run_lines(["-j", "2", "--", "-j"], dict(t.env(), COMSPEC="echo"))
            self.assertEqual(status, 0)
            self.assertEqual(out.split("\n")[4:6], ["\\", "-c -j"])

    def test_an_interpreter_that_cannot_start_stops_after_the_running_commands(self):
        with Tree(["a/", "b/"]) as t:
            status, out, err = run_lines(["-j", "3", "true"], t.env(COMSPEC="/no/such/shell"))
            self.assertEqual(status, 1)
            lines = out.split("\n")
            self.assertEqual(lines[4], "\\")
            self.assertTrue(lines[5].startswith("Cannot start the command interpreter"), lines[5])
            self.assertEqual(err, "korvex: " + lines[5] + "\n")

    def test_a_termination_ends_every_running_command_and_the_program(self):
        import signal
        import subprocess
        from trees import BIN
        with Tree(["d%d/" % i for i in range(8)]) as t:
            p = subprocess.Popen([BIN, "-j", "3", "%s; exec sleep 30" % t.log_command()], env=t.env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 10
            while len(t.ran_in()) < 3 and time.monotonic() < deadline:
                time.sleep(0.01)
            sleepers = subprocess.run(["pgrep", "-P", str(p.pid)], stdout=subprocess.PIPE,
                                      text=True).stdout.split()
            p.send_signal(signal.SIGTERM)
            p.communicate(timeout=20)
            self.assertEqual(p.returncode, 128 + signal.SIGTERM)
            self.assertEqual(len(t.ran_in()), 3)
            self.assertEqual(len(sleepers), 3)
            for pid in sleepers:
                self.assertFalse(alive(int(pid)))

    def test_output_passes_byte_for_byte_and_errors_apart_as_with_one_at_a_time(self):
        # Tabs, CR, NUL, bytes that are not UTF-8, escapes and a last line
        # without its end: standard output the same bytes at -j 1 and -j 4;
        # each command's errors on standard error, a directory's together,
        # in list order. The first directories' commands end last, so that
        # the others' output and errors wait their turn.
        import subprocess
        from trees import BIN
        cmd = (r'n=$(basename "$PWD"); case $n in drive) sleep 0.3;; a) sleep 0.2;; esac; '
               r'printf "%s\t1\r2\0\377\300\200\033[31mred\033[m\033]0;t\007\n" "$n"; '
               r'printf "%s err1\n" "$n" >&2; printf "%s out\n" "$n"; printf "%s err2" "$n" >&2; '
               r'printf "no end %s" "$n"')
        with Tree(["a/", "b/", "c/", "a/x/"]) as t:
            runs = {}
            for jobs in ("1", "4"):
                p = subprocess.run([BIN, "-j", jobs, cmd], env=t.env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 0)
                runs[jobs] = p
            self.assertEqual(runs["4"].stdout, runs["1"].stdout)
            names = [os.path.basename(host) for _, host in t.expected_order()]
            want = "\n".join(HEAD).encode() + b"\n" + b"".join(
                b"%s\n%s\t1\r2\0\xff\xc0\x80\x1b[31mred\x1b[m\x1b]0;t\x07\n%s out\nno end %s"
                % (path.encode(), n.encode(), n.encode(), n.encode())
                for (path, _), n in zip(t.expected_order(), names)) + b"Finished!\n"
            self.assertEqual(runs["1"].stdout, want)
            errors = b"".join(b"%s err1\n%s err2" % (n.encode(), n.encode()) for n in names)
            self.assertEqual(runs["4"].stderr, errors)
            self.assertEqual(runs["1"].stderr, errors)


class InTheWindow(Screen):
    def test_the_frame_stays_whole_while_several_commands_write(self):
        names = ["d%d/" % i for i in range(6)]
        cmd = ('n=$(basename "$PWD"); i=0; while [ $i -lt 12 ]; do '
               'printf "%s line %d\\tafter a tab, and more text than fits on one row of the window ....\\n" '
               '"$n" $i; i=$((i+1)); done; printf "%s last\\r>\\n" "$n"')
        with Tree(names) as t, TmuxScreen() as tmux:
            self.start(tmux, ["-j", "4", cmd], tree=t)
            snap = tmux.wait_for("Finished!", timeout=30)
            self.assert_frame(snap, T)
            rows = self.window(snap, T)
            self.assertEqual(rows[-1], "Finished!")
            # The carriage return went to the window's left edge.
            self.assertRegex(rows[-2], r"^>[0-5] last$")
            self.assertEqual(self.finish(tmux), 0)

    def test_control_characters_show_as_glyphs(self):
        # In the window ESC shows as its glyph "←", NUL as a blank and BEL as
        # "•", the carriage return takes the "d" back over the "a", a tab goes
        # to the next multiple of 8, and errors show among the output as
        # written, in every directory's lines.
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            self.start(tmux, ["-j", "2", r"printf 'a\033[2Jb\007\0c\rd\n'; echo e >&2; printf 'x\ty\n'"],
                       tree=t)
            snap = tmux.wait_for("Finished!", timeout=30)
            self.assert_frame(snap, T)
            want = []
            for path, _ in t.expected_order():
                want += [path, "d\u2190[2Jb\u2022 c", "e", "x       y"]
            self.assertEqual(self.window(snap, T), (want + ["Finished!"])[-9:])
            self.assertEqual(self.finish(tmux), 0)

    def test_the_oldest_commands_output_shows_while_every_command_runs(self):
        # Every command waits for a file that the test makes only once the
        # root's first line is on the screen: it must come while all of them
        # run (one that waits too long gives up and says so).
        with Tree(["a/", "b/", "c/"]) as t, TmuxScreen() as tmux:
            go = os.path.join(t.base, "go")
            cmd = ('n=$(basename "$PWD"); echo "$n first"; i=0; '
                   'while [ ! -e \'%s\' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; '
                   '[ $i -lt 400 ] && echo "$n last" || echo "$n gave up"' % go)
            self.start(tmux, ["-j", "2", cmd], tree=t)
            snap = tmux.wait_for("drive first", timeout=15)
            self.assertNotIn("drive last", snap.text())
            open(go, "w").close()
            snap = tmux.wait_for("Finished!", timeout=30)
            self.assert_frame(snap, T)
            want = []
            for path, host in t.expected_order():
                n = os.path.basename(host)
                want += [path, n + " first", n + " last"]
            self.assertEqual(self.window(snap, T), (want + ["Finished!"])[-9:])
            self.assertEqual(self.finish(tmux), 0)

    def test_ctrl_c_with_several_running_ends_them_all(self):
        # One command takes Ctrl-C's signal and one ignores it: the run ends
        # all the same, and nothing starts after the key.
        names = ["d%02d/" % i for i in range(10)]
        with Tree(names) as t, TmuxScreen() as tmux:
            cmd = ('%s; case "$PWD" in *d00) trap "" INT;; esac; sleep 30' % t.log_command())
            self.start(tmux, ["-j", "3", cmd], tree=t)
            wait_file(t.log)
            deadline = time.monotonic() + 10
            while len(t.ran_in()) < 3 and time.monotonic() < deadline:
                time.sleep(0.01)
            tmux.send_keys("C-c")
            snap = tmux.wait_for(MESSAGE, timeout=20)
            self.assertNotIn("Finished!", snap.text())
            self.assertEqual(self.finish(tmux), 1)
            self.assertEqual(len(t.ran_in()), 3)
            self.assert_restored(tmux)

    def test_a_command_that_wants_the_terminal_fails_at_once(self):
        # Side by side, commands have no terminal: reading /dev/tty fails at
        # once (in a background group it would stop the run for ever), and
        # writing it never reaches the screen.
        cmd = ('{ read x < /dev/tty; } 2>/dev/null; echo "read $?"; '
               '{ echo over > /dev/tty; } 2>/dev/null; echo "write $?"')
        with Tree(["a/"]) as t, TmuxScreen() as tmux:
            self.start(tmux, ["-j", "2", cmd], tree=t)
            snap = tmux.wait_for("Finished!", timeout=20)
            want = []
            for path, _ in t.expected_order():
                want += [path, "read 2", "write 2"]
            self.assertEqual(self.window(snap, T)[-7:], want + ["Finished!"])
            self.assertIsNone(snap.find("over"))
            self.assertEqual(self.finish(tmux), 0)


if __name__ == "__main__":
    unittest.main()
