"""End-to-end tests of vellumtide-helper, the stand-in privileged helper,
on a sandbox hosts file and socket in a temporary directory."""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import connect_unix, frame, read_frame  # noqa: E402

BINARY_DIR = os.environ.get("VT_BINARY_DIR", "build")
HELPER = os.path.join(BINARY_DIR, "bin", "vellumtide-helper")

ORIGINAL_HOSTS = (
    "127.0.0.1\tlocalhost\n"
    "::1\tlocalhost ip6-localhost\n"
    "# a comment the user wrote\r\n"
    "10.0.0.5 nas.home\n"
)


def request(path, obj):
    """One request (an object, or raw body bytes) on its own connection; the
    reply object. EOFError when the helper closed without one."""
    with connect_unix(path, timeout=30) as s:
        s.sendall(frame(obj))
        body = read_frame(s)
        if body is None:
            raise EOFError("helper closed the connection")
        return json.loads(body)


def as_nobody(call):
    """Runs call() in a child process as uid and gid 65534 (needs root);
    returns its result, passed back as JSON."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(reader)
            os.setgid(65534)
            os.setuid(65534)
            os.write(writer, json.dumps(call()).encode())
        finally:
            os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as r:
        data = r.read()
    os.waitpid(pid, 0)
    return json.loads(data)


class HelperSandbox(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vt-helper-e2e-")
        os.chmod(self.dir, 0o755)  # another user must reach the socket
        self.hosts = os.path.join(self.dir, "hosts")
        self.socket = os.path.join(self.dir, "run", "helper.sock")
        with open(self.hosts, "w", newline="") as f:
            f.write(ORIGINAL_HOSTS)
        os.chmod(self.hosts, 0o644)
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.communicate(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *extra, allow_self=True):
        # Root is always served; any other user running the tests must be
        # allowed by name.
        if allow_self and os.geteuid() != 0:
            extra = ("--allow-uid", str(os.geteuid())) + extra
        self.proc = subprocess.Popen(
            [HELPER, "--hosts-file", self.hosts, "--socket", self.socket, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None:
                self.fail("helper exited early: " + self.proc.stderr.read())
            if time.monotonic() > deadline:
                self.fail("helper did not create its socket")
            time.sleep(0.02)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=30)
        return self.proc.returncode, err

    def hosts_text(self):
        with open(self.hosts, newline="") as f:
            return f.read()

    def apply(self, domains, session_id="s-1"):
        return request(self.socket, {"cmd": "applyBlocklist", "session_id": session_id,
                                     "domains": domains})

    def test_apply_replace_restore(self):
        self.start()
        self.assertEqual(self.apply(["a.com", "News.Example.ORG.", "a.com"]), {"ok": True})
        self.assertEqual(self.hosts_text(), ORIGINAL_HOSTS + (
            "# BEGIN vellumtide\n"
            "0.0.0.0 a.com\n:: a.com\n"
            "0.0.0.0 news.example.org\n:: news.example.org\n"
            "# END vellumtide\n"))
        self.assertEqual(stat.S_IMODE(os.stat(self.hosts).st_mode), 0o644)

        # A smaller list: the dropped domain is reachable again.
        self.assertEqual(self.apply(["news.example.org"]), {"ok": True})
        text = self.hosts_text()
        self.assertNotIn("a.com", text)
        self.assertEqual(text.count("news.example.org"), 2)
        self.assertTrue(text.startswith(ORIGINAL_HOSTS))

        self.assertEqual(request(self.socket, {"cmd": "restore", "session_id": "s-1"}),
                         {"ok": True})
        self.assertEqual(self.hosts_text(), ORIGINAL_HOSTS)
        # Restoring again, and an empty list, change nothing.
        self.assertEqual(request(self.socket, {"cmd": "restore", "session_id": "s-1"}),
                         {"ok": True})
        self.assertEqual(self.apply([]), {"ok": True})
        self.assertEqual(self.hosts_text(), ORIGINAL_HOSTS)

        code, err = self.stop()
        self.assertEqual(code, 0)
        self.assertFalse(os.path.exists(self.socket), "socket file left behind")
        self.assertIn("applyBlocklist session_id=s-1 done", err)

    def test_bad_domain_rejects_the_whole_request(self):
        self.start()
        self.assertEqual(self.apply(["a.com"]), {"ok": True})
        before = self.hosts_text()
        inode = os.stat(self.hosts).st_ino
        for bad, reason in [("10.0.0.1", "IP literals are not allowed"),
                            ("evil.com\n1.2.3.4 bank.com", "label contains invalid character"),
                            ("printer.local", "'printer.local' is on the reject list"),
                            ("", "domain is empty")]:
            reply = self.apply(["b.com", bad])
            self.assertEqual(reply["ok"], False)
            self.assertEqual(reply["error"], 'invalid domain "%s": %s' % (bad, reason))
            self.assertEqual(self.hosts_text(), before)
            self.assertEqual(os.stat(self.hosts).st_ino, inode)

    def test_malformed_requests_get_clear_errors(self):
        self.start()
        cases = [
            ({"cmd": "format", "session_id": "s"}, 'unknown cmd "format"'),
            ({"session_id": "s"}, 'request has no "cmd" string'),
            ({"cmd": "restore"}, 'request has no "session_id" string'),
            ({"cmd": "applyBlocklist", "session_id": "s"},
             'request has no "domains" array of strings'),
            ({"cmd": "applyBlocklist", "session_id": "s", "domains": ["a.com", 5]},
             'request has no "domains" array of strings'),
        ]
        for req, error in cases:
            self.assertEqual(request(self.socket, req), {"ok": False, "error": error})
        # Not JSON at all: an error reply, and the helper keeps serving.
        reply = request(self.socket, b"{{{")
        self.assertEqual(reply["ok"], False)
        self.assertTrue(reply["error"].startswith("malformed request"))
        self.assertEqual(self.hosts_text(), ORIGINAL_HOSTS)
        self.assertEqual(self.apply(["a.com"]), {"ok": True})

    def test_symbolic_link_is_never_followed(self):
        target = os.path.join(self.dir, "elsewhere")
        with open(target, "w") as f:
            f.write("do not touch\n")
        os.unlink(self.hosts)
        os.symlink(target, self.hosts)
        self.start()
        reply = self.apply(["a.com"])
        self.assertEqual(reply, {"ok": False,
                                 "error": self.hosts + " is a symbolic link; refusing to use it"})
        with open(target) as f:
            self.assertEqual(f.read(), "do not touch\n")

    def refused_outcome(self):
        """What a caller sees: the reply, or "closed" when the helper closed
        the connection without one."""
        try:
            return self.apply(["a.com"])
        except (EOFError, ConnectionResetError, BrokenPipeError):
            return "closed"

    def test_caller_with_another_uid_is_refused(self):
        if os.geteuid() == 0:
            self.start()
            # A caller that is not root and not allowed.
            self.assertEqual(as_nobody(self.refused_outcome), "closed")
            uid = 65534
        else:
            # Root and uid 4242 are allowed; this user is not.
            self.start("--allow-uid", "4242", allow_self=False)
            self.assertEqual(self.refused_outcome(), "closed")
            uid = os.geteuid()
        self.assertEqual(self.hosts_text(), ORIGINAL_HOSTS)
        code, err = self.stop()
        self.assertEqual(code, 0)
        self.assertIn("refused a connection from uid %d" % uid, err)

    def test_allowed_uid_is_served(self):
        if os.geteuid() != 0:
            self.start("--allow-uid", str(os.geteuid()), allow_self=False)
            self.assertEqual(self.apply(["a.com"]), {"ok": True})
            return
        self.start("--allow-uid", "65534")
        self.assertEqual(as_nobody(lambda: self.apply(["a.com"])), {"ok": True})
        self.assertIn("0.0.0.0 a.com\n", self.hosts_text())

    def test_start_up_errors(self):
        cases = [
            (["--allow-uid", "bob"], 2, 'error: --allow-uid: not a user id: "bob"'),
            (["--frobnicate"], 2, 'error: unknown argument "--frobnicate"'),
            (["--socket"], 2, "error: --socket needs a value"),
            (["--socket", self.hosts], 1,
             "error: %s exists and is not a socket; not replacing it" % self.hosts),
        ]
        for args, code, message in cases:
            p = subprocess.run([HELPER, *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, code, p.stderr)
            self.assertEqual(p.stderr.splitlines()[0], message)
        self.assertEqual(self.hosts_text(), ORIGINAL_HOSTS)

        # A second helper on a live socket is refused; the first keeps serving.
        self.start()
        p = subprocess.run([HELPER, "--hosts-file", self.hosts, "--socket", self.socket],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.strip(), "error: another helper is already serving " + self.socket)
        self.assertEqual(self.apply(["a.com"]), {"ok": True})

        help_run = subprocess.run([HELPER, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(help_run.returncode, 0)
        self.assertTrue(help_run.stdout.startswith("Usage: vellumtide-helper"))


if __name__ == "__main__":
    unittest.main()
