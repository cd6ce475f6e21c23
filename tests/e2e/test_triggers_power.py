"""End-to-end tests of trigger processes, sleep, wake and the lid.

The real agent runs in a sandbox: a temporary HOME, a `ps` first on PATH
that prints the process names written to a file, a lid state file named by
VELLUMTIDE_LID_STATE and the power event socket named by
VELLUMTIDE_POWER_EVENTS, through which the test plays the system's
will-sleep and has-powered-on notifications. Requests go to the agent's
control socket as framed JSON.
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BINARY_DIR = os.environ.get("VT_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
AGENT = os.path.join(BINARY_DIR, "bin", "vellumtided")

# Generous limits: they only stop a broken run, they time nothing.
WAIT_S = 40

FAKE_PS = """#!/bin/sh
# Stands in for `ps ax -o comm=`: prints the names the test wrote.
exec cat "$VT_FAKE_PS_LIST"
"""


def wait_for(predicate, what, limit=WAIT_S):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class Agent:
    """The real agent in a sandbox, with its log lines collected."""

    def __init__(self, lid_state="open"):
        self.dir = tempfile.mkdtemp(prefix="vt-e2e-power-")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        ps = os.path.join(self.bin, "ps")
        with open(ps, "w") as f:
            f.write(FAKE_PS)
        os.chmod(ps, 0o755)
        self.ps_list = os.path.join(self.dir, "ps-list")
        self.set_processes([])
        self.lid = os.path.join(self.dir, "lid")
        if lid_state is not None:
            self.set_lid(lid_state)
        self.socket_path = os.path.join(self.dir, "agent.sock")
        self.power_path = os.path.join(self.dir, "power.sock")
        env = {
            "HOME": self.home,
            "PATH": self.bin + ":/usr/bin:/bin",
            "NO_COLOR": "1",
            "VELLUMTIDE_SOCKET": self.socket_path,
            "VELLUMTIDE_LID_STATE": self.lid,
            "VELLUMTIDE_POWER_EVENTS": self.power_path,
            "VELLUMTIDE_HELPER_SOCKET": os.path.join(self.dir, "no-helper.sock"),
            "VELLUMTIDE_KEYCHAIN_DIR": os.path.join(self.dir, "keychain"),
            "VT_FAKE_PS_LIST": self.ps_list,
        }
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([AGENT], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_log("vellumtided ready")
        wait_for(lambda: os.path.exists(self.socket_path), "the control socket")
        wait_for(lambda: os.path.exists(self.power_path), "the power event socket")

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def log(self):
        with self.lock:
            return list(self.lines)

    def wait_log(self, text, after=0):
        return wait_for(lambda: any(text in l for l in self.log()[after:]), repr(text))

    def set_processes(self, names):
        tmp = self.ps_list + ".tmp"
        with open(tmp, "w") as f:
            f.write("".join(n + "\n" for n in names))
        os.replace(tmp, self.ps_list)

    def set_lid(self, state):
        if state == "unknown":
            if os.path.exists(self.lid):
                os.remove(self.lid)
            return
        tmp = self.lid + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"state:      {state}\n")
        os.replace(tmp, self.lid)

    def request(self, obj):
        body = json.dumps(obj).encode()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(WAIT_S)
            s.connect(self.socket_path)
            s.sendall(struct.pack(">I", len(body)) + body)
            head = self._recv_exact(s, 4)
            return json.loads(self._recv_exact(s, struct.unpack(">I", head)[0]))

    @staticmethod
    def _recv_exact(s, n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise AssertionError("control socket closed early")
            data += chunk
        return data

    def state(self):
        return self.request({"cmd": "status"})["status"]

    def power(self, line, expect_answer):
        """Sends one power message; returns the answer line (or None)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(WAIT_S)
            s.connect(self.power_path)
            s.sendall((line + "\n").encode())
            if not expect_answer:
                return None
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(64)
                if not chunk:
                    break
                answer += chunk
            return answer.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.path.exists(AGENT), "the agent is not built")
