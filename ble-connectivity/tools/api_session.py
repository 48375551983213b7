#!/usr/bin/env python3
"""A scripted client session with a running vedirevo: connects to its API
port on 127.0.0.1, does the handshake, then asks the interface's status and
its connections (and any further actions given), printing every exchange and
every event that arrives meanwhile.

usage: api_session.py [--port N] [--client-id ID] [--if NAME] [--wait S]
                      [ACTION[=JSON] ...]

  --port       the "api-server" "port" of the daemon's configuration (7390)
  --client-id  the client identifier of the handshake (none: anonymous)
  --if         the interface to pick (none: the daemon's default)
  --wait       seconds to keep trying to connect while the daemon starts (10)
  ACTION=JSON  further requests after the scripted ones, e.g.
               'advsGet' or 'connOpen={"addr":{"mac":"c0ffee000001","type":"random"}}'

Exit status: 0 when the handshake was accepted, 1 otherwise, 2 for bad
arguments."""

import argparse
import json
import socket
import struct
import sys
import time
import uuid
import zlib

PART_HEADER, PART_BODY = 1, 2
FORMATS = {1: "json", 2: "text", 3: "raw"}
JSON_FORMAT = 1
# Bounds of what this client accepts from the daemon.
MAX_PART = 1 << 20
ANSWER_TIMEOUT = 20.0


def part(part_type, fmt, data):
    return struct.pack(">BBBBI", part_type, fmt, 0, 0, len(data)) + data


def request(action, payload):
    header = {"id": str(uuid.uuid4()), "type": "request", "action": action, "timestamp": int(time.time() * 1000)}
    header_bytes = json.dumps(header, separators=(",", ":"), sort_keys=True).encode()
    body = json.dumps(payload, separators=(",", ":")).encode()
    return header["id"], part(PART_HEADER, JSON_FORMAT, header_bytes) + part(PART_BODY, JSON_FORMAT, body)


class Stream:
    """Messages of the daemon as (header, body format, body bytes)."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def _part(self):
        while len(self.buf) < 8:
            self._fill()
        part_type, fmt, compressed, _, length = struct.unpack_from(">BBBBI", self.buf, 0)
        if part_type not in (PART_HEADER, PART_BODY) or fmt not in FORMATS or length > MAX_PART:
            raise ValueError("unexpected part header %s" % bytes(self.buf[:8]).hex())
        while len(self.buf) < 8 + length:
            self._fill()
        data = bytes(self.buf[8:8 + length])
        del self.buf[:8 + length]
        return part_type, FORMATS[fmt], zlib.decompress(data) if compressed else data

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the daemon closed the connection")
        self.buf += chunk

    def next(self):
        head_type, _, head = self._part()
        body_type, body_format, body = self._part()
        if (head_type, body_type) != (PART_HEADER, PART_BODY):
            raise ValueError("a message must be a header part and a body part")
        return json.loads(head), body_format, body


def show_body(body_format, body):
    if body_format == "json":
        return json.dumps(json.loads(body), separators=(",", ":"), sort_keys=True)
    return "(%s, %d bytes)" % (body_format, len(body))


class Session:
    def __init__(self, sock, out):
        self.sock = sock
        self.stream = Stream(sock)
        self.out = out

    def call(self, action, payload):
        """Prints the exchange and the events before its answer; returns the
        answer's error code."""
        msg_id, data = request(action, payload)
        print("-> %s %s" % (action, json.dumps(payload, separators=(",", ":"))), file=self.out)
        self.sock.sendall(data)
        while True:
            header, body_format, body = self.stream.next()
            kind = header.get("type")
            if kind == "event":
                print("<- event %s %s" % (header.get("name"), show_body(body_format, body)), file=self.out)
            elif kind == "response" and header.get("id") == msg_id:
                code = header.get("errorCode", 0)
                text = header.get("error", "")
                shown = "%d %s" % (code, text) if code else "0"
                print("<- %s %s" % (shown, show_body(body_format, body)), file=self.out)
                return code
            elif kind == "error":
                print("<- error %s %s" % (header.get("errorCode"), header.get("error")), file=self.out)
                return header.get("errorCode") or -1


def connect(port, wait):
    deadline = time.monotonic() + wait
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_TIMEOUT)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock
        except OSError as error:
            if time.monotonic() >= deadline:
                raise ConnectionError("can't connect to 127.0.0.1:%d: %s" % (port, error))
            time.sleep(0.1)


def parse_step(text):
    action, sep, payload = text.partition("=")
    if not action:
        raise ValueError("empty action in %r" % text)
    return action, json.loads(payload) if sep else {}


def main(argv):
    parser = argparse.ArgumentParser(description="A scripted client session with vedirevo.")
    parser.add_argument("--port", type=int, default=7390)
    parser.add_argument("--client-id", dest="client_id")
    parser.add_argument("--if", dest="iface")
    parser.add_argument("--wait", type=float, default=10.0)
    parser.add_argument("steps", nargs="*", metavar="ACTION[=JSON]")
    args = parser.parse_args(argv)
    if not 0 < args.port < 65536:
        parser.error("port %d is out of range" % args.port)
    try:
        steps = [parse_step(step) for step in args.steps]
    except ValueError as error:
        parser.error("bad step: %s" % error)

    try:
        with connect(args.port, args.wait) as sock:
            session = Session(sock, sys.stdout)
            hello = {} if args.client_id is None else {"clientID": args.client_id}
            if session.call("hdshkStart", hello) != 0:
                return 1
            pick = {} if args.iface is None else {"if": args.iface}
            if session.call("hdshkFinish", pick) != 0:
                return 1
            for action, payload in [("ifStatusGet", {}), ("connsGet", {})] + steps:
                session.call(action, payload)
    except (OSError, ConnectionError, ValueError) as error:
        print("api_session: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
