"""End-to-end tests of the stand-in helper and the agent's own files against
hostile local users and bad luck: a helper stalled while the agent that
asked it to block is killed, a flood of connections from another user while
the agent runs sessions, and a keychain with loose modes or a FIFO.

Everything lives in temporary directories (HOME, sockets, a sandbox hosts
file). The tests that act as another user need root and are skipped
otherwise."""

import json
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import HELPER, WAIT_S, AgentSandbox, assert_built, poll_until  # noqa: E402
from test_faults import HOSTS_TEXT, Sandbox  # noqa: E402

NOBODY = 65534
STRANGER = 65533  # a uid the helper does not serve at all


def vm_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


class HelperBox(Sandbox):
    """The faults sandbox with a helper whose standard error is kept."""

    def start_logged_helper(self, *extra):
        args = [HELPER, "--hosts-file", self.hosts_file, "--socket", self.helper_socket, *extra]
        if os.geteuid() != 0:
            args += ["--allow-uid", str(os.geteuid())]
        self.helper_log = os.path.join(self.root, "helper.log")
        # Freed memory parked by AddressSanitizer must not read as growth.
        env = dict(os.environ)
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=8"
        with open(self.helper_log, "ab") as log:
            p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=log, env=env)
        self.helpers.append(p)
        poll_until(lambda: os.path.exists(self.helper_socket), "the helper socket")
        return p

    def helper_text(self):
        with open(self.helper_log, "rb") as f:
            return f.read().decode("utf-8", "replace")


class HostileTest(unittest.TestCase):
    def box(self):
        assert_built(HELPER)
        b = HelperBox()
        self.addCleanup(b.cleanup)
        return b


class StalledHelper(HostileTest):
    def test_apply_of_an_agent_killed_while_the_helper_stalls_is_dropped(self):
        box = self.box()
        helper = box.start_logged_helper()
        box.start()
        # The engine's first event is its start-up restore; a status reply
        # comes only after it, so the helper is stalled under the apply alone.
        self.assertIn("status", box.request({"cmd": "status"}))
        helper.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: helper.poll() is None and helper.send_signal(signal.SIGCONT))
        # The engine waits on the stalled helper; the control request gives
        # up after 5 s, long after the apply was sent.
        reply = box.request({"cmd": "start", "source": "manual"})
        self.assertEqual(reply, {"ok": False, "error": "agent timed out"})
        self.assertEqual(box.stop(signal.SIGKILL), -signal.SIGKILL)

        box.start()  # the successor, while the helper is still stalled
        helper.send_signal(signal.SIGCONT)
        poll_until(lambda: "not applied" in box.helper_text(), "the helper to drop the apply")
        self.assertIn("applyBlocklist session_id=", box.helper_text())
        self.assertIn("failed: the caller has gone; not applied", box.helper_text())
        self.assertEqual(box.hosts(), HOSTS_TEXT)

        # The successor blocks and unblocks as usual.
        self.assertEqual(box.request({"cmd": "start", "source": "manual"}),
                         {"ok": True, "message": "session started"})
        self.assertIn("0.0.0.0 ", box.hosts())
        self.assertEqual(box.request({"cmd": "stop"}), {"ok": True, "message": "session stopped"})
        self.assertEqual(box.hosts(), HOSTS_TEXT)
        self.assertEqual(box.stop(), 0)


def flood(path, uid, stop_at):
    """Runs in a forked child as `uid` until `stop_at` (monotonic): holds idle
    connections, drips partial frames, sends frames of 1 MiB of nested
    brackets and lengths above the limit, and reconnects whatever closes."""
    os.setgid(uid)
    os.setuid(uid)

    def connect():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(30)
        s.connect(path)
        return s

    def forever(kind):
        while time.monotonic() < stop_at:
            s = None
            try:
                s = connect()
                if kind == "idle":
                    s.recv(1)  # held until the helper closes it
                    s.close()
                    time.sleep(0.05)
                elif kind == "slow":
                    s.sendall(struct.pack(">I", 200))
                    for _ in range(20):
                        s.sendall(b"{")
                        time.sleep(0.5)
                    s.close()
                elif kind == "nested":
                    body = b'{"a":' + b"[" * (1024 * 1024 - 5)
                    s.sendall(struct.pack(">I", len(body)) + body)
                    s.recv(100)
                    s.close()
                elif kind == "huge":
                    s.sendall(struct.pack(">I", 0xFFFFFFFF) + b"x" * 4096)
                    s.recv(1)
                    s.close()
                elif kind == "churn":
                    s.close()
            except OSError:
                time.sleep(0.05)
            finally:
                if s is not None:
                    s.close()

    # More than one user's allowance in all, so that some are always turned
    # away, with room left beside the idle ones for the others.
    kinds = ["idle"] * 10 + ["slow"] * 4 + ["nested"] * 4 + ["huge"] * 2 + ["churn"] * 2
    for k in kinds:
        threading.Thread(target=forever, args=(k,), daemon=True).start()
    time.sleep(max(0, stop_at - time.monotonic()))


