"""End-to-end tests of the tool's installation and maintenance commands:
setup, uninstall, the IDE hooks, pair, doctor, logs, version and update.

Each test runs the real `vellumtide` in a sandbox: a temporary HOME, a PATH
that holds only fake `launchctl`, `systemctl`, `brew`, `ps` and `tail`
programs (they record their arguments and answer as told) and, where needed,
a fake agent on a Unix socket that returns canned replies. The launchd tests
choose launchd with VELLUMTIDE_SERVICE_MANAGER; the others get the build's
own service manager, systemd.
"""

import json
import os
import shlex
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import VERSION, poll_until, read_frame  # noqa: E402

BINARY_DIR = os.environ.get("VT_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE_DIR = os.environ.get("VT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
TOOL = os.path.join(BINARY_DIR, "bin", "vellumtide")
TEMPLATE = os.path.join(SOURCE_DIR, "distribution", "com.vellumtide.agent.plist")
UNIT_TEMPLATE = os.path.join(SOURCE_DIR, "distribution", "vellumtided.service")

TICK = "\x1b[32m\u2713\x1b[0m"
CROSS = "\x1b[31m\u2717\x1b[0m"
UID = os.getuid()

# One fake for every outside program. It appends {"prog", "args"} to
# $FAKE_LOG and then behaves as the environment says:
#   FAKE_<PROG>_<SUB>_EXIT / _STDERR, else FAKE_<PROG>_EXIT / _STDERR, where
#   SUB is the first argument that is not an option ("daemon-reload" gives
#   DAEMON_RELOAD);
#   FAKE_<PROG>_STDOUT_FILE: a file whose bytes go to standard output.
FAKE_PROGRAM = r"""#!/usr/bin/python3
import json, os, sys
prog = os.path.basename(sys.argv[0]).upper()
args = sys.argv[1:]
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write(json.dumps({"prog": prog.lower(), "args": args}) + "\n")
sub = next((a for a in args if not a.startswith("-")), "").upper().replace("-", "_")
def setting(name, default):
    return os.environ.get(f"FAKE_{prog}_{sub}_{name}", os.environ.get(f"FAKE_{prog}_{name}", default))
out = os.environ.get(f"FAKE_{prog}_STDOUT_FILE")
if out:
    with open(out, "rb") as f:
        sys.stdout.buffer.write(f.read())
sys.stderr.write(setting("STDERR", ""))
sys.exit(int(setting("EXIT", "0")))
"""


class FakeAgent:
    """A control-socket server: framed JSON in, canned framed JSON out.

    replies maps a request's "cmd" to a reply object, to "hang" (never
    answer; hung_s records how long each such client stayed) or to "close"
    (close without a reply)."""

    def __init__(self, path, replies):
        self.path = path
        self.replies = replies
        self.requests = []
        self.hung_s = []
        self.stop = threading.Event()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(16)
        self.server.settimeout(0.1)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            try:
                body = read_frame(conn)
                if body is None:
                    return
                request = json.loads(body)
            except (OSError, ValueError):
                return
            arrived = time.monotonic()
            self.requests.append(request)
            reply = self.replies.get(request.get("cmd"), {"ok": False, "error": "unexpected"})
            if reply == "hang":
                conn.settimeout(30)
                try:
                    conn.recv(1)  # returns when the client gives up and closes
                except OSError:
                    return
                self.hung_s.append(time.monotonic() - arrived)
                return
            if reply == "close":
                return
            body = json.dumps(reply).encode()
            conn.sendall(struct.pack(">I", len(body)) + body)

    def close(self):
        self.stop.set()
        self.server.close()
        self.thread.join(5)
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


class FakeHelperSocket:
    """Something listening on the helper's socket, as a running helper does.
    close() leaves the socket file behind, as a killed helper does."""

    def __init__(self, path):
        if os.path.lexists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)  # for the tool run as another user
        self.sock.listen(16)

    def close(self):
        self.sock.close()


