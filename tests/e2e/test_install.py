"""Installation: the binary and its manual page."""
import os
import shutil
import subprocess
import tempfile
import unittest

from trees import BUILD_DIR


class Install(unittest.TestCase):
    def test_install_puts_the_binary_and_the_manual_page_in_place(self):
        prefix = tempfile.mkdtemp(prefix="korvex-install-")
        try:
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                           check=True, stdout=subprocess.DEVNULL)
            binary = os.path.join(prefix, "bin", "korvex")
            page = os.path.join(prefix, "share", "man", "man1", "korvex.1")
            self.assertTrue(os.access(binary, os.X_OK))
            out = subprocess.run([binary, "--version"], stdout=subprocess.PIPE, text=True)
            self.assertEqual(out.stdout, "KORVEX! V2.6\n")
            with open(page) as f:
                self.assertTrue(f.read().startswith(".TH KORVEX 1"))
            if shutil.which("man"):
                shown = subprocess.run(["man", "-M", os.path.join(prefix, "share", "man"),
                                        "korvex"], stdout=subprocess.PIPE, text=True,
                                       env=dict(os.environ, MANPAGER="cat", PAGER="cat"))
                self.assertIn("KORVEX_DRIVE", shown.stdout)
        finally:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