class Flood(HostileTest):
    def test_another_users_flood_never_starves_the_agent(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as other users")
        box = self.box()
        os.chmod(box.root, 0o755)  # the other users reach the helper socket
        # nobody is served (so its requests are read, limited per user);
        # STRANGER is refused at the door.
        helper = box.start_logged_helper("--allow-uid", str(NOBODY))
        box.start()
        idle_kib = vm_kib(helper.pid, "VmHWM")
        stop_at = time.monotonic() + 25
        children = []
        for uid in (NOBODY, STRANGER):
            pid = os.fork()
            if pid == 0:
                try:
                    flood(box.helper_socket, uid, stop_at)
                finally:
                    os._exit(0)
            children.append(pid)

        def end_flood():
            for pid in children:
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                except (ProcessLookupError, ChildProcessError):
                    pass
        self.addCleanup(end_flood)

        time.sleep(2)  # let the flood fill every slot it can
        for _ in range(4):
            self.assertEqual(box.request({"cmd": "start", "source": "manual"}),
                             {"ok": True, "message": "session started"})
            status = box.request({"cmd": "status"})["status"]
            self.assertEqual((status["state"], status["mac_blocked"]), ("blocking_active", True))
            self.assertIn("0.0.0.0 ", box.hosts())
            self.assertEqual(box.request({"cmd": "stop"}), {"ok": True, "message": "session stopped"})
            self.assertEqual(box.hosts(), HOSTS_TEXT)
            time.sleep(1)
        peak_kib = vm_kib(helper.pid, "VmHWM")
        end_flood()
        text = box.helper_text()
        print("helper resident memory: %.1f MiB at idle, peak %.1f MiB under the flood"
              % (idle_kib / 1024.0, peak_kib / 1024.0), file=sys.stderr)
        # 16 buffers of at most 1 MiB for the one user the helper serves,
        # and one body being read at a time; generous on top.
        self.assertLess(peak_kib - idle_kib, 48 * 1024)
        self.assertIn("refused a connection from uid %d" % STRANGER, text)
        self.assertRegex(text, r"closed a connection from uid %d \(pid \d+\): too many "
                               r"connections open" % NOBODY)
        # Refusals are summarised, not logged one by one.
        self.assertLess(text.count("uid %d" % STRANGER), 12)
        self.assertEqual(box.stop(), 0)
        self.assertEqual(box.hosts(), HOSTS_TEXT)


class HelperStartUp(HostileTest):
    def test_leftover_temporary_files_are_removed_at_start(self):
        box = self.box()
        leftover = os.path.join(box.root, ".hosts.vellumtide-tmp-Zx81Qa")
        older = os.path.join(box.root, ".hosts.tmp-00aa11bb22cc")
        theirs = os.path.join(box.root, "hosts.orig")
        for p in (leftover, older, theirs):
            with open(p, "w") as f:
                f.write(HOSTS_TEXT[:10])
        box.start_logged_helper()
        poll_until(lambda: "serving" in box.helper_text(), "the helper to serve")
        self.assertFalse(os.path.exists(leftover))
        self.assertFalse(os.path.exists(older))
        self.assertTrue(os.path.exists(theirs))
        self.assertIn("removed 2 leftover temporary files beside " + box.hosts_file,
                      box.helper_text())


class KeychainModes(unittest.TestCase):
    def sandbox(self):
        box = AgentSandbox()
        self.addCleanup(box.cleanup)
        return box

    def test_loose_modes_are_made_private_at_start_up(self):
        box = self.sandbox()
        _, status, _ = box.run_until_ready_and_stop()
        self.assertEqual(status, 0)
        key = box.item_path("device_private_key_p256")
        os.chmod(box.keychain_dir, 0o755)
        for name in os.listdir(box.keychain_dir):
            os.chmod(os.path.join(box.keychain_dir, name), 0o644)
        with open(key, "rb") as f:
            key_bytes = f.read()

        _, status, _ = box.run_until_ready_and_stop()
        self.assertEqual(status, 0)
        self.assertEqual(stat.S_IMODE(os.stat(box.keychain_dir).st_mode), 0o700)
        for name in os.listdir(box.keychain_dir):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(box.keychain_dir, name)).st_mode),
                             0o600, name)
        with open(key, "rb") as f:
            self.assertEqual(f.read(), key_bytes)  # the same identity, not a new one

    def test_a_fifo_item_ends_start_up_with_its_name_without_hanging(self):
        box = self.sandbox()
        _, status, _ = box.run_until_ready_and_stop()
        self.assertEqual(status, 0)
        key = box.item_path("device_private_key_p256")
        os.unlink(key)
        os.mkfifo(key, 0o600)
        p = box.start()
        status, err = p.finish()
        self.assertEqual(status, 1)
        self.assertIn("device_private_key_p256", err)
        self.assertTrue(stat.S_ISFIFO(os.lstat(key).st_mode))


if __name__ == "__main__":
    unittest.main()
