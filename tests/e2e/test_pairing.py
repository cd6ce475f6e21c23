"""End-to-end pairing against the real agent: `vellumtide pair` shows a QR
code, a test phone decodes it, proves the offer on the pairing port (read
from the agent's "pair listener up" line, loopback only) and is pinned; the
refusals the phone can see, an idle connection, and the Bonjour line.

The test phone makes its own P-256 certificate and HMAC tag the way the
phone app does (python3-cryptography). The QR code is decoded by zbarimg
(zbar-tools) from an image drawn from the tool's half-block output.
"""

import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
import zlib

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.dirname(__file__))
from agent_harness import (BINARY_DIR, DATA_REL, WAIT_S, AgentSandbox,  # noqa: E402
                           control_request, frame, poll_until, recv_exact,
                           start_agent_with_fd_limit)
from phone_harness import TestPhone, self_signed_certificate  # noqa: E402

TOOL = os.path.abspath(os.path.join(BINARY_DIR, "bin", "vellumtide"))


def phone_certificate_der(name):
    return self_signed_certificate(name)[1].public_bytes(serialization.Encoding.DER)


def auth_bytes(req):
    out = struct.pack(">I", req["version"])
    for key in ("device_id", "device_name", "ios_cert_der_b64", "mac_uuid"):
        b = req[key].encode()
        out += struct.pack(">I", len(b)) + b
    return out + struct.pack(">q", req["sent_at_unix_ms"])


def pair_request(psk, mac_uuid, device_id, device_name, cert_der, override=None):
    req = {
        "version": 1,
        "device_id": device_id,
        "device_name": device_name,
        "ios_cert_der_b64": base64.b64encode(cert_der).decode(),
        "mac_uuid": mac_uuid,
        "sent_at_unix_ms": int(time.time() * 1000),
    }
    req.update(override or {})
    tag = hmac.new(psk, auth_bytes(req), hashlib.sha256).digest()
    req["auth_tag_b64"] = base64.b64encode(tag).decode()
    return req


def png(rows, scale=4):
    """A grey-scale PNG of a module matrix (True = dark) with `scale` pixels a module."""
    raw = b""
    for row in rows:
        line = bytes(0 if dark else 255 for dark in row for _ in range(scale))
        raw += (b"\x00" + line) * scale
    height, width = len(rows) * scale, len(rows[0]) * scale

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def modules_from_half_blocks(text):
    """The module rows drawn by the tool: two rows per text line."""
    top = {" ": False, "\u2580": True, "\u2584": False, "\u2588": True}
    bottom = {" ": False, "\u2580": False, "\u2584": True, "\u2588": True}
    rows = []
    for line in text.split("\n"):
        rows.append([top[c] for c in line])
        rows.append([bottom[c] for c in line])
    return rows


