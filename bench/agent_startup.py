#!/usr/bin/python3
"""Agent start-up figures: time from exec to the "vellumtided ready" line on
a first start (fresh HOME: database created, key and certificate made) and
on a warm restart (same HOME), and resident memory once idle. Each figure is
the median of several runs, each in its own temporary HOME.

    bench/agent_startup.py [--runs N]      (VT_BINARY_DIR selects the build, default build/)
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from agent_harness import AGENT, AgentSandbox  # noqa: E402

IDLE_SETTLE_S = 1.0


def start_to_ready(box):
    """Seconds from exec to the ready line, and the running process."""
    t0 = time.monotonic()
    p = box.start()
    p.wait_for_line("vellumtided ready")
    return time.monotonic() - t0, p


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def positive(text):
    if not (text.isascii() and text.isdigit()) or int(text) < 1:
        raise argparse.ArgumentTypeError("not a positive whole number: %r" % text)
    return int(text)


def main():
    ap = argparse.ArgumentParser(prog="bench/agent_startup.py",
                                 description="Start-up time and idle memory of the agent.")
    ap.add_argument("--runs", type=positive, default=7, help="runs to take the median of (default: 7)")
    args = ap.parse_args()
    if not os.path.exists(AGENT):
        sys.exit("no agent at %s (build first, or set VT_BINARY_DIR)" % AGENT)

    first, warm, idle = [], [], []
    for _ in range(args.runs):
        box = AgentSandbox()
        try:
            t, p = start_to_ready(box)
            first.append(t)
            p.stop()
            t, p = start_to_ready(box)
            warm.append(t)
            time.sleep(IDLE_SETTLE_S)
            idle.append(rss_kib(p.proc.pid))
            p.stop()
        finally:
            box.cleanup()

    print("vellumtided start-up (%s), median of %d runs:" % (AGENT, args.runs))
    print("  first start to ready:   %8.1f ms" % (statistics.median(first) * 1000))
    print("  warm restart to ready:  %8.1f ms" % (statistics.median(warm) * 1000))
    print("  idle resident memory:   %8.1f MiB" % (statistics.median(idle) / 1024))


if __name__ == "__main__":
    main()
