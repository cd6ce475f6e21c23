"""Running the real agent in a throw-away HOME, for the end-to-end tests.

`AgentSandbox` makes a temporary HOME, starts build/bin/vellumtided there with
a clean environment, collects its standard output line by line and stops it
with a signal. Nothing outside the temporary directory is touched.
"""

import json
import os
import queue
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

SOURCE_DIR = os.environ.get("VT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("VT_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
AGENT = os.path.abspath(os.path.join(BINARY_DIR, "bin", "vellumtided"))

DATA_REL = os.path.join("Library", "Application Support", "VellumTide")
KEYCHAIN_REL = os.path.join(".local", "share", "vellumtide", "keychain")
SERVICE_PREFIX = "com%2Evellumtide%2Eagent."

# Generous: a safety net on a busy machine, not a measured limit.
WAIT_S = 60

# Variables of ours that must not leak in from the caller's environment.
OWN_VARS = ("VELLUMTIDE_ENV", "VELLUMTIDE_LOG", "NO_COLOR", "VELLUMTIDE_DB_PATH",
            "VELLUMTIDE_SOCKET", "VELLUMTIDE_KEYCHAIN_DIR", "VELLUMTIDE_HELPER_SOCKET",
            "VELLUMTIDE_HOSTS_FILE",
            "VELLUMTIDE_PHONE_PORT", "VELLUMTIDE_PHONE_KEEPALIVE_S", "VELLUMTIDE_SITE_URL",
            "VELLUMTIDE_SITE_KEY", "VELLUMTIDE_RELAY_URL")

# The web site's feeds go to a loopback port nobody serves (port 1 needs
# root to bind), so that a test agent never looks up the built-in address.
NO_SITE_URL = "http://127.0.0.1:1"
# The relay registration likewise, unless a test names its own relay.
NO_RELAY_URL = "http://127.0.0.1:1"

HELPER = os.path.abspath(os.path.join(BINARY_DIR, "bin", "vellumtide-helper"))


def write_helper_unit(path, program=HELPER):
    """Writes a stand-in for the helper's system unit at `path`, running
    `program`. The tool counts the helper as installed when the unit it is
    pointed at (VELLUMTIDE_HELPER_UNIT) names a program that exists."""
    with open(path, "w") as f:
        f.write("[Service]\nExecStart=%s --allow-uid %d\n" % (program, os.getuid()))
    return path


def _project_version():
    """The version the build was configured with (CTest passes it), else
    the one the source tree's CMakeLists.txt declares."""
    if os.environ.get("VT_VERSION"):
        return os.environ["VT_VERSION"]
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)


# The version both programs report.
VERSION = _project_version()


def assert_built(*programs):
    """Fails (never skips) when a program under test is missing: a suite
    that quietly skips everything would pass without testing anything."""
    missing = [p for p in programs if not os.access(p, os.X_OK)]
    if missing:
        raise AssertionError("not built: " + ", ".join(missing))


def poll_until(predicate, what, limit=WAIT_S, step=0.02):
    """Calls `predicate` every `step` seconds until it gives a true value,
    and returns that; raises when `limit` seconds pass first."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def start_helper_process(hosts_file, socket_path):
    """Starts vellumtide-helper on `socket_path`, editing `hosts_file`;
    returns the process once it serves."""
    args = [HELPER, "--hosts-file", hosts_file, "--socket", socket_path]
    if os.geteuid() != 0:
        args += ["--allow-uid", str(os.geteuid())]
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + WAIT_S
    while not os.path.exists(socket_path):
        if p.poll() is not None or time.monotonic() > deadline:
            p.kill()
            p.wait()
            raise AssertionError("vellumtide-helper did not start")
        time.sleep(0.02)
    return p


def blocked_domains(hosts_text):
    """The domains inside the helper's block, in order."""
    lines = hosts_text.splitlines()
    if "# BEGIN vellumtide" not in lines:
        return []
    block = lines[lines.index("# BEGIN vellumtide") + 1:lines.index("# END vellumtide")]
    return [l.split(" ", 1)[1] for l in block if l.startswith("0.0.0.0 ")]


