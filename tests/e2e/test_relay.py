"""The relay path of the real agent against a stand-in relay on 127.0.0.1:
registration at every start, pushes sealed with the phone's key and signed
with the registered secret, the Live Activity start, refused and stalled
relays, and a relay URL that start-up refuses."""

import base64
import json
import os
import socket
import sqlite3
import sys
import threading
import time
import unittest

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import AgentSandbox, control_request  # noqa: E402
from fake_relay import FakeRelay  # noqa: E402
from phone_harness import decode_fields  # noqa: E402
import silent_resolver  # noqa: E402

REGISTER = "/v1/register-agent"
SIGNAL = "/v1/signal"
ACTIVITY = "/v1/signal-activity-start"
REGISTERED = "relay secret provisioned and registered"
BOOTSTRAP_WARN = " WARN vellumtided: relay-secret bootstrap failed — APNs path unavailable error="
DEVICE = "phone-1"
PUSH_KEY = bytes(range(1, 33))

ENVELOPE_KEYS = ["device_id", "mac_uuid", "ciphertext", "nonce", "command_type"]
ACTIVITY_KEYS = ["device_id", "mac_uuid", "session_id", "source", "mac_name", "ends_at_unix_s",
                 "blocked_count", "stale_seconds", "is_auto", "started_at_unix_s"]


def proto_fields(data):
    """{field number: value} of one protobuf message, the last value of a
    repeated field."""
    return {number: values[-1] for number, values in decode_fields(data).items()}


def open_push(record):
    """The Command inside a "/v1/signal" request, opened as the phone would:
    (envelope, command fields)."""
    env = record.json()
    sealed = base64.b64decode(env["ciphertext"], validate=True)
    nonce = base64.b64decode(env["nonce"], validate=True)
    plain = ChaCha20Poly1305(PUSH_KEY).decrypt(nonce, sealed, None)
    return env, proto_fields(plain)


def start_blocking(command):
    """StartBlocking fields of a decoded Command (body field 10)."""
    body = proto_fields(command[10])
    return {"session_id": body[1].decode(), "expected_end_unix_ms": body[2],
            "trigger_source": body[3].decode(), "la_session_id": body[4].decode(),
            "la_started_at_unix_ms": body[5]}


def kv_secret(db_path):
    con = sqlite3.connect(db_path)
    try:
        row = con.execute("SELECT value FROM kv_store WHERE key = 'relay_secret'").fetchone()
        return None if row is None else bytes(row[0]).decode()
    finally:
        con.close()


class RelayTestCase(unittest.TestCase):
    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        self.relay = FakeRelay()
        self.addCleanup(self.relay.close)

    def start_agent(self, **extra):
        extra.setdefault("VELLUMTIDE_RELAY_URL", self.relay.url)
        agent = self.box.start(**extra)
        agent.wait_for_line("vellumtided ready")
        return agent

    def stop_agent(self, agent):
        status, err = agent.stop()
        self.assertEqual(status, 0, err)

    def pair_phone(self):
        """Pins one phone and stores its push key, as pairing would."""
        os.makedirs(self.box.keychain_dir, mode=0o700, exist_ok=True)
        peers = json.dumps([{"device_id": DEVICE, "cert_der": [48, 1, 0]}],
                           separators=(",", ":")).encode()
        for account, data in (("peer_certs", peers), ("apns_key_" + DEVICE, PUSH_KEY)):
            with open(self.box.item_path(account), "wb") as f:
                f.write(data)
            os.chmod(self.box.item_path(account), 0o600)

    def mac_uuid(self):
        with open(self.box.item_path("device_uuid"), "rb") as f:
            return f.read().decode()

    def request_ignoring_reply(self, request):
        try:
            control_request(self.sock, request)
        except OSError:
            pass


class Registration(RelayTestCase):
    def test_every_start_registers_the_same_secret(self):
        agent = self.start_agent()
        agent.wait_for_line(REGISTERED)
        self.stop_agent(agent)
        self.assertTrue([l for l in agent.lines
                         if l == " INFO vellumtided: relay secret generated + stored locally"])
        self.assertIn(" INFO vellumtided: %s mac_uuid=%s" % (REGISTERED, self.mac_uuid()),
                      agent.lines)

        second = self.start_agent()
        second.wait_for_line(REGISTERED)
        self.stop_agent(second)
        self.assertFalse([l for l in second.lines if "generated" in l])

        first, again = self.relay.of(REGISTER)
        secret = kv_secret(self.box.db_path)
        self.assertEqual(len(secret), 44)
        self.assertEqual(len(base64.b64decode(secret, validate=True)), 32)
        for r in (first, again):
            self.assertEqual(r.headers["content-type"], "application/json")
            self.assertNotIn("x-vellumtide-hmac", r.headers)
            self.assertEqual(r.json(ordered=True),
                             [("mac_uuid", self.mac_uuid()), ("secret", secret)])
            self.assertEqual(r.body, json.dumps({"mac_uuid": self.mac_uuid(), "secret": secret},
                                                separators=(",", ":")).encode())

    def test_refused_registration_is_a_warning_and_keeps_the_secret(self):
        self.relay.answer(REGISTER, 503, "maintenance")
        agent = self.start_agent()
        line = agent.wait_for_line("relay-secret bootstrap failed")
        self.assertEqual(line, BOOTSTRAP_WARN +
                         "relay returned HTTP 503 Service Unavailable: maintenance")
        self.stop_agent(agent)
        self.assertEqual(len(kv_secret(self.box.db_path)), 44)

    def test_relay_url_that_is_not_https_or_loopback_ends_start_up(self):
        for url in ("http://relay.example.org", "https://relay.example.org/", "ftp://127.0.0.1"):
            agent = self.box.start(VELLUMTIDE_RELAY_URL=url)
            status, err = agent.finish()
            self.assertEqual(status, 1, url)
            self.assertTrue(err.startswith('Error: invalid VELLUMTIDE_RELAY_URL "%s"' % url), err)
            self.assertFalse(os.path.exists(self.box.data_dir))
        self.assertEqual(self.relay.requests, [])


