"""End to end: the C++ test peer (libwrox4 over asio and TCP) and this
driver, which speaks the format through the independent codec in wire.py.

usage: e2e_test.py <wrox4_test_peer>"""

import os
import socket
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

PEER = None


class Peer:
    def __init__(self, *args):
        self.proc = subprocess.Popen([PEER] + list(args), stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        """Ends the peer; its exit status tells of crashes and, in the
        sanitizer build, of leaks."""
        self.proc.terminate()
        try:
            status = self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stdout.close()
        return status


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.parser = wire.StreamParser()
        self.pending = []

    def close(self):
        self.sock.close()

    def send(self, data, bytewise=False):
        if bytewise:
            for i in range(len(data)):
                self.sock.sendall(data[i:i + 1])
        else:
            self.sock.sendall(data)

    def next(self):
        deadline = time.monotonic() + 10
        while not self.pending:
            if time.monotonic() > deadline:
                raise AssertionError("no message from the peer")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("peer closed the connection")
            self.pending += self.parser.feed(chunk)
        return self.pending.pop(0)

    def closed_by_peer(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.pending += self.parser.feed(chunk)
        except (ConnectionResetError, socket.timeout):
            return False

    def request(self, action, body=b"", body_format="raw", **kw):
        header = wire.new_header("request", action=action)
        self.send(wire.compose_message(header, body, body_format, **kw))
        return header["id"]

    def sync(self):
        """A round trip that proves nothing else is queued before it."""
        rid = self.request("echo", b"sync")
        msg = self.next()
        assert msg.type == "response" and msg.id == rid, msg


class WireSelfCheck(unittest.TestCase):
    def test_codec_reproduces_the_golden_bytes(self):
        self.assertEqual(wire.compose_part(wire.PART_BODY, wire.FMT_RAW, b""), bytes([2, 3, 0, 0, 0, 0, 0, 0]))
        self.assertEqual(wire.compose_part(wire.PART_HEADER, wire.FMT_JSON, b"{}"),
                         bytes([1, 1, 0, 0, 0, 0, 0, 2]) + b"{}")
        golden = (bytes([1, 1, 0, 0, 0, 0, 0, 7]) + b'{"a":1}' + bytes([2, 2, 0, 0, 0, 0, 0, 1]) + b"x")
        self.assertEqual(wire.compose_part(1, 1, wire.dump_header({"a": 1})) + wire.compose_part(2, 2, b"x"), golden)
        parser = wire.StreamParser()
        for n in range(len(golden)):
            self.assertEqual(wire.StreamParser().feed(golden[:n]), [])
        self.assertEqual(len(parser.feed(golden)), 1)


class Exchanges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()

    @classmethod
    def tearDownClass(cls):
        assert cls.peer.stop() == 0, "peer exit status"

    def setUp(self):
        self.conn = Conn(self.peer.port)

    def tearDown(self):
        self.conn.close()

    def test_request_response_with_compressed_parts_both_ways(self):
        payload = ("é" * 30000).encode("utf-8")
        for action in ("echo", "echoZ"):
            rid = self.conn.request(action, payload, "text", header_compressed=True, body_compressed=True)
            msg = self.conn.next()
            self.assertEqual((msg.type, msg.id), ("response", rid))
            self.assertEqual(msg.header["error"], "")
            self.assertEqual(msg.header["errorCode"], 0)
            self.assertEqual(sorted(msg.header), ["error", "errorCode", "id", "timestamp", "type"])
            self.assertEqual(list(msg.header), sorted(msg.header), "keys written in order")
            self.assertEqual((msg.body, msg.body_format), (payload, "text"))
            compressed = action == "echoZ"
            self.assertEqual((msg.header_compressed, msg.body_compressed), (compressed, compressed))

    def test_error_response(self):
        rid = self.conn.request("fail")
        msg = self.conn.next()
        self.assertEqual((msg.id, msg.header["errorCode"], msg.header["error"]), (rid, 7, "failed"))

    def test_event_round_trip(self):
        self.conn.send(wire.compose_message(wire.new_header("event", name="  ping\n"), b'{"n":1}', "json"))
        msg = self.conn.next()
        self.assertEqual((msg.type, msg.header["name"], msg.json_body(), msg.body_format),
                         ("event", "pong", {"n": 1}, "json"))
        self.assertEqual(len(msg.id), 36)

    def test_cmd_and_cmd_response(self):
        header = wire.new_header("cmd")
        self.conn.send(wire.compose_message(header, b"uname -a", "text"))
        msg = self.conn.next()
        self.assertEqual((msg.type, msg.id, msg.header["exitCode"]), ("cmdResponse", header["id"], 3))
        self.assertEqual((msg.body, msg.body_format), (b"ran: uname -a", "raw"))

    def test_log(self):
        header = wire.new_header("log", level="warn", meta={"k": [1, None]})
        self.conn.send(wire.compose_message(header, b"disk full", "text"))
        msg = self.conn.next()
        self.assertEqual(msg.header["name"], "logged")
        self.assertEqual(msg.json_body(), {"level": "warn", "text": "disk full", "meta": {"k": [1, None]}})

    def test_http_request_response(self):
        header = wire.new_header("httpRequest", method="POST", path=" /status// ", headers={"a": {"b": 1}})
        self.conn.send(wire.compose_message(header, b"<x/>", "text"))
        msg = self.conn.next()
        self.assertEqual((msg.type, msg.id, msg.header["statusCode"]), ("httpResponse", header["id"], 201))
        self.assertEqual(msg.header["headers"], {"method": "POST", "request": {"a": {"b": 1}}})
        self.assertEqual(msg.body, b"<x/>")

    def test_peer_requests_are_tracked_and_answered(self):
        # The peer asks back; the driver answers request, command and HTTP.
        rid = self.conn.request("callBack", b'"q"', "json")
        ask = self.conn.next()
        self.assertEqual((ask.type, ask.header["action"], ask.body), ("request", "hello", b'"q"'))
        self.conn.send(wire.compose_message(wire.new_header("response", ask.id, error="", errorCode=0),
                                            b'{"answer":42}', "json", body_compressed=True))
        msg = self.conn.next()
        self.assertEqual((msg.id, msg.json_body()), (rid, {"answer": 42}))

        rid = self.conn.request("cmdBack", b"reboot")
        ask = self.conn.next()
        self.assertEqual((ask.type, ask.body, ask.body_format), ("cmd", b"reboot", "text"))
        self.conn.send(wire.compose_message(wire.new_header("cmdResponse", ask.id, exitCode=-9), b"bye"))
        self.assertEqual(self.conn.next().json_body(), {"exitCode": -9, "output": "bye"})

        rid = self.conn.request("httpBack", b"data")
        ask = self.conn.next()
        self.assertEqual((ask.type, ask.header["method"], ask.header["path"], ask.header["headers"]),
                         ("httpRequest", "PUT", "/driver", {"accept": "json"}))
        self.conn.send(wire.compose_message(wire.new_header("httpResponse", ask.id, statusCode=204), b"ok", "text"))
        self.assertEqual(self.conn.next().json_body(), {"status": 204, "headers": {}, "body": "ok"})

    def test_peer_error_and_timeout_end_the_peers_exchange(self):
        self.conn.request("callBack")
        ask = self.conn.next()
        self.conn.send(wire.compose_message(wire.new_header("error", ask.id, error="nope", errorCode=1002), b"", "text"))
        self.assertEqual(self.conn.next().json_body(), {"replyError": "nope"})
        rid = self.conn.request("callBack")
        self.conn.next()  # left unanswered: the peer's 1 s reply timer ends it
        msg = self.conn.next()
        self.assertEqual((msg.id, msg.json_body()), (rid, {"replyError": "Exchange timeout occurred"}))

    def test_one_byte_per_write_dispatches_each_message_exactly_once(self):
        stream = b""
        ids = []
        for i in range(20):
            header = wire.new_header("request", action="echo")
            ids.append(header["id"])
            stream += wire.compose_message(header, b"n%d" % i, "text", body_compressed=(i % 3 == 0))
        ev = wire.new_header("event", name="ping")
        stream += wire.compose_message(ev, b"last")
        self.conn.send(stream, bytewise=True)
        got = [self.conn.next() for _ in range(21)]
        self.assertEqual([m.id for m in got[:20]], ids)
        self.assertEqual([m.body for m in got[:20]], [b"n%d" % i for i in range(20)])
        self.assertEqual((got[20].header["name"], got[20].body), ("pong", b"last"))
        self.conn.sync()


def local_error(code, text):
    return ("localError", {"code": code, "category": "local", "text": text})


class RawPeerInputs(unittest.TestCase):
    """Each input, on a fresh connection: the exact replies that come back
    (error replies and the peer's reports of its local errors), then either a
    clean round trip or the connection closed by the peer."""

    def test_table(self):
        req = lambda **kw: wire.new_header("request", "m", **kw)  # noqa: E731
        huge_body_head = bytes([2, 3, 0, 0, 0x00, 0x08, 0x00, 0x01])  # 524289 bytes announced
        rows = [
            ("unknown type", wire.compose_message(wire.new_header("bogus", "m")),
             [("error", {"id": "m", "errorCode": 1001, "error": "A message with an invalid type was received"}),
              local_error(3, "Unknown message type [bogus]")], False),
            ("unknown action", wire.compose_message(req(action="nope")),
             [("response", {"id": "m", "errorCode": 1, "error": "Unknown action"})], False),
            ("unknown path", wire.compose_message(wire.new_header("httpRequest", "m", method="GET", path="/x")),
             [("httpResponse", {"id": "m", "statusCode": 404})], False),
            ("response to no request", wire.compose_message(wire.new_header("response", "m", error="", errorCode=0)),
             [("error", {"id": "m", "errorCode": 1003, "error": "A response was sent with no matching request"}),
              local_error(5, "Unknown request [m]")], False),
            ("missing key", wire.compose_message(req()),
             [("localError", {"code": 2, "category": "local", "text": "Failed to get value of filed [action]*"})],
             False),
            ("errorCode out of 32-bit range",
             wire.compose_message(wire.new_header("response", "m", error="", errorCode=2**32 + 1003)),
             [("localError", {"code": 2, "category": "local", "text": "Failed to get value of filed [errorCode]*"})],
             False),
            ("oversized body", wire.compose_part(1, 1, wire.dump_header(req(action="echo"))) + huge_body_head,
             [local_error(0, "Failed to parse kelvo message: Failed KelVo parts parser: "
                             "Raw payload exceeds the size limit")], True),
        ]
        peer = Peer()
        try:
            for name, data, expected, closes in rows:
                with self.subTest(name):
                    conn = Conn(peer.port)
                    try:
                        conn.send(data)
                        for msg_type, keys in expected:
                            msg = conn.next()
                            self.assertEqual(msg.type if msg.type != "event" else msg.header["name"], msg_type)
                            fields = msg.json_body() if msg.type == "event" else msg.header
                            for key, value in keys.items():
                                if isinstance(value, str) and value.endswith("*"):
                                    self.assertTrue(fields[key].startswith(value[:-1]), fields[key])
                                else:
                                    self.assertEqual(fields[key], value, key)
                        if closes:
                            # The rest of the refused message must not be read as messages.
                            try:
                                conn.send(wire.compose_message(req(action="echo")))
                            except OSError:
                                pass
                            self.assertTrue(conn.closed_by_peer())
                            self.assertEqual(conn.pending, [])
                        else:
                            conn.sync()
                    finally:
                        conn.close()
        finally:
            self.assertEqual(peer.stop(), 0)

    def test_kinds_without_any_handler_get_1002(self):
        peer = Peer("--bare")
        try:
            conn = Conn(peer.port)
            rows = [
                (wire.new_header("request", "m", action="echo"), "req_msg"),
                (wire.new_header("httpRequest", "m", method="GET", path="/"), "http_req"),
                (wire.new_header("cmd", "m"), "cmd_req"),
                (wire.new_header("log", "m", level="info", meta=None), "log"),
            ]
            for header, kind in rows:
                with self.subTest(kind):
                    conn.send(wire.compose_message(header, b"", "text"))
                    reply = conn.next()
                    self.assertEqual((reply.type, reply.id, reply.header["errorCode"], reply.header["error"]),
                                     ("error", "m", 1002,
                                      "The implementation does not support messages of this type"))
                    self.assertEqual((reply.body, reply.body_format), (b"", "text"))
                    self.assertEqual(conn.next().json_body(),
                                     {"code": 4, "category": "local", "text": "Unsupported message type [%s]" % kind})
            # An event without a handler: no reply and no report at all.
            conn.send(wire.compose_message(wire.new_header("event", name="nobody")))
            conn.send(wire.compose_message(wire.new_header("event", name="ping"), b"s"))
            self.assertEqual(conn.next().header["name"], "pong")
            conn.close()
        finally:
            self.assertEqual(peer.stop(), 0)

    def test_incomplete_message_with_whole_true(self):
        peer = Peer("--whole")
        try:
            conn = Conn(peer.port)
            msg = wire.compose_message(wire.new_header("request", "m", action="echo"))
            conn.send(msg[:-1])
            report = conn.next()
            self.assertEqual(report.json_body(), {"code": 0, "category": "local",
                                                  "text": "Failed to parse kelvo message: Got incomplete message"})
            conn.send(msg)  # the next frame starts clean
            self.assertEqual(conn.next().id, "m")
            conn.close()
        finally:
            self.assertEqual(peer.stop(), 0)


if __name__ == "__main__":
    PEER = sys.argv.pop(1)
    unittest.main(verbosity=2)
