"""A private network (and mount) namespace for end-to-end tests that need
to drop packets or run a service-discovery daemon: the whole test process
moves into it, so the machine's own network, bus and /run are never touched.

Needs root (as in CI). Call enter_private_network() before any thread or
child process starts: the namespaces are the calling thread's, and children
inherit them.
"""

import ctypes
import os
import shutil
import subprocess

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_REC = 0x4000
MS_PRIVATE = 0x40000


def enter_private_network():
    """Moves this process into new network and mount namespaces with loopback
    up and multicast on it, and a private, empty /run. Returns None, or why it
    could not (the caller skips with that reason)."""
    if os.geteuid() != 0:
        return "private network namespaces need root"
    if shutil.which("ip") is None:
        return "the ip tool (iproute2) is not installed"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET | CLONE_NEWNS) != 0:
        return "cannot make private namespaces: " + os.strerror(ctypes.get_errno())
    # Mounts made from here on stay in this namespace.
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return "cannot make mounts private: " + os.strerror(ctypes.get_errno())
    if libc.mount(b"tmpfs", b"/run", b"tmpfs", 0, b"mode=0755") != 0:
        return "cannot mount a private /run: " + os.strerror(ctypes.get_errno())
    up = subprocess.run(["ip", "link", "set", "lo", "up", "multicast", "on"],
                        capture_output=True, timeout=30)
    if up.returncode != 0:
        return "cannot bring loopback up: " + up.stderr.decode(errors="replace").strip()
    return None


def missing_tools(*tools):
    """The reason to skip when one of the programs is not installed, or None."""
    missing = [t for t in tools if shutil.which(t) is None]
    return "not installed: " + ", ".join(missing) if missing else None
