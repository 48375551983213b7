"""The phone's side of the BLE setup link, written from the frame and key
agreement description: frames (length, sequence, protocol id, sealed with
XSalsa20-Poly1305 under the nonce of the sequence number), chunking to the
MTU, reassembly, the X25519 key agreement on protocol 0 and wrox4 requests on
protocol 3. The transport is anything with write(chunk) and
read_chunk(timeout) -> bytes, so the same phone runs over a test pipe or a
virtual BLE phone."""

import hashlib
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
        self.transport = transport
        self.mtu = mtu
        self.timeout = timeout
        self.frames = Frames(initial_key)
        self.chunk_sizes = []
        self.session_key = None
        self.inbox = []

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
