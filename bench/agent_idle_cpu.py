#!/usr/bin/python3
"""CPU time of the real agent per hour of idle watching.

Runs build/bin/vellumtided in a throw-away HOME for a few minutes (default
180 s; first argument in seconds) with no session and the real `ps`, then
reads the agent's own CPU time and that of its reaped children (the `ps`
runs of the process watcher) from /proc and scales both to one hour.

    bench/agent_idle_cpu.py [seconds]     (VT_BINARY_DIR selects the build)
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
BINARY_DIR = os.environ.get("VT_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
AGENT = os.path.join(BINARY_DIR, "bin", "vellumtided")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own, children) CPU seconds of a running process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / TICKS, (cutime + cstime) / TICKS


def positive(text):
    if not (text.isascii() and text.isdigit()) or int(text) < 1:
        raise argparse.ArgumentTypeError("not a positive whole number: %r" % text)
    return int(text)


def main():
    ap = argparse.ArgumentParser(prog="bench/agent_idle_cpu.py",
                                 description="CPU time of the idle agent per hour.")
    ap.add_argument("seconds", nargs="?", type=positive, default=180,
                    help="how long to watch the idle agent (default: 180)")
    seconds = ap.parse_args().seconds
    root = tempfile.mkdtemp(prefix="vt-bench-idle-")
    try:
        home = os.path.join(root, "home")
        os.mkdir(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELLUMTIDE_")}
        env.update(HOME=home, NO_COLOR="1",
                   VELLUMTIDE_HELPER_SOCKET=os.path.join(root, "helper.sock"),
                   VELLUMTIDE_POWER_EVENTS=os.path.join(root, "power.sock"),
                   VELLUMTIDE_SITE_URL="http://127.0.0.1:1",
                   # A closed loopback port: the relay registration stays local.
                   VELLUMTIDE_RELAY_URL="http://127.0.0.1:1")
        agent = subprocess.Popen([AGENT], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)  # start-up is not idle watching
        if agent.poll() is not None:
            print(f"agent ended during start-up (status {agent.returncode})", file=sys.stderr)
            return 1
        own0, child0 = cpu_seconds(agent.pid)
        start = time.monotonic()
        print(f"watching idle for {seconds} s ...", flush=True)
        time.sleep(seconds)
        own1, child1 = cpu_seconds(agent.pid)
        elapsed = time.monotonic() - start
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=60)
        scale = 3600.0 / elapsed
        own, child = (own1 - own0) * scale, (child1 - child0) * scale
        print(f"agent CPU per hour of idle watching: {own + child:.1f} s "
              f"(agent {own:.1f} s + ps {child:.1f} s) = {(own + child) / 36:.3f}% of one core")
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
