"""Wire compatibility of the hand-written Command codec with the reference
protobuf runtime, generated from agent/proto/vellumtide.proto by protoc.

Both directions over one table: bytes encoded by our codec must parse in the
reference runtime to the same message (and equal its own serialisation
byte for byte), and bytes serialised by the reference runtime must decode in
our codec to the same message.
"""

import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("VT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("VT_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
TOOL = os.path.join(BINARY_DIR, "testbin", "vt_proto_interop")
PROTO_DIR = os.path.join(SOURCE_DIR, "agent", "proto")

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
UINT32_MAX = 2**32 - 1

MEMBER_FIELDS = {
    "start_blocking": ["session_id", "expected_end_unix_ms", "trigger_source",
                       "la_session_id", "la_started_at_unix_ms"],
    "stop_blocking": ["session_id"],
    "ping": ["sent_at_unix_ms"],
    "pause_blocking": ["duration_secs"],
    "session_record": ["session_id", "trigger_source", "started_at_unix_ms",
                       "duration_ms", "was_completed"],
    "set_grace_period": ["grace_seconds"],
    "set_agent_enabled": ["process_name", "enabled"],
}


def command(command_id="", sent_at=0, member=None, **fields):
    """A case in the bridge's JSON form; unset member fields take defaults."""
    c = {"command_id": command_id, "sent_at_unix_ms": sent_at}
    if member:
        defaults = {}
        for name in MEMBER_FIELDS[member]:
            defaults[name] = False if name in ("was_completed", "enabled") else (
                "" if name in ("session_id", "trigger_source", "la_session_id",
                               "process_name") else 0)
        defaults.update(fields)
        c[member] = defaults
    return c


CASES = [
    command(),
    command("0b0e3f8c-8d7e-4b1a-9c57-2f0a3c1b6d11", 1_700_000_000_123),
    command("", -1),
    command("x", INT64_MIN),
    command("x", INT64_MAX),
    command("\u00e9t\u00e9 \u6f22\u5b57 \U0001F642", 5),
    command("a", 1, "start_blocking", session_id="s-1", expected_end_unix_ms=1_700_000_900_000,
            trigger_source="claude, cursor", la_session_id="la-\u00fc",
            la_started_at_unix_ms=1_700_000_000_000),
    command("a", 1, "start_blocking", expected_end_unix_ms=-5, la_started_at_unix_ms=INT64_MIN),
    command("a", 1, "start_blocking"),
    command("b", 2, "stop_blocking", session_id="s-2"),
    command("b", 2, "stop_blocking"),
    command("c", 3, "ping", sent_at_unix_ms=1_700_000_000_000),
    command("c", 3, "ping", sent_at_unix_ms=-1_700_000_000_000),
    command("c", 3, "ping"),
    command("d", 4, "pause_blocking", duration_secs=900),
    command("d", 4, "pause_blocking", duration_secs=UINT32_MAX),
    command("d", 4, "pause_blocking"),
    command("e", 5, "session_record", session_id="s-3", trigger_source="ios",
            started_at_unix_ms=1_700_000_000_000, duration_ms=2_700_000, was_completed=True),
    command("e", 5, "session_record", session_id="s-4", trigger_source="",
            started_at_unix_ms=-7, duration_ms=INT64_MAX, was_completed=False),
    command("e", 5, "session_record", duration_ms=-1),
    command("f", 6, "set_grace_period", grace_seconds=120),
    command("f", 6, "set_grace_period", grace_seconds=UINT32_MAX),
    command("f", 6, "set_grace_period"),
    command("g", 7, "set_agent_enabled", process_name="c\u00f6dex", enabled=True),
    command("g", 7, "set_agent_enabled", process_name="claude", enabled=False),
    command("g", 7, "set_agent_enabled"),
]

# Pairs of messages whose serialisations are concatenated: the reference
# runtime merges them, and so must we.
MERGES = [
    (command("a", 1, "start_blocking", session_id="s", expected_end_unix_ms=7),
     command("", 0, "start_blocking", trigger_source="m", expected_end_unix_ms=8)),
    (command("a", 1, "stop_blocking", session_id="s"), command("", 0, "ping", sent_at_unix_ms=9)),
    (command("a", 1, "ping", sent_at_unix_ms=9), command("b", 2, "stop_blocking")),
    (command("a", 1, "session_record", session_id="s", was_completed=True),
     command("", -3, "session_record", duration_ms=4)),
]


class ProtoInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(TOOL):
            raise RuntimeError(f"{TOOL} is missing: build the tree with tests on")
        cls.tmp = tempfile.mkdtemp(prefix="vt-proto-")
        subprocess.run(["protoc", f"--proto_path={PROTO_DIR}", f"--python_out={cls.tmp}",
                        os.path.join(PROTO_DIR, "vellumtide.proto")], check=True)
        sys.path.insert(0, cls.tmp)
        cls.pb = importlib.import_module("vellumtide_pb2")

    @classmethod
    def tearDownClass(cls):
        sys.path.remove(cls.tmp)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def bridge(self, requests):
        out = subprocess.run([TOOL], input="".join(r + "\n" for r in requests),
                             capture_output=True, text=True, check=True, timeout=60).stdout
        answers = out.splitlines()
        self.assertEqual(len(answers), len(requests))
        return answers

    def reference(self, case):
        msg = self.pb.Command(command_id=case["command_id"],
                              sent_at_unix_ms=case["sent_at_unix_ms"])
        for member in MEMBER_FIELDS:
            if member in case:
                sub = getattr(msg, member)
                sub.SetInParent()
                for name, value in case[member].items():
                    setattr(sub, name, value)
        return msg

    @staticmethod
    def as_case(msg):
        c = {"command_id": msg.command_id, "sent_at_unix_ms": msg.sent_at_unix_ms}
        member = msg.WhichOneof("body")
        if member:
            sub = getattr(msg, member)
            c[member] = {name: getattr(sub, name) for name in MEMBER_FIELDS[member]}
        return c

    def test_our_encoding_parses_in_reference_runtime(self):
        answers = self.bridge(["encode " + json.dumps(c) for c in CASES])
        for case, answer in zip(CASES, answers):
            with self.subTest(case=case):
                verdict, _, payload = answer.partition(" ")
                self.assertEqual(verdict, "ok", answer)
                ours = bytes.fromhex(payload)
                self.assertEqual(ours, self.reference(case).SerializeToString())
                self.assertEqual(self.as_case(self.pb.Command.FromString(ours)), case)

    def test_reference_encoding_decodes_in_our_codec(self):
        answers = self.bridge(["decode " + self.reference(c).SerializeToString().hex()
                               for c in CASES])
        for case, answer in zip(CASES, answers):
            with self.subTest(case=case):
                verdict, _, payload = answer.partition(" ")
                self.assertEqual(verdict, "ok", answer)
                self.assertEqual(json.loads(payload), case)

    def test_concatenated_messages_merge_like_reference_runtime(self):
        blobs = [self.reference(a).SerializeToString() + self.reference(b).SerializeToString()
                 for a, b in MERGES]
        answers = self.bridge(["decode " + blob.hex() for blob in blobs])
        for blob, answer in zip(blobs, answers):
            with self.subTest(blob=blob.hex()):
                verdict, _, payload = answer.partition(" ")
                self.assertEqual(verdict, "ok", answer)
                self.assertEqual(json.loads(payload),
                                 self.as_case(self.pb.Command.FromString(blob)))


if __name__ == "__main__":
    unittest.main()
