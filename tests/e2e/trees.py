"""Fixture trees for the end-to-end tests, and what a run over them must visit.

A tree is described by a list of entries relative to its root:
    "DOS/UTIL/"      a directory (and its parents)
    "README"         an empty file
    "link -> DOS"    a symbolic link
Directories are made in the order given; the order the file system returns
them in is read back with os.listdir, which keeps the host's stored order.
"""
import os
import shutil
import stat
import subprocess
import tempfile

BIN = os.environ.get("KORVEX_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "korvex")
BUILD_DIR = os.environ.get("KORVEX_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")


class TempTree:
    """A temporary tree under self.base, with the drive at self.root; removed on
    exit from a with-block."""

    def env(self, **extra):
        env = dict(os.environ)
        env["KORVEX_DRIVE"] = self.root
        env.pop("COMSPEC", None)
        env.update(extra)
        return env

    def cleanup(self):
        remove_tree(self.base)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def expected_order(self):
        """Breadth-first order of the directories a run must visit, as
        (drive path, host path): real directories only, no dot names, no
        links, siblings in stored order."""
        order = [("\\", self.root)]
        i = 0
        while i < len(order):
            drive, host = order[i]
            i += 1
            try:
                names = os.listdir(host)
            except OSError:
                continue
            for name in names:
                full = os.path.join(host, name)
                if name.startswith(".") or not stat.S_ISDIR(os.lstat(full).st_mode):
                    continue
                shown = name.replace("\\", "/")
                order.append(((drive.rstrip("\\") + "\\" + shown), full))
        return order


class Tree(TempTree):
    """A temporary directory tree; removed on exit from a with-block."""

    def __init__(self, entries=()):
        self.base = tempfile.mkdtemp(prefix="korvex-e2e-")
        self.root = os.path.join(self.base, "drive")
        os.mkdir(self.root)
        self.log = os.path.join(self.base, "ran.log")
        for entry in entries:
            self.add(entry)

    def add(self, entry):
        if " -> " in entry:
            name, target = entry.split(" -> ", 1)
            os.symlink(target, self.path(name))
        elif entry.endswith("/"):
            os.makedirs(self.path(entry), exist_ok=True)
        else:
            os.makedirs(os.path.dirname(self.path(entry)), exist_ok=True)
            open(self.path(entry), "wb").close()

    def path(self, rel):
        if isinstance(rel, bytes):
            return os.path.join(os.fsencode(self.root), rel)
        return os.path.join(self.root, rel)

    def log_command(self):
        """A command that appends the directory it runs in to the log."""
        return "pwd -P >> '%s'" % self.log

    def ran_in(self):
        """The host directories the log command ran in, in order."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, "rb") as f:
            return [os.fsdecode(line) for line in f.read().split(b"\n") if line]


def remove_tree(base):
    """Removes a test's tree, directories without permissions included."""
    for dirpath, dirnames, _ in os.walk(base):
        for d in dirnames:
            try:
                os.chmod(os.path.join(dirpath, d), 0o755, follow_symlinks=False)
            except (OSError, NotImplementedError):
                pass
    shutil.rmtree(base, ignore_errors=True)


def run_lines(args, env, stdin=b"", timeout=60, cwd=None):
    """Runs the program with standard output a pipe (line mode)."""
    p = subprocess.run([BIN] + list(args), input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env, timeout=timeout, cwd=cwd)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
