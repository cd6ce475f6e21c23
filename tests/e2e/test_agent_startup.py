"""The agent binary from start-up to shutdown, in a temporary HOME: start-up
lines, the database it creates, repair of sessions left open, the device
identity in the keychain directory, signals, and start-up failures."""

import json
import os
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (AGENT, DATA_REL, KEYCHAIN_REL, SERVICE_PREFIX,  # noqa: E402
                           SOURCE_DIR, VERSION, AgentSandbox, control_request, poll_until)

STARTING = " INFO vellumtided: vellumtided v" + VERSION + " starting"
READY = " INFO vellumtided: vellumtided ready"
STOPPED = " INFO vellumtided: vellumtided stopped"
IDENTITY_ITEMS = ("device_uuid", "device_private_key_p256", "device_cert_p256")


def our_lines(lines):
    """The lines of target `vellumtided` itself (other modules log too)."""
    return [l for l in lines if l[6:].startswith("vellumtided: ")]


def dump_db(path):
    """Every row of every table, for before/after comparisons."""
    con = sqlite3.connect(path)
    try:
        out = {}
        tables = [r[0] for r in con.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        for t in tables:
            out[t] = con.execute('SELECT * FROM "%s"' % t).fetchall()
        return out
    finally:
        con.close()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, capture_output=True,
                          check=True).stdout


