"""End-to-end tests of trigger processes, sleep, wake and the lid.

The real agent runs in a sandbox: a temporary HOME, a `ps` first on PATH
that prints the process names written to a file, a lid state file named by
VELLUMTIDE_LID_STATE and the power event socket named by
VELLUMTIDE_POWER_EVENTS, through which the test plays the system's
will-sleep and has-powered-on notifications. Requests go to the agent's
control socket as framed JSON.
"""

import functools
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from agent_harness import (AGENT, WAIT_S, AgentSandbox, assert_built, control_request,  # noqa: E402
                           poll_until)

FAKE_PS = """#!/bin/sh
# Stands in for `ps ax -o comm=`: prints the names the test wrote.
exec cat "$VT_FAKE_PS_LIST"
"""


# The state is asked over the control socket: a request every 0.1 s is plenty.
wait_for = functools.partial(poll_until, step=0.1)


class PowerAgent:
    """The real agent in a sandbox with a fake `ps`, a lid file, the power
    event socket and the stand-in helper."""

    def __init__(self, test, lid_state):
        self.sandbox = AgentSandbox()
        test.addCleanup(self.sandbox.cleanup)
        root = self.sandbox.root
        fake_bin = os.path.join(root, "bin")
        os.mkdir(fake_bin)
        ps = os.path.join(fake_bin, "ps")
        with open(ps, "w") as f:
            f.write(FAKE_PS)
        os.chmod(ps, 0o755)
        self.ps_list = os.path.join(root, "ps-list")
        self.set_processes([])
        self.lid = os.path.join(root, "lid")
        self.set_lid(lid_state)
        self.socket_path = os.path.join(root, "agent.sock")
        self.power_path = os.path.join(root, "power.sock")
        self.sandbox.start_helper()
        self.proc = self.sandbox.start(
            PATH=fake_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            VELLUMTIDE_SOCKET=self.socket_path,
            VELLUMTIDE_LID_STATE=self.lid,
            VELLUMTIDE_POWER_EVENTS=self.power_path,
            VT_FAKE_PS_LIST=self.ps_list)
        self.proc.wait_for_line("vellumtided ready")
        wait_for(lambda: os.path.exists(self.socket_path), "the control socket")
        wait_for(lambda: os.path.exists(self.power_path), "the power event socket")

    def wait_log(self, text):
        return self.proc.wait_for_line(text)

    def set_processes(self, names):
        tmp = self.ps_list + ".tmp"
        with open(tmp, "w") as f:
            f.write("".join(n + "\n" for n in names))
        os.replace(tmp, self.ps_list)

    def set_lid(self, state):
        """"open", "closed", or "unknown" (no lid file)."""
        if state == "unknown":
            if os.path.exists(self.lid):
                os.remove(self.lid)
            return
        tmp = self.lid + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"state:      {state}\n")
        os.replace(tmp, self.lid)

    def request(self, obj):
        reply = control_request(self.socket_path, obj)
        if reply is None:
            raise AssertionError("connection closed early")
        return reply

    def state(self):
        return self.request({"cmd": "status"})["status"]

    def power(self, line, expect_answer):
        """Plays one system power message; returns the answer line or None."""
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
        """Stops the agent, which must end cleanly; returns every line it wrote."""
        status, err = self.proc.stop()
        assert status == 0, f"agent ended with status {status}: {err}"
        return self.proc.lines