class Sandbox(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vt-cli-")
        self.addCleanup(shutil.rmtree, self.root, True)
        # An ampersand in HOME shows that values put into the plist are escaped.
        self.home = os.path.join(self.root, "home&co")
        os.makedirs(self.home)
        self.fakes = os.path.join(self.root, "fakes")
        os.makedirs(self.fakes)
        self.fake_log = os.path.join(self.root, "fake.log")
        self.socket_path = os.path.join(self.root, "agent.sock")
        self.helper_socket = os.path.join(self.root, "helper.sock")
        self.agent = None
        self.env = {
            "HOME": self.home,
            "PATH": self.fakes,
            "FAKE_LOG": self.fake_log,
            "VELLUMTIDE_SOCKET": self.socket_path,
            "VELLUMTIDE_HELPER_PLIST": os.path.join(self.root, "no-helper.plist"),
            "VELLUMTIDE_HELPER_PROGRAM": os.path.join(self.root, "no-helper"),
            "VELLUMTIDE_HELPER_UNIT": os.path.join(self.root, "no-helper.service"),
            # doctor tries the helper's socket: never the machine's own.
            "VELLUMTIDE_HELPER_SOCKET": self.helper_socket,
            "LC_ALL": "C.UTF-8",
        }
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if var in os.environ:
                self.env[var] = os.environ[var]

    def tearDown(self):
        if self.agent:
            self.agent.close()

    # -- helpers ---------------------------------------------------------

    def fake(self, *names):
        for name in names:
            path = os.path.join(self.fakes, name)
            with open(path, "w") as f:
                f.write(FAKE_PROGRAM)
            os.chmod(path, 0o755)

    def start_agent(self, replies):
        self.agent = FakeAgent(self.socket_path, replies)
        return self.agent

    def listen_helper(self):
        helper = FakeHelperSocket(self.helper_socket)
        self.addCleanup(helper.close)
        return helper

    def calls(self, prog=None):
        if not os.path.exists(self.fake_log):
            return []
        with open(self.fake_log) as f:
            entries = [json.loads(line) for line in f]
        return [e["args"] for e in entries if prog is None or e["prog"] == prog]

    def run_tool(self, *args, tool=TOOL, env=None, timeout=30, uid=None):
        full_env = dict(self.env)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        as_user = {} if uid is None else {"user": uid, "group": uid, "extra_groups": []}
        return subprocess.run([tool, *args], env=full_env, capture_output=True, timeout=timeout,
                              **as_user)

    def out(self, result):
        return result.stdout.decode()

    def err(self, result):
        return result.stderr.decode()

    def write(self, path, text, mode=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path, mode)

    def read(self, path):
        with open(path) as f:
            return f.read()

    @property
    def claude_settings(self):
        return os.path.join(self.home, ".claude", "settings.json")

    @property
    def plist(self):
        return os.path.join(self.home, "Library/LaunchAgents/com.vellumtide.agent.plist")


class InstalledToolSandbox(Sandbox):
    def setUp(self):
        super().setUp()
        # The tool installed as a package would be: bin/ with both programs,
        # the templates in ../distribution/.
        self.app = os.path.join(self.root, "app")
        self.bin = os.path.join(self.app, "bin")
        os.makedirs(self.bin)
        self.tool = os.path.join(self.bin, "vellumtide")
        shutil.copy2(TOOL, self.tool)
        self.agent_path = os.path.join(self.bin, "vellumtided")
        self.write(self.agent_path, "#!/bin/sh\n", 0o755)
        os.makedirs(os.path.join(self.app, "distribution"))
        shutil.copy(TEMPLATE, os.path.join(self.app, "distribution"))
        shutil.copy(UNIT_TEMPLATE, os.path.join(self.app, "distribution"))
        os.makedirs(os.path.join(self.home, ".claude"))

    def setup_head(self):
        return ("vellumtide setup\n\n  step 1/4  checking binaries...\n"
                f"  {TICK}  vellumtide        {self.tool}\n"
                f"  {TICK}  vellumtided       {self.agent_path}\n\n")

    def hooks_part(self):
        return ("  step 3/4  installing IDE hooks...\n"
                f"  {TICK} Claude Code  {self.claude_settings}\n"
                "  Cursor       not found (~/.cursor/settings.json)\n\n"
                "1 hook(s) installed. Restart your IDE for hooks to take effect.\n\n"
                "  step 4/4  done.\n")

    # The end of setup when the service manager did not take the agent.
    NOT_STARTED = ("  run 'vellumtide pair' to connect your iPhone (optional)\n"
                   "  the agent was not started: start it by hand as the README says\n"
                   "  (\"Setup, IDE hooks, doctor and logs\"), then run 'vellumtide status'\n")


class SetupTest(InstalledToolSandbox):
    def setUp(self):
        super().setUp()
        self.env["VELLUMTIDE_SERVICE_MANAGER"] = "launchd"
        self.fake("launchctl")

    def expected_plist(self):
        def esc(s):
            return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                    .replace('"', "&quot;").replace("'", "&apos;"))
        text = self.read(TEMPLATE)
        return text.replace("__VELLUMTIDED_PATH__", esc(self.agent_path)).replace("__HOME__", esc(self.home))

    def test_setup_renders_plist_loads_it_and_installs_hooks(self):
        r = self.run_tool("setup", tool=self.tool)
        self.assertEqual(r.returncode, 0, self.err(r))
        self.assertEqual(self.out(r), self.setup_head() +
                         "  step 2/4  installing LaunchAgent...\n"
                         f"  {TICK}  plist installed   {self.plist}\n"
                         f"  {TICK}  agent loaded      com.vellumtide.agent\n\n" +
                         self.hooks_part() +
                         "  run 'vellumtide pair' to connect your iPhone (optional)\n"
                         "  run 'vellumtide status' to verify the agent is running\n")
        self.assertEqual(self.err(r), "")
        self.assertEqual(self.read(self.plist), self.expected_plist())
        self.assertIn("&amp;co/Library/Logs/VellumTide/agent.log", self.read(self.plist))
        self.assertTrue(os.path.isdir(os.path.join(self.home, "Library/Logs/VellumTide")))
        self.assertEqual(self.calls("launchctl"), [
            ["bootout", f"gui/{UID}/com.vellumtide.agent"],
            ["bootstrap", f"gui/{UID}", self.plist],
        ])
        self.assertIn("vellumtide _hook session-start", self.read(self.claude_settings))

    def test_launchctl_outcomes_never_stop_setup(self):
        cases = [
            # (env for the fakes, expected line after "plist installed")
            ({"FAKE_LAUNCHCTL_BOOTSTRAP_EXIT": "5",
              "FAKE_LAUNCHCTL_BOOTSTRAP_STDERR": "Bootstrap failed: 5: service already loaded\n"},
             f"  {TICK}  agent loaded      com.vellumtide.agent (already running)\n"),
            ({"FAKE_LAUNCHCTL_BOOTSTRAP_EXIT": "5",
              "FAKE_LAUNCHCTL_BOOTSTRAP_STDERR": "  Bootstrap failed: 5: Input/output error\n\n"},
             f"  {CROSS}  launchctl bootstrap failed: Bootstrap failed: 5: Input/output error\n"),
            # bootout failing (nothing loaded yet) is ignored
            ({"FAKE_LAUNCHCTL_BOOTOUT_EXIT": "3", "FAKE_LAUNCHCTL_BOOTOUT_STDERR": "No such process"},
             f"  {TICK}  agent loaded      com.vellumtide.agent\n"),
        ]
        for env, line in cases:
            with self.subTest(env=env):
                r = self.run_tool("setup", tool=self.tool, env=env)
                self.assertEqual(r.returncode, 0, self.err(r))
                self.assertIn(f"  {TICK}  plist installed   {self.plist}\n" + line + "\n  step 3/4",
                              self.out(r))
                self.assertIn("  step 4/4  done.\n", self.out(r))

    def test_launchctl_missing_is_reported_and_hooks_still_installed(self):
        os.unlink(os.path.join(self.fakes, "launchctl"))
        r = self.run_tool("setup", tool=self.tool)
        self.assertEqual(r.returncode, 0, self.err(r))
        self.assertIn(f"  {CROSS}  launchctl bootstrap failed: ", self.out(r))
        self.assertIn("launchctl", self.out(r).split("bootstrap failed: ")[1].splitlines()[0])
        self.assertIn(self.hooks_part() + self.NOT_STARTED, self.out(r))

    def test_non_interactive_skips_the_launch_agent(self):
        r = self.run_tool("setup", "--non-interactive", tool=self.tool)
        self.assertEqual(r.returncode, 0, self.err(r))
        self.assertEqual(self.out(r), self.setup_head() +
                         "  step 2/4  skipped (brew manages the agent \u2014 run: brew services start "
                         "vellumtide/vellumtide/vellumtide)\n\n" + self.hooks_part())
        self.assertFalse(os.path.exists(self.plist))
        self.assertEqual(self.calls(), [])

    def test_missing_agent_binary_stops_before_anything_is_written(self):
        os.unlink(self.agent_path)
        r = self.run_tool("setup", tool=self.tool)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.out(r),
                         "vellumtide setup\n\n  step 1/4  checking binaries...\n"
                         f"  {TICK}  vellumtide        {self.tool}\n"
                         f"  {CROSS}  vellumtided       not found at {self.agent_path} \u2014 install "
                         "both binaries to the same directory\n")
        self.assertEqual(self.err(r), "Error: vellumtided binary missing\n")
        self.assertFalse(os.path.exists(self.plist))
        self.assertFalse(os.path.exists(self.claude_settings))
        self.assertEqual(self.calls(), [])

    def test_missing_template_lists_the_three_places(self):
        shutil.rmtree(os.path.join(self.app, "distribution"))
        r = self.run_tool("setup", tool=self.tool)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.err(r),
                         "Error: could not find com.vellumtide.agent.plist template; looked in: "
                         f"{self.bin}/com.vellumtide.agent.plist, "
                         f"{self.bin}/../distribution/com.vellumtide.agent.plist, "
                         f"{self.bin}/../../distribution/com.vellumtide.agent.plist\n")
        self.assertFalse(os.path.exists(self.claude_settings))

    def test_uninstall_without_agent_then_again(self):
        self.assertEqual(self.run_tool("setup", tool=self.tool).returncode, 0)
        settings_before = self.read(self.claude_settings)
        self.assertIn("vellumtide", settings_before)
        open(self.fake_log, "w").close()

        r = self.run_tool("uninstall", tool=self.tool)
        self.assertEqual(r.returncode, 0, self.err(r))
        self.assertEqual(self.out(r),
                         "vellumtide uninstall\n\n  stopping agent...\n"
                         f"  {TICK}  agent not running\n"
                         "  unloading LaunchAgent...\n"
                         f"  {TICK}  com.vellumtide.agent unloaded\n"
                         "  removing LaunchAgent plist...\n"
                         f"  {TICK}  {self.plist} removed\n"
                         "  removing IDE hooks...\n"
                         f"  {TICK}  Claude Code hooks removed\n\n"
                         "  vellumtide uninstalled. you may delete the binaries manually.\n")
        self.assertEqual(self.calls("launchctl"), [["bootout", f"gui/{UID}/com.vellumtide.agent"]])
        self.assertFalse(os.path.exists(self.plist))
        settings = json.loads(self.read(self.claude_settings))
        self.assertEqual(settings["hooks"], {})
        self.assertEqual(settings["_vellumtide_hook_schema"], "2.1")  # markers stay

        # Again, with launchctl failing: it says so, and still succeeds.
        r = self.run_tool("uninstall", tool=self.tool, env={
            "FAKE_LAUNCHCTL_EXIT": "3",
            "FAKE_LAUNCHCTL_STDERR": "Boot-out failed: 3: No such process\n"})
        self.assertEqual(r.returncode, 0)
        self.assertIn(f"  {CROSS}  launchctl bootout failed: Boot-out failed: 3: No such process\n",
                      self.out(r))
        self.assertNotIn("unloaded", self.out(r))
        self.assertIn(f"  {TICK}  plist not present\n", self.out(r))
        self.assertIn(f"  {TICK}  no Claude Code hooks present\n", self.out(r))

    def test_uninstall_stops_the_session_through_the_agent(self):
        block_stays = ("the block could not be lifted yet: helper rejected request: /etc/hosts "
                       "is a symbolic link; refusing to use it \u2014 the session is stopped, and "
                       "the block is lifted as soon as the helper accepts")
        cases = [
            ({"ok": True, "message": "session stopped"}, TICK, "session stopped"),
            ({"ok": False, "error": "no active session"}, TICK, "no active session"),
            # Any other refusal is the agent's reason, crossed.
            ({"ok": False, "error": block_stays}, CROSS, block_stays),
            ("close", TICK, "agent not running"),
        ]
        for reply, mark, line in cases:
            with self.subTest(line=line):
                agent = self.start_agent({"stop": reply})
                r = self.run_tool("uninstall", tool=self.tool)
                agent.close()
                self.agent = None
                self.assertEqual(r.returncode, 0)
                self.assertIn(f"  stopping agent...\n  {mark}  {line}\n", self.out(r))
                self.assertIn("vellumtide uninstalled.", self.out(r))
                self.assertEqual(agent.requests, [{"cmd": "stop"}])

    def test_uninstall_with_a_hanging_agent_gives_up_after_two_seconds(self):
        agent = self.start_agent({"stop": "hang"})
        start = time.monotonic()
        r = self.run_tool("uninstall", tool=self.tool)
        # It waits out the 2 s rather than giving up at once...
        self.assertGreaterEqual(time.monotonic() - start, 1.9)
        # ...and the bound covers the whole exchange: the tool leaves within
        # 2 s of its request arriving (plus slack for a busy machine).
        [stayed] = poll_until(lambda: agent.hung_s, "the tool to give up")
        self.assertLess(stayed, 2 + 1.5)
        self.assertEqual(r.returncode, 0)
        self.assertIn(f"  {TICK}  agent not running\n", self.out(r))
        self.assertIn("vellumtide uninstalled.", self.out(r))

    def test_uninstall_reports_unparsable_settings_and_leaves_them(self):
        self.write(self.claude_settings, "{ not json")
        r = self.run_tool("uninstall", tool=self.tool)
        self.assertEqual(r.returncode, 0)
        self.assertIn(f"  {CROSS}  could not edit Claude settings: ", self.out(r))
        self.assertEqual(self.read(self.claude_settings), "{ not json")


