"""No block outlives its session: the real agent killed with SIGKILL at chosen
moments, with a scriptable stand-in helper that can be down or hold a chosen
request, and then started again with the helper up or still down.

Every case must end with the sandbox hosts file free of the block once the
helper is reachable (within one Tick; the test shortens the Tick with
VELLUMTIDE_TICK_INTERVAL_MS), no session row left open, and status idle.
"""

import json
import os
import socket
import sqlite3
import struct
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (AgentSandbox, WAIT_S, control_request, poll_until,  # noqa: E402
                           read_frame, serve_unix)

TICK_MS = 250
OTHER_LINES = "127.0.0.1 localhost\n::1 localhost\n# keep me\n"
BEGIN = "# BEGIN vellumtide\n"
END = "# END vellumtide\n"


class ScriptedHelper:
    """Speaks the helper link (4-byte big-endian length + compact JSON) on
    the sandbox socket and edits the sandbox hosts file as the real helper
    does. It can be down (no socket) and can hold one chosen request, before
    acting on it or after acting but before replying, until released."""

    def __init__(self, socket_path, hosts_file):
        self.socket_path = socket_path
        self.hosts_file = hosts_file
        self.requests = []  # (cmd, session_id) in arrival order
        self.hold = None  # (cmd, "before" | "after")
        self.reached = threading.Event()
        self.release = threading.Event()
        self.drop_held = False  # on release: close without acting or replying
        self.finished = threading.Event()  # the held request is done with
        self._lock = threading.Lock()
        self._listener = None
        self._conns = set()

    def up(self):
        self._listener = serve_unix(self.socket_path, self._serve)

    def down(self):
        """No socket, and the streams the agent keeps for reuse are cut."""
        if self._listener is not None:
            self._listener.close()
            self._listener = None
            os.unlink(self.socket_path)
        with self._lock:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def hold_at(self, cmd, stage, drop=False):
        self.hold = (cmd, stage)
        self.drop_held = drop
        self.reached.clear()
        self.release.clear()
        self.finished.clear()

    def count(self, cmd):
        with self._lock:
            return sum(1 for c, _ in self.requests if c == cmd)

    def _serve(self, conn):
        with self._lock:
            self._conns.add(conn)
        with conn:
            self._serve_frames(conn)
        with self._lock:
            self._conns.discard(conn)

    def _serve_frames(self, conn):
        while True:
            try:
                body = read_frame(conn)
            except OSError:
                return
            if body is None:
                return
            req = json.loads(body)
            if not self._handle(conn, req):
                return

    def _wait_if_held(self, cmd, stage):
        if self.hold != (cmd, stage):
            return True
        self.hold = None
        self.reached.set()
        self.release.wait(WAIT_S)
        return not self.drop_held

    def _handle(self, conn, req):
        cmd = req.get("cmd")
        with self._lock:
            self.requests.append((cmd, req.get("session_id")))
        held = self.hold is not None and self.hold[0] == cmd
        try:
            if not self._wait_if_held(cmd, "before"):
                return False
            if cmd == "applyBlocklist":
                block = "".join("0.0.0.0 %s\n:: %s\n" % (d, d) for d in req["domains"])
                self._write(OTHER_LINES + BEGIN + block + END)
            elif cmd == "restore":
                self._write(OTHER_LINES)
            if not self._wait_if_held(cmd, "after"):
                return False
            reply = json.dumps({"ok": True}, separators=(",", ":")).encode()
            try:
                conn.sendall(struct.pack(">I", len(reply)) + reply)
            except OSError:
                return False  # the caller is gone
            return True
        finally:
            if held:
                self.finished.set()

    def _write(self, text):
        tmp = self.hosts_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.hosts_file)


class Case:
    """One sandbox: agent, stand-in helper, hosts file, empty process list."""

    def __init__(self):
        self.box = AgentSandbox()
        root = self.box.root
        self.bin = os.path.join(root, "bin")
        os.mkdir(self.bin)
        with open(os.path.join(self.bin, "ps"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.bin, "ps"), 0o755)
        with open(os.path.join(root, "lid"), "w") as f:
            f.write("state: open\n")
        with open(self.box.hosts_file, "w") as f:
            f.write(OTHER_LINES)
        self.sock = os.path.join(root, "agent.sock")
        self.helper = ScriptedHelper(self.box.helper_socket, self.box.hosts_file)
        self.agent = None

    def start_agent(self):
        self.agent = self.box.start(
            PATH=self.bin + ":/usr/bin:/bin",
            VELLUMTIDE_SOCKET=self.sock,
            VELLUMTIDE_LID_STATE=os.path.join(self.box.root, "lid"),
            VELLUMTIDE_POWER_EVENTS=os.path.join(self.box.root, "power.sock"),
            VELLUMTIDE_TICK_INTERVAL_MS=str(TICK_MS))
        self.agent.wait_for_line("vellumtided ready")
        return self.agent

    def kill_agent(self):
        self.agent.kill()
        self.agent.finish()
        if os.path.exists(self.sock):
            os.unlink(self.sock)

    def request(self, obj):
        return control_request(self.sock, obj)

    def request_in_background(self, obj):
        def run():
            try:
                control_request(self.sock, obj)
            except OSError:
                pass  # the agent is killed while this waits
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def hosts(self):
        with open(self.box.hosts_file) as f:
            return f.read()

    def blocked(self):
        return BEGIN in self.hosts()

    def open_rows(self):
        con = sqlite3.connect(self.box.db_path)
        try:
            return con.execute("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL").fetchone()[0]
        finally:
            con.close()

    def cleanup(self):
        self.helper.down()
        self.box.cleanup()


