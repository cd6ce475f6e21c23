"""The block while the stand-in helper is away, end to end with the real
agent and tool: panic, pause, whitelist, status and blocklist answer what
the hosts file holds, not what was asked for, also for a block an earlier
run of the agent left there; updates the helper could not make (a grant's
end, a grant, a blocklist edit, a session's start, a restore) are made on
the next Ticks once it answers again.

The agent runs with a short Tick so that the catch-up is quick."""

import os
import re
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (AGENT, BINARY_DIR, HELPER, WAIT_S, AgentSandbox,  # noqa: E402
                           assert_built, blocked_domains, control_request, poll_until,
                           write_helper_unit)

TOOL = os.path.abspath(os.path.join(BINARY_DIR, "bin", "vellumtide"))
OTHER_LINES = "127.0.0.1 localhost\n"
HELPER_GONE = "XPC reply was not a dictionary (helper invalid?)"
LIFTED_LATER = ", and the block is lifted as soon as the helper accepts"
STILL_HOLDS = ("domains in default blocklist (no session active \u2014 the hosts file still "
               "holds the last block until the helper lifts it):")


def status_rows(blocklist_out):
    """{domain: status word} of the tool's blocklist table."""
    return dict(re.findall(r"^(\S+\.\S+) +(\S+)$", blocklist_out, re.M))