class HooksTest(Sandbox):
    def test_install_check_rollback_through_the_tool(self):
        original = '{\n  "model": "opus"\n}'
        self.write(self.claude_settings, original, 0o600)
        r = self.run_tool("install-hooks")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.claude_settings).st_mode), 0o600)
        backups = [n for n in os.listdir(os.path.dirname(self.claude_settings)) if ".backup." in n]
        self.assertEqual(len(backups), 1)
        self.assertRegex(backups[0], r"^settings\.json\.backup\.\d+$")
        # Its number is the time of the install, in whole seconds.
        self.assertLess(abs(int(backups[0].rsplit(".", 1)[1]) - time.time()), 120)

        r = self.run_tool("check-hooks")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.out(r), f"  {TICK} Claude Code   schema 2.1 (current)\n"
                                      "  -  Cursor        not installed\n")

        doc = json.loads(self.read(self.claude_settings))
        doc["_vellumtide_hook_schema"] = "1.9"
        self.write(self.claude_settings, json.dumps(doc))
        r = self.run_tool("check-hooks")
        self.assertEqual(r.returncode, 1)
        self.assertIn("schema 1.9 \u2014 expected 2.1 (run: vellumtide install-hooks)", self.out(r))

        self.write(self.claude_settings, "[")
        r = self.run_tool("check-hooks")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(self.err(r).startswith(f"Error: parsing {self.claude_settings}\n\nCaused by:\n"),
                        self.err(r))

        r = self.run_tool("rollback-hooks", "Claude")
        self.assertEqual(r.returncode, 0, self.err(r))
        self.assertEqual(self.read(self.claude_settings), original)
        backup = os.path.join(os.path.dirname(self.claude_settings), backups[0])
        self.assertEqual(self.out(r), f"  {TICK} Claude hooks rolled back from {backup}\n")

        r = self.run_tool("rollback-hooks", "vim")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.err(r), "Error: unknown agent 'vim'. try: claude, cursor\n")

    def test_two_installs_keep_both_backups(self):
        # Usually within one second: the second backup gets a free name and
        # the copy from before the tool survives.
        original = '{"SessionStart": "x", "hooks": {"SessionStart": "echo mine"}}'
        self.write(self.claude_settings, original)
        self.assertEqual(self.run_tool("install-hooks").returncode, 0)
        hooked = self.read(self.claude_settings)
        self.assertEqual(self.run_tool("install-hooks").returncode, 0)
        folder = os.path.dirname(self.claude_settings)
        backups = sorted(n for n in os.listdir(folder) if ".backup." in n)
        self.assertEqual(len(backups), 2, backups)
        contents = sorted(self.read(os.path.join(folder, n)) for n in backups)
        self.assertEqual(contents, sorted([original, hooked]))
        r = self.run_tool("rollback-hooks", "claude")
        self.assertEqual(r.returncode, 0, self.err(r))
        self.assertEqual(self.read(self.claude_settings), hooked)

    def test_installed_command_relays_the_session_id_as_one_argument(self):
        """The IDE runs the command through a shell; the quoted session id
        stays one argument whatever it holds, and an unset one is empty."""
        os.makedirs(os.path.dirname(self.claude_settings))
        self.assertEqual(self.run_tool("install-hooks").returncode, 0)
        doc = json.loads(self.read(self.claude_settings))
        command = doc["hooks"]["SessionStart"][0]["hooks"][0]["command"]
        self.assertEqual(command,
                         'vellumtide _hook session-start --source claude --id "$CLAUDE_SESSION_ID"')
        agent = self.start_agent({"hook": {"ok": True, "message": "hook received"}})
        env = dict(self.env)
        env["PATH"] = os.path.dirname(os.path.abspath(TOOL)) + ":" + self.fakes
        for session_id in ["abc-123", "a b; echo injected --source x", None]:
            run_env = dict(env)
            if session_id is not None:
                run_env["CLAUDE_SESSION_ID"] = session_id
            r = subprocess.run(["/bin/sh", "-c", command], env=run_env, capture_output=True,
                               timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(agent.requests[-1], {
                "cmd": "hook", "event": "session-start", "source": "claude",
                "ide_session_id": session_id if session_id is not None else ""})

    def test_hook_relay_outcomes(self):
        r = self.run_tool("_hook", "session-start", "--source", "cursor")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(self.err(r).startswith(
            "Error: cannot connect to vellumtided \u2014 is it running?\n"
            f"  socket: {self.socket_path}\n"), self.err(r))

        agent = self.start_agent({"hook": {"ok": False, "error": "unknown hook event: x\x1b[2J"}})
        r = self.run_tool("_hook", "x", "--source", "cursor")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.out(r), "")
        self.assertEqual(self.err(r), "vellumtide hook error: unknown hook event: x\ufffd[2J\n")
        self.assertEqual(agent.requests, [{"cmd": "hook", "event": "x", "source": "cursor"}])

        agent.replies["hook"] = {"ok": True, "message": "hook received"}
        r = self.run_tool("_hook", "session-end", "--source", "claude", "--id", "s1")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))


class PairTest(Sandbox):
    OFFER = "v2|q83vEjRWeJq8/w0bKjlIV2Z1hJOisbDP3u3+DRwrOkk=|3q2+7wAAQACAAAAAAAAAAQ=="

    def test_offer_is_shown_as_a_level_l_qr_code(self):
        self.start_agent({"pair": {"ok": True, "pairing_offer": self.OFFER}})
        r = self.run_tool("pair")
        self.assertEqual(r.returncode, 0, self.err(r))
        head = "\nScan this QR code in the VellumTide iOS app. Expires in 60 seconds.\n\n"
        text = self.out(r)
        self.assertTrue(text.startswith(head))
        self.assertTrue(text.endswith("\n") and not text.endswith("\n\n"))
        lines = text[len(head):-1].split("\n")
        glyphs = {" ": (0, 0), "\u2580": (1, 0), "\u2584": (0, 1), "\u2588": (1, 1)}
        rows = []
        for line in lines:
            self.assertEqual(len(line), 41)  # version 4: 33 modules + 2 x 4 quiet zone
            rows.append([glyphs[c][0] for c in line])
            rows.append([glyphs[c][1] for c in line])
        self.assertEqual(len(lines), 21)
        n = 33
        symbol = [row[4:4 + n] for row in rows[4:4 + n]]
        for y, row in enumerate(rows):
            for x, dark in enumerate(row):
                if not (4 <= x < 4 + n and 4 <= y < 4 + n):
                    self.assertEqual(dark, 0, (x, y))
        # Format information beside the top-left finder: level L, valid BCH.
        bits = 0
        for i in range(6):
            bits |= symbol[i][8] << i
        bits |= symbol[7][8] << 6 | symbol[8][8] << 7 | symbol[8][7] << 8
        for i in range(9, 15):
            bits |= symbol[8][14 - i] << i
        bits ^= 0x5412
        data = bits >> 10
        rem = data
        for _ in range(10):
            rem = (rem << 1) ^ ((rem >> 9) * 0x537)
        self.assertEqual((data << 10) | rem, bits)
        self.assertEqual(data >> 3, 1)  # L

    def test_refusals_and_missing_offer_fail(self):
        cases = [
            ({"ok": False, "error": "pairing is not available yet"},
             "Error: vellumtided error: pairing is not available yet\n"),
            ({"ok": False}, "Error: vellumtided error: pairing offer unavailable\n"),
            ({"ok": True}, "Error: agent did not return a pairing offer\n"),
        ]
        for reply, error in cases:
            with self.subTest(reply=reply):
                agent = self.start_agent({"pair": reply})
                r = self.run_tool("pair")
                agent.close()
                self.agent = None
                self.assertEqual(r.returncode, 1)
                self.assertEqual(self.out(r), "")
                self.assertEqual(self.err(r), error)


