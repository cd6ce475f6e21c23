"""A stand-in for the relay server, for the end-to-end tests.

`FakeRelay` serves HTTP on 127.0.0.1 (an ephemeral port) with the standard
library: it keeps the secret each Mac registers, checks the
"x-vellumtide-hmac" signature of the signed paths against it (401 on a
mismatch), records every request, and answers any status or stalls when a
test asks it to.
"""

import hashlib
import hmac
import http.server
import json
import threading
import time

SIGNED_PATHS = ("/v1/signal", "/v1/signal-activity-start")


class Recorded:
    """One request as the relay received it."""

    def __init__(self, path, headers, body, verified):
        self.path = path
        self.headers = headers  # lower-case names
        self.body = body
        self.verified = verified  # signature checked and good (signed paths)
        self.at = time.monotonic()

    def json(self, ordered=False):
        if ordered:
            return json.loads(self.body, object_pairs_hook=list)
        return json.loads(self.body)


class FakeRelay:
    def __init__(self):
        self.secrets = {}  # mac_uuid -> secret text
        self.requests = []
        self.answers = {}  # path -> (status, body)
        self.stall = {}  # path -> threading.Event that releases it
        self._cond = threading.Condition()
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                body = self.rfile.read(length)
                relay._serve(self, body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def _serve(self, handler, body):
        path = handler.path
        headers = {k.lower(): v for k, v in handler.headers.items()}
        verified = None
        status, text = 200, ""
        if path == "/v1/register-agent":
            try:
                reg = json.loads(body)
                with self._cond:
                    self.secrets[reg["mac_uuid"]] = reg["secret"]
            except (ValueError, KeyError, TypeError):
                status, text = 400, "bad registration"
        elif path in SIGNED_PATHS:
            verified = self._verify(headers, body)
            if not verified:
                status, text = 401, "bad signature"
        else:
            status, text = 404, "no such path"
        if path in self.answers:
            status, text = self.answers[path]
        with self._cond:
            self.requests.append(Recorded(path, headers, body, verified))
            self._cond.notify_all()
        gate = self.stall.get(path)
        if gate is not None:
            gate.wait()
        data = text.encode()
        try:
            handler.send_response(status)
            handler.send_header("content-type", "text/plain")
            handler.send_header("content-length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data)
        except OSError:
            pass  # the agent gave up (time-out) and closed

    def _verify(self, headers, body):
        try:
            mac_uuid = json.loads(body)["mac_uuid"]
        except (ValueError, KeyError, TypeError):
            return False
        with self._cond:
            secret = self.secrets.get(mac_uuid)
        if secret is None:
            return False
        want = hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
        return hmac.compare_digest(headers.get("x-vellumtide-hmac", ""), want)

    def answer(self, path, status, body=""):
        self.answers[path] = (status, body)

    def stall_path(self, path):
        """Holds every request to `path` until release() (or close())."""
        self.stall[path] = threading.Event()

    def release(self):
        for gate in self.stall.values():
            gate.set()
        self.stall = {}

    def of(self, path):
        with self._cond:
            return [r for r in self.requests if r.path == path]

    def wait_for(self, path, count=1, timeout=60):
        """Waits until `count` requests to `path` arrived; returns them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [r for r in self.requests if r.path == path]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("relay got %d of %d requests to %s" %
                                         (len(got), count, path))
                self._cond.wait(left)

    def close(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()
