"""The phones' local link end to end: the real agent with its TLS listener on
a port of the system's choosing and test phones that pinned themselves in the
sandbox keychain. Handshakes (versions, refused certificates, the Mac's
certificate), frames both ways through the engine, limits, device removal,
replaced connections and a phone that stops reading."""

import os
import re
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import BINARY_DIR, AgentSandbox, control_request  # noqa: E402
from phone_harness import (PAUSE_BLOCKING, PING, SESSION_RECORD, START_BLOCKING,  # noqa: E402
                           STOP_BLOCKING, TestPhone, now_ms, pause_blocking, pin_phones,
                           start_blocking)

WAIT_S = 60
TOOL = os.path.abspath(os.path.join(BINARY_DIR, "bin", "vellumtide"))


class PhoneLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.phone = TestPhone("phone-a")
        cls.other = TestPhone("phone-b")
        cls.stranger = TestPhone("phone-x")  # never pinned

    @classmethod
    def tearDownClass(cls):
        for p in (cls.phone, cls.other, cls.stranger):
            shutil.rmtree(p.dir, ignore_errors=True)

    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        pin_phones(self.box, [self.phone, self.other])
        self.box.start_helper()
        self.agent = self.box.start(VELLUMTIDE_PHONE_PORT="0", VELLUMTIDE_ENV="dev")
        line = self.agent.wait_for_line("mTLS listener up")
        self.port = int(re.search(r"port=(\d+)", line).group(1))
        self.agent.wait_for_line("vellumtided ready")
        self.stopped = False
        self.addCleanup(self.stop_agent)
        self.sock = os.path.join(self.box.data_dir, "agent.sock")

    def stop_agent(self):
        # Phones may still be connected: the agent must stop cleanly anyway.
        if self.stopped:
            return
        self.stopped = True
        status, err = self.agent.stop()
        self.assertEqual(status, 0, err)
        self.assertNotIn("Sanitizer", err)

    def connect(self, phone=None, **kw):
        conn = (phone or self.phone).connect(self.port, **kw)
        self.addCleanup(conn.close)
        return conn

    def connected(self, phone=None, **kw):
        """A connection the agent has registered, its replay read."""
        phone = phone or self.phone
        before = self.count("mTLS handshake ok — registered")
        conn = self.connect(phone, **kw)
        self.wait_count("mTLS handshake ok — registered", before + 1)
        self.agent.wait_for_line("backfilled recent session records device_id=" + phone.device_id)
        return conn

    def count(self, text):
        return sum(1 for l in self.agent.lines if text in l)

    def wait_count(self, text, n):
        deadline = time.monotonic() + WAIT_S
        while self.count(text) < n:
            if time.monotonic() > deadline:
                self.fail("fewer than %d lines with %r: %r" % (n, text, self.agent.lines))
            try:
                self.agent.wait_for_line("\0never\0", timeout=0.05)
            except AssertionError:
                pass

    def db(self):
        conn = sqlite3.connect(self.box.db_path, timeout=WAIT_S)
        self.addCleanup(conn.close)
        return conn

    def test_handshakes_and_the_macs_certificate(self):
        with open(self.box.item_path("device_cert_p256"), "rb") as f:
            mac_cert = f.read()
        for version in (None, ssl.TLSVersion.TLSv1_2):
            conn = self.connected(max_version=version)
            self.assertEqual(conn.version(), "TLSv1.2" if version else "TLSv1.3")
            self.assertEqual(conn.server_cert_der, mac_cert)
            # No resumption: every connection passes the pin check afresh.
            conn.recv_command()
            again = self.connected(resume_from=conn)
            self.assertFalse(again.sock.session_reused)
            conn.close()
            again.close()

        # No certificate, and a certificate nobody pinned: refused.
        for kw, reason in (({"with_cert": False}, "mTLS handshake failed"),
                           ({"phone": self.stranger}, "client cert not in pinned peer list")):
            before = self.count("mTLS handshake failed")
            conn = self.connect(**kw)
            self.assertTrue(conn.wait_closed())
            self.wait_count("mTLS handshake failed", before + 1)
            failed = [l for l in self.agent.lines if "mTLS handshake failed" in l][-1]
            self.assertIn(" WARN vellumtided::transport: mTLS handshake failed peer=127.0.0.1:",
                          failed)
            self.assertIn(reason, failed)
        self.assertEqual(self.count("device_id=phone-x"), 0)

    def test_handshake_slots_and_time_limit(self):
        # 64 hosts that connect and never start a handshake fill every slot;
        # the next connection is closed at once.
        idle = []
        for _ in range(64):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S)
            self.addCleanup(s.close)
            idle.append(s)
        extra = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S)
        self.addCleanup(extra.close)
        self.assertEqual(extra.recv(1), b"")
        self.agent.wait_for_line("error=too many handshakes in progress")
        # Each idle handshake is cut off at its time limit, which frees its
        # slot for a real phone.
        self.wait_count("error=handshake timed out", 64)
        for s in idle:
            self.assertEqual(s.recv(1), b"")
        self.connected()

    def test_stop_during_a_handshake(self):
        # A host that sent its ClientHello and got the server's first flight:
        # the handshake is under way when the agent is told to stop.
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing)
        with self.assertRaises(ssl.SSLWantReadError):
            tls.do_handshake()
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S)
        self.addCleanup(raw.close)
        raw.sendall(outgoing.read())
        self.assertEqual(raw.recv(1), b"\x16")  # a handshake record back
        self.stop_agent()  # exit status 0, no sanitizer report

    def test_replay_and_backfill_on_connect(self):
        db = self.db()
        t = now_ms() - 3_600_000
        rows = [("s-old", t, t + 60_000, "claude", 1, 0, 1),
                ("s-new", t + 120_000, t + 180_000, "manual", 0, 1, 0),
                ("s-none", t + 200_000, t + 210_000, "cursor", 0, 0, 0)]
        db.executemany("INSERT INTO sessions (session_id, started_at, ended_at, trigger_source,"
                       " mac_blocked, ios_blocked, was_completed) VALUES (?,?,?,?,?,?,?)", rows)
        db.commit()
        conn = self.connect()
        first = conn.recv_command()
        self.assertIn(STOP_BLOCKING, first)  # idle: the replay is a silent stop
        records = [conn.recv_member(SESSION_RECORD) for _ in range(2)]
        self.assertEqual([r[1][0] for r in records], [b"s-new", b"s-old"])
        self.assertEqual(records[1][4], [60_000])
        self.agent.wait_for_line("backfilled recent session records device_id=phone-a sent=2 "
                                 "skipped_no_blocking=1")

    def test_commands_reach_the_engine(self):
        conn = self.connected()
        # Start: the engine starts a session and pushes it back over the link.
        conn.send_command(START_BLOCKING, start_blocking(now_ms() + 600_000, "phone"))
        self.agent.wait_for_line("iOS StartBlocking accepted")
        start = conn.recv_member(START_BLOCKING)
        self.assertEqual(start[3], [b"phone"])
        self.assertEqual(control_request(self.sock, {"cmd": "status"})["status"]["state"],
                         "blocking_active")

        # Pause, a repeat of the same command, then stop.
        pause_id = conn.send_command(PAUSE_BLOCKING, pause_blocking(120))
        self.agent.wait_for_line("iOS PauseBlocking accepted")
        conn.send_command(PAUSE_BLOCKING, pause_blocking(120), command_id=pause_id)
        self.agent.wait_for_line("iOS command deduplicated command_id=" + pause_id)
        conn.send_command(STOP_BLOCKING)
        self.agent.wait_for_line("iOS StopBlocking accepted")
        conn.recv_member(STOP_BLOCKING)
        self.agent.wait_for_line("dual-channel send — bonjour ok, apns failed device_id=phone-a")
        self.assertEqual(control_request(self.sock, {"cmd": "status"})["status"]["state"], "idle")

        # Too old for the replay window: not executed.
        old_id = conn.send_command(START_BLOCKING, start_blocking(),
                                   sent_at_unix_ms=now_ms() - 3_600_000)
        self.agent.wait_for_line("iOS command rejected — outside replay window command_id=" +
                                 old_id)
        self.assertEqual(control_request(self.sock, {"cmd": "status"})["status"]["state"], "idle")

    def test_frame_limits(self):
        # An empty frame is an empty Command, dropped by the engine; the
        # connection stays up.
        conn = self.connected()
        conn.send_frame(b"")
        self.agent.wait_for_line("iOS inbound dropped — sent_at_unix_ms=0")
        ping_id = conn.send_command(PING)
        self.agent.wait_for_line("iOS Ping command_id=" + ping_id)

        conn.send_raw((1048576).to_bytes(4, "big"))
        self.agent.wait_for_line(" WARN vellumtided::transport: transport frame too large — "
                                 "closing len=1048576")
        self.assertTrue(conn.wait_closed())

        conn = self.connected()
        conn.send_frame(b"\xff\xff\xff\xff\x0f")
        self.agent.wait_for_line(" WARN vellumtided::transport: transport: decode failed — closing")
        self.assertTrue(conn.wait_closed())

    def test_removed_device_is_cut_off_and_refused(self):
        db = self.db()
        db.execute("INSERT INTO paired_devices (device_id, name, public_key, paired_at)"
                   " VALUES ('phone-a', 'Test Phone', x'00', 0)")
        db.commit()
        # An older connection that a newer one replaced still reads commands
        # until it ends: removing the device must end it too.
        older = self.connected()
        conn = self.connected()
        reply = control_request(self.sock, {"cmd": "remove_device", "name": "Test Phone"})
        self.assertTrue(reply["ok"], reply)
        self.assertTrue(conn.wait_closed())
        self.assertTrue(older.wait_closed())
        self.wait_count("mTLS session ended cleanly", 2)
        self.assertEqual(control_request(self.sock, {"cmd": "status"})["status"]["state"], "idle")

        before = self.count("mTLS handshake failed")
        again = self.connect()
        self.assertTrue(again.wait_closed())
        self.wait_count("mTLS handshake failed", before + 1)
        failed = [l for l in self.agent.lines if "mTLS handshake failed" in l][-1]
        self.assertIn("client cert not in pinned peer list", failed)

    def test_newer_connection_keeps_its_entry(self):
        older = self.connected()
        newer = self.connected()
        older.close()
        self.wait_count("mTLS session ended cleanly peer=", 1)
        # The older connection's end left the newer one registered: pushes
        # still reach the phone over it.
        reply = control_request(self.sock, {"cmd": "start", "duration_secs": 600})
        self.assertTrue(reply["ok"], reply)
        newer.recv_member(START_BLOCKING)
        self.assertEqual(control_request(self.sock, {"cmd": "stop"})["ok"], True)
        newer.recv_member(STOP_BLOCKING)
        self.assertEqual(self.count("transport: mTLS connection deregistered"), 0)
        self.assertEqual(self.count("signal_ios: undelivered device_id=phone-a"), 0)

    def test_phone_that_stops_reading_does_not_stall_the_agent(self):
        # Large session records make each backfill a few megabytes, so the
        # stuck phone's socket and frame queue fill after a few reconnects of
        # the other phone.
        db = self.db()
        t = now_ms() - 3_600_000
        big = "x" * 100_000
        db.executemany("INSERT INTO sessions (session_id, started_at, ended_at, trigger_source,"
                       " mac_blocked) VALUES (?,?,?,?,1)",
                       [(str(uuid.uuid4()), t + i, t + i + 1, big) for i in range(20)])
        db.commit()
        self.connect(rcvbuf=4096)  # connected and never read
        self.agent.wait_for_line("backfilled recent session records device_id=phone-a")
        for _ in range(40):
            if self.count("frame queue full — closing connection device_id=phone-a"):
                break
            before = self.count("backfilled recent session records")
            self.connect(self.other).close()
            self.wait_count("backfilled recent session records", before + 1)
        self.agent.wait_for_line(" WARN vellumtided::transport: transport: frame queue full — "
                                 "closing connection device_id=phone-a")
        self.agent.wait_for_line("mTLS session ended cleanly")
        reply = control_request(self.sock, {"cmd": "status"})
        self.assertTrue(reply["ok"], reply)