class HelperAway(unittest.TestCase):
    def setUp(self):
        assert_built(AGENT, HELPER, TOOL)
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        with open(self.box.hosts_file, "w") as f:
            f.write(OTHER_LINES)
        # The tool shows the Mac's state only where a helper is installed.
        self.helper_unit = write_helper_unit(os.path.join(self.box.root, "helper.service"))
        self.helper = self.box.start_helper()
        # doctor asks systemctl about the units: a stand-in that knows of
        # none keeps the machine's own service manager out of the answers.
        self.fakes = os.path.join(self.box.root, "fakes")
        os.mkdir(self.fakes)
        with open(os.path.join(self.fakes, "systemctl"), "w") as f:
            f.write("#!/bin/sh\necho inactive\nexit 3\n")
        os.chmod(os.path.join(self.fakes, "systemctl"), 0o755)
        self.start_agent()

    def start_agent(self, tick_ms="200"):
        self.agent = self.box.start(VELLUMTIDE_TICK_INTERVAL_MS=tick_ms)
        self.agent.wait_for_line("vellumtided ready")
        sock = os.path.join(self.box.data_dir, "agent.sock")
        poll_until(lambda: os.path.exists(sock), "the control socket")
        # The start-up restore is the engine's first event.
        self.assertIn("status", control_request(sock, {"cmd": "status"}))

    def stop_agent(self):
        """Stops the agent; returns its log lines."""
        status, err = self.agent.stop()
        self.assertEqual(status, 0, err)
        return self.agent.lines

    def stop_helper(self):
        self.helper.terminate()
        self.helper.wait()

    def start_helper_again(self):
        self.helper = self.box.start_helper()

    def tool(self, *args, helper_unit=None):
        unit = helper_unit or self.helper_unit
        env = self.box.env(VELLUMTIDE_HELPER_UNIT=unit,
                           PATH=self.fakes + ":" + os.environ["PATH"])
        proc = subprocess.run([TOOL, *args], capture_output=True, env=env, timeout=WAIT_S,
                              stdin=subprocess.DEVNULL)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def blocked(self):
        with open(self.box.hosts_file) as f:
            return blocked_domains(f.read())

    def mac_line(self):
        _, out, _ = self.tool("status")
        return re.search(r"^Mac: +(.*)$", out, re.M).group(1)

    def test_panic_says_when_the_block_could_not_be_lifted(self):
        self.assertEqual(self.tool("start", "-d", "30m")[0], 0)
        self.assertIn("reddit.com", self.blocked())
        self.stop_helper()

        code, out, err = self.tool("panic")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "error: the block could not be lifted yet: " + HELPER_GONE +
                         " \u2014 the session is stopped, vellumtide is paused for 10 minutes" +
                         LIFTED_LATER + "\n")
        self.assertIn("reddit.com", self.blocked())
        _, out, _ = self.tool("status")
        self.assertTrue(out.startswith("State:   idle\nMac:     blocked\n"), out)

        self.start_helper_again()
        poll_until(lambda: self.blocked() == [], "the block lifted once the helper answers")
        poll_until(lambda: self.mac_line() == "not blocked", "status to say not blocked")
        self.stop_agent()
        with open(self.box.hosts_file) as f:
            self.assertEqual(f.read(), OTHER_LINES)

    def test_a_session_whose_block_never_landed_says_so_and_catches_up(self):
        self.stop_helper()
        code, out, _ = self.tool("start", "-d", "30m")
        self.assertEqual((code, out), (0, "session started\n"))
        self.assertEqual(self.mac_line(), "not blocked")
        _, out, _ = self.tool("blocklist")
        self.assertIn("domains in default blocklist (session active \u2014 the block is not in "
                      "/etc/hosts: see `vellumtide doctor`):", out)
        self.assertEqual(set(status_rows(out).values()), {"\u2014"})

        self.start_helper_again()
        poll_until(lambda: "reddit.com" in self.blocked(), "the session's block to land")
        poll_until(lambda: self.mac_line() == "blocked", "status to say blocked")
        _, out, _ = self.tool("blocklist")
        self.assertIn("(session active \u2014 Status column shows /etc/hosts state):", out)
        self.assertEqual(status_rows(out)["reddit.com"], "blocking")
        self.stop_agent()

    def test_updates_made_while_the_helper_is_away_catch_up(self):
        self.assertEqual(self.tool("start", "-d", "30m")[0], 0)
        self.assertEqual(self.tool("whitelist", "reddit.com", "2s")[0], 0)
        self.assertNotIn("reddit.com", self.blocked())
        self.stop_helper()
        # The grant runs out while the helper is away.
        self.agent.wait_for_line("hosts: re-apply after a grant ran out failed \u2014 will retry")
        self.assertEqual(self.tool("blocklist", "add", "news.example")[1],
                         "'news.example' added to blocklist\n")
        code, _, err = self.tool("whitelist", "x.com", "5m")
        self.assertEqual(code, 1)
        self.assertEqual(err, "error: x.com allowed for 5m, but the hosts file still blocks it: " +
                         HELPER_GONE + " \u2014 it is unblocked as soon as the helper accepts\n")
        # The table tells what the file holds: the old block, as it was.
        rows = status_rows(self.tool("blocklist")[1])
        self.assertEqual((rows["reddit.com"], rows["news.example"], rows["x.com"]),
                         ("\u2014", "\u2014", "blocking"))

        self.start_helper_again()
        poll_until(lambda: {"reddit.com", "news.example"} <= set(self.blocked()) and
                   "x.com" not in self.blocked(), "the newest list to land")
        rows = status_rows(self.tool("blocklist")[1])
        self.assertEqual((rows["reddit.com"], rows["news.example"], rows["x.com"]),
                         ("blocking", "blocking", "whitelisted"))
        # Said once, however many Ticks retried it.
        lines = self.stop_agent()
        self.assertEqual(len([l for l in lines if "re-apply after a grant ran out failed" in l]), 1)


    def test_a_restart_with_the_helper_away_knows_the_block_is_still_there(self):
        ways = [
            ("stopped after a stop whose restore failed",
             lambda: (self.tool("stop"), self.stop_agent())),
            ("killed during the session", lambda: self.agent.stop(signal.SIGKILL)),
        ]
        for name, end in ways:
            with self.subTest(name):
                self.assertEqual(self.tool("start", "-d", "30m")[0], 0)
                self.assertIn("reddit.com", self.blocked())
                self.stop_helper()
                end()
                self.start_agent()
                self.agent.wait_for_line("startup: the hosts file holds a block from an earlier run")

                _, out, _ = self.tool("status")
                self.assertTrue(out.startswith("State:   idle\nMac:     blocked\n"), out)
                _, out, _ = self.tool("blocklist")
                self.assertIn(STILL_HOLDS, out)
                self.assertEqual(status_rows(out)["reddit.com"], "blocking")
                code, out, err = self.tool("panic")
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, "error: the block could not be lifted yet: " + HELPER_GONE +
                                 " \u2014 vellumtide is paused for 10 minutes" + LIFTED_LATER +
                                 "\n")
                self.assertIn("reddit.com", self.blocked())

                self.start_helper_again()
                poll_until(lambda: self.blocked() == [], "the block lifted once the helper answers")
                poll_until(lambda: self.mac_line() == "not blocked", "status to say not blocked")
                self.assertEqual(self.tool("start", "-d", "30m")[0], 0)
                self.assertEqual(self.tool("stop")[0], 0)

    def link_hosts_file(self):
        """Makes the hosts file a symbolic link to a copy of itself, which the
        helper refuses to write through; returns the helper's refusal and a
        function that puts the file back."""
        real = self.box.hosts_file + ".real"
        os.rename(self.box.hosts_file, real)
        os.symlink(real, self.box.hosts_file)

        def put_back():
            os.unlink(self.box.hosts_file)
            os.rename(real, self.box.hosts_file)
        return ("helper rejected request: " + self.box.hosts_file +
                " is a symbolic link; refusing to use it"), put_back

    def open_rows(self):
        with sqlite3.connect(self.box.db_path) as db:
            return db.execute("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL").fetchone()[0]

    def test_stop_and_disable_say_when_the_helper_refuses_to_lift_the_block(self):
        for args, done in [(("stop",), "the session is stopped"),
                           (("disable",), "the session is stopped, vellumtide is disabled")]:
            with self.subTest(args[0]):
                self.assertEqual(self.tool("start", "-d", "30m")[0], 0)
                self.assertIn("reddit.com", self.blocked())
                refused, put_back = self.link_hosts_file()

                code, out, err = self.tool(*args)
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, "error: the block could not be lifted yet: " + refused +
                                 " \u2014 " + done + LIFTED_LATER + "\n")
                self.assertIn("reddit.com", self.blocked())
                # The session is over all the same.
                _, out, _ = self.tool("status")
                self.assertTrue(out.startswith("State:   idle\nMac:     blocked\n"), out)
                self.assertEqual(self.open_rows(), 0)

                put_back()
                poll_until(lambda: self.blocked() == [], "the block lifted once the helper accepts")
        # Disable is recorded.
        with sqlite3.connect(self.box.db_path) as db:
            self.assertEqual(db.execute("SELECT value FROM settings WHERE key = 'disabled'")
                             .fetchall(), [("1",)])
            self.assertEqual(db.execute("SELECT COUNT(*) FROM audit_log WHERE operation = "
                                        "'disabled'").fetchone()[0], 1)

    def test_a_restart_on_a_linked_hosts_file_knows_the_block_is_still_there(self):
        self.assertEqual(self.tool("start", "-d", "30m")[0], 0)
        self.assertIn("reddit.com", self.blocked())
        refused, put_back = self.link_hosts_file()
        self.agent.stop(signal.SIGKILL)
        self.start_agent()
        self.agent.wait_for_line("startup: the hosts file holds a block from an earlier run")

        _, out, _ = self.tool("status")
        self.assertTrue(out.startswith("State:   idle\nMac:     blocked\n"), out)
        code, out, err = self.tool("whitelist", "reddit.com", "5m")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "error: reddit.com allowed for 5m, but the hosts file still blocks "
                         "it: " + refused + " \u2014 it is unblocked as soon as the helper "
                         "accepts\n")
        code, out, err = self.tool("panic")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "error: the block could not be lifted yet: " + refused +
                         " \u2014 vellumtide is paused for 10 minutes" + LIFTED_LATER + "\n")
        self.assertIn("reddit.com", self.blocked())

        put_back()
        poll_until(lambda: self.blocked() == [], "the block lifted once the helper accepts")
        poll_until(lambda: self.mac_line() == "not blocked", "status to say not blocked")
        self.stop_agent()

    def test_a_fresh_agent_with_a_clean_file_and_no_helper_panics_as_usual(self):
        self.stop_helper()
        self.stop_agent()
        self.start_agent()
        self.assertEqual(self.mac_line(), "not blocked")
        self.assertEqual(self.tool("panic"),
                         (0, "blocking cleared \u2014 vellumtide paused for 10 minutes\n", ""))

    def test_pause_whitelist_and_blocklist_while_the_pause_could_not_lift_the_block(self):
        self.assertEqual(self.tool("start", "-d", "30m")[0], 0)
        self.stop_helper()
        code, out, err = self.tool("pause", "10m")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "error: the block could not be lifted yet: " + HELPER_GONE +
                         " \u2014 the session is paused for 600s" + LIFTED_LATER + "\n")
        _, out, _ = self.tool("status")
        self.assertTrue(out.startswith("State:   paused\n"), out)
        self.assertEqual(self.mac_line(), "blocked")
        code, _, err = self.tool("whitelist", "reddit.com", "5m")
        self.assertEqual(code, 1)
        self.assertEqual(err, "error: reddit.com allowed for 5m, but the hosts file still blocks "
                         "it: " + HELPER_GONE + " \u2014 it is unblocked as soon as the helper "
                         "accepts\n")
        _, out, _ = self.tool("blocklist")
        self.assertIn(STILL_HOLDS, out)
        self.assertEqual(status_rows(out)["reddit.com"], "blocking")

        self.start_helper_again()
        poll_until(lambda: self.blocked() == [], "the pause's restore to land")
        _, out, _ = self.tool("blocklist")
        self.assertIn("(no session active \u2014 these will block when one starts):", out)
        self.assertEqual(set(status_rows(out).values()), {"\u2014"})
        self.assertEqual(self.mac_line(), "not blocked")

    def test_an_emptied_list_is_not_blocked(self):
        self.assertEqual(self.tool("start", "-d", "30m")[0], 0)
        for domain in status_rows(self.tool("blocklist")[1]):
            self.assertEqual(self.tool("blocklist", "remove", domain)[0], 0)
        self.assertEqual(self.blocked(), [])
        with open(self.box.hosts_file) as f:
            self.assertEqual(f.read(), OTHER_LINES)
        self.assertEqual(self.mac_line(), "not blocked")
        self.assertEqual(self.tool("stop")[0], 0)

    def test_an_emptied_list_with_the_helper_refusing_still_shows_the_block(self):
        self.assertEqual(self.tool("start", "-d", "30m")[0], 0)
        listed = sorted(status_rows(self.tool("blocklist")[1]))
        self.assertIn("reddit.com", listed)
        self.stop_helper()
        for domain in listed:
            self.assertEqual(self.tool("blocklist", "remove", domain)[0], 0)
        self.assertEqual(sorted(self.blocked()), listed)
        self.assertEqual(self.mac_line(), "blocked")

        sock = os.path.join(self.box.data_dir, "agent.sock")
        reply = control_request(sock, {"cmd": "list_blocklist"})
        self.assertEqual(sorted(d["domain"] for d in reply["data"]["domains"]), listed)
        self.assertTrue(all(d["active"] and d["listed"] is False
                            for d in reply["data"]["domains"]))
        code, out, _ = self.tool("blocklist")
        self.assertEqual(code, 0)
        self.assertNotIn("Blocklist is empty.", out)
        self.assertIn("0 domains in default blocklist (session active \u2014 Status column shows "
                      "/etc/hosts state):", out)
        rows = dict(re.findall(r"^(\S+\.\S+) +(\S.*)$", out, re.M))
        self.assertEqual(sorted(rows), listed)
        self.assertEqual(set(rows.values()),
                         {"blocking (removed from the list \u2014 leaves the hosts file when the "
                          "helper accepts)"})

        self.start_helper_again()
        poll_until(lambda: self.blocked() == [], "the empty list to land")
        self.assertEqual(self.tool("blocklist")[1], "Blocklist is empty.\n")
        self.assertEqual(self.mac_line(), "not blocked")
        self.assertEqual(self.tool("stop")[0], 0)

    def test_a_block_without_its_end_line_at_start_up_is_left_to_the_user(self):
        self.stop_agent()
        broken = OTHER_LINES + "# BEGIN vellumtide\n0.0.0.0 reddit.com\n:: reddit.com\n"
        with open(self.box.hosts_file, "w") as f:
            f.write(broken)
        self.start_agent()
        self.agent.wait_for_line("startup: the hosts file holds a block the helper cannot lift")
        refused = ("helper rejected request: the hosts file has a vellumtide block without its "
                   "end line")
        hint = ("remove the lines from `# BEGIN vellumtide` on in " + self.box.hosts_file +
                " by hand")

        _, out, _ = self.tool("status")
        self.assertTrue(out.startswith("State:   idle\nMac:     blocked\n"), out)
        code, out, _ = self.tool("blocklist")
        self.assertEqual(code, 0)
        self.assertIn("domains in default blocklist (the hosts file holds a vellumtide block the "
                      "helper cannot lift: the hosts file has a vellumtide block without its end "
                      "line \u2014 " + hint + "; which domains it blocks is unknown):", out)
        self.assertEqual(set(status_rows(out).values()), {"unknown"})
        code, out, err = self.tool("panic")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "error: the block could not be lifted yet: " + refused +
                         " \u2014 vellumtide is paused for 10 minutes; " + hint + "\n")
        code, out, err = self.tool("whitelist", "reddit.com", "5m")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "error: reddit.com allowed for 5m, but the hosts file may still "
                         "block it: " + refused + " \u2014 " + hint + "\n")
        # A session start cannot lift it either; the session runs all the same.
        self.assertEqual(self.tool("start", "-d", "30m"), (0, "session started\n", ""))
        self.assertEqual(self.mac_line(), "blocked")
        code, _, err = self.tool("pause", "10m")
        self.assertEqual(code, 1)
        self.assertEqual(err, "error: the block could not be lifted yet: " + refused +
                         " \u2014 the session is paused for 600s; " + hint + "\n")
        with open(self.box.hosts_file) as f:
            self.assertEqual(f.read(), broken)

        # The user mends the file: the next Tick's restore is confirmed.
        with open(self.box.hosts_file, "w") as f:
            f.write(OTHER_LINES)
        poll_until(lambda: self.mac_line() == "not blocked", "status to say not blocked")
        _, out, _ = self.tool("blocklist")
        self.assertIn("(no session active \u2014 these will block when one starts):", out)
        self.assertEqual(self.tool("stop")[0], 0)
        self.stop_agent()
        with open(self.box.hosts_file) as f:
            self.assertEqual(f.read(), OTHER_LINES)

    def first_block_confirmed_by_a_grants_end(self):
        # The ordinary 60 s Tick. The session starts while the helper is
        # away; a grant made before it runs out once the helper is back, and
        # its re-apply is the session's first block to land.
        self.stop_agent()
        self.start_agent(tick_ms="60000")
        self.assertEqual(self.tool("whitelist", "reddit.com", "4s")[0], 0)
        self.stop_helper()
        self.assertEqual(self.tool("start", "-d", "30m")[0], 0)
        self.start_helper_again()
        self.agent.wait_for_line("hosts: applied via helper")
        self.assertIn("reddit.com", self.blocked())

    def test_a_grants_end_that_confirms_the_first_block_marks_the_session(self):
        # The session ends before the first Tick.
        self.first_block_confirmed_by_a_grants_end()
        self.assertEqual(self.tool("stop")[0], 0)
        lines = self.stop_agent()
        self.assertFalse([l for l in lines if "skipping SessionRecord push" in l])
        with sqlite3.connect(self.box.db_path) as db:
            self.assertEqual(db.execute("SELECT mac_blocked FROM sessions").fetchall(), [(1,)])

    def test_a_grants_end_that_confirms_the_first_block_is_in_the_row_before_a_kill(self):
        # No event before the kill: only the grant's end can have written
        # the row.
        self.first_block_confirmed_by_a_grants_end()

        def row():
            with sqlite3.connect(self.box.db_path) as db:
                return db.execute("SELECT mac_blocked FROM sessions").fetchall()
        # Well before the first Tick, the next event the agent would see.
        poll_until(lambda: row() == [(1,)], "the session's row to say it blocked", limit=20)
        self.agent.kill()
        self.agent.finish()
        self.assertEqual(row(), [(1,)])

    def test_doctor_follows_what_the_helper_did_for_the_agent(self):
        label = "helper (mac blocking)   "
        # The sandbox's helper was started by hand, not by its unit, and it
        # answered the agent's start-up restore: it serves.
        _, out, _ = self.tool("doctor")
        self.assertIn("  \x1b[32m\u2713\x1b[0m " + label + HELPER + "\n", out)

        # A hosts file that is a link: the helper refuses every change, so
        # the session's block never lands, and doctor says why.
        real = self.box.hosts_file + ".real"
        os.rename(self.box.hosts_file, real)
        os.symlink(real, self.box.hosts_file)
        self.assertEqual(self.tool("start", "-d", "30m")[:2], (0, "session started\n"))
        code, out, _ = self.tool("doctor")
        self.assertEqual(code, 1)
        self.assertIn("  \x1b[31m\u2717\x1b[0m " + label + "helper refused: " +
                      self.box.hosts_file + " is a symbolic link; refusing to use it\n", out)
        self.stop_agent()

    def test_doctor_crosses_a_helper_that_answered_and_then_died(self):
        label = "helper (mac blocking)   "
        tick = "  \x1b[32m\u2713\x1b[0m " + label
        cross = "  \x1b[31m\u2717\x1b[0m " + label
        _, out, _ = self.tool("doctor")
        self.assertIn(tick + HELPER + "\n", out)
        # The agent owes it nothing, so it asks nothing more: its last word
        # stays "answered", but nothing listens on the socket any longer.
        self.helper.kill()
        self.helper.wait()
        reply = control_request(os.path.join(self.box.data_dir, "agent.sock"), {"cmd": "status"})
        self.assertEqual(reply["status"]["helper"], {"answered": True})
        code, out, _ = self.tool("doctor")
        self.assertEqual(code, 1, out)
        self.assertIn(cross, out)
        # Without a unit there is no fix to give, only what was found.
        code, out, _ = self.tool("doctor", helper_unit=os.path.join(self.box.root, "none.service"))
        self.assertEqual(code, 1, out)
        self.assertIn(cross + "not answering: cannot reach " + self.box.helper_socket +
                      ": Connection refused\n", out)
        self.stop_agent()

if __name__ == "__main__":
    unittest.main()
