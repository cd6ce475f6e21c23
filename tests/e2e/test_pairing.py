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
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import zlib

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.dirname(__file__))
from agent_harness import (BINARY_DIR, DATA_REL, WAIT_S, AgentSandbox,  # noqa: E402
                           control_request, frame, recv_exact, start_agent_with_fd_limit)
from phone_harness import self_signed_certificate  # noqa: E402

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
        cls.socket_path = os.path.join(cls.box.home, DATA_REL, "agent.sock")
        # Opened now so that its 10 s run alongside the other tests.
        cls.idle = socket.create_connection(("127.0.0.1", cls.port), timeout=WAIT_S)
        cls.idle_opened = time.monotonic()

    @classmethod
    def tearDownClass(cls):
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
        self.idle.settimeout(WAIT_S)
        self.assertEqual(self.idle.recv(1), b"")
        self.assertGreaterEqual(time.monotonic() - self.idle_opened, 9.0)
        self.agent.wait_for_line("pair request timed out")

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
        # Once descriptors are free, the port serves again: a request of
        # another wire version gets its error reply.
        body = json.dumps(pair_request(os.urandom(32), "m", "d", "n", b"c",
                                       {"version": 2})).encode()
        deadline = time.monotonic() + WAIT_S
        reply = None
        while reply is None and time.monotonic() < deadline:
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as s:
                s.sendall(frame(body))
                prefix = recv_exact(s, 4)
                if prefix is not None:
                    reply = json.loads(recv_exact(s, struct.unpack(">I", prefix)[0]))
            if reply is None:
                time.sleep(0.1)
        self.assertIsNotNone(reply)
        self.assertEqual(reply["error"], "unsupported wire version 2")

if __name__ == "__main__":
    unittest.main()
