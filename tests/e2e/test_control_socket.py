"""The control socket of the real agent: frames, limits, concurrency, the
reply wait, the private socket and the peer check.

Each test runs build/bin/vellumtided in a throw-away HOME with its own
stand-in helper (build/bin/vellumtide-helper) editing a sandbox hosts file.
"""

import fcntl
import json
import os
import socket
import sqlite3
import stat
import struct
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from agent_harness import (VERSION, WAIT_S, AgentSandbox, connect_unix as connect,  # noqa: E402
                           frame, poll_until, read_frame, rss_kib, start_agent_with_fd_limit)

MAX_FRAME = 1048575
VERSION_REPLY = '{"ok":true,"data":{"agent":"%s"}}' % VERSION


def read_reply(sock):
    """The reply body, or None when the agent closed without one."""
    try:
        return read_frame(sock)
    except ConnectionResetError:
        return None


def unread_by_peer(sock):
    """How many bytes sent on `sock` the other end has not read yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def exchange(path, body):
    with connect(path) as s:
        s.sendall(frame(body))
        return read_reply(s)


def request(path, **fields):
    reply = exchange(path, json.dumps(fields, separators=(",", ":")).encode())
    return None if reply is None else reply.decode()


class ControlSocketTest(unittest.TestCase):
    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        self.helper = self.box.start_helper()
        self.agent = self.box.start(VELLUMTIDE_LOG="vellumtided::ipc=debug")
        self.agent.wait_for_line("vellumtided ready")
        self.sock = os.path.join(self.box.data_dir, "agent.sock")

    def status_state(self):
        return json.loads(request(self.sock, cmd="status"))["status"]["state"]

    def test_socket_is_private_and_answers_exactly(self):
        self.agent.wait_for_line("IPC server listening socket=" + self.sock)
        self.assertEqual(stat.S_IMODE(os.stat(self.sock).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.box.data_dir).st_mode), 0o700)
        # The helper answered the start-up restore, the engine's first event.
        self.assertEqual(request(self.sock, cmd="status"),
                         '{"ok":true,"status":{"state":"idle","mac_blocked":false,"disabled":false,'
                         '"helper":{"answered":true}}}')
        self.assertEqual(request(self.sock, cmd="get_version"),
                         VERSION_REPLY)
        self.assertEqual(request(self.sock, cmd="start", source="manual"),
                         '{"ok":true,"message":"session started"}')
        self.assertEqual(request(self.sock, cmd="stop"),
                         '{"ok":true,"message":"session stopped"}')
        self.assertEqual(request(self.sock, cmd="stop"),
                         '{"ok":false,"error":"no active session"}')

    def test_frame_limits_and_unreadable_requests(self):
        head = b'{"cmd":"get_version","pad":"'
        largest = head + b"x" * (MAX_FRAME - len(head) - 2) + b'"}'
        self.assertEqual(len(largest), MAX_FRAME)
        self.assertEqual(exchange(self.sock, largest), VERSION_REPLY.encode())

        # Refused at once, before any body byte was sent.
        with connect(self.sock) as s:
            s.sendall(struct.pack(">I", MAX_FRAME + 1))
            self.assertIsNone(read_reply(s))
        self.agent.wait_for_line(
            "DEBUG vellumtided::ipc: IPC read error error=IPC message too large (1048576 bytes)")

        # A zero length, a short prefix, a short body, bad JSON, an unknown
        # command: each connection ends without a reply.
        for raw, half_close in ((struct.pack(">I", 0), False), (b"\x00\x00", True),
                                (struct.pack(">I", 10) + b'{"cmd"', True),
                                (frame(b"not json"), False), (frame(b'{"cmd":"Stop"}'), False)):
            with self.subTest(raw=raw[:12]), connect(self.sock) as s:
                s.sendall(raw)
                if half_close:
                    s.shutdown(socket.SHUT_WR)
                self.assertIsNone(read_reply(s))
        self.agent.wait_for_line("IPC read error error=EOF while parsing a value at line 1 column 0")
        self.agent.wait_for_line("IPC read error error=unknown variant `Stop`, expected one of")
        # The agent still serves.
        self.assertEqual(self.status_state(), "idle")

    def test_two_clients_at_once_each_get_their_reply(self):
        a = connect(self.sock)
        b = connect(self.sock)
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        b.sendall(frame(b'{"cmd":"get_version"}'))
        a.sendall(frame(b'{"cmd":"add_trigger","process":"zed","grace_s":5}'))
        self.assertEqual(read_reply(a), b'{"ok":true,"message":"trigger \'zed\' added (grace 5s)"}')
        self.assertEqual(read_reply(b), VERSION_REPLY.encode())

    def test_second_frame_on_one_connection_is_never_read(self):
        with connect(self.sock) as s:
            s.sendall(frame(b'{"cmd":"status"}') + frame(b'{"cmd":"disable"}'))
            self.assertIsNotNone(read_reply(s))
            # Closed after one reply; closing with the second frame unread
            # may reach this end as a reset.
            try:
                rest = s.recv(1)
            except ConnectionResetError:
                rest = b""
            self.assertEqual(rest, b"")
        status = json.loads(request(self.sock, cmd="status"))["status"]
        self.assertFalse(status["disabled"])

    def test_announced_lengths_cost_no_memory_until_the_bytes_arrive(self):
        before = rss_kib(self.agent.proc.pid)
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(300):
            s = connect(self.sock)
            held.append(s)
            s.sendall(struct.pack(">I", MAX_FRAME))
        # Measured once the agent has read every one of the 300 lengths.
        poll_until(lambda: not any(unread_by_peer(s) for s in held), "the lengths to be read")
        after = rss_kib(self.agent.proc.pid)
        # Generous: a buffer of the announced size per connection would be
        # 300 MiB.
        self.assertLess(after - before, 48 * 1024, (before, after))
        # A body that then arrives in pieces is still read whole.
        head = b'{"cmd":"get_version","pad":"'
        body = head + b"y" * (MAX_FRAME - len(head) - 2) + b'"}'
        s = held[0]
        for start in range(0, len(body), 100_000):
            s.sendall(body[start:start + 100_000])
        self.assertEqual(read_reply(s), VERSION_REPLY.encode())

    def test_client_that_vanishes_before_the_reply_does_not_hurt_the_agent(self):
        with connect(self.sock) as s:
            s.sendall(frame(b'{"cmd":"start","source":"manual"}'))
        # The request was still carried out, and the agent goes on serving.
        deadline = time.monotonic() + WAIT_S
        while self.status_state() != "blocking_active":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertIsNone(self.agent.proc.poll())

    @unittest.skipUnless(os.geteuid() == 0, "needs root to connect as another user")
    def test_peer_of_another_uid_is_closed_without_reply(self):
        # Open the way to the socket, so that only the peer check stands
        # between another user and the agent.
        path = self.sock
        while True:
            os.chmod(path, 0o777 if path == self.sock else 0o755)
            if path == self.box.root:
                break
            path = os.path.dirname(path)
        client = (
            "import socket, struct, sys\n"
            "s = socket.socket(socket.AF_UNIX)\n"
            "s.settimeout(%d)\n"
            "s.connect(sys.argv[1])\n"
            "try:\n"
            "    s.sendall(struct.pack('>I', 15) + b'{\"cmd\":\"panic\"}')\n"
            "    got = s.recv(64)\n"
            "except (BrokenPipeError, ConnectionResetError):\n"
            "    got = b''\n"
            "sys.stdout.write('closed' if got == b'' else repr(got))\n" % WAIT_S)
        out = subprocess.run(["/usr/bin/python3", "-c", client, self.sock], capture_output=True,
                             timeout=WAIT_S, cwd="/", user=65534, group=65534, extra_groups=[])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, b"closed")
        self.agent.wait_for_line("IPC peer refused uid=65534")
        db = sqlite3.connect(self.box.db_path)
        self.addCleanup(db.close)
        self.assertEqual(db.execute("SELECT COUNT(*) FROM audit_log WHERE operation = 'panic'")
                         .fetchone()[0], 0)


class AcceptErrorTest(unittest.TestCase):
    # Enough descriptors for the agent's start-up and a few connections.
    FD_LIMIT = 24

    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        self.box.start_helper()

    def test_accept_errors_wait_before_the_next_accept(self):
        limit = self.FD_LIMIT
        out = start_agent_with_fd_limit(self, self.box, limit)
        out.wait_for("vellumtided ready")
        sock = os.path.join(self.box.data_dir, "agent.sock")
        # Idle connections hold descriptors until the agent has none left.
        clients = []
        for _ in range(limit):
            clients.append(connect(sock))
        error = "ERROR vellumtided::ipc: IPC accept error error=Too many open files"
        first = out.wait_for(error)[0]
        # The agent keeps trying: further errors follow (on a loaded machine
        # they may take a while to show up).
        retried = out.wait_until(lambda lines: sum("IPC accept error" in l for _, l in lines) >= 2)
        self.assertTrue(retried, "the agent stopped accepting after one error")
        time.sleep(max(0.0, first + 1.2 - time.monotonic()))
        in_first_second = [l for t, l in out.matching("IPC accept error")
                           if first <= t < first + 1.0]
        # About ten a second with the pause; a spinning loop makes thousands.
        self.assertLessEqual(len(in_first_second), 30)
        for c in clients:
            c.close()
        # Once descriptors are free again, the agent serves as before.
        deadline = time.monotonic() + WAIT_S
        while True:
            reply = request(sock, cmd="get_version")
            if reply is not None or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(reply, VERSION_REPLY)


class SocketPathTest(unittest.TestCase):
    def setUp(self):
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)

    def test_stale_socket_is_replaced_and_other_files_are_left_alone(self):
        path = os.path.join(self.box.root, "custom.sock")
        # A socket file left behind by an earlier run.
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(path)
        stale.close()
        agent = self.box.start(VELLUMTIDE_SOCKET=path)
        agent.wait_for_line("vellumtided ready")
        self.assertEqual(request(path, cmd="get_version"), VERSION_REPLY)
        agent.stop()

        os.remove(path)
        with open(path, "w") as f:
            f.write("keep me")
        agent = self.box.start(VELLUMTIDE_SOCKET=path)
        agent.wait_for_line("vellumtided ready")
        agent.wait_for_line("ERROR vellumtided::ipc: failed to bind unix socket path=" + path +
                            " error=Address already in use")
        with open(path) as f:
            self.assertEqual(f.read(), "keep me")
        agent.stop()


if __name__ == "__main__":
    unittest.main()
