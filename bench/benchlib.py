"""Shared pieces of the benchmark scripts: trees, timed runs, tmux, tables.

Every run's wall time is taken here, from just before the process starts to
just after it has been reaped (or, in tmux, to the end of the pane's command).
"""
import json
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
MKTREE = os.path.join(HERE, "mktree")
DEFAULT_TREES = "/work/bench-trees"

# A clean environment for every tool: no user settings that change what
# the tools print or where the program looks.
BASE_ENV = {k: v for k, v in os.environ.items()
            if k not in ("COMSPEC", "KORVEX_DRIVE", "TMUX", "TMUX_PANE")}
BASE_ENV.setdefault("LANG", "C.UTF-8")


def die(text):
    sys.exit(f"{os.path.basename(sys.argv[0])}: {text}")


def find_korvex(given):
    for path in ([given] if given else []) + [os.environ.get("KORVEX", ""),
                                               os.path.join(REPO, "build", "korvex")]:
        if path and os.access(path, os.X_OK):
            return os.path.abspath(path)
    die("no korvex binary: build it (cmake --build build) or pass --korvex PATH")


def need(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        die("missing tools: " + ", ".join(missing) + " (bench/install-deps installs them)")


def tree(trees, n, seed=1, shape="mixed"):
    """The tree of n directories of mktree's shape (made once, then reused)
    and its figures."""
    name = f"d{n}-s{seed}" if shape == "mixed" else f"{shape.replace(':', '')}-d{n}"
    path = os.path.join(trees, name)
    info = path + ".json"
    if not os.path.exists(info):
        if os.path.exists(path):
            shutil.rmtree(path)
        os.makedirs(trees, exist_ok=True)
        print(f"making {path} ...", file=sys.stderr, flush=True)
        subprocess.run([sys.executable, MKTREE, "--seed", str(seed), "--shape", shape, str(n), path],
                       check=True, stdout=subprocess.DEVNULL)
    with open(info) as f:
        return path, json.load(f)


def spawn_loop(trees):
    """The floor: a tiny program that starts /bin/sh -c : N times, one after
    another, waiting for each (posix_spawn, as a program would)."""
    exe = os.path.join(trees, ".bin", "spawnloop")
    src = os.path.join(HERE, "spawnloop.c")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
        if not cc:
            die("no C compiler for the spawn loop")
        subprocess.run([cc, "-O2", "-o", exe, src], check=True)
    return exe


def timed(argv, env=None, stdout=subprocess.DEVNULL, expect=(0,), cwd=None):
    """Runs argv; returns its wall time in seconds. Stops the benchmark when
    the exit status is not one of expect."""
    start = time.perf_counter()
    p = subprocess.run(argv, env=env or BASE_ENV, stdout=stdout, stderr=subprocess.PIPE, cwd=cwd)
    took = time.perf_counter() - start
    if p.returncode not in expect:
        die(f"{shlex.join(argv)}: status {p.returncode}: {p.stderr.decode(errors='replace').strip()[:300]}")
    return took


def peak_rss_kb(argv, env=None, expect=(0,)):
    """Maximum resident set size of argv in KB, as GNU time reports it."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as out:
        p = subprocess.run(["/usr/bin/time", "-v", "-o", out.name] + argv, env=env or BASE_ENV,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if p.returncode not in expect:
            die(f"{shlex.join(argv)}: status {p.returncode}: {p.stderr.decode(errors='replace').strip()[:300]}")
        text = out.read()
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    if not m:
        die("GNU time gave no maximum resident set size")
    return int(m.group(1))


class Tmux:
    """A private tmux server (own socket, no configuration, no status line)
    whose one pane runs one shell command at a fixed size."""

    def __init__(self, width=80, height=25):
        self.width, self.height = width, height
        self.dir = tempfile.mkdtemp(prefix="bench-tmux-")
        self.socket = os.path.join(self.dir, "socket")

    def _tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args],
                              env=BASE_ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              check=check, timeout=3600)

    def run(self, script, env=None):
        """Runs the shell script in the pane; returns (seconds, status). The
        time runs from the start of the server to the end of the script."""
        status_file = os.path.join(self.dir, "status")
        if os.path.exists(status_file):
            os.unlink(status_file)
        sets = "".join(f"export {k}={shlex.quote(v)}; " for k, v in (env or {}).items())
        wrapped = (f"{sets}{script}\n"
                   f"echo $? > {shlex.quote(status_file)}; "
                   f"tmux -S {shlex.quote(self.socket)} wait-for -S bench-done")
        start = time.perf_counter()
        self._tmux("start-server", ";",
                   "set", "-g", "status", "off", ";",
                   "set", "-g", "escape-time", "0", ";",
                   "set", "-g", "default-terminal", "tmux-256color", ";",
                   "new-session", "-d", "-x", str(self.width), "-y", str(self.height),
                   "/bin/sh", "-c", wrapped)
        self._tmux("wait-for", "bench-done")
        took = time.perf_counter() - start
        self._tmux("kill-server", check=False)
        with open(status_file) as f:
            status = int(f.read().strip() or -1)
        return took, status

    def close(self):
        self._tmux("kill-server", check=False)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def rounds(tools, count, run_one, warm=True):
    """Runs every tool count times, alternating them and rotating the order
    each round, after one unrecorded warm-up run of each. Returns
    {name: [seconds, ...]}."""
    names = list(tools)
    if warm:
        for name in names:
            run_one(name)
    times = {name: [] for name in names}
    for r in range(count):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            times[name].append(run_one(name))
        print(f"  round {r + 1}/{count}: " +
              ", ".join(f"{n} {times[n][-1]:.3f}" for n in names), file=sys.stderr, flush=True)
    return times


def table(title, rows, header):
    """Prints a Markdown table: rows are lists of cells (strings)."""
    widths = [max(len(header[i]), *(len(r[i]) for r in rows)) for i in range(len(header))]
    print(f"\n{title}\n")
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join(("-" * (w + 1) + ":") if i else ("-" * (w + 2)) for i, w in enumerate(widths)) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))) + " |")
    sys.stdout.flush()


def median(xs):
    return statistics.median(xs)


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            mem = f", {kb / 1024 / 1024:.0f} GB RAM"
    except (OSError, ValueError, IndexError):
        pass
    fs = ""
    try:
        fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", DEFAULT_TREES], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout.strip()
    except OSError:
        pass
    return (f"{os.cpu_count()} CPUs ({model}){mem}, Linux {platform.release()}"
            + (f", trees on {fs}" if fs else ""))


def versions():
    def first(argv):
        try:
            out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
            return out.splitlines()[0].strip() if out else "?"
        except OSError:
            return "absent"
    return "; ".join([first(["bfs", "--version"]), first(["find", "--version"]),
                      first(["fdfind", "--version"]), first(["tmux", "-V"])])
