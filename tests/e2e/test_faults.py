"""Fault end-to-end tests: the real agent (and the stand-in helper) in a
throw-away HOME, faced with a crash, a missing, refusing or slow helper, a
database that is locked or read-only, and a flood of malformed frames.

Everything lives in a temporary directory: the HOME, the control socket, the
helper socket and a sandbox hosts file. The process list is a `ps` on PATH
that prints nothing, so trigger processes of this machine start nothing.
"""

import json
import os
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (AGENT, DATA_REL, HELPER, NO_RELAY_URL, VERSION, WAIT_S,  # noqa: E402
                           assert_built, frame, poll_until, read_frame, rss_kib, serve_unix,
                           start_helper_process)
from agent_harness import control_request as request  # noqa: E402

HOSTS_TEXT = "127.0.0.1 localhost\n::1 localhost\n# keep me\n"
BLOCK_BEGIN = "# BEGIN vellumtide"
NOBODY = 65534


class Sandbox:
    """A temporary HOME with the agent's paths, a sandbox hosts file and an
    empty process list. With `unprivileged`, the agent runs as `nobody`
    when the tests run as root (file modes mean nothing to root)."""

    def __init__(self, unprivileged=False):
        self.root = tempfile.mkdtemp(prefix="vt-e2e-faults-")
        self.home = os.path.join(self.root, "home")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.home)
        os.makedirs(self.bin)
        with open(os.path.join(self.bin, "ps"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.bin, "ps"), 0o755)
        with open(os.path.join(self.root, "lid"), "w") as f:
            f.write("state: open\n")
        with open(self.hosts_file, "w") as f:
            f.write(HOSTS_TEXT)
        self.agent = None
        self.helpers = []
        self.log_path = os.path.join(self.root, "agent.log")
        self.user = None
        self.agent_program = AGENT
        if unprivileged and os.geteuid() == 0:
            # nobody cannot reach a build directory under /root: run a copy.
            self.agent_program = os.path.join(self.bin, "vellumtided")
            shutil.copy2(AGENT, self.agent_program)
            os.chmod(self.root, 0o755)
            for d, dirs, files in os.walk(self.root):
                for name in [d] + [os.path.join(d, x) for x in dirs + files]:
                    os.chown(name, NOBODY, NOBODY)
            self.user = NOBODY

    @property
    def socket_path(self):
        return os.path.join(self.root, "agent.sock")

    @property
    def helper_socket(self):
        return os.path.join(self.root, "helper.sock")

    @property
    def hosts_file(self):
        return os.path.join(self.root, "hosts")

    @property
    def db_path(self):
        return os.path.join(self.home, DATA_REL, "state.sqlite")

    def env(self):
        env = {
            "HOME": self.home,
            "PATH": self.bin + ":/usr/bin:/bin",
            "NO_COLOR": "1",
            "VELLUMTIDE_SOCKET": self.socket_path,
            "VELLUMTIDE_HELPER_SOCKET": self.helper_socket,
            "VELLUMTIDE_HOSTS_FILE": self.hosts_file,
            "VELLUMTIDE_KEYCHAIN_DIR": os.path.join(self.root, "keychain"),
            "VELLUMTIDE_LID_STATE": os.path.join(self.root, "lid"),
            "VELLUMTIDE_POWER_EVENTS": os.path.join(self.root, "power.sock"),
            "VELLUMTIDE_RELAY_URL": NO_RELAY_URL,
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        return env

    def launch(self, extra_env=None):
        """Starts the agent without waiting for it."""
        env = self.env()
        env.update(extra_env or {})
        log = open(self.log_path, "ab")
        kwargs = {}
        if self.user is not None:
            kwargs = {"user": self.user, "group": self.user}
        self.agent = subprocess.Popen([self.agent_program], env=env, cwd=self.root,
                                      stdin=subprocess.DEVNULL, stdout=log,
                                      stderr=subprocess.PIPE, **kwargs)
        log.close()
        return self.agent

    def start(self, extra_env=None):
        """Starts the agent and waits until it answers."""
        self.launch(extra_env)
        marks = self.log().count("vellumtided ready")

        def ready():
            if self.agent.poll() is not None:
                raise AssertionError("agent ended at start-up: %s\n%s" %
                                     (self.agent.stderr.read().decode(), self.log()))
            return self.log().count("vellumtided ready") > marks and \
                os.path.exists(self.socket_path)

        poll_until(ready, "the agent to be ready")
        return self.agent

    def stop(self, sig=signal.SIGTERM):
        """Stops the agent; returns its exit status."""
        p, self.agent = self.agent, None
        if p.poll() is None:
            p.send_signal(sig)
        try:
            status = p.wait(timeout=WAIT_S)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stderr.close()
        return status

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def hosts(self):
        with open(self.hosts_file) as f:
            return f.read()

    def request(self, obj, timeout=WAIT_S):
        return request(self.socket_path, obj, timeout)

    def start_helper(self):
        p = start_helper_process(self.hosts_file, self.helper_socket)
        self.helpers.append(p)
        return p

    def rows(self, sql, *args):
        """Reads the database through a copy, so that this process never
        creates or locks files of the agent's."""
        scratch = tempfile.mkdtemp(prefix="vt-e2e-dbcopy-")
        try:
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(self.db_path + suffix):
                    shutil.copy(self.db_path + suffix, os.path.join(scratch, "s.sqlite" + suffix))
            conn = sqlite3.connect(os.path.join(scratch, "s.sqlite"))
            try:
                return conn.execute(sql, args).fetchall()
            finally:
                conn.close()
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def cleanup(self):
        if self.agent is not None:
            self.agent.kill()
            self.agent.wait()
            self.agent.stderr.close()
        for h in self.helpers:
            if h.poll() is None:
                h.terminate()
            h.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class FakeHelper:
    """A helper of our own on the sandbox socket: `answer(request)` gives the
    reply object, or None to close the connection without a reply; `delay`
    (seconds, per command) holds the reply back."""

    def __init__(self, path, answer, delay=None):
        self.answer = answer
        self.delay = delay or {}
        self.requests = []
        self.server = serve_unix(path, self._connection)

    def _connection(self, conn):
        with conn:
            while True:
                body = read_frame(conn)
                if body is None:
                    return
                req = json.loads(body)
                self.requests.append(req)
                time.sleep(self.delay.get(req.get("cmd"), 0))
                reply = self.answer(req)
                if reply is None:
                    return
                conn.sendall(frame(reply))

    def close(self):
        self.server.close()


class FaultTest(unittest.TestCase):
    def setUp(self):
        assert_built(AGENT)

    def sandbox(self, **kw):
        box = Sandbox(**kw)
        self.addCleanup(box.cleanup)
        return box

    def assert_session_rows(self, box, mac_blocked):
        """One session, closed, not completed, with the given Mac flag, and
        its start and end in the audit trail."""
        rows = box.rows("SELECT session_id, ended_at IS NOT NULL, was_completed, mac_blocked "
                        "FROM sessions")
        self.assertEqual(len(rows), 1, rows)
        session_id, ended, completed, blocked = rows[0]
        self.assertEqual((ended, completed, blocked), (1, 0, 1 if mac_blocked else 0))
        ops = [r[0] for r in box.rows("SELECT operation FROM audit_log WHERE session_id = ? "
                                      "ORDER BY id", session_id)]
        self.assertEqual(ops[0], "session_start")
        self.assertEqual(ops[-1], "session_end")
        return session_id


class AgentCrash(FaultTest):
    def test_sigkill_during_blocking_session_is_repaired_at_next_start(self):
        assert_built(HELPER)
        box = self.sandbox()
        box.start_helper()
        box.start()
        self.assertEqual(box.request({"cmd": "start", "duration_secs": 3600, "source": "manual"}),
                         {"ok": True, "message": "session started"})
        self.assertIn(BLOCK_BEGIN, box.hosts())
        self.assertEqual(box.stop(signal.SIGKILL), -signal.SIGKILL)
        # The crash left the row open and the machine blocked.
        self.assertEqual(box.rows("SELECT ended_at, mac_blocked FROM sessions"), [(None, 1)])
        self.assertIn(BLOCK_BEGIN, box.hosts())

        box.start()
        self.assertIn(" INFO vellumtided: startup: closed orphan sessions closed=1", box.log())
        poll_until(lambda: BLOCK_BEGIN not in box.hosts(), "the hosts file to be restored")
        self.assertEqual(box.hosts(), HOSTS_TEXT)
        self.assertEqual(box.rows("SELECT ended_at IS NOT NULL, was_completed FROM sessions"),
                         [(1, 0)])
        reply = box.request({"cmd": "status"})
        self.assertTrue(reply["ok"])
        self.assertEqual(reply["status"]["state"], "idle")
        self.assertFalse(reply["status"]["mac_blocked"])
        self.assertEqual(box.stop(), 0)


class HelperFaults(FaultTest):
    def start_and_stop(self, box):
        self.assertEqual(box.request({"cmd": "start", "source": "manual"}),
                         {"ok": True, "message": "session started"})
        status = box.request({"cmd": "status"})["status"]
        self.assertEqual((status["state"], status["mac_blocked"]), ("blocking_active", False))
        self.assertEqual(box.request({"cmd": "stop"}), {"ok": True, "message": "session stopped"})
        self.assertEqual(box.request({"cmd": "status"})["status"]["state"], "idle")

    def test_missing_or_refusing_helper_still_runs_sessions(self):
        not_dict = "XPC reply was not a dictionary (helper invalid?)"
        cases = [
            ("missing", None, not_dict),
            ("refusing", lambda req: {"ok": False, "error": "not today"},
             "helper rejected request: not today"),
            ("ok false without text", lambda req: {"ok": False},
             "helper rejected request: helper returned ok=false with no error string"),
            ("closing without a reply", lambda req: None, not_dict),
        ]
        for name, answer, error in cases:
            with self.subTest(name):
                box = self.sandbox()
                if answer is not None:
                    helper = FakeHelper(box.helper_socket, answer)
                    self.addCleanup(helper.close)
                box.start()
                self.start_and_stop(box)
                session_id = self.assert_session_rows(box, mac_blocked=False)
                self.assertIn("ERROR vellumtided::session: hosts: apply_blocklist failed "
                              "session_id=%s error=%s" % (session_id, error), box.log())
                if answer is not None:
                    # The start-up restore comes first, before any session.
                    self.assertEqual([r["cmd"] for r in helper.requests],
                                     ["restore", "applyBlocklist", "restore"])
                self.assertEqual(box.stop(), 0)

    def test_helper_slower_than_five_seconds(self):
        box = self.sandbox()
        helper = FakeHelper(box.helper_socket, lambda req: {"ok": True},
                            delay={"applyBlocklist": 5.5})
        self.addCleanup(helper.close)
        box.start()
        started = time.monotonic()
        self.assertEqual(box.request({"cmd": "start", "source": "manual"}),
                         {"ok": False, "error": "agent timed out"})
        self.assertGreaterEqual(time.monotonic() - started, 4.5)  # the agent waits its 5 s
        # The start still completes once the helper answers.
        status = poll_until(lambda: box.request({"cmd": "status"})["status"], "a status")
        self.assertEqual((status["state"], status["mac_blocked"]), ("blocking_active", True))
        self.assertEqual(box.request({"cmd": "stop"}), {"ok": True, "message": "session stopped"})
        self.assert_session_rows(box, mac_blocked=True)
        self.assertEqual([r["cmd"] for r in helper.requests],
                         ["restore", "applyBlocklist", "restore"])
        self.assertEqual(box.stop(), 0)


LOCKER = """
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.readline()
conn.execute("ROLLBACK")
"""


class DatabaseFaults(FaultTest):
    def test_database_locked_by_another_process(self):
        box = self.sandbox()
        box.start()
        locker = subprocess.Popen([sys.executable, "-c", LOCKER, box.db_path],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(locker.stdout.readline().strip(), "locked")
            locked = {"ok": False, "error": "db error: database is locked"}
            for req in ({"cmd": "add_trigger", "process": "vim", "grace_s": 5},
                        {"cmd": "remove_trigger", "process": "claude"},
                        {"cmd": "add_blocklist", "domain": "example.org"},
                        {"cmd": "remove_blocklist", "domain": "x.com"},
                        {"cmd": "rename_device", "id": "d", "new_name": "n"}):
                with self.subTest(req["cmd"]):
                    self.assertEqual(box.request(req), locked)
            # Reads go on in WAL mode; sessions run with their writes dropped.
            self.assertTrue(box.request({"cmd": "list_triggers"})["ok"])
            self.assertEqual(box.request({"cmd": "start"}), {"ok": True, "message": "session started"})
            self.assertEqual(box.request({"cmd": "stop"}), {"ok": True, "message": "session stopped"})
        finally:
            locker.stdin.write("\n")
            locker.stdin.close()
            locker.wait(timeout=WAIT_S)
            locker.stdout.close()
        self.assertIsNone(box.agent.poll())
        self.assertEqual(box.request({"cmd": "add_trigger", "process": "vim", "grace_s": 5}),
                         {"ok": True, "message": "trigger 'vim' added (grace 5s)"})
        # Nothing half-written: the session whose insert failed left no row.
        self.assertEqual(box.rows("SELECT COUNT(*) FROM sessions"), [(0,)])
        self.assertEqual(box.rows("SELECT grace_period_s FROM trigger_processes "
                                  "WHERE process_name = 'vim'"), [(5,)])
        self.assertEqual(box.stop(), 0)

    def test_read_only_database_is_a_clear_start_up_error(self):
        # A running agent's connection keeps its write access whatever the
        # file's mode becomes, so a read-only file shows at the next start,
        # whose schema and seed writes fail.
        box = self.sandbox(unprivileged=True)
        box.start()
        self.assertEqual(box.request({"cmd": "add_trigger", "process": "vim", "grace_s": 7}),
                         {"ok": True, "message": "trigger 'vim' added (grace 7s)"})
        self.assertEqual(box.stop(), 0)
        os.chmod(box.db_path, 0o444)
        p = box.launch()
        status = p.wait(timeout=WAIT_S)
        err = p.stderr.read().decode()
        p.stderr.close()
        box.agent = None
        self.assertEqual(status, 1)
        self.assertEqual(err, "Error: attempt to write a readonly database\n")
        self.assertEqual(box.rows("SELECT grace_period_s FROM trigger_processes "
                                  "WHERE process_name = 'vim'"), [(7,)])


class MalformedFlood(FaultTest):
    COUNT = 10_000
    THREADS = 4

    @staticmethod
    def bad_frames():
        junk = b"x" * 65536
        return [
            frame(b"{"),
            frame(b"not json"),
            frame(b""),
            frame(b'{"cmd":"Status"}'),
            frame(b'{"cmd":"pause"}'),
            frame(b"[" * 200 + b"]" * 200),
            frame(b"\xff\xfe\x00garbage"),
            struct.pack(">I", 1048576) + b'{"cmd":"status"}',
            struct.pack(">I", 0xFFFFFFFF),
            struct.pack(">I", 100) + b'{"cmd":',  # ends inside the body
            frame(junk),
        ]

    def flood(self, box, count):
        """Sends `count` bad frames, each on its own connection, from a few
        threads, and waits for the agent to close each one; returns how many
        frames went out and how many got any reply bytes. A worker's
        exception (a refused connect, a reply that never comes) is raised
        here rather than ending its thread quietly."""
        frames = self.bad_frames()
        sent = [0] * self.THREADS
        replies = [0] * self.THREADS
        errors = []

        def worker(t):
            try:
                for i in range(t, count, self.THREADS):
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                        s.settimeout(WAIT_S)
                        s.connect(box.socket_path)
                        try:
                            s.sendall(frames[i % len(frames)])
                            s.shutdown(socket.SHUT_WR)
                            if s.recv(1):
                                replies[t] += 1
                        except (BrokenPipeError, ConnectionResetError):
                            pass  # refused before the whole frame was sent
                        sent[t] += 1
            except Exception as e:  # handed back to the test below
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(t,)) for t in range(self.THREADS)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        if errors:
            raise errors[0]
        return sum(sent), sum(replies)

    def test_ten_thousand_malformed_frames(self):
        box = self.sandbox()
        # Freed memory parked by AddressSanitizer must not read as growth.
        asan = os.environ.get("ASAN_OPTIONS", "")
        box.start({"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=8"})
        warm_up = 1_000
        self.assertEqual(self.flood(box, warm_up), (warm_up, 0))
        before = rss_kib(box.agent.pid)
        self.assertEqual(self.flood(box, self.COUNT - warm_up), (self.COUNT - warm_up, 0))
        after = rss_kib(box.agent.pid)
        self.assertIsNone(box.agent.poll())
        # Generous: a leak of the 64 KiB bodies alone would be ~55 MiB.
        self.assertLess(after - before, 24 * 1024, (before, after))
        reply = box.request({"cmd": "get_version"})
        self.assertEqual(reply, {"ok": True, "data": {"agent": VERSION}})
        self.assertEqual(box.stop(), 0)


if __name__ == "__main__":
    unittest.main()
