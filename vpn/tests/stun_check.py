"""An independent reading of the STUN messages zemlink-client speaks
(RFC 5389 layout): MESSAGE-INTEGRITY and FINGERPRINT recomputed from the
bytes, XOR-MAPPED-ADDRESS, and the authenticated requests a peer sends."""

import hashlib
import hmac
import os
import struct
import zlib

COOKIE = 0x2112A442
MESSAGE_INTEGRITY, FINGERPRINT, XOR_MAPPED_ADDRESS = 0x0008, 0x8028, 0x0020
USERNAME, REALM, DATA = 0x0006, 0x0014, 0x0013

# RFC 5769, 2.1 (sample request) and 2.2 (IPv4 sample response); password below.
RFC5769_PASSWORD = "VOkJxbRl1RmTxUk/WvJxBt"
RFC5769_REQUEST = bytes.fromhex(
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e2074657374"
    "20636c69656e74"
    "002400046e0001ff"
    "80290008932ff9b151263b36"
    "000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf")
RFC5769_RESPONSE = bytes.fromhex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96")


def attributes(msg):
    """(offset, type, value) of each attribute, in order."""
    out, offset = [], 20
    length = struct.unpack(">H", msg[2:4])[0]
    assert length == len(msg) - 20, "header length %d for %d bytes" % (length, len(msg))
    while offset + 4 <= len(msg):
        kind, size = struct.unpack(">HH", msg[offset:offset + 4])
        assert offset + 4 + size <= len(msg), "attribute runs past the end"
        out.append((offset, kind, msg[offset + 4:offset + 4 + size]))
        offset += 4 + size + (-size % 4)
    return out


def integrity_ok(msg, key):
    """MESSAGE-INTEGRITY: HMAC-SHA1 over the message before it, the header's
    length counting up to its end."""
    for offset, kind, value in attributes(msg):
        if kind == MESSAGE_INTEGRITY:
            header = msg[:2] + struct.pack(">H", offset - 20 + 24) + msg[4:20]
            return hmac.new(key.encode(), header + msg[20:offset], hashlib.sha1).digest() == value
    return False


def fingerprint_ok(msg):
    """FINGERPRINT: CRC-32 of everything before it, XOR 0x5354554E; last attribute."""
    offset, kind, value = attributes(msg)[-1]
    if kind != FINGERPRINT:
        return False
    return struct.unpack(">I", value)[0] == (zlib.crc32(msg[:offset]) ^ 0x5354554E) & 0xFFFFFFFF


def xor_mapped_address(msg):
    for _, kind, value in attributes(msg):
        if kind == XOR_MAPPED_ADDRESS and len(value) >= 8 and value[1] == 1:
            port = struct.unpack(">H", value[2:4])[0] ^ 0x2112
            ip = struct.unpack(">I", value[4:8])[0] ^ COOKIE
            return "%d.%d.%d.%d" % (ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255), port
    return None


def _attribute(kind, value):
    return struct.pack(">HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def request(username, realm, key, data=None, transaction=None):
    """A Binding Request with USERNAME, REALM, DATA, MESSAGE-INTEGRITY and
    FINGERPRINT, as a peer of zemlink-client sends it."""
    tid = transaction or os.urandom(12)
    body = _attribute(USERNAME, username.encode()) + _attribute(REALM, realm.encode())
    if data is not None:
        body += _attribute(DATA, data.encode())
    head = struct.pack(">HHI", 0x0001, len(body) + 24, COOKIE) + tid
    mac = hmac.new(key.encode(), head + body, hashlib.sha1).digest()
    body += _attribute(MESSAGE_INTEGRITY, mac)
    head = struct.pack(">HHI", 0x0001, len(body) + 8, COOKIE) + tid
    crc = (zlib.crc32(head + body) ^ 0x5354554E) & 0xFFFFFFFF
    return head + body + _attribute(FINGERPRINT, struct.pack(">I", crc))


def is_request(msg):
    return len(msg) >= 20 and msg[:2] == b"\x00\x01" and struct.unpack(">I", msg[4:8])[0] == COOKIE


def is_success(msg):
    return len(msg) >= 20 and msg[:2] == b"\x01\x01" and struct.unpack(">I", msg[4:8])[0] == COOKIE
