"""The program with standard output a pipe: line mode, plain lines only."""
import os
import unittest

from support import HEAD, TITLE
from trees import Tree, run_lines

HELP = TITLE + [
    "KORVEX V2.6 On-Line Help",
    "KORVEX is quite simple actually.",
    "All it does is execute the command passed on the command",
    "line in every subdirectory on the default hard drive.",
    "<< Hit Any Key to Continue >>",
    "Pass the command within \"'s if the command is more then",
    "one word.",
    "Examples :",
    "   KORVEX DIR",
    "   KORVEX \"DIR /P\"",
    "   KORVEX \"DS NED > NUL\"   - Personal favorite!",
    "<< Hit Any Key to Continue >>",
]


class RunInEveryDirectory(unittest.TestCase):
    def check_run(self, entries):
        """Runs the log command over the tree: every directory once, breadth
        first, its path printed first, and nothing else on the output."""
        with Tree(entries) as t:
            order = t.expected_order()
            status, out, err = run_lines([t.log_command()], t.env())
            self.assertEqual(status, 0, err)
            self.assertEqual(out.split("\n"),
                             HEAD + [p for p, _ in order] + ["Finished!", ""])
            self.assertEqual(t.ran_in(), [os.path.realpath(h) for _, h in order])
            self.assertEqual(err, "")
            return order

    def test_the_overview_road(self):
        order = self.check_run(["DOS/UTIL/", "GAMES/"])
        self.assertEqual(sorted(p for p, _ in order), ["\\", "\\DOS", "\\DOS\\UTIL", "\\GAMES"])
        self.assertEqual(order[-1][0], "\\DOS\\UTIL")

    def test_a_root_without_subdirectories(self):
        order = self.check_run(["README", "notes.txt"])
        self.assertEqual([p for p, _ in order], ["\\"])

    def test_only_real_directories_without_dot_names(self):
        order = self.check_run([
            "a/b/c/", "a/.git/objects/", ".hidden/x/", "file", "a/file2",
            "link -> a", "a/loop -> ..", "dangling -> nowhere", "e/", "e/f/g/h/",
        ])
        self.assertEqual(sorted(p for p, _ in order),
                         ["\\", "\\a", "\\a\\b", "\\a\\b\\c", "\\e", "\\e\\f",
                          "\\e\\f\\g", "\\e\\f\\g\\h"])

    def test_a_wide_and_deep_tree(self):
        entries = ["d%02d/" % i for i in range(30)]
        entries += ["d07/s%d/t/" % i for i in range(5)]
        entries += ["/".join("n%d" % k for k in range(40)) + "/"]
        self.check_run(entries)


class LineModeNames(unittest.TestCase):
    def test_names_are_written_as_the_host_has_them_or_as_glyphs(self):
        """UTF-8 names byte for byte whatever the locale; control characters
        and bytes that are not UTF-8 as glyphs, each path on one line."""
        cases = [
            (b"caf\xc3\xa9-\xe4\xb8\xad\xe6\x96\x87", "caf\u00e9-\u4e2d\u6587"),
            (b"new\nline", "new\u25d9line"),
            (b"esc\x1b[2J\x07", "esc\u2190[2J\u2022"),
            (b"bad\xff\xfe", "bad\u00a0\u25a0"),
            (b"c1\xc2\x9b", "c1\ufffd"),
            (b"%s%n%x", "%s%n%x"),
            (b"-rf", "-rf"),
            (b"x" * 200, "x" * 200),
        ]
        for raw, shown in cases:
            with Tree([]) as t:
                os.mkdir(t.path(raw))
                for locale in ({"LC_ALL": "C"}, {"LC_ALL": "C.UTF-8"}):
                    status, out, err = run_lines(["true"], t.env(**locale))
                    self.assertEqual(status, 0, err)
                    self.assertEqual(out.split("\n"), HEAD + ["\\", "\\" + shown, "Finished!", ""],
                                     (raw, locale))