class DoctorTest(Sandbox):
    """doctor under launchd (the launch-mechanism lines name launchd's files
    and advice); SystemdDoctorTest covers the lines that differ on systemd."""
    TRIGGERS = [
        {"process": "claude", "enabled": True, "grace_s": 30},
        {"process": "Cursor", "enabled": True},     # never matches: names are lower-cased
        {"process": "code", "enabled": False},
        {"process": "devin", "enabled": False},
        {"process": "codex", "enabled": True},
        {"process": 7, "enabled": 1},
    ]
    PS = "/usr/local/bin/claude\n  /Applications/Cursor.app/Contents/MacOS/Cursor \r\ncode/\n"

    def setUp(self):
        super().setUp()
        self.fake("ps")
        self.write(os.path.join(self.root, "ps.out"), self.PS)
        self.env["FAKE_PS_STDOUT_FILE"] = os.path.join(self.root, "ps.out")
        self.env["VELLUMTIDE_SERVICE_MANAGER"] = "launchd"
        self.db = os.path.join(self.home, "Library/Application Support/VellumTide/state.sqlite")

    def install_everything(self):
        self.write(self.db, "")
        self.write(self.plist, "<plist/>")
        self.write(os.path.join(self.root, "no-helper"), "")
        os.makedirs(os.path.dirname(self.claude_settings))
        self.assertEqual(self.run_tool("install-hooks").returncode, 0)

    def test_healthy_installation(self):
        self.install_everything()
        self.start_agent({
            "status": {"ok": True, "status": {"state": "blocking_active", "mac_blocked": True,
                                              "disabled": False}},
            "list_triggers": {"ok": True, "data": self.TRIGGERS},
        })
        r = self.run_tool("doctor")
        self.assertEqual(self.err(r), "")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.out(r),
                         "vellumtide doctor\n"
                         f"  {TICK} vellumtided socket      {self.socket_path}\n"
                         f"  {TICK} agent responding        state: blocking_active\n"
                         f"  {TICK} launch mechanism        LaunchAgent\n"
                         f"  {TICK} hooks installed         {self.claude_settings}\n"
                         f"  {TICK} helper (mac blocking)   {self.root}/no-helper\n"
                         f"  {TICK} database                {self.db}\n"
                         "\n"
                         "trigger detection:\n"
                         f"  {TICK} claude          running\n"
                         "  \u00b7 Cursor          not running\n"
                         f"  {TICK} code            running (disabled \u2014 won't trigger)\n"
                         "  \u00b7 devin           not running (disabled)\n"
                         "  \u00b7 codex           not running\n"
                         "  \u00b7 -               not running (disabled)\n"
                         "\n")
        self.assertEqual(self.calls("ps"), [["ax", "-o", "comm="]])

    def test_brew_service_and_unknown_state(self):
        self.install_everything()
        self.write(os.path.join(self.home, "Library/LaunchAgents/homebrew.mxcl.vellumtide.plist"), "")
        self.start_agent({"status": {"ok": False, "error": "db error: locked"},
                          "list_triggers": {"ok": True, "data": []}})
        r = self.run_tool("doctor")
        self.assertEqual(r.returncode, 0)
        self.assertIn(f"  {TICK} agent responding        state: unknown\n"
                      f"  {TICK} launch mechanism        brew service\n", self.out(r))
        # An empty trigger list: the heading alone, no hints.
        self.assertTrue(self.out(r).endswith(f"{self.db}\n\ntrigger detection:\n\n"), self.out(r))

    def test_stopped_agent_with_plist(self):
        self.write(self.plist, "<plist/>")
        r = self.run_tool("doctor")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.out(r),
                         "vellumtide doctor\n"
                         f"  {CROSS} vellumtided socket      missing: {self.socket_path}\n"
                         f"  {CROSS} agent responding        cannot connect to vellumtided \u2014 is it"
                         f" running?\n  socket: {self.socket_path}\n"
                         f"  {CROSS} launch mechanism        installed but not running \u2014 run: brew "
                         "services start vellumtide/vellumtide/vellumtide\n"
                         f"  {CROSS} hooks installed         run: vellumtide install-hooks\n"
                         "  \u00b7  helper (mac blocking)   not installed \u2014 iOS shields handle blocking\n"
                         f"  {CROSS} database                missing: {self.db}\n"
                         "\n\n")
        self.assertEqual(self.calls("ps"), [])

    def test_hanging_agent_and_no_trigger_running(self):
        self.install_everything()
        agent = self.start_agent({"status": "hang", "list_triggers": "hang"})
        r = self.run_tool("doctor")
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"  {CROSS} agent responding        timed out\n"
                      f"  {CROSS} launch mechanism        installed but not running", self.out(r))
        self.assertTrue(self.out(r).endswith(f"{self.db}\n\n\n"))
        self.assertEqual([q["cmd"] for q in agent.requests], ["status", "list_triggers"])

        agent.close()
        self.agent = None
        self.start_agent({"status": {"ok": True, "status": {"state": "idle", "mac_blocked": False}},
                          "list_triggers": {"ok": True, "data": [{"process": "devin", "enabled": True}]}})
        r = self.run_tool("doctor")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(self.out(r).endswith(
            "trigger detection:\n"
            "  \u00b7 devin           not running\n\n"
            "  hint: open your coding agent and re-run `vellumtide doctor`.\n"
            "  if your agent is open and still shows 'not running', its\n"
            "  process name in `ps` may differ. check with:\n"
            "    ps ax -o comm= | grep -i <agent>\n\n"), self.out(r))


class LogsVersionUpdateTest(Sandbox):
    def setUp(self):
        super().setUp()
        self.fake("tail", "brew")
        self.log = os.path.join(self.home, "Library/Logs/VellumTide/agent.log")

    def test_logs_prints_what_tail_wrote(self):
        self.write(self.log, "whatever\n")
        canned = " INFO vellumtided: vellumtided ready\nno final line feed \xff"
        with open(os.path.join(self.root, "tail.out"), "wb") as f:
            f.write(canned.encode("latin-1"))
        r = self.run_tool("logs", env={"FAKE_TAIL_STDOUT_FILE": os.path.join(self.root, "tail.out"),
                                       "FAKE_TAIL_STDERR": "noise"})
        self.assertEqual((r.returncode, self.err(r)), (0, ""))
        self.assertEqual(r.stdout, canned[:-1].encode() + "\ufffd".encode())
        self.assertEqual(self.calls("tail"), [["-n", "100", self.log]])
        # A failing tail fails the command, with what it said.
        r = self.run_tool("logs", env={"FAKE_TAIL_STDOUT_FILE": os.path.join(self.root, "tail.out"),
                                       "FAKE_TAIL_STDERR": "noise\n", "FAKE_TAIL_EXIT": "1"})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, canned[:-1].encode() + "\ufffd".encode())
        self.assertEqual(self.err(r), "Error: tail exited with status 1\n\nCaused by:\n    noise\n")

    def use_real_tail(self):
        os.unlink(os.path.join(self.fakes, "tail"))
        os.symlink(shutil.which("tail"), os.path.join(self.fakes, "tail"))

    def test_logs_with_a_directory_at_the_log_path(self):
        self.use_real_tail()
        os.makedirs(self.log)
        r = self.run_tool("logs")
        self.assertEqual((r.returncode, self.out(r)), (1, ""))
        # tail's own words (their quotes follow the locale) come beneath.
        self.assertTrue(self.err(r).startswith(
            "Error: tail exited with status 1\n\nCaused by:\n    tail: error reading "), self.err(r))
        self.assertTrue(self.err(r).endswith(": Is a directory\n"), self.err(r))

    def test_logs_follow_into_a_reader_that_goes_away(self):
        # `vellumtide logs --follow | head -1`: the reader leaves after a line.
        self.use_real_tail()
        self.write(self.log, "".join("line %d\n" % i for i in range(20)))
        tool = subprocess.Popen([TOOL, "logs", "--follow"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(tool.stdout.readline(), b"line 10\n")
            tool.stdout.close()
            # Whatever tail does next, its next line meets the closed pipe.
            with open(self.log, "a") as f:
                f.write("one more\n")
            status = tool.wait(timeout=30)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
        err = tool.stderr.read().decode()
        tool.stderr.close()
        self.assertEqual((status, err), (0, ""))

    def test_logs_follow(self):
        self.write(self.log, "")
        r = self.run_tool("logs", "--follow")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.calls("tail"), [["-f", self.log]])
        r = self.run_tool("logs", "--follow", env={"FAKE_TAIL_EXIT": "3"})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.err(r), "Error: tail exited with status 3\n")

    def test_logs_without_a_log_file(self):
        r = self.run_tool("logs")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.err(r), "Error: log file not found. checked:\n"
                                      "  /opt/homebrew/var/log/vellumtide/agent.log\n"
                                      "  /usr/local/var/log/vellumtide/agent.log\n"
                                      f"  {self.log}\n")
        os.unlink(os.path.join(self.fakes, "tail"))
        self.write(self.log, "")
        r = self.run_tool("logs")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(self.err(r).startswith("Error: failed to start tail: "), self.err(r))

    def test_version(self):
        r = self.run_tool("version")
        self.assertEqual((r.returncode, self.out(r)), (0, f"cli     {VERSION}\n"))
        agent = self.start_agent({"get_version": {"ok": True, "data": {"agent": "0.1.19"}}})
        r = self.run_tool("version")
        self.assertEqual(self.out(r), f"cli     {VERSION}\nagent   0.1.19\n")
        agent.replies["get_version"] = {"ok": True, "data": {"agent": 3}}
        self.assertEqual(self.out(self.run_tool("version")), f"cli     {VERSION}\n")
        agent.replies["get_version"] = "hang"
        r = self.run_tool("version")
        self.assertEqual((r.returncode, self.out(r)), (0, f"cli     {VERSION}\nagent   (not running)\n"))

    def status_reply(self, latest, behind, critical):
        return {"ok": True, "status": {"state": "idle", "mac_blocked": False, "disabled": False,
                                       "update": {"latest": latest, "is_behind": behind,
                                                  "critical": critical}}}

    def test_update(self):
        upgraded = ("running brew upgrade vellumtide...\n"
                    "vellumtide updated successfully.\n"
                    "restart the agent with:\n"
                    "  brew services restart vellumtide/vellumtide/vellumtide\n")
        # No agent: straight to brew.
        r = self.run_tool("update")
        self.assertEqual((r.returncode, self.out(r)), (0, upgraded))
        self.assertEqual(self.calls("brew"), [["upgrade", "vellumtide"]])

        # Failing brew is a failure, not "already up to date".
        r = self.run_tool("update", env={"FAKE_BREW_EXIT": "1"})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.out(r), "running brew upgrade vellumtide...\n")
        self.assertEqual(self.err(r), "Error: brew upgrade vellumtide failed (exit status 1)\n")

        agent = self.start_agent({"status": self.status_reply("0.2.0", True, True)})
        r = self.run_tool("update")
        self.assertEqual(self.out(r), f"update available (CRITICAL): v{VERSION} \u2192 v0.2.0\n" + upgraded)
        agent.replies["status"] = self.status_reply("0.2.0", True, False)
        r = self.run_tool("update")
        self.assertEqual(self.out(r), f"update available: v{VERSION} \u2192 v0.2.0\n" + upgraded)

        open(self.fake_log, "w").close()
        agent.replies["status"] = self.status_reply(VERSION, False, False)
        r = self.run_tool("update")
        self.assertEqual((r.returncode, self.out(r)),
                         (0, f"already up to date (current v{VERSION}, latest v{VERSION}).\n"))
        self.assertEqual(self.calls("brew"), [])

        os.unlink(os.path.join(self.fakes, "brew"))
        agent.replies["status"] = {"ok": False, "error": "x"}
        r = self.run_tool("update")
        self.assertEqual((r.returncode, self.out(r)), (0,
                         "running brew upgrade vellumtide...\n"
                         "homebrew not found or vellumtide not installed via brew.\n"
                         "visit https://www.vellumtide.invalid for manual update instructions.\n"))


