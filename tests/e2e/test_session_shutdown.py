"""A running or paused session is ended when the agent is told to stop:
the hosts block is lifted through the helper, the sessions row is closed as
completed and the end is logged before "vellumtided stopped". A clean stop
closes the database: state.sqlite alone then holds everything. Runs the real
agent and the stand-in helper in a sandbox; requests go to the control
socket as framed JSON."""

import os
import shutil
import signal
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (AGENT, HELPER, WAIT_S, AgentSandbox, assert_built,  # noqa: E402
                           control_request)

OTHER_LINES = "127.0.0.1 localhost\n"


class SessionShutdown(unittest.TestCase):
    def setUp(self):
        assert_built(AGENT, HELPER)
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        with open(self.box.hosts_file, "w") as f:
            f.write(OTHER_LINES)
        self.box.start_helper()
        self.socket_path = os.path.join(self.box.root, "agent.sock")
        self.lid = os.path.join(self.box.root, "lid")
        with open(self.lid, "w") as f:
            f.write("state:      open\n")
        self.start_agent()

    def start_agent(self):
        self.agent = self.box.start(VELLUMTIDE_SOCKET=self.socket_path,
                                    VELLUMTIDE_LID_STATE=self.lid,
                                    VELLUMTIDE_POWER_EVENTS=os.path.join(self.box.root, "power.sock"))
        self.agent.wait_for_line("vellumtided ready")
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(self.socket_path):
            self.assertLess(time.monotonic(), deadline, "no control socket")
            time.sleep(0.05)

    def request(self, obj):
        reply = control_request(self.socket_path, obj)
        if reply is None:
            raise AssertionError("connection closed early")
        return reply

    def hosts(self):
        with open(self.box.hosts_file) as f:
            return f.read()

    def session_row(self, session_id):
        con = sqlite3.connect(self.box.db_path)
        try:
            return con.execute("SELECT ended_at, was_completed, mac_blocked FROM sessions "
                               "WHERE session_id = ?", (session_id,)).fetchone()
        finally:
            con.close()

    def start_session(self):
        reply = self.request({"cmd": "start", "duration_secs": 3600, "source": "manual"})
        self.assertEqual(reply, {"ok": True, "message": "session started"})
        status = self.request({"cmd": "status"})["status"]
        self.assertEqual(status["state"], "blocking_active")
        self.assertTrue(status["mac_blocked"])
        self.assertIn("x.com", self.hosts())
        return status["session_id"]

    def assert_ended_by_stop(self, session_id, sig):
        status, err = self.agent.stop(sig)
        self.assertEqual(status, 0, err)
        lines = self.agent.lines
        stopping = next(i for i, l in enumerate(lines) if
                        l == f" INFO vellumtided::session: stopping session session_id={session_id} "
                        "completed=true")
        stopped = next(i for i, l in enumerate(lines) if "vellumtided stopped" in l)
        self.assertLess(stopping, stopped)
        self.assertIn(f" INFO vellumtided::session: session ended → idle session_id={session_id}",
                      lines)
        self.assertEqual(self.hosts(), OTHER_LINES)
        ended_at, completed, _ = self.session_row(session_id)
        self.assertIsNotNone(ended_at)
        self.assertEqual(completed, 1)

    def test_sigterm_ends_a_running_session(self):
        session_id = self.start_session()
        self.assert_ended_by_stop(session_id, signal.SIGTERM)

    def test_sigint_ends_a_paused_session(self):
        session_id = self.start_session()
        reply = self.request({"cmd": "pause", "duration_secs": 600})
        self.assertEqual(reply, {"ok": True, "message": "session paused for 600s"})
        self.assertEqual(self.hosts(), OTHER_LINES)
        self.assert_ended_by_stop(session_id, signal.SIGINT)
        # The row still records that the Mac was blocked in this session.
        self.assertEqual(self.session_row(session_id)[2], 1)

    def test_stop_while_idle_ends_nothing(self):
        status, err = self.agent.stop(signal.SIGTERM)
        self.assertEqual(status, 0, err)
        self.assertFalse([l for l in self.agent.lines if "stopping session" in l])

    def test_a_clean_stop_leaves_everything_in_state_sqlite_alone(self):
        # (signal, whether the session is stopped before the agent)
        cases = [(signal.SIGTERM, False), (signal.SIGINT, True)]
        for i, (sig, stop_first) in enumerate(cases):
            with self.subTest(signal=sig.name, session_stopped_first=stop_first):
                if i > 0:
                    self.start_agent()
                session_id = self.start_session()
                if stop_first:
                    self.assertEqual(self.request({"cmd": "stop"}),
                                     {"ok": True, "message": "session stopped"})
                status, err = self.agent.stop(sig)
                self.assertEqual(status, 0, err)
                wal = self.box.db_path + "-wal"
                wal_bytes = os.path.getsize(wal) if os.path.exists(wal) else 0
                self.assertEqual(wal_bytes, 0, "changes left in " + wal)
                # A backup of the main file alone, without its -wal and -shm.
                with tempfile.TemporaryDirectory() as copy_dir:
                    copy = os.path.join(copy_dir, "state.sqlite")
                    shutil.copyfile(self.box.db_path, copy)
                    con = sqlite3.connect(copy)
                    try:
                        row = con.execute("SELECT ended_at, was_completed, mac_blocked "
                                          "FROM sessions WHERE session_id = ?",
                                          (session_id,)).fetchone()
                    except sqlite3.Error as e:
                        self.fail("the copy of state.sqlite alone: %s" % e)
                    finally:
                        con.close()
                self.assertIsNotNone(row, "no row for " + session_id)
                self.assertIsNotNone(row[0])
                self.assertEqual(row[2], 1)


if __name__ == "__main__":
    unittest.main()
