"""The command line of the real binary: the options in their getopt forms
before the command, "--", and the words after the command."""
import concurrent.futures
import os
import unittest

from support import HEAD
from trees import Tree, run_lines

# Each directory's command says what its standard input is: the program's
# own (a pipe here) when one command runs at a time, /dev/null for commands
# side by side.
STDIN = "readlink /proc/$$/fd/0 | sed 's/^pipe:.*/pipe/'"


class Options(unittest.TestCase):
    def test_the_option_forms_accepted_and_refused(self):
        with Tree(["a/"]) as t:
            paths = [p for p, _ in t.expected_order()]

            def lines(stdin):
                out = list(HEAD)
                for p in paths:
                    out += [p, stdin]
                return out + ["Finished!", ""]

            # The arguments (STDIN stands for the command), the input the
            # commands see, and standard error.
            accepted = [
                ([STDIN], "pipe", ""),
                (["-j4", STDIN], "/dev/null", ""),
                (["-j", "4", STDIN], "/dev/null", ""),
                (["--jobs", "4", STDIN], "/dev/null", ""),
                (["--jobs=4", STDIN], "/dev/null", ""),
                (["-j", "4", "-j", "1", STDIN], "pipe", ""),
                (["-j1", "--jobs", "2", "--", STDIN], "/dev/null", ""),
                ([STDIN, "-j", "4"], "pipe", "korvex: ignored after the command: -j 4\n"),
                ([STDIN, "x", "y"], "pipe", ""),
            ]
            # The arguments, then the start of the one line on standard error.
            refused = [
                (["-x", STDIN], "korvex: -x: unknown option"),
                (["-j0", STDIN], "korvex: -j: not a number from 1 to 1024: 0"),
                (["-j", "1025", STDIN], "korvex: -j: not a number from 1 to 1024: 1025"),
                (["--jobs", STDIN], "korvex: --jobs: not a number from 1 to 1024: "),
                (["--jobs"], "korvex: --jobs: needs a number"),
                (["--job=2", STDIN], "korvex: --job: unknown option"),
                (["--help=x"], "korvex: --help: takes no value"),
                (["-j", "4", "-q", STDIN], "korvex: -q: unknown option"),
            ]
            with concurrent.futures.ThreadPoolExecutor(len(accepted) + len(refused)) as pool:
                got = list(pool.map(lambda a: run_lines(a, t.env()),
                                    [args for args, _, _ in accepted] +
                                    [[w.replace(STDIN, t.log_command()) for w in args]
                                     for args, _ in refused]))
            for (args, stdin, err), result in zip(accepted, got):
                with self.subTest(args=args):
                    self.assertEqual(result, (0, "\n".join(lines(stdin)), err))
            for (args, err), (status, out, said) in zip(refused, got[len(accepted):]):
                with self.subTest(args=args):
                    self.assertEqual((status, out), (1, ""))
                    self.assertTrue(said.startswith(err), said)
                    self.assertEqual(said.count("\n"), 1, said)
            self.assertEqual(t.ran_in(), [])

    def test_after_the_end_of_the_options_a_word_is_a_command(self):
        # Programs named like options, found along PATH: each says it ran,
        # one at a time and side by side alike.
        with Tree(["a/"]) as t:
            bin_dir = os.path.join(t.base, "bin")
            os.mkdir(bin_dir)
            names = ["-x", "--version", "-h"]
            for name in names:
                with open(os.path.join(bin_dir, name), "w") as f:
                    f.write("#!/bin/sh\necho \"ran $(basename \"$0\")\"\n")
                os.chmod(os.path.join(bin_dir, name), 0o755)
            env = t.env(PATH=bin_dir + ":" + os.environ["PATH"])
            runs = [(jobs, name) for jobs in ([], ["-j", "2"]) for name in names]
            with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
                got = list(pool.map(lambda r: run_lines(r[0] + ["--", r[1]], env), runs))
            for (jobs, name), result in zip(runs, got):
                with self.subTest(jobs=jobs, name=name):
                    out = list(HEAD)
                    for path, _ in t.expected_order():
                        out += [path, "ran " + name]
                    self.assertEqual(result, (0, "\n".join(out + ["Finished!", ""]), ""))


if __name__ == "__main__":
    unittest.main()