class TriggersAndPowerTest(unittest.TestCase):
    def setUp(self):
        assert_built(AGENT)

    def start_agent(self, lid_state="open"):
        return PowerAgent(self, lid_state)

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
        agent.stop()

    def test_a_grace_period_cancelled_by_its_process_reports_again_only_what_it_passed_over(self):
        def add(agent, name, grace_s):
            reply = agent.request({"cmd": "add_trigger", "process": name, "grace_s": grace_s})
            self.assertTrue(reply["ok"], reply)

        with self.subTest("a trigger seen during the grace period starts its own session"):
            agent = self.start_agent()
            add(agent, "vtslow", 30)
            add(agent, "vtfast", 1)
            agent.set_processes(["vtslow"])
            agent.wait_log("grace period started process=vtslow")
            agent.set_processes(["vtslow", "vtfast"])
            agent.wait_log("trigger process detected process=vtfast")
            agent.set_processes(["vtfast"])
            agent.wait_log("process gone during grace — cancelling process=vtslow")
            status = wait_for(lambda: (s := agent.state())["state"] == "blocking_active" and s,
                              "vtfast's session")
            self.assertEqual(status["trigger_source"], "vtfast")
            agent.stop()

        with self.subTest("a session the user stopped does not come back"):
            agent = self.start_agent()
            add(agent, "vtagent", 0)
            add(agent, "vtide", 30)
            add(agent, "vtmark", 30)
            agent.set_processes(["vtagent"])
            wait_for(lambda: agent.state()["state"] == "blocking_active", "vtagent's session")
            self.assertTrue(agent.request({"cmd": "stop"})["ok"])
            # An IDE opened and closed again before its grace period ends.
            agent.set_processes(["vtagent", "vtide"])
            agent.wait_log("grace period started process=vtide")
            agent.set_processes(["vtagent"])
            agent.wait_log("process gone during grace — cancelling process=vtide")
            # A scan after the one that saw vtide go: vtagent would be
            # reported in it, had the cancel forgotten it.
            agent.set_processes(["vtagent", "vtmark"])
            agent.wait_log("trigger process detected process=vtmark")
            status = agent.state()
            self.assertEqual((status["state"], status["trigger_source"]), ("grace_period", "vtmark"))
            lines = agent.stop()
            self.assertEqual(
                len([l for l in lines if "trigger process detected process=vtagent" in l]), 1)

    def test_trigger_exit_ends_a_paused_session_so_no_block_comes_back(self):
        # Left paused, the session would block again at the resume and go on
        # to its scheduled end with its process long gone.
        agent = self.start_agent()
        reply = agent.request({"cmd": "add_trigger", "process": "vtfakeagent", "grace_s": 0})
        self.assertTrue(reply["ok"], reply)
        agent.set_processes(["vtfakeagent"])
        wait_for(lambda: agent.state()["state"] == "blocking_active", "the session to start")
        reply = agent.request({"cmd": "pause", "duration_secs": 3600})
        self.assertTrue(reply["ok"], reply)
        agent.set_processes([])
        agent.wait_log("process gone while paused — ending session process=vtfakeagent")
        # Idle, so the pause's end finds nothing to resume. The helper
        # removes a hosts file it created once it is free.
        self.assertEqual(agent.state()["state"], "idle")
        hosts = agent.sandbox.hosts_file
        if os.path.exists(hosts):
            with open(hosts) as f:
                self.assertNotIn("BEGIN vellumtide", f.read())
        agent.stop()

    def test_closed_lid_refuses_a_start_and_open_lid_allows_it(self):
        agent = self.start_agent(lid_state="closed")
        # The lid is read before the agent answers anyone: the very first
        # request is refused.
        refused = agent.request({"cmd": "start", "source": "manual"})
        self.assertEqual(refused.get("error"),
                         "Mac lid is closed — open the lid to start a session")
        self.assertEqual(agent.state()["state"], "idle")

        agent.set_lid("open")
        agent.wait_log("clamshell: lid opened")
        started = wait_for(lambda: (r := agent.request({"cmd": "start", "source": "manual"}))
                           ["ok"] and r, "a start with the lid open")
        self.assertEqual(started["message"], "session started")
        # The closed lid found at start was recorded silently.
        lines = agent.stop()
        self.assertFalse(any("clamshell: lid closed" in l for l in lines), lines)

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
        agent.stop()

    def test_will_sleep_with_lid_not_open_ends_the_session(self):
        # An unreadable lid counts as closed when a sleep comes, while the lid
        # watcher, seeing nothing known, neither blocks the start nor posts
        # events of its own: the sleep notification alone ends the session.
        agent = self.start_agent(lid_state="unknown")
        reply = agent.request({"cmd": "start", "duration_secs": 3600, "source": "manual"})
        self.assertTrue(reply["ok"], reply)
        session_id = agent.state()["session_id"]
        self.assertEqual(agent.power("will-sleep", expect_answer=True), "allowed")
        line = agent.wait_log("lid closed — ending session before suspend")
        self.assertIn(session_id, line)
        self.assertEqual(agent.state()["state"], "idle")
        # Until the wake, a start is refused.
        refused = agent.request({"cmd": "start", "source": "manual"})
        self.assertEqual(refused.get("error"),
                         "Mac lid is closed — open the lid to start a session")
        agent.power("has-powered-on", expect_answer=False)
        wait_for(lambda: agent.request({"cmd": "start", "source": "manual"})["ok"],
                 "a start after the wake")
        agent.stop()


if __name__ == "__main__":
    unittest.main()
