"""The engine under a stalled helper: the stand-in helper is frozen with
SIGSTOP while work piles up, and the agent must come back once it thaws.

- Many clients cycle start and stop while one pinned phone is reachable by
  no path, so every start leaves a delivery retry behind; the helper is
  frozen for several seconds meanwhile. Once it thaws, status answers, a
  stop lifts the block and SIGTERM ends the agent with status 0.
- Many requests while the engine waits on the frozen helper, more than the
  event channel holds: each gets "agent timed out" within the reply wait.
- SIGTERM while the engine waits on the frozen helper: the agent ends with
  status 0 once the helper thaws, and the hosts file is back as it was.
- A session whose scheduled end passes while the engine waits on the frozen
  helper and requests fill the event channel: once the helper thaws, a
  `pause` sent after the end finds the session ended (completed), not
  paused.
- A session started while the helper is frozen for longer than the session:
  once the helper thaws, the session has ended (completed) and its block is
  lifted before the next request is answered.
- A whitelist grant's end while the engine sits in a push to a stalled relay
  and control requests fill the event channel: the block is back in the
  hosts file on time, not once the engine drains the channel.

Runs the real agent and the stand-in helper in a sandbox; requests go to the
control socket as framed JSON."""

import os
import signal
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (AGENT, HELPER, WAIT_S, AgentSandbox, assert_built,  # noqa: E402
                           control_request, poll_until)
from fake_relay import FakeRelay  # noqa: E402
from phone_harness import TestPhone, pin_phones  # noqa: E402

OTHER_LINES = "127.0.0.1 localhost\n"

# How long the helper stays frozen: longer than a control request waits for
# its answer (5 s), so that requests and delivery retries pile up behind it.
FREEZE_S = 6
# How many clients cycle start and stop at once.
CLIENTS = 16
# Sessions started before the freeze; each leaves a retry behind.
STARTS_BEFORE_FREEZE = 200
# A single request of a cycling client gives up after this long; the agent
# goes on with it regardless.
CLIENT_TIMEOUT_S = 15
# Requests sent while the engine waits on the frozen helper: more than the
# event channel holds (64), so some never get into it.
HELD_REQUESTS = 90
# Each of them is answered "agent timed out" 5 s after it was read; the rest
# is slack for a busy machine. An agent that leaves a request waiting for
# room in the channel never answers it.
TIMED_OUT_BOUND_S = 5 + 5
# Once the helper thaws the backlog is a few dozen brief requests; an agent
# that hangs never answers at all.
ANSWER_BOUND_S = 20
# A session short enough to end while the helper is frozen.
SHORT_SESSION_S = 3


