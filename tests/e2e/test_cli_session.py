"""End-to-end runs of the tool against the real agent in a sandbox: start,
status, stop, whitelist, the blocklist and the session list.

The agent runs in a temporary HOME (the tool finds its socket through the same
HOME rule), with the stand-in helper serving a sandbox hosts file on a socket
in the temporary directory. Nothing outside that directory is touched.
"""

import os
import re
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from agent_harness import (BINARY_DIR, WAIT_S, AgentSandbox, control_request,  # noqa: E402
                           write_helper_unit)

TOOL = os.path.abspath(os.path.join(BINARY_DIR, "bin", "vellumtide"))
HELPER = os.path.abspath(os.path.join(BINARY_DIR, "bin", "vellumtide-helper"))


class ToolAgainstAgent(unittest.TestCase):
    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        self.hosts = os.path.join(self.box.root, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        self.helper_socket = os.path.join(self.box.root, "helper.sock")
        self.helper_unit = write_helper_unit(os.path.join(self.box.root, "helper.service"))
        self.helper = subprocess.Popen(
            [HELPER, "--hosts-file", self.hosts, "--socket", self.helper_socket,
             "--allow-uid", str(os.getuid())],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self._stop_helper)
        self._wait_for(self.helper_socket)
        self.agent = self.box.start(VELLUMTIDE_HELPER_SOCKET=self.helper_socket, TZ="UTC")
        self.agent.wait_for_line("vellumtided ready")
        self._wait_for(os.path.join(self.box.data_dir, "agent.sock"))

    def _stop_helper(self):
        self.helper.terminate()
        try:
            self.helper.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.helper.kill()
            self.helper.wait()

    def tearDown(self):
        status, _ = self.agent.stop()
        self.assertEqual(status, 0)

    @staticmethod
    def _wait_for(path):
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError("never appeared: " + path)
            time.sleep(0.02)

    def tool(self, *args):
        env = self.box.env(TZ="UTC", VELLUMTIDE_HELPER_UNIT=self.helper_unit)
        proc = subprocess.run([TOOL, *args], capture_output=True, env=env, timeout=WAIT_S,
                              stdin=subprocess.DEVNULL)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def hosts_text(self):
        with open(self.hosts) as f:
            return f.read()

    def test_session_round_trip(self):
        status, out, err = self.tool("status")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("State:   idle\nMac:     not blocked\n"), out)
        watches = re.search(r"^Watches: (.*)$", out, re.M)
        self.assertIsNotNone(watches, out)
        self.assertIn("claude", watches.group(1).split(", "))
        self.assertNotIn("code", watches.group(1).split(", "))  # seeded but disabled
        self.assertIn("Paired:  none \u2014 run 'vellumtide pair'\n", out)

        self.assertEqual(self.tool("stop"), (1, "", "error: no active session\n"))
        self.assertEqual(self.tool("start", "-d", "45m"), (0, "session started\n", ""))
        self.assertEqual(self.tool("start"), (1, "", "error: session already active\n"))

        status, out, _ = self.tool("status")
        self.assertEqual(status, 0)
        m = re.match(r"State:   blocking\nSource:  manual\nStarted: (.{19})\nEnds:    (.{19})\n"
                     r"Mac:     blocked\n", out)
        self.assertIsNotNone(m, out)
        started = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
        ends = time.mktime(time.strptime(m.group(2), "%Y-%m-%d %H:%M:%S"))
        self.assertEqual(ends - started, 2700)
        self.assertIn("youtube.com", self.hosts_text())

        # The dashboard agrees.
        status, out, _ = self.tool()
        self.assertEqual(status, 0)
        self.assertIn("  State:    blocking  (manual)\n", out)
        self.assertIn("  vellumtide stop              end session\n", out)

        self.assertEqual(self.tool("whitelist", "youtube.com", "10m", "--reason", "talk"),
                         (0, "youtube.com allowed for 10m\n", ""))
        status, out, _ = self.tool("blocklist")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"\nyoutube\.com +whitelisted\n")
        self.assertNotIn(" youtube.com\n", self.hosts_text())

        self.assertEqual(self.tool("blocklist", "add", "Distracting.Example."),
                         (0, "'distracting.example' added to blocklist\n", ""))
        self.assertIn("0.0.0.0 distracting.example", self.hosts_text())
        status, out, _ = self.tool("blocklist")
        self.assertRegex(out, r"\ndistracting\.example +blocking\n")
        self.assertEqual(self.tool("blocklist", "add", "distracting.example"),
                         (1, "", "error: 'distracting.example' is already blocked\n"))
        self.assertEqual(self.tool("blocklist", "remove", "distracting.example"),
                         (0, "'distracting.example' removed from blocklist (1 entry)\n", ""))
        self.assertNotIn("distracting.example", self.hosts_text())

        self.assertEqual(self.tool("stop"), (0, "session stopped\n", ""))
        self.assertNotIn("youtube.com", self.hosts_text())
        status, out, _ = self.tool("status")
        self.assertTrue(out.startswith("State:   idle\nMac:     not blocked\n"), out)

        status, out, err = self.tool("sessions")
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "ID        Started              Duration  Source")
        self.assertEqual(lines[1], "-" * 65)
        self.assertEqual(len(lines), 3, out)
        self.assertRegex(lines[2], r"^[0-9a-f]{8}  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d  \d+m\d+s +manual$")

        status, out, _ = self.tool("audit")
        self.assertEqual(status, 0)
        self.assertIn("session_start", out)
        self.assertIn("whitelist_grant", out)

    def test_blocklist_without_a_session(self):
        status, out, _ = self.tool("blocklist")
        self.assertEqual(status, 0)
        self.assertIn("domains in default blocklist (no session active", out)
        status, _, err = self.tool("blocklist", "add", "bad domain")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("error: invalid domain: "), err)
        self.assertEqual(self.tool("blocklist", "add", "quiet.example"),
                         (0, "'quiet.example' added to blocklist\n", ""))
        self.assertNotIn("quiet.example", self.hosts_text())
        self.assertEqual(self.tool("blocklist", "remove", "QUIET.example"),
                         (0, "'quiet.example' removed from blocklist (1 entry)\n", ""))

    def test_whitelist_typed_in_capitals_unblocks_the_blocklist_entry(self):
        self.assertEqual(self.tool("start"), (0, "session started\n", ""))
        self.assertIn(" reddit.com\n", self.hosts_text())
        # Sent as typed; the agent stores and answers the blocklist's form.
        self.assertEqual(self.tool("whitelist", " Reddit.COM ", "90s"),
                         (0, "reddit.com allowed for 1m\n", ""))
        self.assertNotIn(" reddit.com\n", self.hosts_text())
        self.assertIn(" youtube.com\n", self.hosts_text())
        status, out, _ = self.tool("blocklist")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"\nreddit\.com +whitelisted\n")

    def test_a_whitelist_of_no_time_is_refused_and_the_domain_stays_blocked(self):
        self.assertEqual(self.tool("start"), (0, "session started\n", ""))
        for length in ("0s", "0m", "0"):
            status, out, err = self.tool("whitelist", "reddit.com", length)
            self.assertEqual((status, out), (2, ""), length)
            self.assertIn("a whitelist length must be at least 1 second; accepted forms: 45 "
                          "(minutes), 45s, 45m, 2h", err)
        # A request that reaches the agent some other way is refused there.
        sock = os.path.join(self.box.data_dir, "agent.sock")
        self.assertEqual(
            control_request(sock, {"cmd": "whitelist", "domain": "reddit.com", "duration_ms": 0}),
            {"ok": False, "error": "whitelist length must be at least 1 second"})
        self.assertIn(" reddit.com\n", self.hosts_text())
        status, out, _ = self.tool("blocklist")
        self.assertRegex(out, r"\nreddit\.com +blocking\n")
        with sqlite3.connect(self.box.db_path) as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM whitelist_entries").fetchall(),
                             [(0,)])

    def test_a_pause_past_the_sessions_end_ends_it_without_blocking_again(self):
        self.assertEqual(self.tool("start", "-d", "3s"), (0, "session started\n", ""))
        self.assertIn(" reddit.com\n", self.hosts_text())
        self.assertEqual(self.tool("pause", "6s"), (0, "session paused for 6s\n", ""))
        self.assertNotIn(" reddit.com\n", self.hosts_text())
        # The pause runs its whole length; the session ends when it does.
        self.agent.wait_for_line("pause ended after the session's scheduled end")
        self.agent.wait_for_line("session ended \u2192 idle")
        self.assertTrue(self.state().startswith("State:   idle\n"))
        self.assertNotIn(" reddit.com\n", self.hosts_text())
        # Only the start's block was ever sent; nothing resumed.
        lines = self.agent.lines
        self.assertEqual(len([l for l in lines if "hosts: applied via helper" in l]), 1, lines)
        self.assertFalse([l for l in lines if "session resumed after pause" in l])
        with sqlite3.connect(self.box.db_path) as db:
            self.assertEqual(db.execute("SELECT was_completed FROM sessions").fetchall(), [(1,)])

    def state(self):
        status, out, _ = self.tool("status")
        self.assertEqual(status, 0)
        return out

    def test_start_hook_while_disabled_or_in_the_panic_window(self):
        hook = ("_hook", "session-start", "--source", "claude")
        self.assertEqual(self.tool("disable"), (0, "vellumtide disabled\n", ""))
        self.assertEqual(self.tool(*hook), (0, "", ""))
        self.assertIn("Status:  DISABLED", self.state())
        self.assertIn("State:   idle", self.state())
        self.assertNotIn(" reddit.com\n", self.hosts_text())
        # No cool-down was recorded: right after enable the hook starts one.
        self.assertEqual(self.tool("enable"), (0, "vellumtide enabled\n", ""))
        self.assertEqual(self.tool(*hook), (0, "", ""))
        self.assertIn("State:   blocking", self.state())

        self.assertEqual(self.tool("panic"),
                         (0, "blocking cleared \u2014 vellumtide paused for 10 minutes\n", ""))
        self.assertEqual(self.tool("_hook", "session-start", "--source", "cursor"), (0, "", ""))
        self.assertIn("State:   idle", self.state())
        self.assertNotIn(" reddit.com\n", self.hosts_text())
        # A manual start still works in the window.
        self.assertEqual(self.tool("start"), (0, "session started\n", ""))

    def test_add_trigger_twice_leaves_the_first(self):
        self.assertEqual(self.tool("add-trigger", "aider", "--grace", "45"),
                         (0, "trigger 'aider' added (grace 45s)\n", ""))
        self.assertEqual(self.tool("add-trigger", " Aider", "--grace", "10"),
                         (0, "trigger 'aider' already exists (grace 45s, enabled) \u2014 "
                             "unchanged\n", ""))
        self.assertEqual(self.tool("add-trigger", "code"),
                         (0, "trigger 'code' already exists (grace 30s, disabled) \u2014 "
                             "unchanged\n", ""))
        status, out, _ = self.tool("list-triggers")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"\naider +45 +yes\n")
        self.assertRegex(out, r"\ncode +30 +no\n")

    def test_text_that_is_not_utf8_never_reaches_the_agent(self):
        status, before, _ = self.tool("list-triggers")
        self.assertEqual(status, 0)
        cases = [
            ("add-trigger", b"ab\xffc"),
            ("remove-trigger", b"claude\xff"),
            ("blocklist", "add", b"x\xe9.example"),
        ]
        for *words, bad in cases:
            args = [w.encode() for w in words] + [bad]
            env = self.box.env(TZ="UTC", VELLUMTIDE_HELPER_UNIT=self.helper_unit)
            proc = subprocess.run([TOOL.encode(), *args], capture_output=True, env=env,
                                  timeout=WAIT_S, stdin=subprocess.DEVNULL)
            self.assertEqual(proc.returncode, 2, args)
            self.assertIn(b"not valid UTF-8 text", proc.stderr)
        self.assertEqual(self.tool("list-triggers"), (0, before, ""))
        status, out, _ = self.tool("blocklist")
        self.assertNotIn("example", out)


if __name__ == "__main__":
    unittest.main()
