"""End to end: the API server (api_test_server, the real server over a
stand-in model) and clients that speak the wire format through the
independent codec of wrox4/tests/wire.py.

usage: e2e_test.py <api_test_server> <dir of wire.py> <release|sanitized>"""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean

SERVER = None
BUILD = "release"
wire = None

# Generous for a loaded two-core machine: every wait ends on evidence.
LIMIT = 20.0


class Server:
    """One api_test_server process; its log goes to a file the test reads."""

    def __init__(self, *args):
        self.log_file = tempfile.NamedTemporaryFile(prefix="api-e2e-", suffix=".log", delete=False)
        self.proc = subprocess.Popen([SERVER] + list(args), stdout=subprocess.PIPE, stderr=self.log_file)
        self.port = int(self.proc.stdout.readline())
        self.stopped = False

    def log(self):
        with open(self.log_file.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_log(self, pattern, count=1):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            found = re.findall(pattern, self.log())
            if len(found) >= count:
                return found
            time.sleep(0.01)
        raise AssertionError("no log line %r in:\n%s" % (pattern, self.log()[-3000:]))

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def stop(self):
        """SIGTERM; the exit status (1) also tells of crashes and, in the
        sanitizer build, of leaks."""
        if self.stopped:
            return self.proc.returncode
        self.stopped = True
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stdout.close()
        self.log_file.close()
        os.unlink(self.log_file.name)
        return status


class Client:
    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(LIMIT)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.parser = wire.StreamParser()
        self.pending = []

    @property
    def name(self):
        return "tcp://127.0.0.1:%d" % self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def compose(self, action, payload=None, body=None, body_format="json", msg_id=None):
        if body is None:
            body = b"" if payload is None else json.dumps(payload).encode()
        header = wire.new_header("request", msg_id=msg_id, action=action)
        return header["id"], wire.compose_message(header, body, body_format)

    def send_request(self, action, payload=None, **kw):
        msg_id, data = self.compose(action, payload, **kw)
        self.sock.sendall(data)
        return msg_id

    def next(self):
        while not self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("server closed the connection")
            self.pending += self.parser.feed(chunk)
        return self.pending.pop(0)

    def response(self, msg_id):
        msg = self.next()
        assert msg.type == "response" and msg.id == msg_id, msg
        return msg

    def call(self, action, payload=None, **kw):
        """(errorCode, error, JSON body or None)."""
        msg = self.response(self.send_request(action, payload, **kw))
        body = json.loads(msg.body) if msg.body_format == "json" else None
        return msg.header["errorCode"], msg.header["error"], body

    def handshake(self, client_id=None, iface=None):
        code, text, _ = self.call("hdshkStart", {} if client_id is None else {"clientID": client_id})
        assert code == 0, text
        code, text, body = self.call("hdshkFinish", {} if iface is None else {"if": iface})
        assert code == 0, text
        return body

    def sees_eof(self):
        """True once the server has closed; a reset counts as closed."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.pending += self.parser.feed(chunk)
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


CAPS_KEYS = {
    "adv", "scan", "conn", "gattSrv", "gattCli", "advPhys", "scanPhys", "connPhys", "addrTypes", "maxTxPower",
    "maxMtuSize", "connAdv", "scnAdv", "extAdv", "passiveScan", "periRoleConnPhyChange", "centRoleConnPhyChange",
    "periRoleConnParmsChange", "centRoleConnParmsChange", "connLatencyChange", "connDuplicateMac",
    "gattServerDynamicGatt", "gattServerPolymorphicGatt", "gattClientCharWriteWithOffset",
    "gattClientCharWriteNoResponse", "gattClientDescWriteWithOffset", "gattClientCharValueMaxLen",
    "gattClientDescValueMaxLen", "gattServerDescValueMaxLen", "gattServerCharValueMaxLen"}


# The handshake's refusals, each leaving the session in its state:
# (state reached first, action, body, body format, code, text).
HANDSHAKE_REFUSALS = [
    ("Waiting", "hdshkFinish", b"{}", "json", 1, "Unknown action"),
    ("Waiting", "hdshkStart", b'{"clientID":5}', "json", 5, "Invalid payload: Client ID must be a string"),
    ("Waiting", "hdshkStart", b'{"clientID":"a"}', "text", 4, "Unexpected KelVo body type: Must be JSON"),
    ("Handshake", "hdshkFinish", b'{"if":"nope"}', "json", 6, "Can't find interface"),
    ("Handshake", "hdshkFinish", b'{"if":7}', "json", 5,
     "Invalid payload: Name of an interface must be a string"),
    ("Handshake", "hdshkFinish", b"{}", "raw", 4, "Unexpected KelVo body type: Must be JSON"),
    ("Handshake", "hdshkStart", b"{}", "json", 1, "Unknown action"),
]


class ServerCase(unittest.TestCase):
    ARGS = ()

    def setUp(self):
        self.server = Server(*self.ARGS)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.assertEqual(1, self.server.stop())

    def client(self, **kw):
        c = Client(self.server.port, **kw)
        self.clients.append(c)
        return c


class Handshake(ServerCase):
    ARGS = ("--held-user", "held")

    def test_handshake_answers_identity_and_interfaces_and_logs_each_switch(self):
        c = self.client()
        code, text, body = c.call("hdshkStart", {"clientID": "a"})
        self.assertEqual((0, ""), (code, text))
        self.assertEqual({"apiVersion": "0.1.0", "type": "BLE-Connectivity", "version": "1.1.1",
                          "ifs": body["ifs"]}, body)
        hci0 = body["ifs"]["hci0"]
        self.assertEqual("BL-1", hci0["part"])
        self.assertEqual("Acme", hci0["vendor"])
        self.assertEqual({"mac": "c0ffee000001", "type": "random"}, hci0["addr"])
        self.assertEqual(CAPS_KEYS, set(hci0["caps"]))
        self.assertEqual(["1M", "2M"], hci0["caps"]["connPhys"])
        self.assertEqual(["public", "random"], hci0["caps"]["addrTypes"])
        self.assertEqual(20, hci0["caps"]["maxTxPower"])
        # An interface that has not read its address yet has none to show.
        self.assertNotIn("addr", body["ifs"]["hci1"])
        self.assertEqual({"hci0", "hci1"}, set(body["ifs"]))

        self.assertEqual((0, "", {"if": "hci0"}), c.call("hdshkFinish", {}))
        name = re.escape(c.name)
        self.server.wait_for_log(r"INFO \| ApiWrox4If \[%s\]: Set initial state \[Waiting\]" % name)
        self.server.wait_for_log(r"INFO \| ApiWrox4If \[%s \(a\)\]: Switch state to \[Handshake\]" % name)
        self.server.wait_for_log(r"INFO \| ApiWrox4If \[%s \(a\)\]: Switch state to \[Active\]" % name)
        # Handshake actions are gone once Active; with no action at all the
        # engine refuses the request kind.
        c.send_request("hdshkStart", {})
        msg = c.next()
        self.assertEqual(("error", 1002), (msg.type, msg.header["errorCode"]))

    def test_refusals_keep_the_state(self):
        for state, action, body, fmt, code, text in HANDSHAKE_REFUSALS:
            with self.subTest(state=state, action=action, body=body, fmt=fmt):
                c = self.client()
                if state == "Handshake":
                    self.assertEqual(0, c.call("hdshkStart", {"clientID": None})[0])
                got_code, got_text, got_body = c.call(action, body=body, body_format=fmt)
                self.assertEqual((code, text), (got_code, got_text))
                if code != 1:
                    self.assertEqual({}, got_body)
                # Still in the same state: its own action completes it.
                if state == "Waiting":
                    self.assertEqual(0, c.call("hdshkStart", {})[0])
                self.assertEqual((0, "", {"if": "hci1"}), c.call("hdshkFinish", {"if": "hci1"}))

    def test_anonymous_forms_and_two_anonymous_clients_coexist(self):
        for payload in ({"clientID": None}, {}, {"clientID": ""}, [1, 2]):
            with self.subTest(payload=payload):
                a, b = self.client(), self.client()
                for c in (a, b):
                    self.assertEqual(0, c.call("hdshkStart", payload)[0])
                for c in (a, b):
                    self.assertEqual((0, "", {"if": "hci0"}), c.call("hdshkFinish", {"if": None}))
                self.server.wait_for_log(r"ApiWrox4If \[%s\]: Switch state to \[Active\]" % re.escape(a.name))
                self.server.wait_for_log(r"ApiWrox4If \[%s\]: Switch state to \[Active\]" % re.escape(b.name))

    def test_second_holder_of_a_name_closes_the_first_before_its_answer(self):
        first = self.client()
        first.handshake("x")
        second = self.client()
        self.assertEqual(0, second.call("hdshkStart", {"clientID": "x"})[0])
        self.assertTrue(first.sees_eof())
        self.server.wait_for_log(r"\[%s \(x\)\]: Switch state to \[Handshake\]" % re.escape(second.name))
        log = self.server.log()
        closed = log.index("ApiWrox4If [%s (x)]: Switch state to [Shutdown]" % first.name)
        answered = log.index("ApiWrox4If [%s (x)]: Switch state to [Handshake]" % second.name)
        self.assertLess(closed, answered)
        # The first holder's user is gone, so the name is free on the interface.
        self.assertEqual((0, "", {"if": "hci0"}), second.call("hdshkFinish", {}))

    def test_a_name_the_interface_still_has_a_user_of_ends_the_session(self):
        c = self.client()
        self.assertEqual(0, c.call("hdshkStart", {"clientID": "held"})[0])
        c.send_request("hdshkFinish", {})
        self.assertTrue(c.sees_eof())
        self.server.wait_for_log(r"WARN \| ApiWrox4If \[%s \(held\)\]: 1 Failed handler \[hdshkFinish\]: "
                                 r"BT iface \[hci0\]: User \[held\] exists already" % re.escape(c.name))
        # On another interface the name is free.
        self.client().handshake("held", "hci1")

    def test_client_identifiers_are_escaped_and_shortened_in_log_lines(self):
        c = self.client()
        c.handshake("evil\nINFO | forged\x1b[31m" + "z" * 200)
        line = self.server.wait_for_log(r"ApiWrox4If \[%s \(([^)]*)\)\]: Switch state to \[Active\]"
                                         % re.escape(c.name))[0]
        self.assertEqual("evil\\x0aINFO | forged\\x1b[31m" + "z" * 41 + "...", line)


class Timeouts(ServerCase):
    ARGS = ("--timeout-ms", "3000")

    def test_waiting_and_handshake_each_give_the_client_their_time(self):
        active = self.client()
        active.handshake()
        silent, started = self.client(), self.client()
        connected = time.monotonic()
        time.sleep(1.0)
        self.assertEqual(0, started.call("hdshkStart", {"clientID": "late"})[0])
        self.assertTrue(silent.sees_eof())
        silent_end = time.monotonic() - connected
        self.assertTrue(started.sees_eof())
        started_end = time.monotonic() - connected
        self.assertGreaterEqual(silent_end, 2.9)
        # The Waiting timer of the second client did not end it: Handshake
        # started its own.
        self.assertGreaterEqual(started_end, 3.9)
        self.server.wait_for_log(r"\[%s \(late\)\]: Switch state to \[Shutdown\]" % re.escape(started.name))
        # An Active session has no such limit.
        active.send_request("hdshkStart", {})
        self.assertEqual("error", active.next().type)


class Closing(ServerCase):
    def test_protocol_faults_close_the_session(self):
        header = wire.compose_part(wire.PART_HEADER, wire.FMT_JSON,
                                   wire.dump_header(wire.new_header("request", action="hdshkStart")))
        # (case, bytes, expected WARNING text)
        rows = [
            ("unknown part type", struct.pack(">BBBBI", 7, 1, 0, 0, 2) + b"{}" + wire.compose_part(wire.PART_BODY, 1, b"{}"),
             r"0 Failed to parse"),
            ("body part header of 524289 bytes", header + struct.pack(">BBBBI", 2, 1, 0, 0, 524289),
             r"0 Failed to parse"),
            ("bad JSON", header + wire.compose_part(wire.PART_BODY, wire.FMT_JSON, b"{\"clientID\":"),
             r"1 Failed handler \[hdshkStart\]"),
            ("client error message", wire.compose_message(
                wire.new_header("error", error="boom", errorCode=77), b"", "text"),
             r"77 Error on unknown request"),
            ("header without action", wire.compose_message(wire.new_header("request"), b"{}", "json"),
             r"2 Failed to get"),
            # The client's own header text reaches the log line escaped.
            ("forged error text", wire.compose_message(
                wire.new_header("error", msg_id="m", error="x\n2026 | ERROR | forged", errorCode=5), b"", "text"),
             r"5 Error on unknown request \[m\]: x\\x0a2026 \| ERROR \| forged$"),
        ]
        for case, data, warning in rows:
            with self.subTest(case=case):
                c = self.client()
                c.sock.sendall(data)
                self.assertTrue(c.sees_eof())
                self.server.wait_for_log(r"(?m)WARN \| ApiWrox4If \[%s\]: %s" % (re.escape(c.name), warning))

    def test_unknown_response_id_is_answered_1003_and_the_session_goes_on(self):
        c = self.client()
        c.sock.sendall(wire.compose_message(wire.new_header("response", msg_id="nobody", error="", errorCode=0),
                                            b"{}", "json"))
        msg = c.next()
        self.assertEqual(("error", "nobody", 1003), (msg.type, msg.id, msg.header["errorCode"]))
        c.handshake()

    def test_messages_split_at_every_byte_are_answered(self):
        c = self.client()
        ids = []
        for split in range(1, 160):
            msg_id, data = c.compose("hdshkFinish", {"if": "hci0"})
            ids.append(msg_id)
            split = min(split, len(data) - 1)
            c.sock.sendall(data[:split])
            time.sleep(0.001)
            c.sock.sendall(data[split:])
        for msg_id in ids:
            self.assertEqual("Unknown action", c.response(msg_id).header["error"])
        # And one byte per write.
        msg_id, data = c.compose("hdshkStart", {"clientID": "bytes"})
        for i in range(len(data)):
            c.sock.sendall(data[i:i + 1])
        self.assertEqual(0, c.response(msg_id).header["errorCode"])

    def test_sigterm_ends_with_status_1_and_every_client_sees_eof(self):
        waiting, handshake, active = self.client(), self.client(), self.client()
        handshake.call("hdshkStart", {"clientID": "h"})
        active.handshake("a")
        self.assertEqual(1, self.server.stop())
        for c in (waiting, handshake, active):
            self.assertTrue(c.sees_eof())


class Load(ServerCase):
    ARGS = ("--max-waiting", "262144")

    def test_a_client_that_never_reads_is_shut_down_at_the_limit(self):
        lazy = self.client(rcvbuf=4096)
        _, one = lazy.compose("hdshkFinish", {}, msg_id="lazy")
        batch = one * 5000
        rss_before = self.server.rss_kib()
        sent = 0
        try:
            # About 25 MB of answers would be queued without the limit.
            while sent < 200000 and "Client does not read" not in self.server.log():
                lazy.sock.sendall(batch)
                sent += 5000
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.server.wait_for_log(r"WARN \| ApiWrox4If \[%s\]: Client does not read: \d+ bytes wait"
                                 % re.escape(lazy.name))
        self.assertTrue(lazy.sees_eof())
        if BUILD == "release":
            # The limit plus the engine's own buffers, not the answers.
            self.assertLess(self.server.rss_kib() - rss_before, 16 * 1024)
        other = self.client()
        other.handshake()

    def test_a_hundred_clients_are_answered_and_half_a_message_delays_nobody(self):
        holder = self.client()
        msg_id, data = holder.compose("hdshkStart", {"clientID": "holder"})
        holder.sock.sendall(data[:len(data) // 2])
        clients = [self.client() for _ in range(100)]
        for i, c in enumerate(clients):
            c.send_request("hdshkStart", {"clientID": "c%d" % i})
        for c in clients:
            self.assertEqual(0, c.next().header["errorCode"])
        for c in clients:
            c.send_request("hdshkFinish", {})
        for c in clients:
            self.assertEqual(b'{"if":"hci0"}', c.next().body)
        holder.sock.sendall(data[len(data) // 2:])
        self.assertEqual(0, holder.response(msg_id).header["errorCode"])


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    sys.path.insert(0, sys.argv.pop(1))
    BUILD = sys.argv.pop(1)
    import wire  # noqa: E402,F811
    unittest.main(verbosity=2)
