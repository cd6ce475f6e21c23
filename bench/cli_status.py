#!/usr/bin/python3
"""Whole-process time of `vellumtide status` against a running agent.

Starts the real agent in a throw-away HOME, then runs `vellumtide status`
many times and, beside it, a minimal C program (compiled here with cc) that
connects to the same socket, sends one status frame and reads the reply.
Prints the median and p90 of each, in milliseconds, and their ratio.

    bench/cli_status.py [build-dir] [runs]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MINIMAL_CLIENT = os.path.join(HERE, "minimal_client.c")


def positive(text):
    if not (text.isascii() and text.isdigit()) or int(text) < 1:
        raise argparse.ArgumentTypeError("not a positive whole number: %r" % text)
    return int(text)


def parse_args():
    ap = argparse.ArgumentParser(prog="bench/cli_status.py",
                                 description="Whole-process time of `vellumtide status`.")
    ap.add_argument("build_dir", metavar="build-dir", nargs="?",
                    default=os.path.join(HERE, "..", "build"),
                    help="the build directory (default: build/)")
    ap.add_argument("runs", nargs="?", type=positive, default=200,
                    help="runs of each program (default: 200)")
    args = ap.parse_args()
    if not os.path.isdir(args.build_dir):
        ap.error("no build directory %s" % args.build_dir)
    return os.path.abspath(args.build_dir), args.runs



def timed_runs(argv, env, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append((time.perf_counter() - start) * 1000.0)
        if proc.returncode != 0:
            sys.exit("%s failed: %s" % (argv[0], proc.stderr.decode()))
    return times


def summary(name, times):
    times = sorted(times)
    p90 = times[int(len(times) * 0.9) - 1]
    print("%-28s median %7.3f ms   p90 %7.3f ms   (%d runs)" %
          (name, statistics.median(times), p90, len(times)))
    return statistics.median(times)


def main():
    build, runs = parse_args()
    tool = os.path.join(build, "bin", "vellumtide")
    agent_program = os.path.join(build, "bin", "vellumtided")
    for program in (tool, agent_program):
        if not os.access(program, os.X_OK):
            sys.exit("no program at %s (build first)" % program)
    root = tempfile.mkdtemp(prefix="vt-bench-")
    agent = None
    try:
        home = os.path.join(root, "home")
        os.mkdir(home)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "NO_COLOR": "1",
               "VELLUMTIDE_HELPER_SOCKET": os.path.join(root, "no-helper.sock"),
               "VELLUMTIDE_SITE_URL": "http://127.0.0.1:1",
               # A closed loopback port: the relay registration stays local.
               "VELLUMTIDE_RELAY_URL": "http://127.0.0.1:1"}
        sock = os.path.join(home, "Library", "Application Support", "VellumTide", "agent.sock")

        client = os.path.join(root, "minimal_client")
        subprocess.run(["cc", "-O2", MINIMAL_CLIENT, "-o", client], check=True)

        agent = subprocess.Popen([agent_program], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(sock):
            if time.monotonic() > deadline or agent.poll() is not None:
                sys.exit("the agent did not open its socket")
            time.sleep(0.02)

        # Warm both paths (page cache, the agent's first statements).
        timed_runs([tool, "status"], env, 5)
        timed_runs([client, sock], env, 5)

        print("vellumtide status against a running agent; %d runs each, interleaved" % runs)
        tool_times, client_times = [], []
        for _ in range(runs):
            tool_times += timed_runs([tool, "status"], env, 1)
            client_times += timed_runs([client, sock], env, 1)
        tool_median = summary("vellumtide status", tool_times)
        floor = summary("minimal C client (1 frame)", client_times)
        print("ratio (tool / minimal client): %.2f" % (tool_median / floor))
    finally:
        if agent is not None:
            agent.terminate()
            try:
                agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                agent.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
