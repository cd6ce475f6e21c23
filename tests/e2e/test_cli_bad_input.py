"""End-to-end tests of the tool under bad input: arguments that are not
UTF-8, option forms the parser could misread, surplus words, refusals that
must stay refusals, IDE settings nested far too deep, a hook backup on a
full disk, and a directory where the LaunchAgent plist belongs.

The tool runs with a temporary HOME and VELLUMTIDE_SOCKET pointing at the
fake agent of test_cli_commands (it records every request body it reads).
The full-disk case mounts a small tmpfs and is skipped where mounting is not
allowed.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_cli_commands import TOOL, FakeAgent, reply  # noqa: E402

CROSS = "\x1b[31m\u2717\x1b[0m"
TICK = "\x1b[32m\u2713\x1b[0m"


def nested(depth):
    """A settings object whose deepest array sits `depth` levels down (the
    root object counts as 1)."""
    return '{"k": ' + "[" * (depth - 1) + "]" * (depth - 1) + "}"


class Sandbox(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vt-bad-")
        self.sock = os.path.join(self.dir, "agent.sock")
        # An empty PATH: setup and uninstall never reach this machine's own
        # service manager.
        self.no_programs = os.path.join(self.dir, "no-programs")
        os.makedirs(self.no_programs)
        self.agent = None

    def tearDown(self):
        if self.agent:
            self.agent.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve(self, answer):
        self.agent = FakeAgent(self.sock, answer)

    def run_tool(self, *args, stdin=b"", extra_env=None):
        env = {
            "PATH": self.no_programs,
            "HOME": self.dir,
            "TZ": "UTC",
            "VELLUMTIDE_SOCKET": self.sock,
            "VELLUMTIDE_HELPER_UNIT": os.path.join(self.dir, "helper.service"),
            **(extra_env or {}),
        }
        argv = [TOOL.encode()] + [a if isinstance(a, bytes) else a.encode() for a in args]
        proc = subprocess.run(argv, input=stdin, capture_output=True, env=env, timeout=60)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class HostileArguments(Sandbox):
    def test_usage_errors_send_nothing(self):
        self.serve(lambda req: reply({"ok": True, "message": "stored"}))
        # (arguments, standard input, text the error must carry)
        cases = [
            ([b"_provision-relay-secret", b"\xff\xfe"], b"", "error: VALUE: not valid UTF-8 text"),
            ([b"_provision-relay-secret", b"-"], b"\xff\xfe\n",
             "error: VALUE: the secret read from standard input is not valid UTF-8 text"),
            ([b"add-trigger", b"ab\xffc"], b"", "error: PROCESS: not valid UTF-8 text"),
            ([b"devices", b"--rename", b"id-1", b"--new-name", b"Caf\xe9"], b"",
             "error: --new-name: not valid UTF-8 text"),
            ([b"devices", b"--remove", b"\xc0\xaf"], b"", "error: --remove: not valid UTF-8 text"),
            ([b"whitelist", b"a\x80.com", b"5m"], b"", "error: DOMAIN: not valid UTF-8 text"),
            ([b"whitelist", b"a.com", b"5m", b"--reason", b"\xed\xa0\x80"], b"",
             "error: --reason: not valid UTF-8 text"),
            ([b"blocklist", b"remove", b"x.com\xe2\x80"], b"", "error: DOMAIN: not valid UTF-8 text"),
            ([b"_hook", b"session-start", b"--source", b"claude", b"--id", b"\xff"], b"",
             "error: --id: not valid UTF-8 text"),
            (["--", "status"], b"", "error: the following argument was not expected: status"),
            (["--", "panic"], b"", "error: the following argument was not expected: panic"),
            (["stop", "junk1", "junk2"], b"",
             "error: the following arguments were not expected: junk1 junk2"),
            (["start", "-d=5m"], b"", "error: invalid value '=5m' for '-d <DURATION>'"),
            (["pause", "-h5"], b"", "error: unexpected argument '-h5' (-h takes no value)"),
            (["whitelist", "-x.com", "5m"], b"", "error: unknown option '-x.com'"),
            # A value the tool cannot read, whichever reader refuses it.
            (["start", "-d", "5d"], b"", "error: --duration: invalid duration '5d'; accepted "
             "forms: 45 (minutes), 45s, 45m, 2h: invalid digit found in string"),
            (["pause", "1.5h"], b"", "error: DURATION: invalid duration '1.5h'; accepted "
             "forms: 45 (minutes), 45s, 45m, 2h: invalid digit found in string"),
            (["whitelist", "a.com", "9223372036854776s"], b"", "error: DURATION: duration too large"),
            (["audit", "--since", "1 week ago"], b"",
             "error: --since: unrecognised duration: 1 week. Try '7 days ago', '2h ago'"),
            (["add-trigger", "x", "--grace", "-1"], b"",
             "error: --grace: invalid value '-1': invalid digit found in string"),
        ]
        for args, stdin, error in cases:
            status, out, err = self.run_tool(*args, stdin=stdin)
            self.assertEqual((status, out), (2, ""), args)
            self.assertTrue(err.startswith(error + "\n"), (args, err))
            self.assertNotIn("\ufffd", err)  # nothing repaired, nothing echoed raw
        self.assertEqual(self.agent.requests(), [])

    def test_durations_name_the_accepted_forms(self):
        self.serve(lambda req: reply({"ok": True}))
        for text in ["5d", "1.5h", "45M"]:
            status, out, err = self.run_tool("start", "-d", text)
            self.assertEqual((status, out), (2, ""), text)
            self.assertTrue(err.startswith(
                "error: --duration: invalid duration '" + text + "'; accepted forms: 45 (minutes), "
                "45s, 45m, 2h: invalid digit found in string\n\nUsage: vellumtide start "), err)
        self.assertEqual(self.agent.requests(), [])

    def test_well_formed_text_goes_out_as_typed(self):
        self.serve(lambda req: reply({"ok": True, "message": "ok"}))
        self.assertEqual(self.run_tool("devices", "--rename", "id-1", "--new-name", "Café 📱"),
                         (0, "ok\n", ""))
        self.assertEqual(self.run_tool("whitelist", "--", "-x.com", "5m"), (0, "ok\n", ""))
        # "--reason=" is the empty reason, as "--reason ''" is.
        self.assertEqual(self.run_tool("whitelist", "a.com", "5m", "--reason="), (0, "ok\n", ""))
        self.assertEqual(self.run_tool("whitelist", "a.com", "5m", "--reason", ""), (0, "ok\n", ""))
        self.assertEqual(self.agent.requests(), [
            {"cmd": "rename_device", "id": "id-1", "new_name": "Café 📱"},
            {"cmd": "whitelist", "domain": "-x.com", "duration_ms": 300000},
            {"cmd": "whitelist", "domain": "a.com", "duration_ms": 300000, "reason": ""},
            {"cmd": "whitelist", "domain": "a.com", "duration_ms": 300000, "reason": ""},
        ])

    def test_tips_point_at_what_works(self):
        self.serve(lambda req: reply({"ok": True, "message": "ok"}))
        # (arguments, the tip, or None for none)
        cases = [
            (["sessions", "--todya"], "a similar option exists: '--today'"),
            (["start", "--duraton", "45m"], "a similar option exists: '--duration'"),
            (["start", "45m"], "to start a session of that length, use '-d 45m'"),
            (["status", "--foo"], None),
            (["add-trigger", "-bash"], "to pass '-bash' as a value, use '-- -bash'"),
            (["whitelist", "-x.com", "5m"], None),
            (["whitelist", "--reaso", "x", "reddit.com", "5m"],
             "a similar option exists: '--reason'"),
            (["pause", "-d", "5m"], "to pause for that length, use 'pause 5m'"),
            (["add-trigger", "x", "--grace="], None),
        ]
        for args, tip in cases:
            status, out, err = self.run_tool(*args)
            self.assertEqual((status, out), (2, ""), args)
            if tip is None:
                self.assertNotIn("tip:", err, args)
            else:
                self.assertIn("\n  tip: " + tip + "\n", err, args)
            # The "--" tip only where a value may begin with a dash.
            if args[0] != "add-trigger" or tip is None:
                self.assertNotIn("-- ", err, args)
        # Following the tips works.
        self.assertEqual(self.run_tool("sessions", "--today")[0], 0)
        self.assertEqual(self.run_tool("start", "-d", "45m"), (0, "ok\n", ""))
        self.assertEqual(self.run_tool("add-trigger", "--", "-bash"), (0, "ok\n", ""))
        self.assertEqual(self.run_tool("pause", "5m"), (0, "ok\n", ""))

    def test_a_refusal_stays_a_refusal(self):
        # The agent's own time-out is a refused reply: "error: " and its text,
        # status 1, for every command that prints replies.
        self.serve(lambda req: reply({"ok": False, "error": "agent timed out"}))
        for args in (["stop"], ["status"], ["audit"], ["devices"], ["export"], ["blocklist"],
                     ["blocklist", "add", "x.com"], ["whitelist", "a.com", "5m"],
                     ["_provision-relay-secret", "s"]):
            self.assertEqual(self.run_tool(*args), (1, "", "error: agent timed out\n"), args)
        self.assertEqual(self.run_tool("_hook", "session-end", "--source", "claude"),
                         (0, "", "vellumtide hook error: agent timed out\n"))

    def test_a_whitelist_of_no_time_is_a_usage_error(self):
        self.serve(lambda req: reply({"ok": True, "message": "ok"}))
        for length in ("0s", "0m", "0", "00h"):
            status, out, err = self.run_tool("whitelist", "reddit.com", length)
            self.assertEqual((status, out), (2, ""), length)
            self.assertTrue(err.startswith(
                "error: DURATION: invalid duration '" + length + "': a whitelist length must be at "
                "least 1 second; accepted forms: 45 (minutes), 45s, 45m, 2h\n"), err)
            self.assertIn("For more information, try 'vellumtide whitelist --help'.", err)
        self.assertEqual(self.agent.requests(), [])
        self.assertEqual(self.run_tool("whitelist", "reddit.com", "1s"), (0, "ok\n", ""))
        self.assertEqual(self.agent.requests(),
                         [{"cmd": "whitelist", "domain": "reddit.com", "duration_ms": 1000}])


class DeepSettings(Sandbox):
    def write_settings(self, text):
        os.makedirs(os.path.join(self.dir, ".claude"), exist_ok=True)
        with open(self.settings(), "w") as f:
            f.write(text)

    def settings(self):
        return os.path.join(self.dir, ".claude", "settings.json")

    def read_settings(self):
        with open(self.settings()) as f:
            return f.read()

    def test_every_hooks_command_at_each_depth(self):
        for depth in (10, 128, 129, 200000):
            with self.subTest(depth=depth):
                shutil.rmtree(os.path.join(self.dir, ".claude"), ignore_errors=True)
                text = nested(depth)
                self.write_settings(text)
                parses = depth <= 128

                # The hooks check fails like any settings file that does not
                # parse, and doctor goes on with the next check.
                status, out, err = self.run_tool("doctor")
                self.assertEqual(status, 1)  # no agent, no database: always failing here
                self.assertIn(CROSS + " hooks installed         run: vellumtide install-hooks\n"
                              "  \u00b7  helper", out)
                self.assertIn(" database ", out)

                status, out, err = self.run_tool("check-hooks")
                self.assertEqual(status, 1)
                if not parses:
                    self.assertTrue(err.startswith("Error: parsing " + self.settings()), err)
                    self.assertIn("recursion limit exceeded", err)

                status, out, err = self.run_tool("install-hooks")
                self.assertEqual(status, 0)
                if parses:
                    self.assertIn(TICK + " Claude Code  " + self.settings(), out)
                    self.assertEqual(json.loads(self.read_settings())["k"], json.loads(text)["k"])
                    self.assertEqual(self.run_tool("check-hooks")[0], 0)
                else:
                    self.assertEqual(err, "  " + CROSS + " Claude Code: parsing "
                                     + self.settings() + "\n")
                    self.assertEqual(self.read_settings(), text)

                status, out, err = self.run_tool("uninstall")
                self.assertEqual(status, 0)
                if parses:
                    self.assertIn("Claude Code hooks removed", out)
                else:
                    self.assertIn(CROSS + "  could not edit Claude settings: ", out)
                    self.assertEqual(self.read_settings(), text)

                before = self.read_settings()
                status, out, err = self.run_tool("setup", "--non-interactive")
                self.assertEqual(status, 0)
                self.assertIn("  step 4/4  done.", out)

                # The newest backup holds what setup found: restored when it
                # parses, refused (settings untouched) when it does not.
                after_setup = self.read_settings()
                status, out, err = self.run_tool("rollback-hooks", "claude")
                if parses:
                    self.assertEqual(status, 0, err)
                    self.assertEqual(self.read_settings(), before)
                else:
                    self.assertEqual(before, text)
                    self.assertEqual(status, 1)
                    self.assertIn("no backup for claude is valid JSON; settings left unchanged", err)
                    self.assertEqual(self.read_settings(), after_setup)


class FullDisk(Sandbox):
    def setUp(self):
        super().setUp()
        self.claude_dir = os.path.join(self.dir, ".claude")
        os.makedirs(self.claude_dir)
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs",
                               self.claude_dir], capture_output=True)
        if proc.returncode != 0:
            shutil.rmtree(self.dir, ignore_errors=True)  # tearDown does not run after a skip
            self.skipTest("cannot mount a tmpfs here: " + proc.stderr.decode().strip())
        self.mounted = True

    def tearDown(self):
        # Unmounted first, so that the temporary directory can go.
        if getattr(self, "mounted", False):
            subprocess.run(["umount", "-l", self.claude_dir], capture_output=True)
        super().tearDown()

    def test_failed_backup_leaves_nothing_and_rollback_keeps_the_settings(self):
        settings = os.path.join(self.claude_dir, "settings.json")
        good = json.dumps({"mine": True, "pad": "x" * 30000})
        with open(settings, "w") as f:
            f.write(good)
        # Fill what is left so that a copy of the settings cannot fit.
        try:
            with open(os.path.join(self.claude_dir, "filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 1024)
                    f.flush()
        except OSError:
            pass

        status, out, err = self.run_tool("install-hooks")
        self.assertEqual(status, 0)
        self.assertTrue(err.startswith("  " + CROSS + " Claude Code: backing up " + settings), err)
        self.assertEqual(sorted(os.listdir(self.claude_dir)), ["filler", "settings.json"])
        with open(settings) as f:
            self.assertEqual(f.read(), good)

        status, out, err = self.run_tool("rollback-hooks", "claude")
        self.assertEqual(status, 1)
        self.assertIn("no backup found for claude", err)
        with open(settings) as f:
            self.assertEqual(f.read(), good)


class UninstallServiceFile(Sandbox):
    def test_a_directory_at_the_service_file_path_stays(self):
        cases = [
            ("launchd", "plist", "Library/LaunchAgents/com.vellumtide.agent.plist"),
            ("systemd", "unit", ".config/systemd/user/vellumtided.service"),
        ]
        for manager, word, rel in cases:
            with self.subTest(manager=manager):
                env = {"VELLUMTIDE_SERVICE_MANAGER": manager}
                path = os.path.join(self.dir, rel)
                os.makedirs(path)
                status, out, _ = self.run_tool("uninstall", extra_env=env)
                self.assertEqual(status, 0)
                self.assertIn(f"  {CROSS}  could not remove {word}: Is a directory (os error 21)\n",
                              out)
                self.assertTrue(os.path.isdir(path))
                os.rmdir(path)
                with open(path, "w") as f:
                    f.write("x")
                status, out, _ = self.run_tool("uninstall", extra_env=env)
                self.assertIn("  " + TICK + "  " + path + " removed\n", out)
                self.assertFalse(os.path.exists(path))

if __name__ == "__main__":
    unittest.main()