class EngineStall(unittest.TestCase):
    def setUp(self):
        assert_built(AGENT, HELPER)
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        with open(self.box.hosts_file, "w") as f:
            f.write(OTHER_LINES)
        self.helper = self.box.start_helper()
        # Never leave the helper frozen behind a failed test.
        self.addCleanup(lambda: self.helper.poll() is None and
                        self.helper.send_signal(signal.SIGCONT))
        self.socket_path = os.path.join(self.box.root, "agent.sock")
        lid = os.path.join(self.box.root, "lid")
        with open(lid, "w") as f:
            f.write("state:      open\n")
        self.agent_env = {
            "VELLUMTIDE_SOCKET": self.socket_path,
            "VELLUMTIDE_LID_STATE": lid,
            "VELLUMTIDE_POWER_EVENTS": os.path.join(self.box.root, "power.sock"),
        }

    def start_agent(self):
        agent = self.box.start(**self.agent_env)
        agent.wait_for_line("vellumtided ready")
        poll_until(lambda: os.path.exists(self.socket_path), "the control socket")
        # The start-up restore is the engine's first event: once status
        # answers, the helper has served it.
        self.assertIn("status", self.request({"cmd": "status"}))
        return agent

    def request(self, obj, timeout=WAIT_S):
        reply = control_request(self.socket_path, obj, timeout)
        if reply is None:
            raise AssertionError("connection closed early")
        return reply

    def hosts(self):
        with open(self.box.hosts_file) as f:
            return f.read()

    def freeze_helper(self):
        self.helper.send_signal(signal.SIGSTOP)

    def thaw_helper(self):
        self.helper.send_signal(signal.SIGCONT)

    def session_rows(self):
        con = sqlite3.connect(self.box.db_path, timeout=WAIT_S)
        try:
            return con.execute("SELECT COUNT(*) FROM sessions").fetchone()[0]
        finally:
            con.close()

    def test_start_stop_storm_with_a_frozen_helper_and_an_unreachable_phone(self):
        pin_phones(self.box, [TestPhone("phone-far-away")])
        agent = self.start_agent()

        stop_cycling = threading.Event()

        def cycle():
            while not stop_cycling.is_set():
                for cmd in ({"cmd": "start", "duration_secs": 3600, "source": "manual"},
                            {"cmd": "stop"}):
                    try:
                        control_request(self.socket_path, cmd, CLIENT_TIMEOUT_S)
                    except OSError:
                        pass  # given up on; the agent still handles it

        clients = [threading.Thread(target=cycle, daemon=True) for _ in range(CLIENTS)]
        for c in clients:
            c.start()
        try:
            # Every start leaves a delivery retry due 5 s later. Freeze the
            # helper once enough sessions have started that their retries
            # fall due during the freeze, many more than the event channel
            # holds, while the clients' requests pile up in it too.
            poll_until(lambda: self.session_rows() >= STARTS_BEFORE_FREEZE,
                       "%d session starts" % STARTS_BEFORE_FREEZE)
            self.freeze_helper()
            time.sleep(FREEZE_S)
        finally:
            self.thaw_helper()
            stop_cycling.set()
        for c in clients:
            c.join(2 * CLIENT_TIMEOUT_S + WAIT_S)
            self.assertFalse(c.is_alive(), "a client got neither an answer nor a time-out")

        reply = self.request({"cmd": "status"}, timeout=ANSWER_BOUND_S)
        self.assertIn("status", reply)
        reply = self.request({"cmd": "stop"}, timeout=ANSWER_BOUND_S)
        self.assertIn(reply, ({"ok": True, "message": "session stopped"},
                              {"ok": False, "error": "no active session"}))
        self.assertEqual(self.request({"cmd": "status"})["status"]["state"], "idle")
        self.assertEqual(self.hosts(), OTHER_LINES)
        status, err = agent.stop(signal.SIGTERM)
        self.assertEqual(status, 0, err)

    def test_sigterm_while_the_engine_waits_on_a_frozen_helper(self):
        agent = self.start_agent()
        self.freeze_helper()
        starter = threading.Thread(target=self.start_ignoring_the_reply, daemon=True)
        starter.start()
        # The engine has asked the frozen helper to block, and waits.
        agent.wait_for_line("starting session")
        agent.proc.send_signal(signal.SIGTERM)
        self.thaw_helper()
        started = time.monotonic()
        status, err = agent.finish()
        self.assertEqual(status, 0, err)
        self.assertLess(time.monotonic() - started, ANSWER_BOUND_S)
        starter.join(WAIT_S)
        # The session was ended on the way out, its block lifted at once.
        lines = agent.lines
        term = lines.index(" INFO vellumtided: SIGTERM received — shutting down")
        self.assertTrue(any("stopping session" in l for l in lines[term:]), lines)
        self.assertEqual(lines[-1], " INFO vellumtided: vellumtided stopped")
        self.assertEqual(self.hosts(), OTHER_LINES)

    def test_every_request_behind_a_frozen_helper_times_out_within_the_reply_wait(self):
        agent = self.start_agent()
        self.freeze_helper()
        starter = threading.Thread(target=self.start_ignoring_the_reply, daemon=True)
        starter.start()
        # The engine has asked the frozen helper to block, and waits.
        agent.wait_for_line("starting session")
        replies = [None] * HELD_REQUESTS

        def ask(i):
            began = time.monotonic()
            try:
                reply = control_request(self.socket_path, {"cmd": "status"}, TIMED_OUT_BOUND_S)
            except OSError as e:
                reply = repr(e)
            replies[i] = (reply, time.monotonic() - began)

        askers = [threading.Thread(target=ask, args=(i,), daemon=True)
                  for i in range(HELD_REQUESTS)]
        try:
            for a in askers:
                a.start()
            for a in askers:
                a.join(TIMED_OUT_BOUND_S + WAIT_S)
        finally:
            self.thaw_helper()
        for reply, took in replies:
            self.assertEqual(reply, {"ok": False, "error": "agent timed out"})
            self.assertLess(took, TIMED_OUT_BOUND_S)

        # Thawed, the engine works through the backlog and answers again.
        reply = self.request({"cmd": "status"}, timeout=ANSWER_BOUND_S)
        self.assertIn("status", reply)
        starter.join(WAIT_S)
        self.assertEqual(self.request({"cmd": "stop"}), {"ok": True, "message": "session stopped"})
        self.assertEqual(self.hosts(), OTHER_LINES)
        status, err = agent.stop(signal.SIGTERM)
        self.assertEqual(status, 0, err)

    def count_rows(self, table):
        con = sqlite3.connect(self.box.db_path, timeout=WAIT_S)
        try:
            return con.execute("SELECT COUNT(*) FROM " + table).fetchone()[0]
        finally:
            con.close()

    def session_ends(self):
        con = sqlite3.connect(self.box.db_path, timeout=WAIT_S)
        try:
            return con.execute("SELECT ended_at IS NOT NULL, was_completed FROM sessions "
                               "ORDER BY started_at").fetchall()
        finally:
            con.close()

    def request_in_background(self, obj, replies=None):
        def ask():
            try:
                reply = control_request(self.socket_path, obj, ANSWER_BOUND_S)
            except OSError as e:
                reply = repr(e)
            if replies is not None:
                replies.append(reply)

        asker = threading.Thread(target=ask, daemon=True)
        asker.start()
        return asker

    def test_an_end_that_fell_due_while_the_engine_was_held_comes_before_a_pause(self):
        agent = self.start_agent()
        reply = self.request({"cmd": "start", "duration_secs": SHORT_SESSION_S,
                              "source": "manual"})
        self.assertEqual(reply, {"ok": True, "message": "session started"})
        ends = time.monotonic() + SHORT_SESSION_S
        # A grant's re-apply holds the engine on the frozen helper; status
        # requests fill the channel behind it.
        self.freeze_helper()
        self.request_in_background({"cmd": "whitelist", "domain": "reddit.com",
                                    "duration_ms": 60_000})
        poll_until(lambda: self.count_rows("whitelist_entries") == 1, "the grant")
        askers = [self.request_in_background({"cmd": "status"}) for _ in range(80)]
        time.sleep(max(0, ends + 1 - time.monotonic()))
        paused = []
        pauser = self.request_in_background({"cmd": "pause", "duration_secs": 600}, paused)
        time.sleep(0.5)
        self.thaw_helper()
        pauser.join(ANSWER_BOUND_S + WAIT_S)
        for a in askers:
            a.join(ANSWER_BOUND_S + WAIT_S)

        # Refused as when idle: the session had ended at its scheduled end.
        self.assertEqual(paused, [{"ok": False, "error": "can only pause from blocking_active"}])
        self.assertEqual(self.request({"cmd": "status"})["status"]["state"], "idle")
        self.assertEqual(self.session_ends(), [(1, 1)])
        self.assertEqual(self.hosts(), OTHER_LINES)
        status, err = agent.stop(signal.SIGTERM)
        self.assertEqual(status, 0, err)

    def test_a_session_started_behind_a_frozen_helper_ends_at_its_scheduled_end(self):
        agent = self.start_agent()
        self.freeze_helper()
        self.request_in_background({"cmd": "start", "duration_secs": SHORT_SESSION_S,
                                    "source": "manual"})
        # The engine has asked the frozen helper to block, and waits past
        # the session's end.
        agent.wait_for_line("starting session")
        time.sleep(SHORT_SESSION_S + 2)
        self.thaw_helper()
        # The first request answered after the thaw finds the session over
        # and its block lifted, not blocking for its whole length again.
        self.assertEqual(self.request({"cmd": "status"}, timeout=ANSWER_BOUND_S)
                         ["status"]["state"], "idle")
        self.assertEqual(self.hosts(), OTHER_LINES)
        self.assertEqual(self.session_ends(), [(1, 1)])
        agent.wait_for_line("scheduled end reached while the block was being applied")
        status, err = agent.stop(signal.SIGTERM)
        self.assertEqual(status, 0, err)

    def start_ignoring_the_reply(self):
        try:
            control_request(self.socket_path,
                            {"cmd": "start", "duration_secs": 3600, "source": "manual"},
                            CLIENT_TIMEOUT_S)
        except OSError:
            pass  # the agent may be gone before it answers