class AgentStartupTest(unittest.TestCase):
    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)

    def test_first_start_lines_database_and_sigterm(self):
        p, status, err = self.box.run_until_ready_and_stop(signal.SIGTERM)
        self.assertEqual(status, 0, err)
        # The relay registration reports from the background, at no fixed
        # place (the sandbox's relay refuses connections).
        mine = [l for l in our_lines(p.lines) if "relay-secret bootstrap failed" not in l]
        mac_uuid = read_bytes(self.box.item_path("device_uuid")).decode()
        self.assertEqual(mine, [
            STARTING,
            " INFO vellumtided: database ready at " + self.box.db_path,
            " INFO vellumtided: device identity ready mac_uuid=" + mac_uuid,
            " INFO vellumtided: relay secret generated + stored locally",
            READY,
            " INFO vellumtided: SIGTERM received — shutting down",
            STOPPED,
        ])
        # A clean first start has no repair lines.
        self.assertFalse([l for l in p.lines if "startup:" in l])

        con = sqlite3.connect(self.box.db_path)
        try:
            self.assertEqual(con.execute("PRAGMA journal_mode").fetchone()[0], "wal")
            names = {r[0] for r in con.execute(
                "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') "
                "AND name NOT LIKE 'sqlite_%'")}
            self.assertEqual(names, {
                "sessions", "paired_devices", "trigger_processes", "blocklists", "audit_log",
                "settings", "error_log", "idx_error_log_ts", "idx_error_log_event",
                "daily_stats", "whitelist_entries", "quiet_hours", "schema_version",
                "kv_store"})
            self.assertEqual([r[0] for r in con.execute("SELECT version FROM schema_version")],
                             [1])
            self.assertEqual(con.execute(
                "SELECT process_name, enabled, grace_period_s FROM trigger_processes").fetchall(),
                [("claude", 1, 0), ("cursor", 1, 0), ("devin", 1, 0), ("codex", 1, 0),
                 ("antigravity", 1, 0), ("code", 0, 30)])
            name, is_default, domains = con.execute(
                "SELECT name, is_default, domains FROM blocklists").fetchone()
            self.assertEqual((name, is_default), ("social", 1))
            self.assertEqual(len(json.loads(domains)), 22)
            self.assertEqual(con.execute("SELECT COUNT(*) FROM settings").fetchone()[0], 10)
        finally:
            con.close()

        # Private modes: the directory 0700, the database and its WAL files 0600.
        self.assertEqual(stat.S_IMODE(os.stat(self.box.data_dir).st_mode), 0o700)
        for suffix in ("", "-wal", "-shm"):
            path = self.box.db_path + suffix
            if os.path.exists(path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)

    def test_sigint_stops_cleanly(self):
        p, status, err = self.box.run_until_ready_and_stop(signal.SIGINT)
        self.assertEqual(status, 0, err)
        # The background relay registration may report at any point.
        mine = [l for l in our_lines(p.lines) if "relay-secret bootstrap failed" not in l]
        self.assertEqual(mine[-2:],
                         [" INFO vellumtided: SIGINT received — shutting down", STOPPED])

    def test_second_start_changes_nothing(self):
        _, status, err = self.box.run_until_ready_and_stop()
        self.assertEqual(status, 0, err)
        before_db = dump_db(self.box.db_path)
        before_items = {a: (read_bytes(self.box.item_path(a)),
                            os.stat(self.box.item_path(a)).st_mtime_ns)
                        for a in IDENTITY_ITEMS}
        p, status, err = self.box.run_until_ready_and_stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(dump_db(self.box.db_path), before_db)
        after_items = {a: (read_bytes(self.box.item_path(a)),
                           os.stat(self.box.item_path(a)).st_mtime_ns)
                       for a in IDENTITY_ITEMS}
        self.assertEqual(after_items, before_items)
        # The identity items and the relay secret's mirror, nothing else.
        self.assertEqual(sorted(os.listdir(self.box.keychain_dir)),
                         sorted(SERVICE_PREFIX + a for a in IDENTITY_ITEMS + ("cloudkit_token",)))
        self.assertFalse([l for l in p.lines if "startup:" in l])

    def test_second_agent_in_the_same_home_leaves_the_first_alone(self):
        # A login service and a hand-started agent in one HOME: the second
        # ends before it touches the socket or the database.
        first = self.box.start()
        first.wait_for_line("vellumtided ready")
        sock = os.path.join(self.box.data_dir, "agent.sock")
        socket_inode = os.stat(sock).st_ino
        self.assertTrue(control_request(sock, {"cmd": "start", "duration_secs": 600})["ok"])
        session = control_request(sock, {"cmd": "status"})["status"]
        self.assertEqual(session["state"], "blocking_active")
        sessions_before = dump_db(self.box.db_path)["sessions"]

        second = self.box.start()
        status, err = second.finish()
        message = "another vellumtided is running (pid %d)" % first.proc.pid
        self.assertEqual(status, 1)
        self.assertEqual(err, "Error: " + message + "\n")
        self.assertEqual(our_lines(second.lines), [STARTING, "ERROR vellumtided: " + message])

        # The first keeps its socket, its session and its database.
        self.assertEqual(os.stat(sock).st_ino, socket_inode)
        self.assertEqual(control_request(sock, {"cmd": "status"})["status"], session)
        self.assertEqual(dump_db(self.box.db_path)["sessions"], sessions_before)
        self.assertEqual(control_request(sock, {"cmd": "stop"}),
                         {"ok": True, "message": "session stopped"})
        status, err = first.stop()
        self.assertEqual(status, 0, err)

        # Once it is gone (however it ended) the next agent starts as usual.
        third = self.box.start()
        third.wait_for_line("vellumtided ready")
        third.kill()
        _, status, err = self.box.run_until_ready_and_stop()
        self.assertEqual(status, 0, err)

    def test_orphan_repair_and_clamp_lines(self):
        _, status, err = self.box.run_until_ready_and_stop()
        self.assertEqual(status, 0, err)
        con = sqlite3.connect(self.box.db_path)
        now_ms = int(time.time() * 1000)
        hour = 3600000
        con.executemany(
            "INSERT INTO sessions (session_id, started_at, ended_at, trigger_source, "
            "duration_ms, was_completed) VALUES (?, ?, ?, ?, ?, ?)", [
                # open: within plan, over plan, no plan
                ("o1", now_ms - 1000, None, "manual", hour, 1),
                ("o2", now_ms - 3 * hour, None, "claude", hour, 1),
                ("o3", now_ms - 10 * hour, None, "hook", None, 1),
                # closed: over plan (2), exactly at plan (untouched)
                ("c1", 0, hour + 1, "manual", hour, 1),
                ("c2", 0, 14400001, "manual", None, 1),
                ("c3", 0, hour, "manual", hour, 1),
            ])
        con.commit()
        con.close()

        p, status, err = self.box.run_until_ready_and_stop()
        self.assertEqual(status, 0, err)
        mine = our_lines(p.lines)
        self.assertIn(" INFO vellumtided: startup: closed orphan sessions closed=3", mine)
        self.assertIn(" INFO vellumtided: startup: clamped historical session durations rows=2",
                      mine)
        # Order: repair comes between "database ready" and the identity line.
        i_db = next(i for i, l in enumerate(mine) if "database ready at" in l)
        i_closed = mine.index(" INFO vellumtided: startup: closed orphan sessions closed=3")
        i_id = next(i for i, l in enumerate(mine) if "device identity ready" in l)
        self.assertLess(i_db, i_closed)
        self.assertLess(i_closed, i_id)

        con = sqlite3.connect(self.box.db_path)
        rows = dict((r[0], r[1:]) for r in con.execute(
            "SELECT session_id, ended_at - started_at, was_completed FROM sessions"))
        con.close()
        self.assertEqual(rows["o2"], (hour, 0))
        self.assertEqual(rows["o3"], (14400000, 0))
        self.assertEqual(rows["o1"][1], 0)
        self.assertLessEqual(rows["o1"][0], hour)
        self.assertEqual(rows["c1"], (hour, 1))
        self.assertEqual(rows["c2"], (14400000, 1))
        self.assertEqual(rows["c3"], (hour, 1))

    def test_identity_created_in_order_with_specified_certificate(self):
        _, status, err = self.box.run_until_ready_and_stop()
        self.assertEqual(status, 0, err)
        mtimes = [os.stat(self.box.item_path(a)).st_mtime_ns for a in IDENTITY_ITEMS]
        self.assertEqual(mtimes, sorted(mtimes), "created UUID, key, certificate in order")
        self.assertFalse(os.path.exists(self.box.item_path("peer_certs")))
        self.assertEqual(stat.S_IMODE(os.stat(self.box.keychain_dir).st_mode), 0o700)
        for a in IDENTITY_ITEMS:
            self.assertEqual(stat.S_IMODE(os.stat(self.box.item_path(a)).st_mode), 0o600, a)

        mac_uuid = read_bytes(self.box.item_path("device_uuid")).decode()
        self.assertRegex(mac_uuid, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                   r"[0-9a-f]{12}$")
        cert = read_bytes(self.box.item_path("device_cert_p256"))
        key = read_bytes(self.box.item_path("device_private_key_p256"))
        name = "vellumtide-mac-" + mac_uuid

        subject = openssl("x509", "-inform", "DER", "-noout", "-subject", "-nameopt", "RFC2253",
                          data=cert).decode()
        self.assertEqual(subject.strip(), "subject=O=VellumTide,CN=" + name)  # RFC 2253 reverses
        issuer = openssl("x509", "-inform", "DER", "-noout", "-issuer", "-nameopt", "RFC2253",
                         data=cert).decode()
        self.assertEqual(issuer.strip(), "issuer=O=VellumTide,CN=" + name)
        dates = openssl("x509", "-inform", "DER", "-noout", "-startdate", "-enddate",
                        data=cert).decode().split("\n")
        self.assertEqual(dates[0], "notBefore=Jan  1 00:00:00 1975 GMT")
        self.assertEqual(dates[1], "notAfter=Jan  1 00:00:00 4096 GMT")
        text = openssl("x509", "-inform", "DER", "-noout", "-text", data=cert).decode()
        self.assertIn("Signature Algorithm: ecdsa-with-SHA256", text)
        self.assertIn("ASN1 OID: prime256v1", text)
        self.assertIn("DNS:" + name, text)
        self.assertEqual(text.count("DNS:"), 1)

        # The key is PKCS#8 DER of a P-256 key whose public half is the cert's.
        self.assertIn(b"BEGIN PRIVATE KEY", openssl("pkey", "-inform", "DER", data=key))
        key_pub = openssl("pkey", "-inform", "DER", "-pubout", data=key)
        cert_pub = openssl("x509", "-inform", "DER", "-noout", "-pubkey", data=cert)
        self.assertEqual(key_pub, cert_pub)
        # Self-signed: verifies against itself.
        with tempfile.NamedTemporaryFile(suffix=".der") as f:
            f.write(cert)
            f.flush()
            pem = openssl("x509", "-inform", "DER", "-in", f.name)
        with tempfile.NamedTemporaryFile(suffix=".pem") as f:
            f.write(pem)
            f.flush()
            out = subprocess.run(["openssl", "verify", "-no-CAfile", "-no-CApath", "-CAfile",
                                  f.name, "-partial_chain", f.name],
                                 capture_output=True).stdout.decode()
            self.assertIn(": OK", out)

    def test_home_unset_uses_the_working_directory(self):
        work = os.path.join(self.box.root, "work")
        os.mkdir(work)
        p = self.box.start(cwd=work, HOME=None)
        p.wait_for_line("vellumtided ready")
        status, err = p.stop()
        self.assertEqual(status, 0, err)
        self.assertIn(" INFO vellumtided: database ready at " + os.path.join(DATA_REL,
                                                                            "state.sqlite"),
                      p.lines)
        self.assertTrue(os.path.isfile(os.path.join(work, DATA_REL, "state.sqlite")))
        self.assertTrue(os.path.isfile(os.path.join(work, KEYCHAIN_REL,
                                                    SERVICE_PREFIX + "device_uuid")))

    def test_colours_unless_no_color(self):
        p, status, err = self.box.run_until_ready_and_stop(NO_COLOR="")
        self.assertEqual(status, 0, err)
        self.assertEqual(p.lines[0], "\x1b[32m INFO\x1b[0m \x1b[2mvellumtided:\x1b[0m "
                                     "vellumtided v" + VERSION + " starting")

    def test_bad_log_directive_is_reported_and_skipped(self):
        p, status, err = self.box.run_until_ready_and_stop(VELLUMTIDE_LOG="bogus=loud")
        self.assertEqual(status, 0, err)
        self.assertIn("bogus=loud", err)
        self.assertEqual(our_lines(p.lines)[0], STARTING)


