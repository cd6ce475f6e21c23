"""The repository's scripts and bench programs under --help and bad
arguments: help is their usage on standard output with status 0; an argument
they cannot read is refused with a usage line on standard error and status 2,
before anything runs (no bench starts, nothing is built or installed)."""

import os
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get("VT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("VT_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))


def script(*path):
    return [os.path.join(SOURCE_DIR, *path)]


def python(*path):
    return [sys.executable, os.path.join(SOURCE_DIR, *path)]


def bench(name):
    return [os.path.join(BINARY_DIR, "bench", name)]


PROGRAMS = {
    "scripts/test": script("scripts", "test"),
    "scripts/fuzz": script("scripts", "fuzz"),
    "scripts/sandbox": script("scripts", "sandbox"),
    "scripts/install-deps": script("scripts", "install-deps"),
    "run_all.sh": ["bash", os.path.join(SOURCE_DIR, "bench", "run_all.sh")],
    "cli_status.py": python("bench", "cli_status.py"),
    "agent_idle_cpu.py": python("bench", "agent_idle_cpu.py"),
    "agent_startup.py": python("bench", "agent_startup.py"),
    "watcher_perftest": bench("watcher_perftest"),
    "ipc_roundtrip_perftest": bench("ipc_roundtrip_perftest"),
    "https_client_perftest": bench("https_client_perftest"),
    "agent_load_perftest": bench("agent_load_perftest"),
    "control_figures_perftest": bench("control_figures_perftest"),
}

# (program, bad arguments, a part of the error text)
REFUSED = [
    ("scripts/test", ["--bogus"], "unknown argument '--bogus'"),
    ("scripts/fuzz", ["--seconds", "abc"], "'abc'"),
    ("scripts/fuzz", ["--seconds"], "--seconds needs a value"),
    ("scripts/sandbox", ["--bogus"], "unknown argument '--bogus'"),
    ("scripts/install-deps", ["--bogus"], "unknown argument '--bogus'"),
    ("run_all.sh", ["/nonexistent/build"], "no build directory '/nonexistent/build'"),
    ("run_all.sh", ["--bogus"], "unknown option '--bogus'"),
    ("cli_status.py", ["/nonexistent/build"], "no build directory /nonexistent/build"),
    ("cli_status.py", [BINARY_DIR, "abc"], "'abc'"),
    ("agent_idle_cpu.py", ["abc"], "'abc'"),
    ("agent_idle_cpu.py", ["0"], "'0'"),
    ("agent_startup.py", ["--runs", "0"], "'0'"),
    ("watcher_perftest", ["abc"], "abc"),
    ("watcher_perftest", ["5x"], "5x"),
    ("watcher_perftest", ["5", "6"], "unexpected argument: 6"),
    ("ipc_roundtrip_perftest", ["abc"], "abc"),
    ("ipc_roundtrip_perftest", ["0"], "0"),
    ("https_client_perftest", ["--calls", "5x"], "5x"),
    ("agent_load_perftest", ["--requests", "abc"], "abc"),
    ("agent_load_perftest", ["--levels", ","], "not a number from 1 to 1024: \n"),
    ("agent_load_perftest", ["--levels", ""], "not a number from 1 to 1024: \n"),
    ("agent_load_perftest", ["--levels", "1,"], "not a number from 1 to 1024: \n"),
    ("control_figures_perftest", ["--bogus"], "unknown argument: --bogus"),
]


def run(argv):
    # stdin closed and a short limit: a program that starts its work instead
    # of answering fails here rather than running a bench.
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
                          cwd=SOURCE_DIR)


class ScriptArguments(unittest.TestCase):
    def test_help_is_the_usage_with_status_0(self):
        for name, argv in PROGRAMS.items():
            for flag in ("--help", "-h"):
                with self.subTest(program=name, flag=flag):
                    r = run(argv + [flag])
                    self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))
                    self.assertTrue(r.stdout.decode().startswith("usage: "), r.stdout.decode())

    def test_bad_arguments_are_refused_with_the_usage_and_status_2(self):
        for name, args, error in REFUSED:
            with self.subTest(program=name, args=args):
                r = run(PROGRAMS[name] + args)
                err = r.stderr.decode()
                self.assertEqual((r.returncode, r.stdout.decode()), (2, ""), err)
                self.assertIn(error, err)
                self.assertIn("usage: ", err)


if __name__ == "__main__":
    unittest.main()
