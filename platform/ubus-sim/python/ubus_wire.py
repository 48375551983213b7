"""The bus stand-in's wire protocol for tests, in plain Python: an
independent blobmsg encoder/decoder and a client that can call objects,
list them, send and listen to events, and publish objects of its own.

Values: Python str -> string, bool -> bool, int -> int32 (int64 outside the
32-bit range), float -> double, None -> unspec, bytes -> unspec with data,
list -> array, dict -> table. Typed values: Int16(n), Int8(n), Int64(n).
"""

import socket
import struct

UNSPEC, ARRAY, TABLE, STRING, INT64, INT32, INT16, INT8, DOUBLE = range(9)
BOOL = INT8

MSG_STATUS, MSG_DATA, MSG_LOOKUP, MSG_ADD, MSG_REMOVE, MSG_INVOKE, MSG_LIST, MSG_EVENT, MSG_LISTEN = range(1, 10)
DEFAULT_SOCKET = "/var/run/ubus/ubus.sock"

STATUS_TEXT = ["Success", "Invalid command", "Invalid argument", "Method not found", "Not found", "No response",
               "Permission denied", "Request timed out", "Operation not supported", "Unknown error",
               "Connection failed", "Out of memory", "Parsing message data failed", "System error"]


class Int16(int):
    pass


class Int8(int):
    pass


class Int64(int):
    pass


def pad(n):
    return (n + 3) & ~3


def attr(type_, payload, name=None):
    """One attribute; a name (even "") makes it a named (extended) one."""
    if name is None:
        head = b""
        word = type_ << 24
    else:
        raw = name.encode()
        head = struct.pack(">H", len(raw)) + raw + b"\0"
        head += b"\0" * (pad(len(head)) - len(head))
        word = 0x80000000 | (type_ << 24)
    length = 4 + len(head) + len(payload)
    body = struct.pack(">I", word | length) + head + payload
    return body + b"\0" * (pad(length) - length)


def encode_value(value, name):
    if isinstance(value, bool):
        return attr(BOOL, b"\1" if value else b"\0", name)
    if isinstance(value, Int8):
        return attr(INT8, struct.pack(">B", value & 0xFF), name)
    if isinstance(value, Int16):
        return attr(INT16, struct.pack(">H", value & 0xFFFF), name)
    if isinstance(value, Int64):
        return attr(INT64, struct.pack(">Q", value & 0xFFFFFFFFFFFFFFFF), name)
    if isinstance(value, int):
        if -2**31 <= value < 2**31:
            return attr(INT32, struct.pack(">I", value & 0xFFFFFFFF), name)
        return attr(INT64, struct.pack(">Q", value & 0xFFFFFFFFFFFFFFFF), name)
    if isinstance(value, float):
        return attr(DOUBLE, struct.pack(">d", value), name)
    if isinstance(value, str):
        return attr(STRING, value.encode() + b"\0", name)
    if value is None:
        return attr(UNSPEC, b"", name)
    if isinstance(value, (bytes, bytearray)):
        return attr(UNSPEC, bytes(value), name)
    if isinstance(value, list):
        return attr(ARRAY, b"".join(encode_value(v, "") for v in value), name)
    if isinstance(value, dict):
        return attr(TABLE, encode_members(value), name)
    raise TypeError("no blobmsg type for %r" % (value,))


def encode_members(table):
    items = table.items() if isinstance(table, dict) else table
    return b"".join(encode_value(v, k) for k, v in items)


def container(table=None, raw=None):
    """A message container (id 0) of the members of table, or of raw bytes."""
    body = raw if raw is not None else encode_members(table or {})
    return struct.pack(">I", 4 + len(body)) + body


def nested_members(depth, arrays=False):
    """Members of a message (level 1) whose one member "a" nests down to
    level depth: tables (or arrays) named "" inside it, the innermost empty.
    Built without recursion, so any depth the 24-bit length allows."""
    levels = max(depth - 1, 0)
    type_ = ARRAY if arrays else TABLE
    out = bytearray(8 * levels)
    for i in range(levels):
        struct.pack_into(">I", out, 8 * i, 0x80000000 | (type_ << 24) | (8 * (levels - i)))
    if levels:
        out[5] = 1
        out[6] = ord("a")
    return bytes(out)