class Pairing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = AgentSandbox()
        cls.agent = cls.box.start()
        cls.agent.wait_for_line("vellumtided ready")
        cls.mac_uuid = re.search(r"mac_uuid=(\S+)",
                                 cls.agent.wait_for_line("device identity ready")).group(1)
        cls.port = int(re.search(r"port=(\d+)", cls.agent.wait_for_line("pair listener up")).group(1))
        cls.tls_port = int(re.search(r"port=(\d+)",
                                     cls.agent.wait_for_line("mTLS listener up")).group(1))
        cls.socket_path = os.path.join(cls.box.home, DATA_REL, "agent.sock")
        # Opened now so that its 10 s run alongside the other tests; a thread
        # notes when the agent closes it.
        cls.idle = socket.create_connection(("127.0.0.1", cls.port), timeout=WAIT_S)
        cls.idle_opened = time.monotonic()
        cls.idle_closed = []

        def watch_idle():
            data = cls.idle.recv(1)
            cls.idle_closed.append((time.monotonic(), data))

        cls.idle_watch = threading.Thread(target=watch_idle, daemon=True)
        cls.idle_watch.start()

    @classmethod
    def tearDownClass(cls):
        cls.idle_watch.join(timeout=WAIT_S)
        cls.idle.close()
        cls.agent.stop()
        cls.box.cleanup()

    def exchange(self, body):
        """Sends one frame; the reply object, or None when the agent closed
        without one. Either way the agent has closed the connection."""
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S) as s:
            s.sendall(struct.pack(">I", len(body)) + body)
            prefix = recv_exact(s, 4)
            reply = None
            if prefix is not None:
                reply = recv_exact(s, struct.unpack(">I", prefix)[0])
            self.assertEqual(s.recv(1), b"")
            return None if reply is None else reply

    def offer(self):
        reply = control_request(self.socket_path, {"cmd": "pair"})
        self.assertTrue(reply["ok"], reply)
        return reply["pairing_offer"]

    @staticmethod
    def psk_of(offer):
        version, psk, mac = offer.split("|")
        return base64.b64decode(psk, validate=True)

    def test_qr_code_pairs_a_phone(self):
        proc = subprocess.run([TOOL, "pair"], capture_output=True, env=self.box.env(),
                              timeout=WAIT_S, stdin=subprocess.DEVNULL)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = proc.stdout.decode()
        head = "\nScan this QR code in the VellumTide iOS app. Expires in 60 seconds.\n\n"
        self.assertTrue(out.startswith(head), out)
        with tempfile.TemporaryDirectory() as d:
            image = os.path.join(d, "qr.png")
            with open(image, "wb") as f:
                f.write(png(modules_from_half_blocks(out[len(head):].rstrip("\n"))))
            decoded = subprocess.run(["zbarimg", "--quiet", "--raw", image], capture_output=True,
                                     timeout=WAIT_S)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        offer = decoded.stdout.decode().rstrip("\n")
        version, psk_b64, mac_b64 = offer.split("|")
        self.assertEqual(version, "v2")
        self.assertEqual(base64.b64decode(mac_b64 + "=="), uuid.UUID(self.mac_uuid).bytes)

        # The decoded offer is the agent's: a phone proving it is paired.
        cert = phone_certificate_der("phone-qr")
        reply = self.exchange(pair_request(base64.b64decode(psk_b64), self.mac_uuid, "phone-qr",
                                           "QR phone", cert))
        self.assertIsNotNone(reply)
        # The relay secret is made at the agent's first start, so the reply
        # carries it for the phone's relay requests.
        self.assertEqual(list(json.loads(reply)), ["version", "ok", "mac_cert_der_b64",
                                                   "apns_key_b64", "relay_secret_b64", "mac_uuid",
                                                   "mac_hostname"])
        with open(self.box.item_path("cloudkit_token"), "rb") as f:
            self.assertEqual(base64.b64decode(json.loads(reply)["relay_secret_b64"]), f.read())
        answer = json.loads(reply)
        self.assertEqual((answer["version"], answer["ok"], answer["mac_uuid"]),
                         (1, True, self.mac_uuid))
        mac_cert = x509.load_der_x509_certificate(base64.b64decode(answer["mac_cert_der_b64"]))
        self.assertEqual(mac_cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
                         "vellumtide-mac-" + self.mac_uuid)
        self.assertEqual(len(base64.b64decode(answer["apns_key_b64"])), 32)
        with open(self.box.item_path("apns_key_phone-qr"), "rb") as f:
            self.assertEqual(f.read(), base64.b64decode(answer["apns_key_b64"]))

        devices = control_request(self.socket_path, {"cmd": "list_devices"})
        self.assertIn("phone-qr", [d["device_id"] for d in devices["data"]])
        self.agent.wait_for_line("pairing complete")
        # The same offer never pairs twice.
        self.assertIsNone(self.exchange(pair_request(base64.b64decode(psk_b64), self.mac_uuid,
                                                     "phone-2", "Again", cert)))

    def test_refusals_the_phone_sees(self):
        cert = phone_certificate_der("phone-r")
        now = int(time.time() * 1000)
        cases = [
            ({"version": 3}, "unsupported wire version 3"),
            ({"mac_uuid": "not-this-mac"}, "mac_uuid mismatch"),
            ({"sent_at_unix_ms": now - 3_600_000}, "timestamp outside freshness window"),
        ]
        for override, error in cases:
            req = pair_request(self.psk_of(self.offer()), self.mac_uuid, "phone-r", "R", cert,
                               override)
            self.assertEqual(json.loads(self.exchange(req)),
                             {"version": 1, "ok": False, "mac_uuid": self.mac_uuid, "error": error})
        # Refusals without a reply: a wrong key, then a body that is not JSON.
        self.assertIsNone(self.exchange(pair_request(os.urandom(32), self.mac_uuid, "phone-r", "R",
                                                     cert)))
        self.assertIsNone(self.exchange(b"{not json"))
        devices = control_request(self.socket_path, {"cmd": "list_devices"})
        self.assertNotIn("phone-r", [d["device_id"] for d in devices["data"]])

    def test_idle_connection_closed_after_ten_seconds(self):
        self.agent.wait_for_line("pair request timed out")
        self.idle_watch.join(timeout=WAIT_S)
        self.assertEqual(len(self.idle_closed), 1)
        closed_at, data = self.idle_closed[0]
        self.assertEqual(data, b"")
        # Ten seconds: not early, and not a longer limit (slack for a busy
        # machine).
        self.assertGreaterEqual(closed_at - self.idle_opened, 9.0)
        self.assertLessEqual(closed_at - self.idle_opened, 16.0)

    def pair_phone(self, phone):
        """Pairs the test phone through a fresh offer; the reply object."""
        reply = self.exchange(pair_request(self.psk_of(self.offer()), self.mac_uuid,
                                           phone.device_id, "Phone", phone.cert_der))
        self.assertIsNotNone(reply)
        return json.loads(reply)

    def registered_connection(self, phone):
        before = self.count_lines("mTLS handshake ok — registered")
        conn = phone.connect(self.tls_port)
        self.addCleanup(conn.close)
        self.wait_for_count("mTLS handshake ok — registered", before + 1)
        return conn

    def count_lines(self, text):
        return sum(text in l for l in self.agent.lines)

    def wait_for_count(self, text, count):
        """Waits until `count` of the agent's lines hold `text`; fails after
        WAIT_S rather than hanging."""
        def seen():
            self.wait_next_line()
            return self.count_lines(text) >= count
        poll_until(seen, "%d line(s) with %r" % (count, text))

    def wait_next_line(self):
        """Waits a little for the agent's next line (a wait that ends early
        when one arrives)."""
        try:
            self.agent.wait_for_line("\0never\0", timeout=0.05)
        except AssertionError:
            pass

    def test_repairing_with_a_new_certificate_cuts_off_the_old_one(self):
        old = TestPhone("phone-rp")
        new = TestPhone("phone-rp")  # the same device with a new key
        for p in (old, new):
            self.addCleanup(shutil.rmtree, p.dir, True)
        self.assertTrue(self.pair_phone(old)["ok"])
        conn = self.registered_connection(old)
        self.assertTrue(self.pair_phone(new)["ok"])
        # By the time the reply came, the old certificate's connection was
        # closed: it can neither command nor be pushed to.
        self.assertTrue(conn.wait_closed())
        # The old certificate is refused from now on; the new one is served.
        self.assertTrue(self.connected_then_refused(old))
        self.registered_connection(new)

    def connected_then_refused(self, phone):
        before = self.count_lines("mTLS handshake failed")
        conn = phone.connect(self.tls_port)
        self.addCleanup(conn.close)
        closed = conn.wait_closed()
        self.wait_for_count("mTLS handshake failed", before + 1)
        failed = [l for l in self.agent.lines if "mTLS handshake failed" in l][-1]
        self.assertIn("client cert not in pinned peer list", failed)
        return closed

    def test_device_row_not_written_fails_the_pairing(self):
        phone = TestPhone("phone-locked")
        self.addCleanup(shutil.rmtree, phone.dir, True)
        db = sqlite3.connect(self.box.db_path, timeout=WAIT_S, isolation_level=None)
        self.addCleanup(db.close)
        db.execute("BEGIN EXCLUSIVE")
        try:
            answer = self.pair_phone(phone)
        finally:
            db.execute("ROLLBACK")
        self.assertEqual(answer, {"version": 1, "ok": False, "mac_uuid": self.mac_uuid,
                                  "error": "upsert_paired_device failed: database is locked"})
        # Neither listed nor pinned: nothing left that `devices` cannot show.
        devices = control_request(self.socket_path, {"cmd": "list_devices"})
        self.assertNotIn("phone-locked", [d["device_id"] for d in devices["data"]])
        self.assertTrue(self.connected_then_refused(phone))

    def test_bonjour_outcome_logged_once(self):
        line = self.agent.wait_for_line("Bonjour")
        self.assertEqual([l for l in self.agent.lines if "Bonjour" in l], [line])
        # No mDNS responder runs in CI: the warning, and the agent goes on.
        self.assertTrue(" WARN vellumtided::transport: Bonjour registration failed — continuing "
                        "without advertisement error=" in line or "Bonjour advertised" in line,
                        line)