class GrantEndWhileTheChannelIsFull(unittest.TestCase):
    GRANT_S = 3
    # More requests than the event channel holds (64).
    REQUESTS = 80
    # The grant's re-apply runs on a thread no event timer waits on: it
    # lands about as soon as the grant ends. Behind timers waiting on the
    # full channel it came several seconds late.
    ON_TIME_S = 2.0

    def setUp(self):
        assert_built(AGENT, HELPER)
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        with open(self.box.hosts_file, "w") as f:
            f.write(OTHER_LINES)
        self.box.start_helper()
        self.relay = FakeRelay()
        self.addCleanup(self.relay.close)
        self.addCleanup(self.relay.release)
        # One paired phone without a live link: every push goes to the relay.
        phone = TestPhone("phone-away")
        pin_phones(self.box, [phone])
        with open(self.box.item_path("apns_key_" + phone.device_id), "wb") as f:
            f.write(bytes(range(1, 33)))
        os.chmod(self.box.item_path("apns_key_" + phone.device_id), 0o600)
        self.socket_path = os.path.join(self.box.root, "agent.sock")

    def hosts_blocks_reddit(self):
        with open(self.box.hosts_file) as f:
            return "0.0.0.0 reddit.com" in f.read().splitlines()

    def test_the_block_comes_back_when_the_grant_ends(self):
        agent = self.box.start(VELLUMTIDE_SOCKET=self.socket_path,
                               VELLUMTIDE_RELAY_URL=self.relay.url,
                               VELLUMTIDE_TICK_INTERVAL_MS="200")
        agent.wait_for_line("relay secret provisioned and registered")
        poll_until(lambda: os.path.exists(self.socket_path), "the control socket")
        reply = control_request(self.socket_path, {"cmd": "start", "duration_secs": 600})
        self.assertEqual(reply, {"ok": True, "message": "session started"})
        self.assertTrue(self.hosts_blocks_reddit())

        granted = time.monotonic()
        reply = control_request(self.socket_path, {"cmd": "whitelist", "domain": "reddit.com",
                                                   "duration_ms": self.GRANT_S * 1000})
        self.assertTrue(reply["ok"], reply)
        self.assertFalse(self.hosts_blocks_reddit())

        # The next Tick's ping holds the engine in a push the relay never
        # answers (until the push gives up after 10 s); requests pile up
        # behind it and fill the channel.
        pushes = len(self.relay.of("/v1/signal"))
        self.relay.stall_path("/v1/signal")
        self.relay.wait_for("/v1/signal", pushes + 1)
        answered = []

        def ask():
            try:
                if control_request(self.socket_path, {"cmd": "status"}, 30) is not None:
                    answered.append(time.monotonic())
            except OSError:
                pass

        askers = [threading.Thread(target=ask, daemon=True) for _ in range(self.REQUESTS)]
        for a in askers:
            a.start()

        poll_until(self.hosts_blocks_reddit, "reddit.com blocked again", step=0.01)
        late = time.monotonic() - (granted + self.GRANT_S)
        self.assertLess(late, self.ON_TIME_S)
        # The engine was still held when the block came back.
        self.assertFalse([t for t in answered if t < granted + self.GRANT_S + late])

        self.relay.release()
        for a in askers:
            a.join(WAIT_S)
        status, err = agent.stop()
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