class ListenerStartFailures(unittest.TestCase):
    """A listener that cannot start is logged once; the agent runs on."""

    def test_port_in_use_and_bad_port(self):
        # Without the listeners no phone could redeem an offer: `pair` is
        # refused instead of showing a QR code that can never pair.
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        cases = ((str(port), "ERROR vellumtided::transport: transport: bind failed port=%d error="
                  % port),
                 ("70000", "ERROR vellumtided::transport: transport: bind failed "
                  "error=VELLUMTIDE_PHONE_PORT is not a port number (0-65535): '70000'"))
        for value, line in cases:
            box = AgentSandbox()
            self.addCleanup(box.cleanup)
            agent = box.start(VELLUMTIDE_PHONE_PORT=value)
            agent.wait_for_line(line)
            agent.wait_for_line("vellumtided ready")
            pair = subprocess.run([TOOL, "pair"], capture_output=True, env=box.env(),
                                  timeout=WAIT_S, stdin=subprocess.DEVNULL)
            self.assertEqual((pair.returncode, pair.stdout), (1, b""), pair.stderr)
            self.assertEqual(pair.stderr.decode(), "Error: vellumtided error: pairing listener is "
                             "not running — see the agent log\n")
            status, _ = agent.stop()
            self.assertEqual(status, 0)
            self.assertFalse(any("mTLS listener up" in l for l in agent.lines))


if __name__ == "__main__":
    unittest.main()