class PairingAcceptErrors(unittest.TestCase):
    """Out of descriptors, the pairing port pauses between accepts instead of
    spinning, and serves again once descriptors are free."""

    FD_LIMIT = 32

    def test_accept_errors_pause(self):
        box = AgentSandbox()
        self.addCleanup(box.cleanup)
        limit = self.FD_LIMIT
        out = start_agent_with_fd_limit(self, box, limit)
        out.wait_for("vellumtided ready")
        up = out.matching("pair listener up")[0][1]
        port = int(re.search(r"port=(\d+)", up).group(1))
        # Idle connections hold descriptors (up to the 10 s limit) until the
        # agent has none left.
        clients = [socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
                   for _ in range(limit)]
        error = ("ERROR vellumtided::pair_listener: pair listener accept failed "
                 "error=Too many open files")
        times = out.wait_for(error, count=3)
        # With the pause errors come at most ten a second; a loop that does
        # not pause logs thousands.
        span = times[-1] - times[0]
        self.assertLessEqual(len(times) - 1, span / 0.1 + 1, (len(times), span))
        for c in clients:
            c.close()
        # The agent reads the end of every one of them (those it had accepted
        # and those still waiting to be), which frees its descriptors.
        out.wait_for("pair request rejected", count=limit)
        # Then the port serves again: a request of another wire version gets
        # its error reply.
        body = json.dumps(pair_request(os.urandom(32), "m", "d", "n", b"c",
                                       {"version": 2})).encode()
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as s:
            s.sendall(frame(body))
            prefix = recv_exact(s, 4)
            self.assertIsNotNone(prefix)
            reply = json.loads(recv_exact(s, struct.unpack(">I", prefix)[0]))
        self.assertIsNotNone(reply)
        self.assertEqual(reply["error"], "unsupported wire version 2")

if __name__ == "__main__":
    unittest.main()
