"""The phone link where the network itself takes part, in a private network
namespace of this test process (root only; skipped with the reason
elsewhere): a phone that vanishes without closing is found dead by the
agent's keepalive, and the Bonjour record as a real mDNS responder (Avahi,
on a private system bus) publishes it to a browser.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_harness import enter_private_network, missing_tools  # noqa: E402

# Before any thread or child process exists.
NO_NAMESPACE = enter_private_network()

from agent_harness import WAIT_S, AgentSandbox, poll_until  # noqa: E402
from phone_harness import TestPhone, pin_phones  # noqa: E402

NFT_TABLE = "vt_test"


class DeadLinks(unittest.TestCase):
    """Keepalive shortened to 1 s idle, 1 s between probes, 3 probes."""

    def setUp(self):
        if NO_NAMESPACE:
            self.skipTest(NO_NAMESPACE)
        if missing_tools("nft"):
            self.skipTest(missing_tools("nft"))
        self.box = AgentSandbox()
        self.addCleanup(self.box.cleanup)
        self.phone = TestPhone("phone-a")
        self.addCleanup(shutil.rmtree, self.phone.dir, True)
        pin_phones(self.box, [self.phone])
        self.agent = self.box.start(VELLUMTIDE_PHONE_KEEPALIVE_S="1")
        self.port = int(re.search(r"port=(\d+)",
                                  self.agent.wait_for_line("mTLS listener up")).group(1))
        self.agent.wait_for_line("vellumtided ready")
        self.addCleanup(self.stop_agent)
        # Only this process's namespace has the table.
        self.nft("add table inet %s" % NFT_TABLE)
        self.nft("add chain inet %s out { type filter hook output priority 0 ; }" % NFT_TABLE)
        self.addCleanup(self.nft, "delete table inet %s" % NFT_TABLE)

    def stop_agent(self):
        status, err = self.agent.stop()
        self.assertEqual(status, 0, err)

    @staticmethod
    def nft(rule):
        subprocess.run(["nft"] + rule.split(), check=True, timeout=WAIT_S)

    def silence(self, conn):
        """From now on the phone answers nothing on `conn`, as a phone that
        went to sleep or left the network: its packets are dropped."""
        port = conn.sock.getsockname()[1]
        self.nft("add rule inet %s out tcp sport %d drop" % (NFT_TABLE, port))
        return port

    def count(self, text):
        return sum(text in l for l in self.agent.lines)

    def wait_count(self, text, n):
        def seen():
            try:
                self.agent.wait_for_line("\0never\0", timeout=0.05)
            except AssertionError:
                pass
            return self.count(text) >= n
        poll_until(seen, "%d lines with %r" % (n, text), step=0)

    def registered(self):
        before = self.count("mTLS handshake ok — registered")
        conn = self.phone.connect(self.port)
        self.addCleanup(conn.close)
        self.wait_count("mTLS handshake ok — registered", before + 1)
        return conn

    def test_a_vanished_phone_is_found_dead(self):
        # The phone vanishes and comes back on a new connection: the old one
        # is found dead and ends, leaving the new one registered.
        first = self.registered()
        old_port = self.silence(first)
        second = self.registered()
        self.agent.wait_for_line("mTLS session ended cleanly peer=127.0.0.1:%d " % old_port)
        self.assertEqual(self.count("transport: mTLS connection deregistered"), 0)

        # The current link vanishes: found dead within the keepalive time
        # (about 4 s here; slack for a busy machine) and deregistered, so
        # pushes go through the relay.
        silenced = time.monotonic()
        self.silence(second)
        self.agent.wait_for_line("transport: mTLS connection deregistered device_id=phone-a")
        self.assertLess(time.monotonic() - silenced, 30)


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


class BonjourRecord(unittest.TestCase):
    """The agent's record through a real mDNS responder: a private system
    bus and avahi-daemon in this namespace, browsed with avahi-browse."""

    def setUp(self):
        if NO_NAMESPACE:
            self.skipTest(NO_NAMESPACE)
        reason = missing_tools("dbus-daemon", "avahi-daemon", "avahi-browse")
        if reason:
            self.skipTest(reason)
        self.dir = tempfile.mkdtemp(prefix="vt-avahi-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bus = "unix:path=" + os.path.join(self.dir, "bus")
        self.start_bus()
        self.start_avahi()

    def daemon(self, args, **kw):
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, **kw)

        def stop():
            if p.poll() is None:
                p.terminate()
            p.wait(timeout=WAIT_S)
            p.stdout.close()
        self.addCleanup(stop)
        return p

    def start_bus(self):
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % os.path.join(self.dir, "bus"))
        bus = self.daemon(["dbus-daemon", "--config-file=" + config, "--nofork",
                           "--print-address"])
        # The address is printed once the bus accepts connections.
        self.assertTrue(bus.stdout.readline().startswith(b"unix:"))

    def start_avahi(self):
        os.makedirs("/run/avahi-daemon", exist_ok=True)  # the private /run
        config = os.path.join(self.dir, "avahi-daemon.conf")
        with open(config, "w") as f:
            f.write(AVAHI_CONFIG)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus)
        avahi = self.daemon(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                             "-f", config], env=env)
        output = []
        for raw in avahi.stdout:
            output.append(raw.decode(errors="replace"))
            if "Server startup complete" in output[-1]:
                return
        self.fail("avahi-daemon did not start: " + "".join(output))

    def browse(self):
        """The resolved records of our service type ("=" lines), split."""
        out = subprocess.run(["avahi-browse", "-rpt", "_vellumtide._tcp"], capture_output=True,
                             timeout=WAIT_S, env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus))
        return [l.split(";") for l in out.stdout.decode().splitlines() if l.startswith("=;")]

    def test_record_names_the_tls_port_and_the_pairing_port(self):
        box = AgentSandbox()
        self.addCleanup(box.cleanup)
        agent = box.start(DBUS_SYSTEM_BUS_ADDRESS=self.bus)
        tls_port = re.search(r"port=(\d+)", agent.wait_for_line("mTLS listener up")).group(1)
        pair_port = re.search(r"port=(\d+)", agent.wait_for_line("pair listener up")).group(1)
        mac_uuid = re.search(r"mac_uuid=(\S+)",
                             agent.wait_for_line("device identity ready")).group(1)
        self.assertIn(" INFO vellumtided::transport: Bonjour advertised service=_vellumtide._tcp",
                      agent.wait_for_line("Bonjour"))

        # Published once the responder has probed the name.
        records = poll_until(self.browse, "the record in avahi-browse", step=0.2)
        self.assertEqual(len(records), 1, records)
        marker, interface, protocol, name, kind, domain, host, address, port, txt = records[0]
        self.assertEqual((name, kind, domain, port), ("VellumTide", "_vellumtide._tcp", "local",
                                                      tls_port))
        self.assertEqual(sorted(re.findall(r'"([^"]*)"', txt)),
                         sorted(["uuid=" + mac_uuid, "pair_port=" + pair_port]))
        status, err = agent.stop()
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
