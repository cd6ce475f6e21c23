"""Hosts blocking end to end: the real agent and the stand-in helper in a
sandbox. Sessions block and unblock the sandbox hosts file, a whitelist grant
lifts a domain until it runs out, a blocklist edit is applied at once, and a
block that a crash left in force is lifted at the next start-up."""

import json
import os
import socket
import sqlite3
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import AgentSandbox, blocked_domains  # noqa: E402

WAIT_S = 60  # a safety net on a busy machine, not a measured limit


def control(path, request):
    """One control request over the agent's socket; returns the reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(WAIT_S)
        s.connect(path)
        body = json.dumps(request).encode()
        s.sendall(struct.pack(">I", len(body)) + body)
        data = b""
        while len(data) < 4 or len(data) < 4 + struct.unpack(">I", data[:4])[0]:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return json.loads(data[4:])


class SessionBlocking(unittest.TestCase):
    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        with open(self.box.hosts_file, "w") as f:
            f.write(OTHER_LINES)
        self.box.start_helper()
        self.agent = self.box.start(VELLUMTIDE_LOG="vellumtided::hosts=debug")
        self.agent.wait_for_line("vellumtided ready")
        self.sock = os.path.join(self.box.data_dir, "agent.sock")

    def hosts(self):
        with open(self.box.hosts_file) as f:
            return f.read()

    def wait_for_hosts(self, check, what):
        deadline = time.monotonic() + WAIT_S
        while not check(self.hosts()):
            if time.monotonic() > deadline:
                self.fail("hosts file never %s:\n%s" % (what, self.hosts()))
            time.sleep(0.05)

    def test_session_blocks_and_unblocks(self):
        reply = control(self.sock, {"cmd": "start", "duration_secs": 600})
        self.assertTrue(reply["ok"], reply)
        blocked = blocked_domains(self.hosts())
        self.assertIn("x.com", blocked)
        self.assertIn("reddit.com", blocked)
        self.assertTrue(self.hosts().startswith(OTHER_LINES))

        # A grant lifts its domain now and puts it back when it runs out.
        reply = control(self.sock, {"cmd": "whitelist", "domain": "x.com", "duration_ms": 1500})
        self.assertTrue(reply["ok"], reply)
        self.assertNotIn("x.com", blocked_domains(self.hosts()))
        self.wait_for_hosts(lambda t: "x.com" in blocked_domains(t), "blocked x.com again")

        # A blocklist edit during the session is applied at once.
        reply = control(self.sock, {"cmd": "add_blocklist", "domain": "News.Example.com."})
        self.assertTrue(reply["ok"], reply)
        self.assertIn("news.example.com", blocked_domains(self.hosts()))
        reply = control(self.sock, {"cmd": "add_blocklist", "domain": "10.0.0.1"})
        self.assertFalse(reply["ok"], reply)
        self.assertIn("IP literals are not allowed", reply.get("message", json.dumps(reply)))

        # A pause lifts the block, the end leaves the file as it was.
        reply = control(self.sock, {"cmd": "pause", "duration_secs": 300})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(self.hosts(), OTHER_LINES)
        reply = control(self.sock, {"cmd": "stop"})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(self.hosts(), OTHER_LINES)

        status, err = self.agent.stop()
        self.assertEqual(status, 0, err)
        hosts_lines = [l for l in self.agent.lines if "vellumtided::hosts" in l]
        self.assertTrue(hosts_lines)
        self.assertFalse([l for l in self.agent.lines if l.startswith("ERROR vellumtided::session")])

    def test_grant_that_runs_out_after_the_session_changes_nothing(self):
        control(self.sock, {"cmd": "start", "duration_secs": 600})
        # Long enough that the stop comes first even on a slow machine.
        control(self.sock, {"cmd": "whitelist", "domain": "x.com", "duration_ms": 3000})
        control(self.sock, {"cmd": "stop"})
        self.assertEqual(self.hosts(), OTHER_LINES)
        # Once the agent has seen the grant run out, the file is still free
        # and nothing was applied after the restore.
        self.agent.wait_for_line("hosts: grant ran out after its session stopped blocking")
        self.assertEqual(self.hosts(), OTHER_LINES)
        status, err = self.agent.stop()
        self.assertEqual(status, 0, err)
        hosts_lines = [l for l in self.agent.lines if "vellumtided::hosts" in l]
        restored = max(i for i, l in enumerate(hosts_lines) if "restored via helper" in l)
        self.assertFalse([l for l in hosts_lines[restored:] if "applied via helper" in l],
                         hosts_lines)


OTHER_LINES = "127.0.0.1 localhost\n10.1.2.3 nas.home\n"
BLOCK = ("# BEGIN vellumtide\n0.0.0.0 x.com\n:: x.com\n# END vellumtide\n")


class StartupRestore(unittest.TestCase):
    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        # A first start creates the database; then a crash is staged.
        _, status, err = self.box.run_until_ready_and_stop()
        self.assertEqual(status, 0, err)
        now_ms = int(time.time() * 1000)
        con = sqlite3.connect(self.box.db_path)
        con.executemany(
            "INSERT INTO sessions (session_id, started_at, ended_at, trigger_source, "
            "duration_ms, mac_blocked) VALUES (?, ?, ?, ?, ?, ?)", [
                ("crashed-blocked", now_ms - 60000, None, "manual", 3600000, 1),
                ("crashed-unblocked", now_ms - 120000, None, "manual", 3600000, 0),
                ("ended-blocked", now_ms - 7200000, now_ms - 3600000, "manual", 3600000, 1),
            ])
        con.commit()
        con.close()
        with open(self.box.hosts_file, "w") as f:
            f.write(OTHER_LINES + BLOCK)

    def hosts_lines(self, lines):
        return [l for l in lines if "vellumtided::hosts" in l]

    def test_block_left_by_a_crash_is_lifted(self):
        self.box.start_helper()
        p = self.box.start()
        # The engine's first event, once start-up is done: a restore naming
        # the newest session.
        p.wait_for_line("hosts: restored via helper")
        status, err = p.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.hosts_lines(p.lines), [
            " INFO vellumtided::hosts: hosts: restored via helper session_id=crashed-blocked"])
        with open(self.box.hosts_file) as f:
            self.assertEqual(f.read(), OTHER_LINES)
        closed = next(i for i, l in enumerate(p.lines) if "closed orphan sessions closed=2" in l)
        restored = next(i for i, l in enumerate(p.lines) if "restored via helper" in l)
        self.assertLess(closed, restored)

        # Every start lifts whatever block is in force, rows or not.
        with open(self.box.hosts_file, "w") as f:
            f.write(OTHER_LINES + BLOCK)
        p = self.box.start()
        p.wait_for_line("hosts: restored via helper")
        status, err = p.stop()
        self.assertEqual(status, 0, err)
        with open(self.box.hosts_file) as f:
            self.assertEqual(f.read(), OTHER_LINES)
        self.assertFalse([l for l in p.lines if "closed orphan sessions" in l])

    def test_without_a_helper_start_up_goes_on(self):
        p = self.box.start()
        p.wait_for_line("vellumtided ready")
        p.wait_for_line("hosts: restore failed")
        status, err = p.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.hosts_lines(p.lines), [
            " WARN vellumtided::hosts: hosts: restore failed — will retry "
            "session_id=crashed-blocked error=XPC reply was not a dictionary (helper invalid?)"])
        with open(self.box.hosts_file) as f:
            self.assertEqual(f.read(), OTHER_LINES + BLOCK)

if __name__ == "__main__":
    unittest.main()
