"""End-to-end tests of the tool's request commands against a fake agent:
the dashboard, status, the session control commands and the listing and
editing commands, plus the control-socket client's failure paths.

Each test runs the real `vellumtide` with a temporary HOME, TZ=UTC and
VELLUMTIDE_SOCKET pointing at a small Unix-socket server in this process
that records the request bodies and answers with canned frames, hangs, or
closes without a reply.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import VERSION, poll_until, recv_exact, serve_unix, write_helper_unit  # noqa: E402

BINARY_DIR = os.environ.get("VT_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
TOOL = os.path.abspath(os.path.join(BINARY_DIR, "bin", "vellumtide"))

TICK = "\x1b[32m\u2713\x1b[0m"
# Room for a busy machine between a client's 2 s give-up and this process
# seeing the connection close; a longer time-out still shows.
GIVE_UP_SLACK_S = 1.5
T0 = 1700000000  # 2023-11-14 22:13:20 UTC
NOT_RUNNING = (
    "vellumtide " + VERSION + "\n"
    "\n"
    "  Agent not running \u2014 run 'vellumtide setup' to install.\n"
    "\n"
    "  vellumtide setup          first-time install\n"
    "  vellumtide help           all commands\n"
)


def frame(body):
    return len(body).to_bytes(4, "big") + body


def reply(obj):
    return frame(json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode())


class FakeAgent:
    """answer(request_dict) returns bytes to send (a whole frame or anything
    else), "hang" (keep the connection open until the client leaves) or
    "close" (close without a reply). With close_after_prefix the server reads
    only the 4-byte prefix and closes, as the agent does for a length over
    its limit."""

    def __init__(self, path, answer, close_after_prefix=False):
        self.answer = answer
        self.close_after_prefix = close_after_prefix
        self.bodies = []
        # (cmd, when its request was read, when a hung client left or None)
        self.times = []
        self.lock = threading.Lock()
        self.server = serve_unix(path, self._handle)

    def requests(self):
        with self.lock:
            return [json.loads(b) for b in self.bodies]

    def arrived(self, cmd):
        """When each request of `cmd` was read."""
        with self.lock:
            return [t for c, t, _ in self.times if c == cmd]

    def left(self, cmd, count=1):
        """When each hung client of `cmd` closed its connection, once `count`
        of them have been seen to close."""
        def seen():
            with self.lock:
                times = [t for c, _, t in self.times if c == cmd and t is not None]
            return times if len(times) >= count else None
        return poll_until(seen, "%d closed connection(s) of %s" % (count, cmd))

    def _handle(self, conn):
        with conn:
            prefix = recv_exact(conn, 4)
            if prefix is None:
                return
            if self.close_after_prefix:
                return
            body = recv_exact(conn, int.from_bytes(prefix, "big"))
            if body is None:
                return
            arrived = time.monotonic()
            request = json.loads(body)
            with self.lock:
                self.bodies.append(body)
                entry = len(self.times)
                self.times.append((request.get("cmd"), arrived, None))
            action = self.answer(request)
            if action == "close":
                return
            if action == "hang":
                conn.settimeout(30)
                try:
                    conn.recv(1)  # returns when the client closes
                except OSError:
                    return
                with self.lock:
                    self.times[entry] = self.times[entry][:2] + (time.monotonic(),)
                return
            try:
                conn.sendall(action)
            except OSError:
                pass

    def close(self):
        self.server.close()


def by_cmd(table):
    """An answer function from {cmd: bytes | "hang" | "close"}."""
    return lambda req: table.get(req["cmd"], reply({"ok": False, "error": "unexpected"}))


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vt-cli-")
        self.sock = os.path.join(self.dir, "agent.sock")
        self.helper_unit = os.path.join(self.dir, "helper.service")
        self.agent = None

    def tearDown(self):
        if self.agent:
            self.agent.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve(self, table=None, answer=None, **kw):
        self.agent = FakeAgent(self.sock, answer or by_cmd(table), **kw)
        return self.agent

    def helper_installed(self):
        write_helper_unit(self.helper_unit)

    def run_tool(self, *args, stdin=b"", timeout=30):
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.dir,
            "TZ": "UTC",
            "VELLUMTIDE_SOCKET": self.sock,
            "VELLUMTIDE_HELPER_UNIT": self.helper_unit,
        }
        proc = subprocess.run([TOOL, *args], input=stdin, capture_output=True, env=env,
                              timeout=timeout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def bodies(self):
        return [b.decode() for b in self.agent.bodies] if self.agent else []

    def assert_run(self, args, status, out="", err="", stdin=b""):
        got = self.run_tool(*args, stdin=stdin)
        self.assertEqual(got, (status, out, err), args)


OK = reply({"ok": True, "message": "done"})


class SessionControl(ToolTest):
    def test_requests_sent_and_replies_printed(self):
        self.serve(answer=lambda req: reply({"ok": True, "message": req["cmd"] + " ok"}))
        cases = [
            (["start"], '{"cmd":"start","source":"manual"}'),
            (["start", "-d", "45m"], '{"cmd":"start","duration_secs":2700,"source":"manual"}'),
            (["start", "--duration", " 45 "], '{"cmd":"start","duration_secs":2700,"source":"manual"}'),
            (["start", "-d", "0m"], '{"cmd":"start","duration_secs":0,"source":"manual"}'),
            (["stop"], '{"cmd":"stop"}'),
            (["pause", "90s"], '{"cmd":"pause","duration_secs":90}'),
            (["pause", "+5m"], '{"cmd":"pause","duration_secs":300}'),
            (["disable"], '{"cmd":"disable"}'),
            (["enable"], '{"cmd":"enable"}'),
            (["panic"], '{"cmd":"panic"}'),
            (["whitelist", " Example.COM ", "10m"],
             '{"cmd":"whitelist","domain":" Example.COM ","duration_ms":600000}'),
            (["whitelist", "a.com", "2h", "--reason", "docs"],
             '{"cmd":"whitelist","domain":"a.com","duration_ms":7200000,"reason":"docs"}'),
            (["_provision-relay-secret", "c2VjcmV0"],
             '{"cmd":"provision_relay_secret","value":"c2VjcmV0"}'),
        ]
        for args, body in cases:
            n = len(self.agent.bodies)
            cmd = json.loads(body)["cmd"]
            self.assert_run(args, 0, cmd + " ok\n")
            self.assertEqual(self.bodies()[n:], [body], args)

    def test_secret_from_standard_input(self):
        self.serve({"provision_relay_secret": OK})
        self.assert_run(["_provision-relay-secret", "-"], 0, "done\n", stdin=b"s3cr3t+/==\n")
        self.assertEqual(self.bodies(), ['{"cmd":"provision_relay_secret","value":"s3cr3t+/=="}'])

    def test_empty_secret_is_refused_before_sending(self):
        self.serve({"provision_relay_secret": OK})
        for args, stdin in ((["_provision-relay-secret", ""], b""),
                            (["_provision-relay-secret", "-"], b""),
                            (["_provision-relay-secret", "-"], b"\n")):
            self.assert_run(args, 1, "", "Error: relay secret is empty\n", stdin=stdin)
        self.assertEqual(self.bodies(), [])

    def test_bad_durations_fail_before_connecting(self):
        self.serve({})
        cases = [
            (["start", "-d", "1.5h"], "invalid digit found in string"),
            (["start", "-d", "45M"], "invalid digit found in string"),
            (["pause", "2 h"], "invalid digit found in string"),
            (["pause", "-5m"], "invalid digit found in string"),
            (["pause", "h"], "cannot parse integer from empty string"),
            (["pause", ""], "cannot parse integer from empty string"),
            (["pause", "18446744073709551616"], "number too large to fit in target type"),
            (["pause", "18446744073709551615m"], "duration too large"),
            (["whitelist", "a.com", "18446744073709551h"], "duration too large"),
            (["whitelist", "a.com", "9223372036854776s"], "duration too large"),
        ]
        for args, message in cases:
            if message != "duration too large":
                # The text as typed and the forms that work, the reader's words after them.
                message = ("invalid duration '" + args[-1] + "'; accepted forms: 45 (minutes), "
                           "45s, 45m, 2h: " + message)
            # A usage error naming the argument, with the subcommand's usage.
            name = "--duration" if args[0] == "start" else "DURATION"
            status, out, err = self.run_tool(*args)
            self.assertEqual((status, out), (2, ""), args)
            self.assertTrue(err.startswith("error: " + name + ": " + message + "\n\nUsage: vellumtide "
                                           + args[0]), (args, err))
        self.assertEqual(self.bodies(), [])

    def test_refusals_and_silent_success(self):
        cases = [
            (reply({"ok": False, "error": "session already active"}), 1, "",
             "error: session already active\n"),
            (reply({"ok": False}), 1, "", "error: unknown error\n"),
            (reply({"ok": True}), 0, "", ""),
            (reply({"ok": True, "message": "line\x1b[2J\r"}), 0, "line\ufffd[2J\ufffd\n", ""),
            (reply({"ok": False, "error": "bad\x9b31m"}), 1, "", "error: bad\ufffd31m\n"),
        ]
        for answer, status, out, err in cases:
            self.serve(answer=lambda req, a=answer: a)
            self.assert_run(["stop"], status, out, err)
            self.agent.close()
            os.unlink(self.sock)
            self.agent = None


class ClientFailures(ToolTest):
    def test_no_agent(self):
        self.assert_run(["stop"], 1, "",
                        "Error: cannot connect to vellumtided \u2014 is it running?\n"
                        f"  socket: {self.sock}\n\nCaused by:\n    No such file or directory\n")

    def test_socket_path_from_home_when_unset(self):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.dir}
        proc = subprocess.run([TOOL, "stop"], capture_output=True, env=env, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(f"  socket: {self.dir}/Library/Application Support/VellumTide/agent.sock\n",
                      proc.stderr.decode())
        env = {"PATH": "/usr/bin:/bin"}
        proc = subprocess.run([TOOL, "stop"], capture_output=True, env=env, cwd=self.dir, timeout=30)
        self.assertIn("  socket: Library/Application Support/VellumTide/agent.sock\n",
                      proc.stderr.decode())

    def test_refused_connection(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.sock)
        s.close()  # the file stays, nobody listens
        status, out, err = self.run_tool("stop")
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.endswith("Caused by:\n    Connection refused\n"), err)

    def test_reply_framing(self):
        big_message = "x" * (1048575 - len('{"ok":true,"message":""}'))
        cases = [
            ("close", "Error: unexpected end of file\n"),
            (b"\x00\x00", "Error: unexpected end of file\n"),
            (frame(b'{"ok":true}')[:-2], "Error: unexpected end of file\n"),
            ((64 << 20).to_bytes(4, "big"), "Error: unexpected end of file\n"),
            (((64 << 20) + 1).to_bytes(4, "big"), "Error: response too large\n"),
            ((0xFFFFFFFF).to_bytes(4, "big"), "Error: response too large\n"),
        ]
        for answer, err in cases:
            self.serve(answer=lambda req, a=answer: a)
            self.assert_run(["stop"], 1, "", err)
            self.agent.close()
            os.unlink(self.sock)

        # Exactly at the limit of a request is read.
        self.serve(answer=lambda req: reply({"ok": True, "message": big_message}))
        self.assertEqual(len(reply({"ok": True, "message": big_message})), 4 + 1048575)
        self.assert_run(["stop"], 0, big_message + "\n")
        self.agent.close()
        os.unlink(self.sock)

        # A history of some years of sessions is a reply above 1 MiB.
        rows = [{"ended_at": 1700000030000 + i, "session_id": "%036d" % i,
                 "started_at": 1700000000000 + i, "trigger_source": "claude"}
                for i in range(12000)]
        self.serve({"export_sessions": reply({"ok": True, "data": rows}),
                    "list_sessions": reply({"ok": True, "data": rows})})
        self.assertGreater(len(reply({"ok": True, "data": rows})), 1 << 20)
        status, out, err = self.run_tool("export")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out), rows)
        status, out, err = self.run_tool("sessions")
        self.assertEqual((status, err, len(out.splitlines())), (0, "", 2 + len(rows)))

    def test_unreadable_replies_give_the_reader_message(self):
        for body, word in [(b"", ""), (b"{not json", ""), (b'{"message":"x"}', "ok"),
                           (b'{"ok":true,"ok":true}', "ok"), (b'{"ok":"yes"}', ""),
                           (b'{"ok":true,"status":{"state":"idle"}}', "mac_blocked")]:
            self.serve(answer=lambda req, b=body: frame(b))
            status, out, err = self.run_tool("stop")
            self.assertEqual((status, out), (1, ""), body)
            self.assertTrue(err.startswith("Error: ") and len(err) > len("Error: \n"), err)
            self.assertIn(word, err)
            self.agent.close()
            os.unlink(self.sock)

    def test_agent_closing_on_a_huge_request_is_an_error_not_sigpipe(self):
        # A request over the agent's limit: it reads the length and closes;
        # the tool's writes then fail with EPIPE (or a reset).
        self.serve(answer=None, close_after_prefix=True)
        status, out, err = self.run_tool("_provision-relay-secret", "-", stdin=b"A" * (8 << 20))
        self.assertEqual((status, out), (1, ""))
        self.assertRegex(err, r"^Error: (Broken pipe|Connection reset by peer)\n$")


class Dashboard(ToolTest):
    FULL = {
        "status": reply({"ok": True, "status": {
            "state": "blocking_active", "session_id": "s", "trigger_source": "claude",
            "started_at": T0, "ends_at": T0 + 14400, "mac_blocked": True, "disabled": False}}),
        "list_devices": reply({"ok": True, "data": [
            {"device_id": "1", "name": "Anna\u2019s iPhone"}, {"device_id": "2", "name": "W"},
            {"device_id": "3", "name": None}]}),
        "list_triggers": reply({"ok": True, "data": [
            {"process": "claude", "enabled": True, "grace_s": 30}]}),
        "list_blocklist": reply({"ok": True, "data": {"domains": [
            {"domain": d, "active": True, "whitelisted": False} for d in
            ["www.a.com", "a.com", "b.com", "c.com", "www.b.com", "d.com", "e.com", "f.com",
             "g.com"]], "session_active": True}}),
    }

    def test_agent_not_running(self):
        self.assert_run([], 0, NOT_RUNNING)

    def test_silent_agent_gives_up_after_two_seconds(self):
        agent = self.serve({"status": "hang"})
        start = time.monotonic()
        self.assert_run([], 0, NOT_RUNNING)
        self.assertGreaterEqual(time.monotonic() - start, 1.9)
        # The bound covers the whole exchange, so the client leaves within
        # 2 s of its request arriving (plus slack for a busy machine).
        [arrived], [left] = agent.arrived("status"), agent.left("status")
        self.assertLess(left - arrived, 2 + GIVE_UP_SLACK_S)

    def test_refusing_or_closing_agent(self):
        self.serve({"status": reply({"ok": False, "error": "nope"})})
        self.assert_run([], 0, NOT_RUNNING)
        self.agent.close()
        os.unlink(self.sock)
        self.serve({"status": "close"})
        self.assert_run([], 0, NOT_RUNNING)

    def test_full_dashboard(self):
        self.helper_installed()
        self.serve(self.FULL)
        self.assert_run([], 0,
                        "vellumtide " + VERSION + "\n\n"
                        "  State:    blocking  (claude)\n"
                        "  Session:  started 22:13  \u00b7  ends 02:13\n"
                        f"  iPhone:   3 devices  {TICK}\n"
                        "  Blocks:   a.com, b.com, c.com, d.com  (+3 more)\n"
                        "\n"
                        "  vellumtide stop              end session\n"
                        "  vellumtide pause 15m         pause for 15 minutes\n"
                        "  vellumtide blocklist         view/edit blocked sites\n"
                        "  vellumtide help              all commands\n\n")
        self.assertEqual(sorted(r["cmd"] for r in self.agent.requests()),
                         ["list_blocklist", "list_devices", "list_triggers", "status"])

    def test_side_requests_that_hang_fall_back(self):
        self.helper_installed()
        table = dict(self.FULL)
        table.update({"status": reply({"ok": True, "status": {
            "state": "idle", "mac_blocked": False}}), "list_devices": "hang",
            "list_triggers": "hang", "list_blocklist": "close"})
        agent = self.serve(table)
        self.assert_run([], 0,
                        "vellumtide " + VERSION + "\n\n"
                        "  State:    idle\n"
                        "  iPhone:   not paired  \u2192  vellumtide pair\n"
                        "\n"
                        "  vellumtide pair              connect your iPhone\n"
                        "  vellumtide start             start a session now\n"
                        "  vellumtide blocklist         view/edit blocked sites\n"
                        "  vellumtide help              all commands\n\n")
        # The three side requests overlap: all of them were sent before the
        # first hung one was given up, not one after another's give-up.
        side = ("list_devices", "list_triggers", "list_blocklist")
        arrivals = [t for cmd in side for t in agent.arrived(cmd)]
        self.assertEqual(len(arrivals), 3)
        given_up = agent.left("list_devices") + agent.left("list_triggers")
        self.assertLess(max(arrivals), min(given_up))


class Status(ToolTest):
    def test_full_report(self):
        self.helper_installed()
        table = dict(Dashboard.FULL)
        table["status"] = reply({"ok": True, "status": {
            "state": "paused", "trigger_source": "manual", "started_at": T0,
            "ends_at": T0 + 900, "mac_blocked": False, "disabled": True,
            "update": {"latest": "0.2.0", "is_behind": True, "critical": False,
                       "release_notes_url": "https://example.invalid/n"}}})
        self.serve(table)
        self.assert_run(["status"], 0,
                        "State:   paused\n"
                        "Source:  manual\n"
                        "Started: 2023-11-14 22:13:20\n"
                        "Resumes:    2023-11-14 22:28:20\n"
                        "Mac:     not blocked\n"
                        "Blocks:  a.com, b.com, c.com, d.com, e.com, f.com (+1 more)\n"
                        "Paired:  Anna\u2019s iPhone, W (3 devices)\n"
                        "Watches: claude\n"
                        "Status:  DISABLED (run 'vellumtide enable' to re-enable)\n"
                        "Update:  v0.2.0 available (run 'vellumtide update')\n"
                        "         release notes: https://example.invalid/n\n")

    def test_without_helper_and_lists(self):
        self.serve({"status": reply({"ok": True, "status": {"state": "unblocking",
                                                             "mac_blocked": True}}),
                    "list_devices": reply({"ok": False, "error": "db error: x"}),
                    "list_triggers": "close",
                    "list_blocklist": reply({"ok": True, "data": []})})
        self.assert_run(["status"], 0,
                        "State:   unblocking...\n"
                        "Paired:  none \u2014 run 'vellumtide pair'\n")

    def test_no_status_block_goes_to_the_reply_printer(self):
        self.serve({"status": reply({"ok": False, "error": "db mutex poisoned"}),
                    "list_devices": OK, "list_triggers": OK, "list_blocklist": OK})
        self.assert_run(["status"], 1, "", "error: db mutex poisoned\n")
        self.agent.close()
        os.unlink(self.sock)
        self.serve({"status": reply({"ok": True, "message": "hm"}), "list_devices": OK,
                    "list_triggers": OK, "list_blocklist": OK})
        self.assert_run(["status"], 0, "hm\n")

    def test_no_agent_fails(self):
        status, out, err = self.run_tool("status")
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("Error: cannot connect to vellumtided"), err)


class Listings(ToolTest):
    def test_audit(self):
        self.serve({"audit": reply({"ok": True, "audit": [
            {"timestamp": T0 * 1000 + 5, "session_id": "0123456789", "operation": "session_start",
             "detail": "manual"},
            {"timestamp": T0 * 1000 + 1000, "session_id": None, "operation": "pause",
             "detail": None}]})})
        self.assert_run(["audit"], 0,
                        "2023-11-14 22:13:20  session_start  01234567  manual\n"
                        "2023-11-14 22:13:21  pause         -  \n")
        self.assertEqual(self.bodies(), ['{"cmd":"audit"}'])
        before = int(time.time() * 1000)
        self.run_tool("audit", "--since", "2h ago")
        after = int(time.time() * 1000)
        since = self.agent.requests()[-1]["since_ms"]
        self.assertLessEqual(before - 7200000, since)
        self.assertLessEqual(since, after - 7200000)

    def test_audit_bad_since_and_refusal(self):
        self.serve({"audit": reply({"ok": False, "error": "db error: locked"})})
        status, out, err = self.run_tool("audit", "--since", "2 Hours Ago")
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("error: --since: unrecognised duration: 2 hours. "
                                       "Try '7 days ago', '2h ago'\n"), err)
        self.assertEqual(self.bodies(), [])
        self.assert_run(["audit"], 1, "", "error: db error: locked\n")

    def test_audit_when_the_agent_times_out(self):
        # The agent's own 5 s limit ran out: printed like every other refusal.
        self.serve({"audit": reply({"ok": False, "error": "agent timed out"})})
        self.assert_run(["audit", "--since", "2h"], 1, "", "error: agent timed out\n")
        self.assert_run(["audit"], 1, "", "error: agent timed out\n")

    def test_devices(self):
        self.serve({"list_devices": reply({"ok": True, "data": [
            {"device_id": "6F1C2D3E-0000-4000-8000-000000000001", "name": "Anna\u2019s iPhone",
             "last_seen_at": T0 * 1000, "paired_at": 1},
            {"device_id": "x", "name": "\u6771\u4eac\u306e\u30c7\u30d0\u30a4\u30b9 with a very long name",
             "last_seen_at": None, "paired_at": 1}]}),
            "remove_device": reply({"ok": True, "message": "Work removed and access revoked"}),
            "rename_device": reply({"ok": False, "error": "no device with id id-1"})})
        self.assert_run(["devices"], 0,
                        "Device ID                             Name                  Last seen\n"
                        + "-" * 70 + "\n"
                        "6F1C2D3E-0000-4000-8000-000000000001  Anna\u2019s iPhone         2023-11-14 22:13:20\n"
                        "x                                     \u6771\u4eac\u306e\u30c7\u30d0\u30a4\u30b9 with a very long name  never\n")
        self.assert_run(["devices", "--remove", "status", "--rename", "a", "--new-name", "b"], 0,
                        "Work removed and access revoked\n")
        self.assert_run(["devices", "--rename", "id-1", "--new-name", "Phone"], 1, "",
                        "error: no device with id id-1\n")
        self.assert_run(["devices", "--rename", "id-1"], 1, "",
                        "Error: --rename requires --new-name\n")
        self.assertEqual(self.bodies(), [
            '{"cmd":"list_devices"}', '{"cmd":"remove_device","name":"status"}',
            '{"cmd":"rename_device","id":"id-1","new_name":"Phone"}'])

    def test_empty_lists(self):
        cases = [
            (["devices"], "list_devices", {"ok": True, "data": []}, "No paired devices.\n"),
            (["devices"], "list_devices", {"ok": True}, "No paired devices.\n"),
            (["sessions"], "list_sessions", {"ok": True, "data": {}}, "No sessions found.\n"),
            (["list-triggers"], "list_triggers", {"ok": True, "data": []},
             "No triggers configured.\n"),
            (["report"], "report_errors", {"ok": True, "data": []}, "No errors recorded.\n"),
            (["blocklist"], "list_blocklist", {"ok": True}, "Blocklist is empty.\n"),
            (["blocklist", "show"], "list_blocklist",
             {"ok": True, "data": {"domains": [], "session_active": False}},
             "Blocklist is empty.\n"),
            (["export"], "export_sessions", {"ok": True, "data": []}, "[]\n"),
            (["export"], "export_sessions", {"ok": True}, ""),
        ]
        for args, cmd, answer, out in cases:
            self.serve({cmd: reply(answer)})
            self.assert_run(args, 0, out)
            self.agent.close()
            os.unlink(self.sock)

    def test_refusals_exit_1(self):
        for args, cmd in [(["devices"], "list_devices"), (["sessions"], "list_sessions"),
                          (["list-triggers"], "list_triggers"), (["report"], "report_errors"),
                          (["blocklist"], "list_blocklist"), (["export"], "export_sessions"),
                          (["add-trigger", "x"], "add_trigger"),
                          (["remove-trigger", "x"], "remove_trigger"),
                          (["blocklist", "add", "x"], "add_blocklist"),
                          (["blocklist", "remove", "x"], "remove_blocklist")]:
            self.serve({cmd: reply({"ok": False, "error": "db error: disk I/O error"})})
            self.assert_run(args, 1, "", "error: db error: disk I/O error\n")
            self.agent.close()
            os.unlink(self.sock)

    def test_sessions_table(self):
        self.serve({"list_sessions": reply({"ok": True, "data": [
            {"session_id": "0123456789abcdef", "started_at": T0 * 1000,
             "ended_at": T0 * 1000 + 90500, "trigger_source": "claude", "ios_blocked": False,
             "mac_blocked": True, "was_completed": True},
            {"session_id": "abc", "started_at": T0 * 1000, "ended_at": None,
             "trigger_source": "manual"}]})})
        self.assert_run(["sessions", "--today"], 0,
                        "ID        Started              Duration  Source\n" + "-" * 65 + "\n"
                        "01234567  2023-11-14 22:13:20  1m30s     claude\n"
                        "abc  2023-11-14 22:13:20  active    manual\n")
        self.assertEqual(self.bodies(), ['{"cmd":"list_sessions","today_only":true}'])

    def test_triggers(self):
        self.serve({"list_triggers": reply({"ok": True, "data": [
            {"enabled": True, "grace_s": 30, "process": "claude"},
            {"process": "cursor"}]}),
            "add_trigger": reply({"ok": True, "message": "trigger 'aider' added (grace 10s)"}),
            "remove_trigger": reply({"ok": True, "message": "trigger 'aider' removed"})})
        self.assert_run(["list-triggers"], 0,
                        "Process               Grace(s)  Enabled\n" + "-" * 40 + "\n"
                        "claude                30        yes\n"
                        "cursor                30        no\n")
        self.assert_run(["add-trigger", "aider", "--grace", "010"], 0,
                        "trigger 'aider' added (grace 10s)\n")
        self.assert_run(["remove-trigger", "aider"], 0, "trigger 'aider' removed\n")
        self.assertEqual(self.bodies()[1:], ['{"cmd":"add_trigger","process":"aider","grace_s":10}',
                                             '{"cmd":"remove_trigger","process":"aider"}'])

    def test_blocklist_show(self):
        data = {"domains": [{"active": False, "domain": "www.x.com", "whitelisted": True},
                            {"active": True, "domain": "x.com", "whitelisted": False}],
                "session_active": True}
        self.serve({"list_blocklist": reply({"ok": True, "data": data}),
                    "add_blocklist": reply({"ok": True, "message": "added y.com"}),
                    "remove_blocklist": reply({"ok": True, "message": "removed y.com"})})
        table = ("Domain                            Status\n" + "-" * 50 + "\n"
                 "www.x.com                         {}\n"
                 "x.com                             {}\n")
        footer = ("\nAdd:    vellumtide blocklist add <domain>\n"
                  "Remove: vellumtide blocklist remove <domain>\n")
        self.assert_run(["blocklist"], 0,
                        "note: mac website blocking is not enabled in this version \u2014\n"
                        "      this list is saved and will take effect when it ships.\n\n"
                        "2 domains in default blocklist (session active \u2014 Status column "
                        "shows /etc/hosts state):\n\n"
                        + table.format("whitelisted", "blocking") + footer)
        self.helper_installed()
        data["session_active"] = False
        self.agent.close()
        os.unlink(self.sock)
        self.serve({"list_blocklist": reply({"ok": True, "data": data}),
                    "add_blocklist": reply({"ok": True, "message": "added y.com"}),
                    "remove_blocklist": reply({"ok": True, "message": "removed y.com"})})
        self.assert_run(["blocklist", "show"], 0,
                        "2 domains in default blocklist (no session active \u2014 these will "
                        "block when one starts):\n\n"
                        + table.format("\u2014", "\u2014") + footer)
        self.assert_run(["blocklist", "add", "y.com"], 0, "added y.com\n")
        self.assert_run(["blocklist", "remove", "y.com"], 0, "removed y.com\n")
        self.assertEqual(self.bodies()[1:], ['{"cmd":"add_blocklist","domain":"y.com"}',
                                             '{"cmd":"remove_blocklist","domain":"y.com"}'])

    def test_report_and_export(self):
        self.serve({"report_errors": reply({"ok": True, "data": [
            {"count": 4, "event": "hosts_apply_failed", "last_seen": T0 * 1000, "source": "helper"},
            {"event": "relay_signal_failed", "last_seen": None, "source": None}]}),
            "export_sessions": reply({"ok": True, "data": [
                {"session_id": "a", "started_at": 1, "ended_at": None, "tags": []}]})})
        self.assert_run(["report"], 0,
                        "Event                           Source           Count   Last seen\n"
                        + "-" * 75 + "\n"
                        "hosts_apply_failed              helper           4       2023-11-14 22:13:20\n"
                        "relay_signal_failed             -                0       \n")
        self.assert_run(["export"], 0,
                        '[\n  {\n    "ended_at": null,\n    "session_id": "a",\n'
                        '    "started_at": 1,\n    "tags": []\n  }\n]\n')


class FailedOutput(ToolTest):
    """Output that cannot be written (a full disk, a closed pipe) is a
    failure: `export > file` on a full disk must not exit 0."""

    def run_to(self, stdout, *args):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.dir, "TZ": "UTC",
               "VELLUMTIDE_SOCKET": self.sock, "VELLUMTIDE_HELPER_UNIT": self.helper_unit}
        proc = subprocess.run([TOOL, *args], stdout=stdout, stderr=subprocess.PIPE, env=env,
                              timeout=30)
        return proc.returncode, proc.stderr.decode()

    def test_full_disk_fails_with_the_reason(self):
        self.serve({"export_sessions": reply({"ok": True, "data": [{"session_id": "a"}]}),
                    "start": reply({"ok": True, "message": "session started"})})
        full = "Error: writing standard output failed\n\nCaused by:\n    " \
               "No space left on device\n"
        with open("/dev/full", "wb") as out:
            for args in (["export"], ["start"], ["--help"], ["version"]):
                self.assertEqual(self.run_to(out, *args), (1, full), args)
        # The request was still carried out; only its report was lost.
        self.assertIn('{"cmd":"start","source":"manual"}', self.bodies())

    def test_closed_pipe_fails_quietly(self):
        self.serve({"export_sessions": reply({"ok": True, "data": list(range(20000))})})
        read_end, write_end = os.pipe()
        os.close(read_end)
        with os.fdopen(write_end, "wb") as out:
            status, err = self.run_to(out, "export")
        # Ended by SIGPIPE as any filter is (or status 1 where the caller
        # ignores SIGPIPE); never a success, never a message about it.
        self.assertIn(status, (1, -13))
        self.assertEqual(err, "")


class Grammar(ToolTest):
    def test_exit_statuses_of_the_process(self):
        self.assertEqual(self.run_tool("--version"), (0, "vellumtide " + VERSION + "\n", ""))
        status, out, err = self.run_tool("strat")
        self.assertEqual((status, out), (2, ""))
        self.assertIn("a similar subcommand exists: 'start'", err)
        status, out, err = self.run_tool("add-trigger", "x", "--grace", "0x10")
        self.assertEqual((status, out), (2, ""))
        status, out, _ = self.run_tool("help")
        self.assertEqual(status, 0)
        self.assertIn("Coding-agent-aware phone blocker", out)


if __name__ == "__main__":
    unittest.main()