# --- crash points: each leaves the hosts file blocked and the agent killed --

def crash_while_apply_held(c, stage):
    """Killed while the helper holds the apply `stage` ("before" acting on
    it or "after" acting but before replying)."""
    c.helper.up()
    c.start_agent()
    c.helper.hold_at("applyBlocklist", stage)
    c.request_in_background({"cmd": "start", "duration_secs": 600})
    assert c.helper.reached.wait(WAIT_S), "the apply did not reach the helper"
    c.kill_agent()
    # The request was already on its way: it lands after the kill.
    c.helper.release.set()
    assert c.helper.finished.wait(WAIT_S)


def crash_before_apply_reaches_helper(c):
    crash_while_apply_held(c, "before")


def crash_after_apply_before_reply(c):
    crash_while_apply_held(c, "after")


def crash_after_restore_fails(c, request, reply_expected):
    """Killed after `request` ended the blocking while the helper was down."""
    c.helper.up()
    c.start_agent()
    assert c.request({"cmd": "start", "duration_secs": 600})["ok"]
    c.helper.down()
    reply = c.request(request)
    assert reply == reply_expected, reply
    c.agent.wait_for_line("hosts: restore failed — will retry")
    c.kill_agent()


def crash_after_pause_with_helper_down(c):
    crash_after_restore_fails(c, {"cmd": "pause", "duration_secs": 600},
                              {"ok": False, "error": "the block could not be lifted yet: "
                               "XPC reply was not a dictionary (helper invalid?) \u2014 the "
                               "session is paused for 600s, and the block is lifted as soon as "
                               "the helper accepts"})


def crash_after_end_with_helper_down(c):
    crash_after_restore_fails(c, {"cmd": "stop"},
                              {"ok": False, "error": "the block could not be lifted yet: "
                               "XPC reply was not a dictionary (helper invalid?) \u2014 the "
                               "session is stopped, and the block is lifted as soon as the "
                               "helper accepts"})


def crash_between_repair_and_restore(c):
    c.helper.up()
    c.start_agent()
    assert c.request({"cmd": "start", "duration_secs": 600})["ok"]
    c.kill_agent()
    # The next start repairs the orphan row, then dies before its restore
    # reaches the helper.
    c.helper.hold_at("restore", "before", drop=True)
    c.start_agent()
    assert c.helper.reached.wait(WAIT_S), "no start-up restore"
    assert "closed orphan sessions closed=1" in "\n".join(c.agent.lines)
    c.kill_agent()
    c.helper.release.set()
    assert c.helper.finished.wait(WAIT_S)


def crash_with_database_write_locked(c):
    c.helper.up()
    c.start_agent()
    locker = sqlite3.connect(c.box.db_path, isolation_level=None)
    try:
        locker.execute("BEGIN IMMEDIATE")
        reply = c.request({"cmd": "start", "duration_secs": 600})
        assert reply == {"ok": True, "message": "session started"}, reply
        c.kill_agent()
    finally:
        locker.execute("ROLLBACK")
        locker.close()


CRASH_POINTS = [
    crash_before_apply_reaches_helper,
    crash_after_apply_before_reply,
    crash_after_pause_with_helper_down,
    crash_after_end_with_helper_down,
    crash_between_repair_and_restore,
    crash_with_database_write_locked,
]


def run_case(crash, helper_up_at_restart):
    """Returns None on success, else the failure text."""
    c = Case()
    try:
        c.helper.down()
        crash(c)
        assert c.blocked(), "the crash point left no block: " + c.hosts()
        c.helper.down()
        c.helper.requests.clear()
        if helper_up_at_restart:
            c.helper.up()
        c.start_agent()
        if not helper_up_at_restart:
            c.agent.wait_for_line("hosts: restore failed — will retry")
            assert c.blocked()
            c.helper.up()
        poll_until(lambda: not c.blocked(), "the block to be lifted")
        assert c.hosts() == OTHER_LINES, c.hosts()
        # Lifted by the first restore that reached the helper; the retries
        # stop once it confirmed.
        assert c.helper.count("restore") == 1, c.helper.requests
        time.sleep(4 * TICK_MS / 1000)
        assert c.helper.requests == [("restore", c.helper.requests[0][1])], c.helper.requests
        status = c.request({"cmd": "status"})
        assert status["status"]["state"] == "idle", status
        assert c.open_rows() == 0
        # The agent goes on normally: a new session blocks and unblocks.
        assert c.request({"cmd": "start", "duration_secs": 600})["ok"]
        assert c.blocked()
        assert c.request({"cmd": "stop"}) == {"ok": True, "message": "session stopped"}
        assert c.hosts() == OTHER_LINES
        code, err = c.agent.stop()
        assert code == 0, err
        return None
    except Exception as e:  # noqa: BLE001 - reported per case
        lines = c.agent.lines if c.agent else []
        return "%s: %r\n%s" % (crash.__name__, e, "\n".join(lines[-30:]))
    finally:
        c.cleanup()


class BlockRecovery(unittest.TestCase):
    def test_every_crash_point_ends_unblocked_at_the_next_start(self):
        cases = [(crash, up) for crash in CRASH_POINTS for up in (True, False)]
        # Independent sandboxes: run a few at once to keep the file short.
        with ThreadPoolExecutor(max_workers=6) as pool:
            results = list(pool.map(lambda a: run_case(*a), cases))
        for (crash, up), failure in zip(cases, results):
            with self.subTest(crash=crash.__name__, helper_up_at_restart=up):
                self.assertIsNone(failure, failure)


if __name__ == "__main__":
    unittest.main()