def decode_members(data):
    """[(name or None, value)] of a payload; ValueError when malformed."""
    out = []
    pos = 0
    while pos < len(data):
        if len(data) - pos < 4:
            raise ValueError("short attribute")
        word, = struct.unpack_from(">I", data, pos)
        length = word & 0xFFFFFF
        type_ = (word >> 24) & 0x7F
        if length < 4 or pos + length > len(data):
            raise ValueError("bad attribute length")
        body = data[pos + 4:pos + length]
        name = None
        if word & 0x80000000:
            namelen, = struct.unpack_from(">H", body, 0)
            hdr = pad(2 + namelen + 1)
            name = body[2:2 + namelen].decode()
            body = body[hdr:]
        out.append((name, decode_value(type_, body)))
        pos += pad(length)
    return out


def decode_value(type_, body):
    if type_ == UNSPEC:
        return bytes(body) if body else None
    if type_ == ARRAY:
        return [v for _, v in decode_members(body)]
    if type_ == TABLE:
        return {k: v for k, v in decode_members(body)}
    if type_ == STRING:
        return body[:body.index(b"\0")].decode()
    if type_ == INT64:
        return Int64(struct.unpack(">q", body)[0])
    if type_ == INT32:
        return struct.unpack(">i", body)[0]
    if type_ == INT16:
        return Int16(struct.unpack(">H", body)[0])
    if type_ == INT8:
        return Int8(body[0])
    if type_ == DOUBLE:
        return struct.unpack(">d", body)[0]
    raise ValueError("unknown type %d" % type_)


def raw_members(data):
    """[(name or None, type, payload bytes)] of a payload, undecoded."""
    out = []
    pos = 0
    while pos + 4 <= len(data):
        word, = struct.unpack_from(">I", data, pos)
        length = word & 0xFFFFFF
        if length < 4 or pos + length > len(data):
            break
        body = data[pos + 4:pos + length]
        name = None
        if word & 0x80000000:
            namelen, = struct.unpack_from(">H", body, 0)
            name = body[2:2 + namelen].decode()
            body = body[pad(2 + namelen + 1):]
        out.append((name, (word >> 24) & 0x7F, bytes(body)))
        pos += pad(length)
    return out


def decode_container(data):
    length, = struct.unpack_from(">I", data, 0)
    return {k: v for k, v in decode_members(data[4:length & 0xFFFFFF])}


def frame(type_, seq, payload):
    """One message on the wire: its header and payload."""
    return struct.pack(">B3xII", type_, seq, len(payload)) + payload


class BusError(Exception):
    def __init__(self, status):
        super().__init__("%d %s" % (status, STATUS_TEXT[status] if 0 <= status < len(STATUS_TEXT) else "?"))
        self.status = status


