"""The web site's two feeds against the real agent: a fake site on
127.0.0.1 serves a trigger list signed with a key made here and an update
notice; the agent, pointed at it with VELLUMTIDE_SITE_URL and
VELLUMTIDE_SITE_KEY, adds the listed triggers and stores the update, which
`vellumtide status` and `vellumtide update` then show. Also: nothing is
applied without a valid signature, a second start within a day fetches
nothing, and a bad site address or key ends start-up."""

import base64
import http.server
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import BINARY_DIR, VERSION, WAIT_S, AgentSandbox  # noqa: E402

TOOL = os.path.abspath(os.path.join(BINARY_DIR, "bin", "vellumtide"))
REPLACEMENT = "\ufffd"


class FakeSite:
    """Serves `pages` (path -> (status, bytes), or (status, bytes, stated
    length) for a body cut off before that length) and records each
    request's path and User-Agent header."""

    def __init__(self):
        self.pages = {}
        self.requests = []
        self.lock = threading.Lock()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with site.lock:
                    site.requests.append((self.path, self.headers.get("User-Agent")))
                    status, body, *stated = site.pages.get(self.path, (404, b"not here"))
                self.send_response(status)
                if 300 <= status < 400:
                    self.send_header("Location", "/moved" + self.path)
                self.send_header("Content-Length", str(stated[0] if stated else len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def paths(self):
        with self.lock:
            return [p for p, _ in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class FeedsTest(unittest.TestCase):
    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        self.site = FakeSite()
        self.addCleanup(self.site.close)
        self.key = Ed25519PrivateKey.generate()
        self.key_hex = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()

    def publish_triggers(self, doc, sign=None):
        body = json.dumps(doc).encode()
        sig = self.key.sign(sign if sign is not None else body)
        self.site.pages["/triggers.json"] = (200, body)
        self.site.pages["/triggers.json.sig"] = (200, base64.b64encode(sig) + b"\n")

    def start(self, **extra):
        env = dict(VELLUMTIDE_SITE_URL=self.site.url, VELLUMTIDE_SITE_KEY=self.key_hex,
                   VELLUMTIDE_ENV="dev")
        env.update(extra)
        return self.box.start(**env)

    def query(self, sql, *args):
        con = sqlite3.connect(self.box.db_path)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def setting(self, key):
        rows = self.query("SELECT value FROM settings WHERE key = ?", key)
        return rows[0][0] if rows else None

    def tool(self, *args, **env_extra):
        env = self.box.env(**env_extra)
        return subprocess.run([TOOL] + list(args), env=env, capture_output=True, text=True,
                              timeout=WAIT_S)

    def test_both_feeds_reach_the_database_and_the_tool(self):
        self.publish_triggers({
            "version": 42, "min_app_version": VERSION,
            "triggers": [
                {"process": " Aider ", "source": "cli", "tier": 2, "grace_s": 20},
                {"process": "BASH", "source": "x", "tier": 0, "grace_s": 1},
                {"process": "claude", "source": "cli", "tier": 1, "grace_s": 99,
                 "hook_path": "~/.claude"},
            ]})
        notes = "https://notes.invalid/0.2.0\x1b[2J"
        self.site.pages["/version.json"] = (200, json.dumps({
            "latest_stable": "v0.2.0", "critical_security_update": True,
            "release_notes_url": notes}).encode())
        before = int(time.time())
        p = self.start()
        p.wait_for_line("vellumtided ready")
        p.wait_for_line(" INFO vellumtided::triggers: remote trigger list applied version=42 count=3")
        p.wait_for_line(" WARN vellumtided::updater: CRITICAL update available current=" + VERSION + " "
                        "latest=0.2.0 below_min=false")
        self.assertIn(" WARN vellumtided::triggers: remote trigger list tried to register system "
                      "binary — rejected process=BASH", p.lines)

        rows = dict((r[0], r[1:]) for r in self.query(
            "SELECT process_name, enabled, grace_period_s FROM trigger_processes"))
        self.assertEqual(rows["aider"], (0, 20))
        self.assertEqual(rows["claude"], (1, 0))  # the seeded row, untouched
        self.assertNotIn("bash", rows)
        self.assertEqual(self.setting("trigger_list_version"), "42")
        self.assertGreaterEqual(int(self.setting("trigger_list_cached_at")), before)
        self.assertEqual(self.setting("update_latest_version"), "0.2.0")
        self.assertEqual(self.setting("update_critical"), "1")
        self.assertEqual(self.setting("update_release_notes_url"), notes)  # stored as received
        self.assertGreaterEqual(int(self.setting("last_update_check")), before)

        # Only the update check names itself.
        agents = dict(self.site.requests)
        self.assertIsNone(agents["/triggers.json"])
        self.assertIsNone(agents["/triggers.json.sig"])
        self.assertEqual(agents["/version.json"], "vellumtide-agent (%s)" % self.site.url)

        status = self.tool("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        out = status.stdout.splitlines()
        self.assertIn("Update:  CRITICAL  v0.2.0 available (run 'vellumtide update')", out)
        # The control character from the unsigned document is not printed.
        self.assertIn("         release notes: https://notes.invalid/0.2.0" + REPLACEMENT + "[2J",
                      out)

        update = self.tool("update", PATH=os.path.join(self.box.root, "no-brew"))
        self.assertEqual(update.stdout.splitlines(), [
            "update available (CRITICAL): v" + VERSION + " \u2192 v0.2.0",
            "running brew upgrade vellumtide...",
            "homebrew not found or vellumtide not installed via brew.",
            "visit https://www.vellumtide.invalid for manual update instructions.",
        ])
        status, err = p.stop()
        self.assertEqual(status, 0, err)

        # A second start within the day fetches nothing.
        fetched = len(self.site.requests)
        p = self.start()
        p.wait_for_line("DEBUG vellumtided::triggers: remote trigger list cache is fresh — "
                        "skipping fetch")
        p.wait_for_line("DEBUG vellumtided::updater: update check cache fresh — skipping fetch")
        # Those lines can come before the agent handles SIGTERM.
        p.wait_for_line("vellumtided ready")
        status, err = p.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(len(self.site.requests), fetched)

    def test_nothing_unsigned_is_applied(self):
        doc = {"version": 5, "triggers": [
            {"process": "aider", "source": "cli", "tier": 2, "grace_s": 20}]}
        self.publish_triggers(doc, sign=b"some other bytes")
        self.site.pages["/version.json"] = (302, b"")
        self.site.pages["/moved/version.json"] = (200, b'{"latest_stable":"9.9.9"}')
        p = self.start()
        p.wait_for_line(" WARN vellumtided::triggers: remote trigger list signature INVALID — "
                        "rejected")
        # Redirects are not followed.
        p.wait_for_line(" WARN vellumtided::updater: version.json returned non-2xx "
                        "status=302 Found")
        p.wait_for_line("vellumtided ready")
        status, err = p.stop()
        self.assertEqual(status, 0, err)
        self.assertNotIn("aider", [r[0] for r in self.query(
            "SELECT process_name FROM trigger_processes")])
        self.assertEqual(self.setting("trigger_list_cached_at"), "0")
        self.assertEqual(self.setting("last_update_check"), "0")
        self.assertIsNone(self.setting("update_latest_version"))
        self.assertNotIn("/moved/version.json", self.site.paths())

        # Without the signature file the list is not applied either, and
        # the next start tries again (nothing was cached).
        del self.site.pages["/triggers.json.sig"]
        p = self.start()
        p.wait_for_line(" WARN vellumtided::triggers: remote trigger list has no signature file "
                        "— REJECTED (never apply unsigned)")
        p.wait_for_line("vellumtided ready")
        status, err = p.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.setting("trigger_list_cached_at"), "0")

    def test_log_lines_name_the_stage_that_failed(self):
        def run(expected, **extra):
            p = self.start(**extra)
            p.wait_for_line("vellumtided ready")
            for line in expected:
                p.wait_for_line(line)
            status, err = p.stop()
            self.assertEqual(status, 0, err)

        # No client: the trusted roots cannot be read.
        run([" WARN vellumtided::triggers: failed to build HTTP client — skipping trigger list "
             "refresh error=could not read trusted certificates from SSL_CERT_FILE",
             " WARN vellumtided::updater: failed to build update-check HTTP client "
             "error=could not read trusted certificates from SSL_CERT_FILE"],
            VELLUMTIDE_SITE_URL="https://127.0.0.1:1",
            SSL_CERT_FILE=os.path.join(self.box.root, "missing.pem"))
        # Heads that arrive with their bodies cut off: the status decides.
        self.site.pages["/triggers.json"] = (404, b"no", 100)
        self.site.pages["/version.json"] = (200, b'{"latest_stable":', 100)
        run(["DEBUG vellumtided::triggers: remote trigger list not available — using cache "
             "status=404 Not Found",
             " WARN vellumtided::updater: failed to parse version.json — keeping cache "
             "error=the connection closed before the end of the response"])
        self.site.pages["/triggers.json"] = (200, b'{"version":', 100)
        run([" WARN vellumtided::triggers: failed to read remote trigger list body — using cache "
             "error=the connection closed before the end of the response"])
        self.assertEqual(self.setting("trigger_list_cached_at"), "0")
        self.assertEqual(self.setting("last_update_check"), "0")

    def test_bad_site_address_or_key_ends_start_up(self):
        cases = [
            (dict(VELLUMTIDE_SITE_URL="http://example.com"), "invalid VELLUMTIDE_SITE_URL"),
            (dict(VELLUMTIDE_SITE_URL=self.site.url + "/"), "invalid VELLUMTIDE_SITE_URL"),
            (dict(VELLUMTIDE_SITE_KEY=self.key_hex[:-1]), "invalid VELLUMTIDE_SITE_KEY"),
            (dict(VELLUMTIDE_SITE_KEY=self.key_hex[:-1] + "g"), "invalid VELLUMTIDE_SITE_KEY"),
        ]
        for extra, error in cases:
            with self.subTest(extra=extra):
                p = self.start(**extra)
                status, err = p.finish()
                self.assertEqual(status, 1, p.lines)
                self.assertTrue(err.startswith("Error: " + error + "\n\nCaused by:\n"), err)
                self.assertFalse([l for l in p.lines if "vellumtided ready" in l])
                self.assertFalse(os.path.exists(self.box.data_dir))  # nothing was created
        self.assertEqual(self.site.requests, [])


if __name__ == "__main__":
    unittest.main()
