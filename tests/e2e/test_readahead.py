"""The scan with its read-ahead and without it (KORVEX_READAHEAD=0): the same
bytes through a pipe, on the benchmarks' trees and on the hostile tree; every
directory listed where most are leaves (which the scan need not read); and
with a directory swapped for a link again and again while the program runs,
no command ever runs through the link."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from hostile import HostileTree
from trees import BIN, TempTree, Tree, remove_tree

MKTREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "mktree")


class BenchTree(TempTree):
    """A tree of bench/mktree, the benchmarks' own shapes and names."""

    def __init__(self, n, seed=1, shape="mixed"):
        self.base = tempfile.mkdtemp(prefix="korvex-ahead-")
        self.root = os.path.join(self.base, "drive")
        subprocess.run([sys.executable, MKTREE, "--seed", str(seed), "--shape", shape, str(n), self.root],
                       check=True, stdout=subprocess.DEVNULL)


def both_ways(argv, env, timeout=120):
    """What a run gives through a pipe without the read-ahead and with it."""
    out = []
    for setting in ("0", None):
        e = dict(env)
        e.pop("KORVEX_READAHEAD", None)
        if setting is not None:
            e["KORVEX_READAHEAD"] = setting
        p = subprocess.run(argv, env=e, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
        out.append((p.returncode, p.stdout, p.stderr))
    return out


class SameBytes(unittest.TestCase):
    def test_the_benchmark_trees(self):
        for n, seed in ((2000, 1), (1000, 5)):
            with BenchTree(n, seed) as t:
                without, with_ = both_ways([BIN, ":"], t.env())
                self.assertEqual(without[0], 0, without[2][-500:])
                self.assertEqual(with_, without, (n, seed))
                self.assertGreater(without[1].count(b"\n"), n // 2)

    def test_the_regular_shapes(self):
        # Trees of empty directories, where the read-ahead predicts from its
        # own listings: wide with short and with long names, a binary tree
        # (a wide last level), one flat directory.
        for shape, n in (("uniform:3", 3000), ("uniform:40", 3000), ("binary", 2046), ("flat", 3000)):
            with BenchTree(n, shape=shape) as t:
                without, with_ = both_ways([BIN, ":"], t.env())
                self.assertEqual(without[0], 0, without[2][-500:])
                self.assertEqual(with_, without, shape)
                self.assertGreater(without[1].count(b"\n"), n, shape)  # every directory listed

    def test_the_hostile_tree(self):
        with HostileTree() as t:
            runs = []
            for setting in ("0", None):
                open(t.log, "wb").close()
                env = t.env(LC_ALL="C")
                if setting is not None:
                    env["KORVEX_READAHEAD"] = setting
                p = subprocess.run(t.argv([t.record_command()]), env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                runs.append((p.returncode, p.stdout, p.stderr, t.visits()))
            self.assertEqual(runs[0][0], 0, runs[0][2][-2000:])
            self.assertIn(b"Cannot enter", runs[0][1])
            self.assertEqual(runs[1], runs[0])


def listed(stdout):
    """The drive paths a run listed, between "Processing all Subs" and "Finished!"."""
    lines = stdout.decode("utf-8", "surrogateescape").split("\n")
    return lines[lines.index("Processing all Subs") + 1:lines.index("Finished!")]


# Leaves with files, hidden files and links in them, a directory whose only
# directory is hidden, one whose only "directory" is a link, chains, an
# empty directory.
LEAVES = ["files/a.txt", "files/.profile", "files/up -> ..", "hidden/.git/", "hidden/x.txt",
          "onlylink/", "onlylink/dir -> ../files", "deep/1/2/3/", "deep/1/f", "empty/", "wide/a/", "wide/b/", "wide/c/x"]

# Run in a mount namespace of its own: a tmpfs on argv[1], the tree at
# argv[2] copied onto it, and the program (argv[3]) run there both ways.
ON_TMPFS = """
import json, os, subprocess, sys
sys.path.insert(0, sys.argv[4])
from trees import TempTree
mnt, tree, binary = sys.argv[1:4]
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", mnt], check=True)
subprocess.run(["cp", "-a", tree + "/.", mnt + "/"], check=True)
t = TempTree()
t.root = mnt
runs = []
for setting in ("0", "1"):
    env = dict(os.environ, KORVEX_DRIVE=mnt, KORVEX_READAHEAD=setting)
    env.pop("COMSPEC", None)
    p = subprocess.run([binary, ":"], env=env, stdin=subprocess.DEVNULL, capture_output=True)
    runs.append([p.returncode, p.stdout.decode("utf-8", "surrogateescape"), p.stderr.decode()[-500:]])
print(json.dumps({"expected": [d for d, _ in t.expected_order()], "runs": runs}))
"""


class EveryDirectory(unittest.TestCase):
    """A directory whose count of links says it holds no directory is not
    read for the scan: every directory is listed still, in order, with the
    read-ahead and without it."""

    def test_on_the_tests_file_system(self):
        with BenchTree(2000, seed=3) as mixed, Tree(LEAVES) as leaves:
            for t in (mixed, leaves):
                expected = [d for d, _ in t.expected_order()]
                for code, out, err in both_ways([BIN, ":"], t.env()):
                    self.assertEqual(code, 0, err[-500:])
                    self.assertEqual(listed(out), expected)

    def test_on_a_tmpfs(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a tmpfs of its own")
        with Tree(LEAVES) as t:
            mnt = os.path.join(t.base, "tmpfs")
            os.mkdir(mnt)
            p = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", ON_TMPFS, mnt,
                                t.root, os.path.abspath(BIN), os.path.dirname(os.path.abspath(__file__))],
                               capture_output=True, timeout=120)
            if p.returncode != 0 and b"unshare" in p.stderr:
                self.skipTest("cannot make a mount namespace here: " + p.stderr.decode()[-200:])
            self.assertEqual(p.returncode, 0, p.stderr[-1000:])
            got = json.loads(p.stdout)
            self.assertGreater(len(got["expected"]), 8)
            for code, out, err in got["runs"]:
                self.assertEqual(code, 0, err)
                self.assertEqual(listed(out.encode("utf-8", "surrogateescape")), got["expected"])


class SwappedWhileRunning(unittest.TestCase):
    def test_a_directory_swapped_for_a_link_again_and_again(self):
        # While the program scans and runs, one directory of the drive turns
        # into a link to a directory outside it and back, over and over. It
        # may be listed or reported, but no command runs outside the drive.
        base = tempfile.mkdtemp(prefix="korvex-ahead-swap-")
        try:
            root = os.path.join(base, "drive")
            outside = os.path.join(base, "outside")
            subprocess.run([sys.executable, MKTREE, "--seed", "2", "1000", root],
                           check=True, stdout=subprocess.DEVNULL)
            os.makedirs(os.path.join(outside, "below"))
            swapped = os.path.join(root, "swapped")
            os.makedirs(os.path.join(swapped, "inner", "deeper"))
            aside, link = swapped + ".dir", swapped + ".link"
            os.symlink(outside, link)
            log = os.path.join(base, "ran.log")
            stop = threading.Event()

            def swap():
                while not stop.is_set():
                    os.rename(swapped, aside)
                    os.rename(link, swapped)
                    os.rename(swapped, link)
                    os.rename(aside, swapped)

            for setting in ("0", None):
                open(log, "wb").close()
                env = dict(os.environ, KORVEX_DRIVE=root)
                env.pop("COMSPEC", None)
                env.pop("KORVEX_READAHEAD", None)
                if setting is not None:
                    env["KORVEX_READAHEAD"] = setting
                stop.clear()
                swapper = threading.Thread(target=swap)
                swapper.start()
                try:
                    p = subprocess.run([BIN, "pwd -P >> '%s'" % log], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                finally:
                    stop.set()
                    swapper.join()
                self.assertEqual(p.returncode, 0, p.stderr[-500:])
                real_root = os.path.realpath(root)
                with open(log, "rb") as f:
                    ran = [os.fsdecode(line) for line in f.read().split(b"\n") if line]
                self.assertGreater(len(ran), 500)
                for d in ran:
                    self.assertTrue(d == real_root or d.startswith(real_root + "/"), d)
        finally:
            remove_tree(base)


if __name__ == "__main__":
    unittest.main()
