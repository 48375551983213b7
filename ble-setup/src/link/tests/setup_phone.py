"""The phone's side of the BLE setup link, written from the frame and key
agreement description: frames (length, sequence, protocol id, sealed with
XSalsa20-Poly1305 under the nonce of the sequence number), chunking to the
MTU, reassembly, the X25519 key agreement on protocol 0 and wrox4 requests on
protocol 3. The transport is anything with write(chunk) and
read_chunk(timeout) -> bytes, so the same phone runs over a test pipe or a
virtual BLE phone."""

import base64
import hashlib
import json
import struct
import time

import msgpack
import nacl.bindings
import nacl.secret
import nacl.utils

PROTO_AUTH = 0
PROTO_API = 3
TAG = 16
MAX_ATTRIBUTE = 512


class LinkError(Exception):
    pass


def nonce_of(seq):
    return struct.pack(">H", seq) + bytes(22)


class Frames:
    """Both directions' counters and keys of one link."""

    def __init__(self, key):
        self.out_key = key
        self.in_key = key
        self.out_seq = 0
        self.in_seq = 0
        self.partial = None
        self.log = []  # (direction, seq, proto, key) per frame

    def seal(self, proto, payload, seq=None):
        seq = self.out_seq if seq is None else seq
        body = struct.pack(">HB", seq, proto) + payload
        if self.out_key is not None:
            # Tag first, then the ciphertext (libsodium's combined layout).
            body = nacl.bindings.crypto_secretbox(body, nonce_of(seq), self.out_key)
        frame = struct.pack(">H", len(body) + 2) + body
        self.log.append(("out", seq, proto, self.out_key))
        self.out_seq = (seq + 1) & 0xFFFF
        return frame

    @staticmethod
    def chunks(frame, mtu):
        size = min(mtu - 3, MAX_ATTRIBUTE)
        return [frame[i:i + size] for i in range(0, len(frame), size)]

    def feed(self, chunk):
        """One received chunk; returns (proto, payload) once a frame is whole."""
        if self.partial is None:
            self.partial = bytearray()
            self.partial_key = self.in_key
        self.partial += chunk
        if len(self.partial) < 2:
            return None
        length = struct.unpack_from(">H", self.partial)[0]
        if len(self.partial) > length:
            raise LinkError("chunk runs past its frame")
        if len(self.partial) < length:
            return None
        body, key = bytes(self.partial[2:]), self.partial_key
        self.partial = None
        seq = self.in_seq
        self.in_seq = (seq + 1) & 0xFFFF
        if key is not None:
            body = nacl.bindings.crypto_secretbox_open(body, nonce_of(seq), key)
        got_seq, proto = struct.unpack_from(">HB", body)
        if got_seq != seq:
            raise LinkError("sequence %d, expected %d" % (got_seq, seq))
        self.log.append(("in", seq, proto, key))
        return proto, body[3:]


def session_key(shared, client_key, server_key):
    return hashlib.blake2b(shared + client_key + server_key, digest_size=32).digest()


class Phone:
    def __init__(self, transport, mtu, initial_key, timeout=10.0):
        self.link_public = None
        self.link_server_key = None
        self.transport = transport
        self.mtu = mtu
        self.timeout = timeout
        self.frames = Frames(initial_key)
        self.chunk_sizes = []
        self.session_key = None
        self.inbox = []
        # API messages received while waiting for another one.
        self.messages = []

    # Frames

    def send_frame(self, proto, payload):
        for chunk in Frames.chunks(self.frames.seal(proto, payload), self.mtu):
            self.transport.write(chunk)

    def receive(self):
        """The next whole frame (proto, payload)."""
        if self.inbox:
            return self.inbox.pop(0)
        deadline = time.monotonic() + self.timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise LinkError("no frame within %.1f s" % self.timeout)
            chunk = self.transport.read_chunk(left)
            self.chunk_sizes.append(len(chunk))
            got = self.frames.feed(chunk)
            if got is not None:
                return got

    # Key agreement (the phone is the client)

    def agree(self, auth_with_key=False):
        secret = nacl.utils.random(32)
        public = nacl.bindings.crypto_scalarmult_base(secret)
        self.send_frame(PROTO_AUTH, msgpack.packb(["DHPK", False, public], use_bin_type=True))
        proto, payload = self.receive()
        kind, flag, server_key = msgpack.unpackb(payload, raw=False)
        if (proto, kind, flag) != (PROTO_AUTH, "DHPK", True) or len(server_key) != 32:
            raise LinkError("unexpected answer %r" % ((proto, kind, flag),))
        proto, payload = self.receive()
        if (proto, msgpack.unpackb(payload, raw=False)) != (PROTO_AUTH, ["AUTH", "DH"]):
            raise LinkError("unexpected AUTH %r" % payload)
        shared = nacl.bindings.crypto_scalarmult(secret, server_key)
        key = session_key(shared, public, server_key)
        auth = ["AUTH", "DH", public] if auth_with_key else ["AUTH", "DH"]
        self.send_frame(PROTO_AUTH, msgpack.packb(auth, use_bin_type=True))
        # The daemon's frames after its AUTH and the phone's after its own
        # are sealed with the session key.
        self.frames.out_key = key
        self.frames.in_key = key
        self.session_key = key
        # What a user's handshake proves by default.
        self.link_public = public
        self.link_server_key = server_key
        return key

    # Setup API

    def request(self, wire, action, body=b"{}", body_format="json"):
        """One wrox4 request; returns the response message."""
        header = wire.new_header("request", action=action)
        self.send_frame(PROTO_API, wire.compose_message(header, body, body_format))
        while True:
            proto, payload = self.receive()
            if proto != PROTO_API:
                raise LinkError("frame of protocol %d" % proto)
            for message in wire.StreamParser().feed(payload):
                if message.header.get("id") == header["id"]:
                    return message

    def send_command(self, wire, text):
        """Sends a command request (a shell line); returns its message id."""
        header = wire.new_header("cmd")
        body = text if isinstance(text, bytes) else text.encode()
        self.send_frame(PROTO_API, wire.compose_message(header, body, "text"))
        return header["id"]

    def wait_message(self, wire, match):
        """The first API message, kept from before or arriving, for which
        match holds; the others are kept for later calls."""
        while True:
            for i, message in enumerate(self.messages):
                if match(message):
                    return self.messages.pop(i)
            proto, payload = self.receive()
            if proto == PROTO_API:
                self.messages.extend(wire.StreamParser().feed(payload))


