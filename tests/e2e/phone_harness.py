"""A test phone for the agent's local link: its own P-256 key and
self-signed client certificate, pinned by writing the agent's peer list item
straight into the sandbox keychain (as pairing would), a TLS client, and the
length-prefixed Command frames with a small protobuf codec of their own.
"""

import datetime
import json
import os
import socket
import ssl
import struct
import tempfile
import time
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

WAIT_S = 60  # a safety net on a busy machine, not a measured limit

# Command body members by field number.
START_BLOCKING = 10
STOP_BLOCKING = 11
PING = 12
PAUSE_BLOCKING = 13
SESSION_RECORD = 14


def _varint(n):
    n &= (1 << 64) - 1  # negative int64 as its 64-bit two's complement
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _field(number, value):
    """One proto3 field: ints as varints, str/bytes length-delimited;
    defaults (0, "", b"") are left out as proto3 does, None never."""
    if value is None:
        return b""
    if isinstance(value, bool) or isinstance(value, int):
        return b"" if not value else _varint(number << 3) + _varint(int(value))
    if isinstance(value, str):
        value = value.encode()
    return _varint((number << 3) | 2) + _varint(len(value)) + value


def encode_command(command_id="", sent_at_unix_ms=0, member=None, body=b""):
    """An encoded Command; `member` is a body field number and `body` the
    member's own encoded fields (an empty member is still written)."""
    out = _field(1, command_id) + _field(2, sent_at_unix_ms)
    if member is not None:
        out += _varint((member << 3) | 2) + _varint(len(body)) + body
    return out


def start_blocking(expected_end_unix_ms=0, trigger_source=""):
    return _field(2, expected_end_unix_ms) + _field(3, trigger_source)


def pause_blocking(duration_secs):
    return _field(1, duration_secs)


def decode_fields(data):
    """{field number: [values]}: varints as ints, length-delimited as bytes."""
    fields = {}
    i = 0
    while i < len(data):
        key, i = _read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _read_varint(data, i)
        elif wire == 2:
            n, i = _read_varint(data, i)
            value, i = data[i:i + n], i + n
        else:
            raise ValueError("unexpected wire type %d" % wire)
        fields.setdefault(number, []).append(value)
    return fields


def _read_varint(data, i):
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def now_ms():
    return int(time.time() * 1000)


def self_signed_certificate(common_name):
    """A phone's P-256 key and its self-signed certificate (cryptography objects)."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    start = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=36500))
            .sign(key, hashes.SHA256()))
    return key, cert


class TestPhone:
    """One phone identity: device_id, key and certificate (in a temp dir)."""

    def __init__(self, device_id):
        self.device_id = device_id
        self.dir = tempfile.mkdtemp(prefix="vt-phone-")
        key, cert = self_signed_certificate(device_id)
        self.cert_der = cert.public_bytes(serialization.Encoding.DER)
        self.cert_path = os.path.join(self.dir, "cert.pem")
        self.key_path = os.path.join(self.dir, "key.pem")
        with open(self.cert_path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(self.key_path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))

    def connect(self, port, max_version=None, with_cert=True, rcvbuf=None, resume_from=None):
        """`resume_from`: an earlier connection whose TLS session to offer."""
        return PhoneConnection(self, port, max_version, with_cert, rcvbuf, resume_from)


def pin_phones(box, phones):
    """Writes the agent's pinned peer list (read at agent start-up)."""
    os.makedirs(box.keychain_dir, mode=0o700, exist_ok=True)
    items = [{"device_id": p.device_id, "cert_der": list(p.cert_der)} for p in phones]
    path = box.item_path("peer_certs")
    with open(path, "w") as f:
        json.dump(items, f, separators=(",", ":"))
    os.chmod(path, 0o600)


class PhoneConnection:
    """One TLS connection of a phone to the agent on 127.0.0.1."""

    def __init__(self, phone, port, max_version, with_cert, rcvbuf, resume_from):
        if resume_from is not None:
            ctx, session = resume_from.ctx, resume_from.sock.session
        else:
            session = None
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE  # the phone compares the pinned DER itself
            if max_version is not None:
                ctx.maximum_version = max_version
            if with_cert:
                ctx.load_cert_chain(phone.cert_path, phone.key_path)
        self.ctx = ctx
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(WAIT_S)
        raw.connect(("127.0.0.1", port))
        self.sock = ctx.wrap_socket(raw, session=session)
        self.server_cert_der = self.sock.getpeercert(binary_form=True)

    def version(self):
        return self.sock.version()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_frame(self, body):
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def send_command(self, member=None, body=b"", command_id=None, sent_at_unix_ms=None):
        command_id = command_id if command_id is not None else str(uuid.uuid4())
        sent_at = sent_at_unix_ms if sent_at_unix_ms is not None else now_ms()
        self.send_frame(encode_command(command_id, sent_at, member, body))
        return command_id

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def recv_command(self):
        """The next pushed Command as {field: [values]}, or None at the end."""
        prefix = self._recv_exact(4)
        if prefix is None:
            return None
        body = self._recv_exact(struct.unpack(">I", prefix)[0])
        return None if body is None else decode_fields(body)

    def recv_member(self, member):
        """Reads pushes until one with body `member`; its decoded body."""
        while True:
            command = self.recv_command()
            if command is None:
                raise AssertionError("connection ended before member %d" % member)
            if member in command:
                return decode_fields(command[member][0])

    def wait_closed(self):
        """True once the agent has closed the connection (pushes still in
        flight are read and dropped)."""
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
