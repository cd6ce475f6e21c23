"""What the programs map at start-up: libraries that only a rare path needs
(the Unicode tables for non-ASCII process names, the QR encoder for `pair`)
are opened when first used, never listed as start-up dependencies, and a
short command does not open them."""

import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("VT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("VT_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
BIN = os.path.join(BINARY_DIR, "bin")
PROGRAMS = ["vellumtide", "vellumtided", "vellumtide-helper"]
OPENED_LATER = ("libicu", "libqrencode")


def needed(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True)
    return [line.split("[", 1)[1].rstrip("]")
            for line in out.stdout.splitlines() if "(NEEDED)" in line]


class ProgramStart(unittest.TestCase):
    def test_no_program_lists_the_libraries_opened_later(self):
        for program in PROGRAMS:
            libs = needed(os.path.join(BIN, program))
            self.assertTrue(any(lib.startswith("libc.so") for lib in libs), (program, libs))
            for lib in libs:
                self.assertFalse(lib.startswith(OPENED_LATER), (program, lib))

    def test_a_short_command_opens_neither(self):
        with tempfile.TemporaryDirectory(prefix="vt-start-") as home:
            env = {"HOME": home, "PATH": "/usr/bin:/bin", "LD_DEBUG": "libs",
                   "VELLUMTIDE_SOCKET": os.path.join(home, "none.sock")}
            run = subprocess.run([os.path.join(BIN, "vellumtide"), "status"], env=env,
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 1, run.stdout)
        opened = [line for line in run.stderr.splitlines() if "calling init:" in line]
        self.assertTrue(opened, run.stderr[-2000:])
        for line in opened:
            self.assertFalse(any(name in line for name in OPENED_LATER), line)


if __name__ == "__main__":
    unittest.main()