class SystemdSetupTest(InstalledToolSandbox):
    """setup and uninstall with a systemd user unit, the build's own service
    manager here: the same lines, naming the unit and systemctl."""

    RELOAD = ["--user", "daemon-reload"]
    ENABLE = ["--user", "enable", "vellumtided.service"]
    RESTART = ["--user", "restart", "vellumtided.service"]
    DISABLE = ["--user", "disable", "--now", "vellumtided.service"]

    def setUp(self):
        super().setUp()
        self.fake("systemctl")
        self.unit = os.path.join(self.home, ".config/systemd/user/vellumtided.service")

    def expected_unit(self):
        return (self.read(UNIT_TEMPLATE).replace("__VELLUMTIDED_PATH__", self.agent_path)
                .replace("__HOME__", self.home))

    def test_setup_renders_the_unit_enables_it_and_installs_hooks(self):
        r = self.run_tool("setup", tool=self.tool)
        self.assertEqual(r.returncode, 0, self.err(r))
        self.assertEqual(self.out(r), self.setup_head() +
                         "  step 2/4  installing user unit...\n"
                         f"  {TICK}  unit installed    {self.unit}\n"
                         f"  {TICK}  agent loaded      vellumtided.service\n\n" +
                         self.hooks_part() +
                         "  run 'vellumtide pair' to connect your iPhone (optional)\n"
                         "  run 'vellumtide status' to verify the agent is running\n")
        self.assertEqual(self.err(r), "")
        with open(self.unit, "rb") as f:
            self.assertEqual(f.read(), self.expected_unit().encode())
        # Its output goes to the log file that `logs` reads.
        log = os.path.join(self.home, "Library/Logs/VellumTide/agent.log")
        self.assertIn(f"\nStandardOutput=append:{log}\n", self.read(self.unit))
        self.assertTrue(os.path.isdir(os.path.dirname(log)))
        self.assertFalse(os.path.exists(self.plist))
        # restart, not start: a re-run after an upgrade replaces a running agent.
        self.assertEqual(self.calls("systemctl"), [self.RELOAD, self.ENABLE, self.RESTART])
        self.assertEqual(self.calls("launchctl"), [])
        self.assertIn("vellumtide _hook session-start", self.read(self.claude_settings))

    def test_systemctl_failures_are_reported_and_setup_goes_on(self):
        no_bus = "Failed to connect to bus: No medium found\n"
        cases = [
            # (env for the fake, expected line after "unit installed", systemctl calls)
            ({"FAKE_SYSTEMCTL_DAEMON_RELOAD_EXIT": "1", "FAKE_SYSTEMCTL_DAEMON_RELOAD_STDERR": no_bus},
             f"  {CROSS}  systemctl --user daemon-reload failed: "
             "Failed to connect to bus: No medium found\n",
             [self.RELOAD]),
            ({"FAKE_SYSTEMCTL_ENABLE_EXIT": "1",
              "FAKE_SYSTEMCTL_ENABLE_STDERR": "Failed to enable unit: Unit file is masked.\n"},
             f"  {CROSS}  systemctl --user enable failed: Failed to enable unit: Unit file is masked.\n",
             [self.RELOAD, self.ENABLE]),
            ({"FAKE_SYSTEMCTL_ENABLE_EXIT": "4"},
             f"  {CROSS}  systemctl --user enable failed: exit status 4\n",
             [self.RELOAD, self.ENABLE]),
            ({"FAKE_SYSTEMCTL_RESTART_EXIT": "1",
              "FAKE_SYSTEMCTL_RESTART_STDERR": "Job for vellumtided.service failed.\n"},
             f"  {CROSS}  systemctl --user restart failed: Job for vellumtided.service failed.\n",
             [self.RELOAD, self.ENABLE, self.RESTART]),
        ]
        for env, line, calls in cases:
            with self.subTest(line=line):
                open(self.fake_log, "w").close()
                r = self.run_tool("setup", tool=self.tool, env=env)
                self.assertEqual(r.returncode, 0, self.err(r))
                self.assertIn(f"  {TICK}  unit installed    {self.unit}\n" + line + "\n" +
                              self.hooks_part() + self.NOT_STARTED, self.out(r))
                self.assertEqual(self.calls("systemctl"), calls)

    def test_missing_systemctl_is_reported_as_a_failed_run(self):
        os.unlink(os.path.join(self.fakes, "systemctl"))
        r = self.run_tool("setup", tool=self.tool)
        self.assertEqual(r.returncode, 0, self.err(r))
        self.assertIn(f"  {TICK}  unit installed    {self.unit}\n"
                      f"  {CROSS}  systemctl --user daemon-reload failed: failed to start systemctl: ",
                      self.out(r))
        self.assertIn(self.hooks_part(), self.out(r))
        self.assertEqual(self.read(self.unit), self.expected_unit())

    def test_uninstall_disables_deletes_the_unit_and_reloads(self):
        no_bus = "Failed to connect to bus: No medium found\n"
        removed = f"  removing user unit file...\n  {TICK}  {self.unit} removed\n"
        cases = [
            # (env for the fake, the lines of the unit's steps, systemctl calls)
            ({},
             "  unloading user unit...\n"
             f"  {TICK}  vellumtided.service unloaded\n" + removed +
             f"  {TICK}  service manager reloaded\n",
             [self.DISABLE, self.RELOAD]),
            # The manager is asked to forget the unit even when it could not
            # stop it, and a failed reload is said as the other steps' are.
            ({"FAKE_SYSTEMCTL_EXIT": "1", "FAKE_SYSTEMCTL_STDERR": no_bus},
             "  unloading user unit...\n"
             f"  {CROSS}  systemctl --user disable failed: Failed to connect to bus: "
             "No medium found\n" + removed +
             f"  {CROSS}  systemctl --user daemon-reload failed: Failed to connect to bus: "
             "No medium found\n",
             [self.DISABLE, self.RELOAD]),
            ({"FAKE_SYSTEMCTL_DAEMON_RELOAD_EXIT": "1"},
             "  unloading user unit...\n"
             f"  {TICK}  vellumtided.service unloaded\n" + removed +
             f"  {CROSS}  systemctl --user daemon-reload failed: exit status 1\n",
             [self.DISABLE, self.RELOAD]),
        ]
        for env, lines, calls in cases:
            with self.subTest(env=env):
                self.assertEqual(self.run_tool("setup", tool=self.tool).returncode, 0)
                open(self.fake_log, "w").close()
                r = self.run_tool("uninstall", tool=self.tool, env=env)
                self.assertEqual(r.returncode, 0, self.err(r))
                self.assertEqual(self.out(r),
                                 "vellumtide uninstall\n\n  stopping agent...\n"
                                 f"  {TICK}  agent not running\n" + lines +
                                 "  removing IDE hooks...\n"
                                 f"  {TICK}  Claude Code hooks removed\n\n"
                                 "  vellumtide uninstalled. you may delete the binaries manually.\n")
                self.assertEqual(self.calls("systemctl"), calls)
                self.assertFalse(os.path.exists(self.unit))

        # Again, with the unit gone: nothing to remove, nothing to reload.
        open(self.fake_log, "w").close()
        r = self.run_tool("uninstall", tool=self.tool)
        self.assertEqual(r.returncode, 0)
        self.assertIn("  removing user unit file...\n"
                      f"  {TICK}  unit not present\n"
                      "  removing IDE hooks...\n", self.out(r))
        self.assertEqual(self.calls("systemctl"), [self.DISABLE])