class CommandLine(unittest.TestCase):
    def test_no_command_shows_the_usage_and_ends_with_status_1(self):
        with Tree(["DOS/"]) as t:
            status, out, _ = run_lines([], t.env())
            self.assertEqual(status, 1)
            self.assertEqual(out.split("\n"), TITLE + [
                "ERROR : No Specified Command!",
                "Please Re-execute using the following form :",
                "KORVEX \"command\"",
                "<< Hit Any Key to Continue >>", ""])

    def test_help_pages_and_status_0(self):
        with Tree(["DOS/"]) as t:
            for arg in ["?", "?anything", "-h", "--help"]:
                status, out, _ = run_lines([arg], t.env())
                self.assertEqual(status, 0, arg)
                self.assertEqual(out.split("\n"), HELP + [""], arg)
                self.assertFalse(os.path.exists(t.log))

    def test_a_question_mark_elsewhere_is_a_command(self):
        with Tree([]) as t:
            status, out, _ = run_lines(["/?"], t.env())
            self.assertEqual(status, 0)
            self.assertIn("Finished!", out)
            self.assertNotIn("On-Line Help", out)

    def test_version(self):
        status, out, _ = run_lines(["--version"], dict(os.environ))
        self.assertEqual((status, out), (0, "KORVEX! V2.6\n"))

    def test_only_the_first_argument_is_the_command(self):
        with Tree([]) as t:
            status, out, _ = run_lines(["echo", "MARK"], t.env())
            self.assertEqual(status, 0)
            self.assertNotIn("MARK", out)

    def test_the_command_keeps_its_case(self):
        with Tree([]) as t:
            status, out, _ = run_lines(["echo Mixed Case"], t.env())
            self.assertIn("Mixed Case\n", out)

    def test_a_command_that_fails_everywhere_still_finishes_with_0(self):
        with Tree(["a/", "b/"]) as t:
            status, out, err = run_lines(["exit 3"], t.env())
            self.assertEqual(status, 0)
            self.assertTrue(out.endswith("Finished!\n"))
            self.assertEqual(err, "")

    def test_comspec_names_the_interpreter(self):
        with Tree(["a/"]) as t:
            fake = os.path.join(t.base, "shell")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\necho \"shell $1 [$2]\"\n")
            os.chmod(fake, 0o755)
            status, out, _ = run_lines(["do it"], t.env(COMSPEC=fake))
            self.assertEqual(status, 0)
            self.assertEqual(out.count("shell -c [do it]"), 2)


class CommandsChangeTheTree(unittest.TestCase):
    def test_new_directories_are_not_visited(self):
        with Tree(["a/", "b/"]) as t:
            order = t.expected_order()
            status, _, _ = run_lines(["mkdir -p new/deeper; " + t.log_command()], t.env())
            self.assertEqual(status, 0)
            self.assertEqual(t.ran_in(), [os.path.realpath(h) for _, h in order])

    def test_a_removed_directory_is_reported_and_not_run_in(self):
        with Tree(["keep/", "gone/", "gone/below/"]) as t:
            cmd = ("[ \"$(pwd -P)\" = '%s' ] && rm -rf '%s'; %s"
                   % (os.path.realpath(t.root), t.path("gone"), t.log_command()))
            status, out, err = run_lines([cmd], t.env())
            self.assertEqual(status, 0)
            ran = t.ran_in()
            self.assertEqual(sorted(ran), sorted(os.path.realpath(t.path(p)) for p in ["", "keep"]))
            self.assertIn("Cannot enter \\gone: No such file or directory\n", out)
            self.assertIn("Cannot enter \\gone\\below: No such file or directory\n", out)
            self.assertEqual(err, "korvex: 2 directories could not be entered or read "
                                  "(first: \\gone: No such file or directory)\n")


class HostErrors(unittest.TestCase):
    def test_an_interpreter_that_cannot_start_stops_the_run(self):
        with Tree(["a/", "b/"]) as t:
            status, out, err = run_lines(["true"], t.env(COMSPEC="/no/such/shell"))
            self.assertEqual(status, 1)
            self.assertNotIn("Finished!", out)
            lines = out.split("\n")
            self.assertEqual(lines[4], "\\")
            self.assertTrue(lines[5].startswith("Cannot start the command interpreter"), lines[5])
            self.assertIn("/no/such/shell", lines[5])
            self.assertEqual(err, "korvex: " + lines[5] + "\n")

    def test_a_bad_drive_setting_is_named_and_ends_with_1(self):
        for value in ["/no/such/dir", "/etc/passwd"]:
            env = dict(os.environ, KORVEX_DRIVE=value)
            status, out, err = run_lines(["true"], env)
            self.assertEqual(status, 1, value)
            self.assertIn(value, err)
            self.assertTrue(err.startswith("korvex: "), err)
            self.assertNotIn("Processing all Subs", out)

    def test_usage_and_help_work_whatever_the_drive_setting(self):
        env = dict(os.environ, KORVEX_DRIVE="/no/such/dir")
        self.assertEqual(run_lines([], env)[0], 1)
        status, out, err = run_lines(["?"], env)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.split("\n"), HELP + [""])


if __name__ == "__main__":
    unittest.main()