def readme_hand_start_line():
    """The README's command that starts the agent by hand where no user
    manager runs (in the paragraph on `setup`)."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        lines = [l.strip() for l in f if l.strip().startswith("setsid ")]
    assert len(lines) == 1, lines
    return lines[0]


class HandStartTest(unittest.TestCase):
    """The README's line for starting the agent without a service manager,
    run as written: the agent outlives the shell that started it, serves the
    tool, and logs where `logs` reads."""

    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)

    def test_the_readme_line_starts_an_agent_that_serves_and_logs(self):
        # `setup` makes the log folder even when the service manager fails.
        log_dir = os.path.join(self.box.home, "Library/Logs/VellumTide")
        os.makedirs(log_dir)
        env = self.box.env(PATH=os.path.dirname(AGENT) + ":" + os.environ["PATH"])
        r = subprocess.run(["bash", "-c", readme_hand_start_line()], env=env, cwd=self.box.root,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        log = os.path.join(log_dir, "agent.log")
        lock = os.path.join(self.box.data_dir, "vellumtided.lock")

        def ready():
            return os.path.exists(log) and READY in read_bytes(log).decode(errors="replace")
        poll_until(ready, "the hand-started agent's ready line in agent.log")
        with open(lock) as f:
            pid = int(f.read().strip())
        self.addCleanup(lambda: STOPPED in read_bytes(log).decode(errors="replace")
                        or os.kill(pid, signal.SIGKILL))
        reply = control_request(os.path.join(self.box.data_dir, "agent.sock"), {"cmd": "status"})
        self.assertTrue(reply["ok"], reply)
        os.kill(pid, signal.SIGTERM)
        # Its parent is gone, so it is not ours to wait for: its last line says it ended.
        poll_until(lambda: STOPPED in read_bytes(log).decode(errors="replace"), "the agent's end")


class AgentStartupFailureTest(unittest.TestCase):
    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)

    def run_to_failure(self, **extra):
        p = self.box.start(**extra)
        status, err = p.finish()
        self.assertEqual(status, 1, (p.lines, err))
        self.assertTrue(err.startswith("Error: "), err)
        self.assertNotIn(READY, p.lines)
        return p, err

    def test_home_is_a_regular_file(self):
        home_file = os.path.join(self.box.root, "home-file")
        open(home_file, "w").close()
        p, err = self.run_to_failure(HOME=home_file)
        self.assertIn("Not a directory", err)
        self.assertEqual(our_lines(p.lines), [STARTING])  # nothing else is logged

    def test_database_path_is_a_directory(self):
        db_dir = os.path.join(self.box.root, "db-dir")
        os.mkdir(db_dir)
        p, err = self.run_to_failure(VELLUMTIDE_DB_PATH=db_dir)
        self.assertTrue(err.startswith("Error: opening db at " + db_dir + "\n\nCaused by:\n    "),
                        err)
        self.assertEqual(our_lines(p.lines), [STARTING])

    def test_device_uuid_not_utf8(self):
        os.makedirs(self.box.keychain_dir, mode=0o700)
        with open(self.box.item_path("device_uuid"), "wb") as f:
            f.write(b"\xff\xfe-not-text")
        p, err = self.run_to_failure()
        self.assertEqual(err, "Error: device_uuid not utf-8\n")
        self.assertEqual(our_lines(p.lines)[-1],
                         "ERROR vellumtided: pairing manager failed to initialise "
                         "error=device_uuid not utf-8")
        # Nothing was replaced.
        self.assertEqual(read_bytes(self.box.item_path("device_uuid")),
                         b"\xff\xfe-not-text")
        self.assertFalse(os.path.exists(self.box.item_path("device_private_key_p256")))

    def test_unreadable_keychain_item_ends_start_up(self):
        # A directory where the item belongs cannot be read: the identity is
        # not replaced.
        os.makedirs(self.box.item_path("device_uuid"))
        p, err = self.run_to_failure()
        self.assertIn("device_uuid could not be read", err)
        self.assertIn("pairing manager failed to initialise", our_lines(p.lines)[-1])


if __name__ == "__main__":
    unittest.main()