class Client:
    """One connection to the daemon. Every wait is bounded by timeout."""

    def __init__(self, path=DEFAULT_SOCKET, timeout=10.0):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(path)
        self._start(sock, timeout)

    @classmethod
    def over(cls, sock, timeout=10.0):
        """The same framing over a socket already connected (e.g. a test's
        own daemon end of a connection it accepted)."""
        self = cls.__new__(cls)
        self._start(sock, timeout)
        return self

    def _start(self, sock, timeout):
        sock.settimeout(timeout)
        self.sock = sock
        self.seq = 0
        self.buf = b""
        self.kept = []  # frames of other requests that arrived meanwhile
        self.objects = {}  # id -> handler(method, args, raw) -> (status or None, [replies])

    def close(self):
        self.sock.close()

    def send_frame(self, type_, seq, payload):
        self.sock.sendall(frame(type_, seq, payload))

    def request(self, type_, fields, raw_data=None):
        self.seq += 1
        payload = encode_members(fields)
        if raw_data is not None:
            payload += attr(TABLE, raw_data, "data")
        self.send_frame(type_, self.seq, container(raw=payload))
        return self.seq

    def read_frame(self):
        while len(self.buf) < 12 or len(self.buf) < 12 + struct.unpack_from(">I", self.buf, 8)[0]:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("daemon closed the connection")
            self.buf += chunk
        type_, seq, length = struct.unpack_from(">B3xII", self.buf, 0)
        payload = self.buf[12:12 + length]
        self.buf = self.buf[12 + length:]
        return type_, seq, payload

    def wait(self, seq):
        """(status, fields of the status, [data tables])."""
        data = []
        while True:
            type_, fseq, payload = self.read_frame()
            if fseq != seq or type_ not in (MSG_STATUS, MSG_DATA):
                if type_ == MSG_INVOKE:
                    self.serve_one(fseq, payload)
                else:
                    self.kept.append((type_, fseq, payload))
                continue
            fields = decode_container(payload)
            if type_ == MSG_DATA:
                data.append(fields.get("data", {}))
                continue
            return fields["status"], fields, data

    def lookup(self, name):
        status, fields, _ = self.wait(self.request(MSG_LOOKUP, {"name": name}))
        if status:
            raise BusError(status)
        return fields["id"] & 0xFFFFFFFF

    def call(self, obj, method, args=None, raw_args=None):
        """(status, [reply tables]); raw_args: bytes of the members as sent."""
        try:
            oid = self.lookup(obj)
        except BusError as e:
            return e.status, []
        data = raw_args if raw_args is not None else encode_members(args or {})
        status, _, replies = self.wait(self.request(MSG_INVOKE, {"id": Int32(oid), "method": method}, data))
        return status, replies

    def list(self, pattern=None):
        status, _, entries = self.wait(self.request(MSG_LIST, {"path": pattern} if pattern else {}))
        if status:
            raise BusError(status)
        return {e["name"]: e.get("methods", []) for e in entries}

    def listen(self, pattern):
        status, _, _ = self.wait(self.request(MSG_LISTEN, {"pattern": pattern}))
        if status:
            raise BusError(status)

    def send_event(self, type_, data=None):
        status, _, _ = self.wait(self.request(MSG_EVENT, {"type": type_}, encode_members(data or {})))
        if status:
            raise BusError(status)

    def next_event(self):
        """(type, data) of the next event."""
        while True:
            for i, (type_, seq, payload) in enumerate(self.kept):
                if type_ == MSG_EVENT:
                    del self.kept[i]
                    fields = decode_container(payload)
                    return fields["type"], fields.get("data", {})
            type_, seq, payload = self.read_frame()
            self.kept.append((type_, seq, payload))

    def add_object(self, name, methods, handler):
        status, fields, _ = self.wait(self.request(MSG_ADD, {"name": name, "methods": list(methods)}))
        if status:
            raise BusError(status)
        self.objects[fields["id"] & 0xFFFFFFFF] = handler
        return fields["id"]

    def serve_one(self, seq, payload):
        fields = decode_container(payload)
        handler = self.objects.get(fields["id"] & 0xFFFFFFFF)
        raw = b"".join(body for name, _, body in raw_members(payload[4:]) if name == "data")
        if handler is None:
            status, replies = 4, []
        else:
            # The handler gets the decoded arguments and their bytes as sent.
            status, replies = handler(fields["method"], fields.get("data", {}), raw)
        if status is None:
            return  # never answered
        for reply in replies:
            # bytes: the members of a reply as they are to be sent
            data = attr(TABLE, reply, "data") if isinstance(reply, bytes) else encode_value(reply, "data")
            self.send_frame(MSG_DATA, seq, container(raw=data))
        self.send_frame(MSG_STATUS, seq, container({"status": status}))

    def serve(self, count):
        """Answers count incoming calls."""
        served = 0
        while served < count:
            type_, seq, payload = self.read_frame()
            if type_ == MSG_INVOKE:
                self.serve_one(seq, payload)
                served += 1
            else:
                self.kept.append((type_, seq, payload))


class Int32(int):
    pass