class SystemdDoctorTest(Sandbox):
    """doctor's launch-mechanism and helper lines with systemd units."""

    def setUp(self):
        super().setUp()
        self.fake("ps")
        self.unit = os.path.join(self.home, ".config/systemd/user/vellumtided.service")

    def launch_line(self, out):
        return [line for line in out.splitlines() if "launch mechanism" in line]

    def test_launch_mechanism_advice_names_systemctl(self):
        r = self.run_tool("doctor")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.launch_line(self.out(r)), [
            f"  {CROSS} launch mechanism        no user unit found \u2014 run: vellumtide setup"])

        self.write(self.unit, "[Service]\n")
        r = self.run_tool("doctor")
        self.assertEqual(self.launch_line(self.out(r)), [
            f"  {CROSS} launch mechanism        installed but not running \u2014 run: "
            "systemctl --user start vellumtided.service"])

        self.start_agent({"status": {"ok": True, "status": {"state": "idle", "mac_blocked": False}},
                          "list_triggers": {"ok": True, "data": []}})
        r = self.run_tool("doctor")
        self.assertEqual(self.launch_line(self.out(r)), [
            f"  {TICK} launch mechanism        user unit"])

    def test_helper_is_installed_when_its_unit_names_a_program_that_exists(self):
        self.fake("systemctl")  # is-active answers "active" (exit 0)
        self.listen_helper()
        unit = os.path.join(self.root, "vellumtide-helper.service")
        program = os.path.join(self.root, "sbin", "vellumtide-helper")
        env = {"VELLUMTIDE_HELPER_UNIT": unit, "VELLUMTIDE_HELPER_PROGRAM": None}
        not_installed = "  \u00b7  helper (mac blocking)   not installed \u2014 iOS shields handle blocking\n"
        installed = f"  {TICK} helper (mac blocking)   {program}\n"
        steps = [
            (lambda: None, not_installed),                      # neither
            (lambda: self.write(program, "", 0o755), not_installed),  # the program alone
            (lambda: self.write(unit, f"[Service]\nExecStart={program} --allow-uid {UID}\n"),
             installed),
            (lambda: os.unlink(program), not_installed),        # the unit alone
        ]
        for act, line in steps:
            act()
            r = self.run_tool("doctor", env=env)
            self.assertIn(line, self.out(r))

    def test_helper_line_ticks_only_a_running_helper_for_this_user(self):
        self.fake("systemctl")
        self.listen_helper()
        unit = os.path.join(self.root, "vellumtide-helper.service")
        program = os.path.join(self.root, "sbin dir", "vellumtide-helper")
        self.write(program, "", 0o755)
        env = {"VELLUMTIDE_HELPER_UNIT": unit, "VELLUMTIDE_HELPER_PROGRAM": None}
        # An ordinary user: the helper serves root whatever its unit says, so
        # under root the tool runs as nobody, with the sandbox open to it.
        me = UID
        if UID == 0:
            me = 65534
            os.chmod(self.root, 0o755)
            self.write(self.fake_log, "", 0o666)
        other = me + 1
        label = "helper (mac blocking)   "
        ticked = f"  {TICK} {label}{program}\n"
        not_running = (f"  {CROSS} {label}installed but not running \u2014 run: "
                       "sudo systemctl enable --now vellumtide-helper.service\n")

        def not_for_me(uids):
            return f"  {CROSS} {label}installed for uid {uids}, not for you (uid {me}) \u2014 see README\n"

        def doctor():
            return self.run_tool("doctor", env=env, uid=None if me == UID else me)

        cases = [
            # (arguments after the program, env for the fake systemctl, expected line)
            (f"--allow-uid {me}", {}, ticked),
            (f"--allow-uid={me}", {}, ticked),
            (f"--allow-uid {other} --allow-uid {me}", {}, ticked),
            (f"--allow-uid {me}", {"FAKE_SYSTEMCTL_IS_ACTIVE_EXIT": "3"}, not_running),
            (f"--allow-uid {other}", {}, not_for_me(str(other))),
            ("", {}, not_for_me("0")),  # root alone
        ]
        for args, fake_env, expected in cases:
            with self.subTest(args=args, env=fake_env):
                self.write(unit, f'[Service]\nExecStart="{program}" {args}\n')
                self.write(self.fake_log, "")
                env.update(fake_env)
                r = doctor()
                for key in fake_env:
                    del env[key]
                self.assertIn(expected, self.out(r), self.err(r))
                self.assertIn(["is-active", "vellumtide-helper.service"], self.calls("systemctl"))

        # Without systemctl the state cannot be known: said as setup says it.
        os.unlink(os.path.join(self.fakes, "systemctl"))
        self.write(unit, f'[Service]\nExecStart="{program}" --allow-uid {me}\n')
        r = doctor()
        self.assertIn(f"  {CROSS} {label}systemctl is-active failed: failed to start systemctl: ",
                      self.out(r))


    def test_helper_line_follows_what_the_helper_did_for_the_agent(self):
        """A helper that answered the agent serves, whoever started it, while
        it still takes connections; one that refuses every change fails with
        its own words; one that has died since fails whatever it answered;
        without its answer the unit's state decides, as for an agent that
        does not say."""
        self.fake("systemctl")
        unit = os.path.join(self.root, "vellumtide-helper.service")
        program = os.path.join(self.root, "sbin", "vellumtide-helper")
        self.write(program, "", 0o755)
        self.write(unit, f"[Service]\nExecStart={program} --allow-uid {UID}\n")
        # Every other check passes: the helper line alone sets the exit status.
        self.write(self.unit, "[Service]\n")
        self.write(os.path.join(self.home, "Library/Application Support/VellumTide/state.sqlite"), "")
        os.makedirs(os.path.dirname(self.claude_settings))
        self.assertEqual(self.run_tool("install-hooks").returncode, 0)
        agent = self.start_agent({"list_triggers": {"ok": True, "data": []}})

        label = "helper (mac blocking)   "
        refusal = "/etc/hosts is a symbolic link; refusing to use it"
        ticked = f"  {TICK} {label}{program}\n"
        fix = (f"  {CROSS} {label}installed but not running \u2014 run: "
               "sudo systemctl enable --now vellumtide-helper.service\n")
        gone = f"not answering: cannot reach {self.helper_socket}: Connection refused"
        restart = " \u2014 run: sudo systemctl restart vellumtide-helper.service"
        no_unit = os.path.join(self.root, "no-helper.service")
        cases = [
            # (the status reply's helper member, is-active's exit status,
            #  the helper unit, whether a helper listens on its socket now,
            #  the expected line, doctor's exit status)
            ({"answered": True}, "3", unit, True, ticked, 0),
            ({"answered": True}, "3", no_unit, True, f"  {TICK} {label}answering the agent\n", 0),
            # It answered the agent's last request, and has died since.
            ({"answered": True}, "3", unit, False, fix, 1),
            ({"answered": True}, "0", unit, False, f"  {CROSS} {label}{gone}{restart}\n", 1),
            ({"answered": True}, "3", no_unit, False, f"  {CROSS} {label}{gone}\n", 1),
            ({"answered": True, "error": refusal}, "0", unit, True,
             f"  {CROSS} {label}helper refused: {refusal}\n", 1),
            ({"answered": True, "error": "a\x1b[2J"}, "0", no_unit, True,
             f"  {CROSS} {label}helper refused: a\ufffd[2J\n", 1),
            ({"answered": False, "error": "connection refused"}, "3", unit, True, fix, 1),
            ({"answered": False, "error": "connection refused"}, "0", unit, True, ticked, 0),
            ({"answered": False, "error": "connection refused"}, "0", unit, False,
             f"  {CROSS} {label}{gone}{restart}\n", 1),
            # An agent older than the member: the unit decides.
            (None, "3", unit, True, fix, 1),
            (None, "0", unit, True, ticked, 0),
        ]
        for member, is_active, helper_unit, listening, line, status in cases:
            with self.subTest(member=member, is_active=is_active, unit=helper_unit,
                              listening=listening):
                block = {"state": "idle", "mac_blocked": False, "disabled": False}
                if member is not None:
                    block["helper"] = member
                agent.replies["status"] = {"ok": True, "status": block}
                helper = FakeHelperSocket(self.helper_socket)
                if not listening:
                    helper.close()
                try:
                    r = self.run_tool("doctor", env={"VELLUMTIDE_HELPER_UNIT": helper_unit,
                                                     "VELLUMTIDE_HELPER_PROGRAM": None,
                                                     "FAKE_SYSTEMCTL_IS_ACTIVE_EXIT": is_active})
                finally:
                    helper.close()
                self.assertIn(line, self.out(r), self.err(r))
                self.assertEqual(r.returncode, status, self.out(r))


