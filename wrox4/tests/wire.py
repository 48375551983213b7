"""An independent codec of the kelvo container and the wrox4 message format,
written from the wire description with the standard library only, so that the
C++ side is checked against a second reading of the format."""

import json
import struct
import time
import uuid
import zlib

PART_HEADER, PART_BODY = 1, 2
FMT_JSON, FMT_TEXT, FMT_RAW = 1, 2, 3
FORMAT_NAMES = {FMT_JSON: "json", FMT_TEXT: "text", FMT_RAW: "raw"}
FORMAT_BYTES = {name: byte for byte, name in FORMAT_NAMES.items()}


def compose_part(part_type, fmt, data, compressed=False, level=-1, reserved=0):
    payload = zlib.compress(data, level) if compressed else data
    return struct.pack(">BBBBI", part_type, fmt, 1 if compressed else 0, reserved, len(payload)) + payload


def dump_header(header):
    # Compact, keys sorted, UTF-8 as is: what the C++ writer produces.
    return json.dumps(header, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8")


def compose_message(header, body=b"", body_format="raw", header_compressed=False, body_compressed=False):
    return (compose_part(PART_HEADER, FMT_JSON, dump_header(header), header_compressed)
            + compose_part(PART_BODY, FORMAT_BYTES[body_format], body, body_compressed))


def new_header(msg_type, msg_id=None, **keys):
    header = {"id": msg_id or str(uuid.uuid4()), "type": msg_type, "timestamp": int(time.time() * 1000)}
    header.update(keys)
    return header


class Message:
    def __init__(self, header_bytes, body, body_format, header_compressed, body_compressed):
        self.header_bytes = header_bytes
        self.header = json.loads(header_bytes.decode("utf-8"))
        self.body = body
        self.body_format = body_format
        self.header_compressed = header_compressed
        self.body_compressed = body_compressed

    @property
    def type(self):
        return self.header.get("type")

    @property
    def id(self):
        return self.header.get("id")

    def json_body(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "Message(%s, %r)" % (self.header_bytes.decode("utf-8", "replace"), self.body[:60])


class FormatError(Exception):
    pass


def parse_part(buf, pos):
    """Returns (end, type, format, compressed, payload) or None when incomplete."""
    if len(buf) - pos < 8:
        return None
    part_type, fmt, comp, _reserved, length = struct.unpack_from(">BBBBI", buf, pos)
    if len(buf) - pos - 8 < length:
        return None
    if part_type not in (PART_HEADER, PART_BODY) or fmt not in FORMAT_NAMES or comp not in (0, 1):
        raise FormatError("bad part header %r" % bytes(buf[pos:pos + 8]))
    payload = bytes(buf[pos + 8:pos + 8 + length])
    if comp:
        payload = zlib.decompress(payload)
    return pos + 8 + length, part_type, FORMAT_NAMES[fmt], bool(comp), payload


class StreamParser:
    """Splits a byte stream into messages; keeps an incomplete tail."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        out = []
        pos = 0
        while True:
            head = parse_part(self.buf, pos)
            if head is None:
                break
            body = parse_part(self.buf, head[0])
            if body is None:
                break
            out.append(Message(head[4], body[4], body[2], head[3], body[3]))
            pos = body[0]
        del self.buf[:pos]
        return out