class PhoneWithoutLiveLink(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.pair_phone()
        self.box.start_helper()
        self.sock = os.path.join(self.box.data_dir, "agent.sock")

    def start_agent(self, **extra):
        extra.setdefault("VELLUMTIDE_LOG", "vellumtided::session=debug")
        agent = super().start_agent(**extra)
        agent.wait_for_line(REGISTERED)
        return agent

    def test_session_start_reaches_the_phone_and_starts_its_live_activity(self):
        agent = self.start_agent()
        reply = control_request(self.sock, {"cmd": "start", "duration_secs": 600})
        self.assertTrue(reply["ok"], reply)
        push = self.relay.wait_for(SIGNAL)[0]
        activity = self.relay.wait_for(ACTIVITY)[0]

        # Signed with the registered secret, sealed with the phone's key.
        self.assertTrue(push.verified)
        self.assertEqual(push.headers["content-type"], "application/json")
        self.assertEqual([k for k, _ in push.json(ordered=True)], ENVELOPE_KEYS)
        env, command = open_push(push)
        self.assertEqual((env["device_id"], env["mac_uuid"], env["command_type"]),
                         (DEVICE, self.mac_uuid(), "start"))
        self.assertEqual(len(base64.b64decode(env["nonce"])), 12)
        start = start_blocking(command)
        self.assertEqual(start["trigger_source"], "manual")
        self.assertEqual(len(command[1].decode()), 36)  # command_id

        self.assertTrue(activity.verified)
        self.assertGreater(activity.at, push.at)
        self.assertEqual([k for k, _ in activity.json(ordered=True)], ACTIVITY_KEYS)
        self.assertEqual(activity.json(), {
            "device_id": DEVICE, "mac_uuid": self.mac_uuid(),
            "session_id": start["la_session_id"], "source": "manual",
            "mac_name": socket.gethostname(),
            "ends_at_unix_s": start["expected_end_unix_ms"] // 1000,
            "blocked_count": 0, "stale_seconds": 60, "is_auto": False,
            "started_at_unix_s": start["la_started_at_unix_ms"] // 1000})
        agent.wait_for_line("INFO vellumtided::session: signal_ios: delivered device_id=phone-1 "
                            "command_type=start")
        agent.wait_for_line("INFO vellumtided::session: signal_activity_start: delivered "
                            "device_id=phone-1")

        # The stop goes out too, and only the start asked for the activity.
        reply = control_request(self.sock, {"cmd": "stop"})
        self.assertTrue(reply["ok"], reply)
        stops = [r for r in self.relay.wait_for(SIGNAL, 2) if open_push(r)[0]["command_type"] ==
                 "stop"]
        self.assertEqual(len(stops), 1)
        self.assertEqual(len(self.relay.of(ACTIVITY)), 1)
        self.stop_agent(agent)

    def test_refused_push_is_undelivered_and_retried_and_gone_activity_is_quiet(self):
        self.relay.answer(SIGNAL, 401, "bad signature")
        self.relay.answer(ACTIVITY, 410, "")
        agent = self.start_agent()
        reply = control_request(self.sock, {"cmd": "start", "duration_secs": 600})
        self.assertTrue(reply["ok"], reply)
        agent.wait_for_line(" WARN vellumtided::session: signal_ios: undelivered "
                            "device_id=phone-1 command_type=start error=APNs relay error: "
                            "relay HTTP 401 Unauthorized: bad signature")
        agent.wait_for_line("DEBUG vellumtided::session: signal_activity_start: no pts token "
                            "(iOS < 17.2 or not subscribed yet) device_id=phone-1")

        # The first retry, 5 s later, carries the same command.
        first, retry = self.relay.wait_for(SIGNAL, 2)
        self.assertGreaterEqual(retry.at - first.at, 4.0)
        _, c1 = open_push(first)
        _, c2 = open_push(retry)
        self.assertEqual(c1[1], c2[1])
        self.assertGreaterEqual(c2[2], c1[2])
        self.assertNotEqual(first.json()["nonce"], retry.json()["nonce"])
        self.assertEqual(start_blocking(c1), start_blocking(c2))

        self.relay.answer(SIGNAL, 200)
        self.stop_agent(agent)
        self.assertFalse([l for l in agent.lines
                          if "WARN" in l and "signal_activity_start" in l])
        con = sqlite3.connect(self.box.db_path)
        try:
            details = [r[0] for r in con.execute(
                "SELECT detail FROM audit_log WHERE operation = 'signal_undelivered'")]
        finally:
            con.close()
        self.assertIn("device=phone-1 command=start", details)

    def test_stalled_relay_runs_into_the_time_outs(self):
        for path in (REGISTER, SIGNAL, ACTIVITY):
            self.relay.stall_path(path)
        agent = RelayTestCase.start_agent(self)
        begun = time.monotonic()
        # The engine is held by the relay for longer than the control
        # socket waits for its reply; the reply itself does not matter here.
        threading.Thread(target=self.request_ignoring_reply,
                         args=({"cmd": "start", "duration_secs": 600},), daemon=True).start()
        push = self.relay.wait_for(SIGNAL)[0]
        line = agent.wait_for_line("signal_ios: undelivered")
        self.assertGreaterEqual(time.monotonic() - push.at, 9.0)
        self.assertIn("error=APNs relay error: relay POST: ", line)
        self.assertIn("timed out", line)
        line = agent.wait_for_line("signal_activity_start: network error")
        self.assertIn("timed out", line)
        line = agent.wait_for_line("relay-secret bootstrap failed")
        self.assertGreaterEqual(time.monotonic() - begun, 14.0)
        self.assertTrue(line.startswith(BOOTSTRAP_WARN), line)
        self.assertIn("timed out", line)

        self.relay.release()
        self.stop_agent(agent)



class RelayNameThatNeverResolves(RelayTestCase):
    """A relay whose name look-up never ends (the resolver takes queries and
    answers none for 30 s): each request still ends at its own deadline, so
    a session start holds the engine for the push's 10 s and the Live
    Activity start's 5 s only, control requests keep being answered, and
    SIGTERM ends the agent once the relay requests it still owes reach
    their deadlines."""

    RELAY = "https://relay.vellumtide.test"

    def setUp(self):
        why = silent_resolver.unavailable()
        if why:
            self.skipTest(why)
        super().setUp()
        self.resolver = silent_resolver.SilentResolver(self.box.root)
        self.addCleanup(self.resolver.close)
        self.pair_phone()
        self.box.start_helper()
        self.sock = os.path.join(self.box.data_dir, "agent.sock")

    def test_deadlines_hold_through_the_look_up(self):
        agent = self.box.start(wrapper=self.resolver.wrapper(), VELLUMTIDE_RELAY_URL=self.RELAY,
                               VELLUMTIDE_LOG="vellumtided::session=debug")
        agent.wait_for_line("vellumtided ready")
        replies = []  # (seconds until the reply, the reply)
        done = threading.Event()

        def ask_status():
            while not done.is_set():
                asked = time.monotonic()
                reply = control_request(self.sock, {"cmd": "status"})
                replies.append((time.monotonic() - asked, reply))
                done.wait(0.5)

        asker = threading.Thread(target=ask_status, daemon=True)
        begun = time.monotonic()
        threading.Thread(target=self.request_ignoring_reply,
                         args=({"cmd": "start", "duration_secs": 600},), daemon=True).start()
        asker.start()
        line = agent.wait_for_line("signal_ios: undelivered")
        self.assertIn("error=APNs relay error: relay POST: timed out after 10000 ms resolving "
                      "relay.vellumtide.test", line)
        line = agent.wait_for_line("signal_activity_start: network error")
        self.assertTrue(line.endswith("error=timed out after 5000 ms resolving "
                                      "relay.vellumtide.test"), line)
        held = time.monotonic() - begun
        # 10 s + 5 s; the look-ups themselves would have taken 2 × 30 s.
        self.assertLess(held, 25)
        self.assertGreater(self.resolver.queries, 0, "the look-ups never reached the resolver")
        done.set()
        asker.join()
        self.assertTrue(replies)
        for took, reply in replies:
            # The control socket waits 5 s for the engine, then answers.
            self.assertIsNotNone(reply)
            self.assertLess(took, 10, reply)

        stopping = time.monotonic()
        status, err = agent.stop()
        self.assertEqual(status, 0, err)
        # The relay requests still owed (the retry in progress, the stop and
        # the session record) end at their 10 s deadlines; the look-ups
        # alone would take 3 x 30 s.
        self.assertLess(time.monotonic() - stopping, 45)

if __name__ == "__main__":
    unittest.main()