# Setup API handshake (the phone's side)

# Must equal the daemon's built-in start of the handshake's nonce counter.
HANDSHAKE_NONCE_START = 0x5E7A1C3D


def counter_nonce(counter):
    return bytes(16) + struct.pack(">Q", counter)


class Handshake:
    """A user's handshake: "hdshkStart" with a fresh key, then "hdshkFinish"
    with the box of the key the daemon must see, sealed with the key of the
    user's credential blob. The counter moves like the daemon's: n+1 for the
    phone's box, n+2 for the answer, every "hdshkFinish" at least once."""

    def __init__(self, phone, wire, nonce_start=HANDSHAKE_NONCE_START):
        self.phone = phone
        self.wire = wire
        self.counter = nonce_start
        self.secret = nacl.utils.random(32)
        self.public = nacl.bindings.crypto_scalarmult_base(self.secret)
        self.server_key = None

    def call(self, action, document):
        reply = self.phone.request(self.wire, action, json.dumps(document).encode())
        body = json.loads(reply.body) if reply.body else None
        return reply.header.get("errorCode", 0), reply.header.get("error", ""), body

    def start(self, user=None, key=True):
        document = {}
        if key:
            document["key"] = self.public.hex()
        if user is not None:
            document["user"] = user
        code, text, body = self.call("hdshkStart", document)
        if code == 0 and isinstance(body, dict) and "key" in body:
            self.server_key = bytes.fromhex(body["key"])
        return code, text, body

    def box_key(self, blob):
        shared = nacl.bindings.crypto_scalarmult(self.secret, self.server_key)
        return hashlib.blake2b(shared + self.public + self.server_key + blob, digest_size=32).digest()

    def finish(self, blob, proof, secret_text=None):
        """Returns (code, text, body, opened answer or None)."""
        self.counter += 1
        key = self.box_key(blob) if self.server_key else bytes(32)
        if secret_text is None:
            box = nacl.bindings.crypto_secretbox(proof, counter_nonce(self.counter), key)
            secret_text = base64.b64encode(box).decode()
        code, text, body = self.call("hdshkFinish", {"secret": secret_text})
        opened = None
        if code == 0:
            self.counter += 1
            opened = nacl.bindings.crypto_secretbox_open(base64.b64decode(body["secret"]),
                                                         counter_nonce(self.counter), key)
        return code, text, body, opened


# A virtual phone of the simulated host stack

class SimTransport:
    """The phone library's transport over a virtual phone: writes are write
    requests of the write characteristic, chunks come as indications, each
    confirmed as it is taken."""

    def __init__(self, ctl, phone, handle):
        self.ctl, self.phone, self.handle = ctl, phone, handle
        self.chunks = []
        self.sizes = []

    def fetch(self, timeout):
        """What the phone received, once there is something (or at timeout)."""
        return self.ctl("phone_events", phone=self.phone, count=1, timeout_ms=int(timeout * 1000))["events"]

    def take(self, timeout):
        events = self.fetch(timeout)
        answers = []
        for e in events:
            if e["kind"] in ("indication", "notification"):
                chunk = bytes.fromhex(e["value"])
                self.sizes.append(len(chunk))
                self.chunks.append(chunk)
                if e["kind"] == "indication":
                    self.ctl("phone_confirm", phone=self.phone, status=0)
            else:
                answers.append(e)
        return answers

    def write(self, chunk):
        self.ctl("phone_write", phone=self.phone, handle=self.handle, value=chunk.hex(), kind="request")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for e in self.take(2):
                assert e["kind"] == "write_rsp", e
                return
        raise AssertionError("no write response")

    def read_chunk(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.chunks and time.monotonic() < deadline:
            for e in self.take(max(0.05, deadline - time.monotonic())):
                raise AssertionError("unexpected %r" % e)
        if not self.chunks:
            raise LinkError("no chunk")
        return self.chunks.pop(0)


class PacedTransport(SimTransport):
    """A phone that takes what its link received once every `period` seconds
    (the simulated link holds what it has not taken, and refuses more once
    its queue is full), as a phone busy with other work does."""

    def __init__(self, ctl, phone, handle, period):
        super().__init__(ctl, phone, handle)
        self.period = period
        self.next_take = time.monotonic() + period

    def fetch(self, timeout):
        wait = self.next_take - time.monotonic()
        if wait > timeout:
            time.sleep(timeout)
            return []
        if wait > 0:
            time.sleep(wait)
        self.next_take = max(self.next_take, time.monotonic()) + self.period
        return self.ctl("phone_events", phone=self.phone)["events"]