class TriggersAndPowerTest(unittest.TestCase):
    def start_agent(self, lid_state="open"):
        agent = Agent(lid_state)
        self.addCleanup(agent.stop)
        return agent

    def test_trigger_process_starts_a_session_after_grace_and_its_exit_ends_it(self):
        agent = self.start_agent()
        reply = agent.request({"cmd": "add_trigger", "process": "vtfakeagent", "grace_s": 2})
        self.assertTrue(reply["ok"], reply)

        # Full path, blanks and capitals in ps still name the trigger.
        agent.set_processes(["/sbin/init", "  /opt/tools/VTFakeAgent  "])
        agent.wait_log("INFO vellumtided::watcher: trigger process detected process=vtfakeagent")
        agent.wait_log("grace period started")
        status = wait_for(lambda: (s := agent.state())["state"] == "blocking_active" and s,
                          "the session to start after the grace period")
        self.assertEqual(status["trigger_source"], "vtfakeagent")

        agent.set_processes(["/sbin/init"])
        agent.wait_log("INFO vellumtided::watcher: trigger process exited process=vtfakeagent")
        wait_for(lambda: agent.state()["state"] == "idle", "the session to end")
        agent.wait_log("process gone while blocking — ending session")

    def test_closed_lid_refuses_a_start_and_open_lid_allows_it(self):
        agent = self.start_agent(lid_state="closed")
        # The lid watcher's first reading (after about 2 s) sets the flag
        # silently; from then on a start is refused.
        refused = wait_for(
            lambda: (r := agent.request({"cmd": "start", "source": "manual"}))
            and not r["ok"] and r,
            "a start to be refused while the lid is closed")
        self.assertEqual(refused["error"], "Mac lid is closed — open the lid to start a session")
        self.assertEqual(agent.state()["state"], "idle")
        self.assertFalse(any("clamshell:" in l for l in agent.log()))  # no event at start

        agent.set_lid("open")
        agent.wait_log("clamshell: lid opened")
        started = wait_for(lambda: (r := agent.request({"cmd": "start", "source": "manual"}))
                           ["ok"] and r, "a start with the lid open")
        self.assertEqual(started["message"], "session started")

    def test_will_sleep_with_lid_open_keeps_the_session(self):
        agent = self.start_agent(lid_state="open")
        reply = agent.request({"cmd": "start", "duration_secs": 3600, "source": "manual"})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(agent.power("can-sleep", expect_answer=True), "allowed")
        self.assertEqual(agent.power("will-sleep", expect_answer=True), "allowed")
        agent.wait_log("idle/display sleep, lid open — keeping session")
        self.assertEqual(agent.state()["state"], "blocking_active")
        agent.power("has-powered-on", expect_answer=False)
        agent.wait_log("wake — session survived idle sleep, continuing")
        self.assertEqual(agent.state()["state"], "blocking_active")

    def test_will_sleep_with_lid_not_open_ends_the_session(self):
        # An unreadable lid counts as closed when a sleep comes, while the lid
        # watcher, seeing nothing known, neither blocks the start nor posts
        # events of its own: the sleep notification alone ends the session.
        agent = self.start_agent(lid_state="unknown")
        reply = agent.request({"cmd": "start", "duration_secs": 3600, "source": "manual"})
        self.assertTrue(reply["ok"], reply)
        session_id = agent.state()["session_id"]
        self.assertEqual(agent.power("will-sleep", expect_answer=True), "allowed")
        agent.wait_log("lid closed — ending session before suspend")
        self.assertEqual(agent.state()["state"], "idle")
        self.assertTrue(any(session_id in l for l in agent.log()))
        # Until the wake, a start is refused.
        refused = agent.request({"cmd": "start", "source": "manual"})
        self.assertEqual(refused.get("error"),
                         "Mac lid is closed — open the lid to start a session")
        agent.power("has-powered-on", expect_answer=False)
        wait_for(lambda: agent.request({"cmd": "start", "source": "manual"})["ok"],
                 "a start after the wake")


if __name__ == "__main__":
    unittest.main()