def frame(body):
    """A control frame: length prefix, then the bytes given or the object as
    compact JSON (as the tool sends it)."""
    if not isinstance(body, bytes):
        body = json.dumps(body, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


def recv_exact(sock, n):
    """Exactly n bytes, or None when the peer closed first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    """One length-prefixed body, or None when the peer closed first."""
    prefix = recv_exact(sock, 4)
    if prefix is None:
        return None
    return recv_exact(sock, struct.unpack(">I", prefix)[0])


def connect_unix(path, timeout=WAIT_S):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.connect(path)
    except BaseException:
        s.close()
        raise
    return s


def control_request(path, obj, timeout=WAIT_S):
    """One control request on its own connection; the reply object, or None
    when the agent closed the connection without a reply."""
    with connect_unix(path, timeout) as s:
        s.sendall(frame(obj))
        body = read_frame(s)
        return None if body is None else json.loads(body)


class UnixServer:
    """A listening Unix socket at `path` that calls handle(conn) on a thread
    of its own for each connection, until close()."""

    def __init__(self, path, handle):
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(path)
        self._listener.listen(16)
        self._thread = threading.Thread(target=self._accept, args=(handle,), daemon=True)
        self._thread.start()

    def _accept(self, handle):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    def close(self):
        """Stops accepting and ends the accept thread before the descriptor
        is closed. A bare close() would leave that thread blocked in accept()
        (closing does not wake it) or, caught just before the call, accepting
        on whatever socket next takes the same descriptor number: the next
        test's listener, whose connection then goes to this server."""
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes accept() with EINVAL
        except OSError:
            pass
        self._thread.join(WAIT_S)
        if self._thread.is_alive():
            raise AssertionError("accept thread still running after shutdown")
        self._listener.close()


def serve_unix(path, handle):
    """Serves the Unix socket `path` (see UnixServer); returns the server."""
    return UnixServer(path, handle)


class TimedLines:
    """A process's standard output, each line kept with its arrival time, for
    tests of how often something is logged."""

    def __init__(self, stream):
        self._lines = []  # (arrival time, text)
        self._seen = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self._seen:
                self._lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
                self._seen.notify_all()

    def matching(self, text):
        """The (arrival time, line) pairs so far whose line contains `text`."""
        with self._seen:
            return [(t, l) for t, l in self._lines if text in l]

    def wait_until(self, predicate, timeout=WAIT_S):
        """Waits until predicate(lines) holds for the (time, text) pairs so
        far; returns whether it did in time."""
        with self._seen:
            return self._seen.wait_for(lambda: predicate(self._lines), timeout=timeout)

    def wait_for(self, text, count=1):
        """Waits for `count` lines containing `text`; returns the arrival
        times of all such lines, or raises."""
        if not self.wait_until(lambda lines: sum(text in l for _, l in lines) >= count):
            with self._seen:
                got = [l for _, l in self._lines]
            raise AssertionError("no line with %r in %r" % (text, got))
        return [t for t, _ in self.matching(text)]


def start_agent_with_fd_limit(test, box, limit):
    """Starts the agent of `box` allowed at most `limit` open descriptors and
    has `test` stop it at the end; returns its output as TimedLines."""
    proc = subprocess.Popen(
        [AGENT], env=box.env(), cwd=box.root, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    test.addCleanup(proc.stdout.close)
    test.addCleanup(proc.wait)
    test.addCleanup(proc.kill)
    return TimedLines(proc.stdout)


class AgentProcess:
    """One running agent; its standard output arrives line by line."""

    def __init__(self, env, cwd, wrapper=()):
        self.lines = []
        self._queue = queue.Queue()
        # A wrapper (argv prefix) must exec the agent, so that signals reach it.
        self.proc = subprocess.Popen([*wrapper, AGENT], env=env, cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self._queue.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self._queue.put(None)

    def wait_for_line(self, text, timeout=WAIT_S):
        """Waits for a line containing `text`; returns it or raises."""
        for line in self.lines:
            if text in line:
                return line
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line with %r; got %r" % (text, self.lines))
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                self._queue.put(None)
                raise AssertionError("agent ended without %r; got %r" % (text, self.lines))
            self.lines.append(line)
            if text in line:
                return line

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` and waits for the end; returns (status, stderr)."""
        self.proc.send_signal(sig)
        return self.finish()

    def finish(self):
        """Waits for the process to end on its own; returns (status, stderr)."""
        try:
            status = self.proc.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self._reader.join(timeout=WAIT_S)
        while True:
            line = self._queue.get()
            if line is None:
                break
            self.lines.append(line)
        err = self.proc.stderr.read().decode("utf-8", "replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class AgentSandbox:
    """A temporary HOME and the paths the agent uses inside it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vt-e2e-")
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        self._running = []
        self._helpers = []

    @property
    def data_dir(self):
        return os.path.join(self.home, DATA_REL)

    @property
    def db_path(self):
        return os.path.join(self.data_dir, "state.sqlite")

    @property
    def keychain_dir(self):
        return os.path.join(self.home, KEYCHAIN_REL)

    @property
    def helper_socket(self):
        return os.path.join(self.root, "helper.sock")

    @property
    def hosts_file(self):
        return os.path.join(self.root, "hosts")

    def start_helper(self):
        """Starts vellumtide-helper on the sandbox socket, editing the
        sandbox hosts file; returns the process once it serves."""
        p = start_helper_process(self.hosts_file, self.helper_socket)
        self._helpers.append(p)
        return p

    def item_path(self, account):
        return os.path.join(self.keychain_dir, SERVICE_PREFIX + account)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in OWN_VARS}
        env["HOME"] = self.home
        env["NO_COLOR"] = "1"
        # The agent only ever reaches the sandbox's helper, never a real one.
        env["VELLUMTIDE_HELPER_SOCKET"] = self.helper_socket
        # ...and reads the block of the sandbox's hosts file at start-up.
        env["VELLUMTIDE_HOSTS_FILE"] = self.hosts_file
        # The phones' listener on a port of the system's choosing, so that
        # agents of tests running side by side never contend for one.
        env["VELLUMTIDE_PHONE_PORT"] = "0"
        env["VELLUMTIDE_SITE_URL"] = NO_SITE_URL
        env["VELLUMTIDE_RELAY_URL"] = NO_RELAY_URL
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def start(self, cwd=None, wrapper=(), **extra):
        p = AgentProcess(self.env(**extra), cwd or self.root, wrapper)
        self._running.append(p)
        return p

    def run_until_ready_and_stop(self, sig=signal.SIGTERM, **extra):
        """One start to readiness and a stop; returns (process, status, stderr)."""
        p = self.start(**extra)
        p.wait_for_line("vellumtided ready")
        status, err = p.stop(sig)
        return p, status, err

    def cleanup(self):
        for p in self._running:
            p.kill()
        for h in self._helpers:
            if h.poll() is None:
                h.terminate()
            h.wait()
        shutil.rmtree(self.root, ignore_errors=True)
