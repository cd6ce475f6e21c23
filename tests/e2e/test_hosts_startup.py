"""The agent's start-up restore: a session that a crash left open with its
Mac block applied gets its block lifted through the helper once the hosts
blocker exists; without a helper the failure is reported and start-up goes
on. Runs the real agent and the stand-in helper in a sandbox."""

import os
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import AgentSandbox  # noqa: E402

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
                ("crashed-unblocked", now_ms - 60000, None, "manual", 3600000, 0),
                ("ended-blocked", now_ms - 7200000, now_ms - 3600000, "manual", 3600000, 1),
            ])
        con.commit()
        con.close()
        with open(self.box.hosts_file, "w") as f:
            f.write(OTHER_LINES + BLOCK)

    def hosts_lines(self, lines):
        return [l for l in lines if "vellumtided::hosts" in l or "restoring hosts" in l]

    def test_block_left_by_a_crash_is_lifted(self):
        self.box.start_helper()
        p, status, err = self.box.run_until_ready_and_stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.hosts_lines(p.lines), [
            " INFO vellumtided::hosts: hosts: restored via helper session_id=crashed-blocked"])
        with open(self.box.hosts_file) as f:
            self.assertEqual(f.read(), OTHER_LINES)
        # The restore comes after the repair and before the agent is ready.
        closed = next(i for i, l in enumerate(p.lines) if "closed orphan sessions closed=2" in l)
        restored = next(i for i, l in enumerate(p.lines) if "restored via helper" in l)
        ready = next(i for i, l in enumerate(p.lines) if "vellumtided ready" in l)
        self.assertLess(closed, restored)
        self.assertLess(restored, ready)

        # Repaired once: the next start restores nothing.
        p, status, err = self.box.run_until_ready_and_stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.hosts_lines(p.lines), [])

    def test_without_a_helper_start_up_goes_on(self):
        p, status, err = self.box.run_until_ready_and_stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.hosts_lines(p.lines), [
            " WARN vellumtided: startup: restoring hosts for orphan session failed "
            "session_id=crashed-blocked error=XPC reply was not a dictionary (helper invalid?)"])
        with open(self.box.hosts_file) as f:
            self.assertEqual(f.read(), OTHER_LINES + BLOCK)


if __name__ == "__main__":
    unittest.main()
