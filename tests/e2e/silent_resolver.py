"""A DNS server that takes every query and answers none, and a wrapper that
runs a program in a private mount namespace whose /etc/resolv.conf names
it: the program's name look-ups then wait as long as the resolver
configuration allows (30 s per try here). Needs root and unshare(1);
`unavailable()` says why when they are missing."""

import os
import shutil
import socket
import subprocess
import threading

RESOLVER_TIMEOUT_S = 30


class SilentResolver:
    def __init__(self, directory):
        self.queries = 0
        self._lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # An address of its own in 127.0.0.0/8 (port 53 needs root).
        last = None
        for host in range(1, 64):
            self.address = "127.54.%d.%d" % (os.getpid() % 200, host)
            try:
                self.sock.bind((self.address, 53))
                break
            except OSError as e:
                last = e
        else:
            self.sock.close()
            raise last
        self.resolv_conf = os.path.join(directory, "resolv.conf")
        with open(self.resolv_conf, "w") as f:
            f.write("nameserver %s\noptions timeout:%d attempts:1\n" %
                    (self.address, RESOLVER_TIMEOUT_S))
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        while True:
            try:
                self.sock.recvfrom(4096)
            except OSError:
                return
            with self._lock:
                self.queries += 1

    def wrapper(self):
        """argv prefix: the program runs with this resolver as its own."""
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', self.resolv_conf]

    def close(self):
        self.sock.close()


def unavailable():
    """Why a silent resolver cannot be set up here, or None."""
    if os.geteuid() != 0:
        return "needs root (UDP port 53 and a private mount namespace)"
    if shutil.which("unshare") is None:
        return "unshare(1) is not installed"
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        return "no private mount namespace here: " + probe.stderr.decode(errors="replace").strip()
    return None