class InstallTest(Sandbox):
    """`cmake --install` into a temporary prefix, then the installed tool."""

    def test_installed_tool_finds_its_template_and_the_helper_unit(self):
        cmake = shutil.which("cmake")
        self.assertIsNotNone(cmake, "cmake not on PATH")
        # A space, and a "%" that systemd would read as a specifier ("%h",
        # root's home) unless it is escaped.
        prefix = os.path.join(self.root, "prefix with space and %h")
        r = subprocess.run([cmake, "--install", BINARY_DIR, "--prefix", prefix],
                           capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        for rel in ("bin/vellumtide", "bin/vellumtided", "sbin/vellumtide-helper"):
            self.assertTrue(os.access(os.path.join(prefix, rel), os.X_OK), rel)
        for rel in ("com.vellumtide.agent.plist", "vellumtided.service"):
            with open(os.path.join(prefix, "distribution", rel), "rb") as f, \
                    open(os.path.join(SOURCE_DIR, "distribution", rel), "rb") as g:
                self.assertEqual(f.read(), g.read(), rel)

        # The helper's unit names its installed program; with the user filled
        # in and put where the tool looks, doctor sees the helper.
        helper_unit = self.read(os.path.join(prefix, "distribution", "vellumtide-helper.service"))
        escaped = prefix.replace("%", "%%")
        self.assertIn(f'\nExecStart="{escaped}/sbin/vellumtide-helper" --allow-uid __ALLOWED_UID__\n',
                      helper_unit)
        self.write(self.env["VELLUMTIDE_HELPER_UNIT"],
                   helper_unit.replace("__ALLOWED_UID__", str(UID)))
        # systemd reads the program as the installed one ("is not executable"
        # names the path it read otherwise).
        analyze = shutil.which("systemd-analyze")
        self.assertIsNotNone(analyze, "systemd-analyze not on PATH (scripts/install-deps installs it)")
        r = subprocess.run([analyze, "verify", self.env["VELLUMTIDE_HELPER_UNIT"]],
                           capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))

        self.fake("systemctl", "ps")
        os.makedirs(os.path.join(self.home, ".claude"))
        tool = os.path.join(prefix, "bin", "vellumtide")
        r = self.run_tool("setup", tool=tool, env={"VELLUMTIDE_HELPER_PROGRAM": None})
        self.assertEqual(r.returncode, 0, self.err(r))
        unit = os.path.join(self.home, ".config/systemd/user/vellumtided.service")
        self.assertIn(f"  {TICK}  unit installed    {unit}\n"
                      f"  {TICK}  agent loaded      vellumtided.service\n", self.out(r))
        self.assertIn(f'\nExecStart="{escaped}/bin/vellumtided"\n', self.read(unit))

        self.listen_helper()
        r = self.run_tool("doctor", tool=tool, env={"VELLUMTIDE_HELPER_PROGRAM": None})
        self.assertIn(f"  {TICK} helper (mac blocking)   {prefix}/sbin/vellumtide-helper\n",
                      self.out(r))

    def test_a_prefix_the_helper_unit_cannot_hold_is_refused_before_anything_is_installed(self):
        for name in ('a"b', "a\\b", "a\nExecStartPre=/bin/x", "a\tb", "a\x7fb"):
            with self.subTest(name=name):
                prefix = os.path.join(self.root, name)
                r = subprocess.run([shutil.which("cmake"), "--install", BINARY_DIR, "--prefix", prefix],
                                   capture_output=True, timeout=300)
                self.assertNotEqual(r.returncode, 0)
                # CMake wraps the message's lines.
                self.assertIn("the install prefix holds a control character, a double quote or a "
                              "backslash, which the helper's system unit cannot hold: "
                              + self.root, " ".join(r.stderr.decode().split()))
                self.assertFalse(os.path.lexists(prefix))


PROGRAMS = ("vellumtide", "vellumtided", "vellumtide-helper")
NOBODY = 65534
README = os.path.join(SOURCE_DIR, "README.md")

# sudo for the README's commands: what they run as root is run as it is,
# except what would change this machine: `tee` writes into $SUDO_ROOT, and
# `systemctl` is only logged there. Anything else is refused.
FAKE_SUDO = r"""#!/bin/sh
case "$1" in
  cmake | xargs | rmdir) exec "$@" ;;
  tee) exec cat > "$SUDO_ROOT/$(basename "$2")" ;;
  systemctl) echo "$*" >> "$SUDO_ROOT/systemctl.log" ;;
  *) echo "sudo: unexpected command: $*" >&2; exit 1 ;;
esac
"""


def readme_block(after, indent):
    """The README's command block that follows the first line holding
    `after`: its lines indented by at least `indent` spaces, less those."""
    with open(README) as f:
        lines = f.read().split("\n")
    start = next(i for i, line in enumerate(lines) if after in line)
    block = []
    for line in lines[start + 1:]:
        if line.startswith(" " * indent):
            block.append(line[indent:])
        elif block and line.strip():
            break
    while block and not block[-1].strip():
        block.pop()
    return block


