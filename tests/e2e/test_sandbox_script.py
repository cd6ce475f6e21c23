"""scripts/sandbox keeps to itself: the tool run through the `vt` function it
prints never reaches the service manager of whoever runs the sandbox.

The script runs with a stand-in `cmake` that builds nothing (VT_BUILD_DIR
names this build, whose programs it then starts as they are) and with a
recording `systemctl` first on the caller's PATH, as a user's real one
would be."""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (AGENT, BINARY_DIR, HELPER, OWN_VARS, SOURCE_DIR, WAIT_S,  # noqa: E402
                           assert_built)

TOOL = os.path.abspath(os.path.join(BINARY_DIR, "bin", "vellumtide"))
READY = "Press Ctrl-C here to stop the agent."

RECORDER = r"""#!/usr/bin/python3
import json, os, sys
with open(os.environ["RECORD_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\n")
"""


class SandboxScript(unittest.TestCase):
    def setUp(self):
        assert_built(AGENT, HELPER, TOOL)
        self.root = tempfile.mkdtemp(prefix="vt-sbx-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.fakes = os.path.join(self.root, "fakes")
        os.mkdir(self.fakes)
        self.record_log = os.path.join(self.root, "systemctl.log")
        self.write_program("cmake", "#!/bin/sh\nexit 0\n")
        self.write_program("systemctl", RECORDER)
        self.env = {k: v for k, v in os.environ.items() if k not in OWN_VARS}
        self.env.update(PATH=self.fakes + ":" + os.environ["PATH"], RECORD_LOG=self.record_log,
                        VT_BUILD_DIR=os.path.abspath(BINARY_DIR))

    def write_program(self, name, text):
        path = os.path.join(self.fakes, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def start_sandbox(self):
        """Runs the script until it waits for Ctrl-C; returns its output."""
        proc = subprocess.Popen([os.path.join(SOURCE_DIR, "scripts", "sandbox")], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.stop_sandbox, proc)
        lines = queue.Queue()

        def read():
            for raw in proc.stdout:
                lines.put(raw.decode(errors="replace"))
            lines.put(None)
        threading.Thread(target=read, daemon=True).start()
        out = ""
        deadline = time.monotonic() + WAIT_S
        while READY not in out:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                self.fail("the sandbox did not get ready:\n" + out)
            out += line
        return out

    def stop_sandbox(self, proc):
        # Ctrl-C: the script stops its agent and helper and removes itself.
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        try:
            proc.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stdout.close()

    def vt(self, vt_line, *args):
        r = subprocess.run(["bash", "-c", vt_line + '\nvt "$@"', "vt", *args], env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_S)
        return r.stdout.decode() + r.stderr.decode()

    def recorded(self):
        if not os.path.exists(self.record_log):
            return []
        with open(self.record_log) as f:
            return [json.loads(line) for line in f]

    def test_vt_never_reaches_the_callers_service_manager(self):
        out = self.start_sandbox()
        vt_lines = [l.strip() for l in out.splitlines() if l.strip().startswith("vt() {")]
        self.assertEqual(len(vt_lines), 1, out)

        uninstall = self.vt(vt_lines[0], "uninstall")
        self.vt(vt_lines[0], "setup")
        doctor = self.vt(vt_lines[0], "doctor")
        self.assertEqual(self.recorded(), [])
        # doctor looks at the sandbox's helper, which answers.
        self.assertIn("\x1b[32m\u2713\x1b[0m helper (mac blocking)   " + HELPER + "\n", doctor)
        # The stand-in says what it did not run, on the tool's crossed line.
        self.assertIn("systemctl --user disable failed: not run in the sandbox: "
                      "systemctl --user disable --now vellumtided.service\n", uninstall)
        # The recorder itself works: the caller's own PATH reaches it.
        subprocess.run(["systemctl", "--user", "status"], env=self.env, check=True)
        self.assertEqual(self.recorded(), [["--user", "status"]])


if __name__ == "__main__":
    unittest.main()