class CleanTreeTest(unittest.TestCase):
    """The README's Linux build, exactly as written, in a copy of the source:
    a tree configured with -DBUILD_TESTING=OFF and the three programs built in
    Release, then installed and removed again as the guide says, and installs
    from that tree as two users."""

    @classmethod
    def setUpClass(cls):
        # The build compiles the programs afresh, whatever this tree is: once,
        # in the plain build's run, is enough.
        with open(os.path.join(BINARY_DIR, "CMakeCache.txt")) as f:
            if "VT_SANITIZE:BOOL=ON\n" in f.read():
                raise unittest.SkipTest("the README's build is run with the plain build's tests")
        cls.cmake = shutil.which("cmake")
        cls.root = tempfile.mkdtemp(prefix="vt-tree-")
        cls.src = os.path.join(cls.root, "src")
        # Build trees, the repository and caches stay behind.
        shutil.copytree(SOURCE_DIR, cls.src, symlinks=True, ignore=lambda d, names: [
            n for n in names if n.startswith("build") or n in (".git", "__pycache__")
            or (d == SOURCE_DIR and n == "sandbox")])
        cls.fakes = os.path.join(cls.root, "fakes")
        os.makedirs(cls.fakes)
        with open(os.path.join(cls.fakes, "sudo"), "w") as f:
            f.write(FAKE_SUDO)
        os.chmod(os.path.join(cls.fakes, "sudo"), 0o755)
        cls.sudo_root = os.path.join(cls.root, "sudo")
        os.makedirs(cls.sudo_root)

        # Step 2 of "Running it on Linux", with a throw-away prefix.
        cls.prefix = os.path.join(cls.root, "readme prefix")
        cls.step2 = readme_block("2. Build the three programs", 7)
        cls.built = cls.readme(cls.step2)
        cls.tree = os.path.join(cls.src, "build-release")

    @classmethod
    def readme(cls, commands):
        """Runs README commands in the source copy, after step 2's prefix=
        line with the throw-away prefix in it."""
        prefix_lines = [c for c in cls.step2 if c.startswith("prefix=")]
        assert len(prefix_lines) == 1, f"step 2 sets no single prefix: {cls.step2}"
        script = "set -e\n" + "\n".join(
            f"prefix={shlex.quote(cls.prefix)}" if c.startswith("prefix=") else c
            for c in [prefix_lines[0], *commands]) + "\n"
        env = dict(os.environ, PATH=cls.fakes + ":" + os.environ["PATH"], SUDO_ROOT=cls.sudo_root)
        return subprocess.run(["bash", "-c", script], cwd=cls.src, env=env, capture_output=True,
                              timeout=800)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    def setUp(self):
        self.assertEqual(self.built.returncode, 0,
                         self.built.stdout.decode()[-4000:] + self.built.stderr.decode())

    def ninja(self, *args):
        r = subprocess.run(["ninja", "-C", self.tree, *args], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout.decode()

    def test_without_tests_googletest_is_never_looked_for_and_only_the_programs_build(self):
        # Any find_package(GTest), required or not, leaves GTest_DIR behind.
        with open(os.path.join(self.tree, "CMakeCache.txt")) as f:
            keys = [line.split(":", 1)[0] for line in f if not line.startswith(("#", "//"))]
        self.assertEqual([k for k in keys if "gtest" in k.lower()], [])
        linked = {line.split(":", 1)[0] for line in self.ninja("-t", "targets", "all").splitlines()
                  if "EXECUTABLE_LINKER" in line}
        self.assertEqual(linked, {f"bin/{p}" for p in PROGRAMS})
        commands = self.ninja("-t", "commands", "all")
        for word in ("_test.cc", "_perftest.cc", "gtest", "gmock"):
            self.assertNotIn(word, commands)
        # Release, as the guide says; a warning is no error in a user's build.
        self.assertIn(" -O3 ", commands)
        self.assertNotIn("-Werror", commands)

    def test_the_guides_build_prints_no_warning(self):
        # The guide offers -DVT_WERROR=ON for this build: a warning here
        # would make that fail, and tells a user something is wrong.
        output = self.built.stdout.decode(errors="replace") + self.built.stderr.decode(errors="replace")
        warnings = [line for line in output.splitlines() if "warning:" in line]
        self.assertEqual(warnings, [], output[-4000:])

    def test_readme_install_helper_unit_and_undo(self):
        # Step 2 installed into the prefix; step 3 fills in this user in the
        # unit it installed; Undo's last lines remove what was installed.
        for rel in ("bin/vellumtide", "bin/vellumtided", "sbin/vellumtide-helper"):
            self.assertTrue(os.access(os.path.join(self.prefix, rel), os.X_OK), rel)
        step3 = readme_block("3. Install and start the helper", 7)
        r = self.readme(step3)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with open(os.path.join(self.sudo_root, "vellumtide-helper.service")) as f:
            rendered = f.read()
        self.assertIn(f'\nExecStart="{self.prefix}/sbin/vellumtide-helper" --allow-uid {UID}\n',
                      rendered)
        # The sed touches the ExecStart= line alone, not the unit's comments.
        with open(os.path.join(self.prefix, "distribution", "vellumtide-helper.service")) as f:
            installed = f.read().split("\n")
        changed = [(a, b) for a, b in zip(installed, rendered.split("\n")) if a != b]
        self.assertEqual([b for _, b in changed],
                         [f'ExecStart="{self.prefix}/sbin/vellumtide-helper" --allow-uid {UID}'])
        with open(os.path.join(self.sudo_root, "systemctl.log")) as f:
            self.assertEqual(f.read(), "systemctl daemon-reload\n"
                             "systemctl enable --now vellumtide-helper.service\n")

        # Upgrade's check of the unit in place, against the unit step 3
        # wrote here: the same, then one that differs.
        compare = [c.replace("/etc/systemd/system/", self.sudo_root + "/")
                   for c in readme_block("with the one in place", 4)]
        self.assertIn("| diff ", " ".join(compare))
        r = self.readme(compare)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        with open(os.path.join(self.sudo_root, "vellumtide-helper.service"), "a") as f:
            f.write("# changed\n")
        r = self.readme(compare)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertIn("# changed", r.stdout.decode())

        undo = readme_block("### Undo", 4)
        undo = undo[next(i for i, c in enumerate(undo) if "install_manifest.txt" in c):]
        self.assertEqual(len(undo), 2, undo)
        r = self.readme(undo)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        left = [os.path.join(d, n) for d, _, names in os.walk(self.prefix) for n in names]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "distribution")))

    def test_script_test_in_the_guides_tree_does_not_pass_without_tests(self):
        # scripts/test --quick where build/ is a tree the guide configured
        # (testing off, no test file), with a cmake that changes nothing: the
        # script turns testing on, and CTest finding no test fails it.
        work = os.path.join(self.root, "script")
        os.makedirs(os.path.join(work, "scripts"))
        shutil.copy2(os.path.join(SOURCE_DIR, "scripts", "test"), os.path.join(work, "scripts"))
        with open(os.path.join(work, "scripts", "install-deps"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(work, "scripts", "install-deps"), 0o755)
        os.symlink(self.tree, os.path.join(work, "build"))
        fakes = os.path.join(work, "fakes")
        os.makedirs(fakes)
        with open(os.path.join(fakes, "cmake"), "w") as f:
            f.write(FAKE_PROGRAM)
        os.chmod(os.path.join(fakes, "cmake"), 0o755)
        log = os.path.join(work, "fake.log")
        env = dict(os.environ, PATH=fakes + ":" + os.environ["PATH"], FAKE_LOG=log,
                   CMAKE_BUILD_PARALLEL_LEVEL="1")
        r = subprocess.run([os.path.join(work, "scripts", "test"), "--quick"], env=env,
                           capture_output=True, timeout=120)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertNotEqual(r.returncode, 0, out)
        self.assertIn("No tests were found", out)
        self.assertNotIn("summary:", out)
        with open(log) as f:
            configure = json.loads(f.readline())["args"]
        self.assertEqual(configure[:4], ["-S", ".", "-B", "build"])
        self.assertIn("-DBUILD_TESTING=ON", configure)

    def snapshot(self):
        seen = {}
        for dirpath, dirnames, filenames in os.walk(self.tree):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                st = os.lstat(path)
                seen[os.path.relpath(path, self.tree)] = (st.st_mtime_ns, st.st_size, st.st_uid)
        return seen

    def install(self, prefix, as_user=()):
        r = subprocess.run([*as_user, self.cmake, "--install", self.tree, "--prefix", prefix],
                           capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())

    def assert_installed(self, prefix):
        for rel in ("bin/vellumtide", "bin/vellumtided", "sbin/vellumtide-helper"):
            self.assertTrue(os.access(os.path.join(prefix, rel), os.X_OK), rel)
        with open(os.path.join(prefix, "distribution", "vellumtide-helper.service")) as f:
            self.assertIn(f'\nExecStart="{prefix}/sbin/vellumtide-helper" --allow-uid __ALLOWED_UID__\n',
                          f.read())

    def test_root_then_user_install_from_one_tree_into_two_prefixes(self):
        # sudo cmake --install, then the tree's owner installs for themself.
        # As root the owner is uid 65534; otherwise both installs are ours.
        as_root = os.getuid() == 0
        as_user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"] \
            if as_root else []
        user_prefix = os.path.join(self.root, "user prefix")
        os.makedirs(user_prefix)
        if as_root:
            for dirpath, dirnames, filenames in os.walk(self.root):
                os.lchown(dirpath, NOBODY, NOBODY)
                for name in dirnames + filenames:
                    os.lchown(os.path.join(dirpath, name), NOBODY, NOBODY)

        before = self.snapshot()
        root_prefix = tempfile.mkdtemp(prefix="vt-root-prefix-")
        self.addCleanup(shutil.rmtree, root_prefix, True)
        self.install(root_prefix)
        after = self.snapshot()
        changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
        self.assertEqual(changed, ["install_manifest.txt"])
        self.assert_installed(root_prefix)

        self.install(user_prefix, as_user)
        self.assert_installed(user_prefix)

        # The README's undo line, in a prefix with a space: every installed
        # file goes, and the emptied folders can be removed.
        manifest = os.path.join(self.tree, "install_manifest.txt")
        with open(manifest, "rb") as f:
            listed = f.read().decode().split("\n")
        self.assertIn(f"{user_prefix}/distribution/vellumtide-helper.service", listed)
        with open(manifest, "rb") as f:
            r = subprocess.run([*as_user, "xargs", "-d", "\n", "rm", "--"], stdin=f,
                               capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        left = [os.path.join(d, n) for d, _, names in os.walk(user_prefix) for n in names]
        self.assertEqual(left, [])
        os.rmdir(os.path.join(user_prefix, "distribution"))


if __name__ == "__main__":
    if not os.path.exists(TOOL):
        sys.exit(f"no tool at {TOOL}")
    unittest.main()
