#!/usr/bin/env python3
"""End to end: the real vedirevo on the simulated host stack, driven by
clients that speak the wire format through wrox4/tests/wire.py (the client
helpers are those of the API server's own end-to-end tests).

usage: api_e2e_test.py <vedirevo> <sample config> <dir of the tools> <dir of wire.py> <dir of the API tests>"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree

from loopback import accepts, free_port
from vedirevo_test import Run, wait_until

import vedirevo_test

e2e = None  # the API server's test helpers, imported in main
TOOLS = None  # ble-connectivity/tools

CONTROL_ENV = "BLUETOPIA_SIM_CONTROL"


def control(path, request):
    """One request to the simulated stack's control socket."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(path)
        s.sendall(json.dumps(request).encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    answer = json.loads(reply)
    assert answer.get("ok"), answer
    return answer


class Session:
    """An Active client that keeps the events arriving between answers."""

    def __init__(self, client):
        self.client = client
        self.events = []  # (name, body) in arrival order

    def _next(self):
        msg = self.client.next()
        if msg.type == "event":
            self.events.append((msg.header["name"], msg.json_body()))
        return msg

    def call(self, action, payload=None, **kw):
        """(errorCode, error, JSON body); `kw` as the client's send_request."""
        msg_id = self.client.send_request(action, {} if payload is None else payload, **kw)
        while True:
            msg = self._next()
            if msg.type != "event":
                assert msg.type == "response" and msg.id == msg_id, msg
                return msg.header["errorCode"], msg.header["error"], msg.json_body()

    def seen(self, name, match=None):
        return [body for n, body in self.events if n == name and (match is None or match(body))]

    def names(self):
        return [n for n, _ in self.events]

    def wait_event(self, name, match=None):
        """The first event of that name (and match); every read is bounded by
        the client's socket timeout."""
        deadline = time.monotonic() + e2e.LIMIT
        while not self.seen(name, match):
            if time.monotonic() > deadline:
                raise AssertionError("no event %s in %r" % (name, self.events))
            try:
                msg = self._next()
            except TimeoutError:
                raise AssertionError("no event %s before the socket timed out; events: %r" % (name, self.events))
            assert msg.type == "event", msg
        return self.seen(name, match)[0]


def handle_is(key, value):
    return lambda body: body.get(key) == value


# The stack's address type numbers.
SIM_ADDRESS_TYPES = {"public": 0, "random": 1}
PEER1 = {"mac": "c0ffee000001", "type": "random"}
PEER2 = {"mac": "c0ffee000002", "type": "random"}
PHONE = {"mac": "c0ffee0000aa", "type": "random"}


def sim_address(addr):
    """"C0:FF:EE:00:00:01" of {"mac": "c0ffee000001"}."""
    mac = addr["mac"].upper()
    return ":".join(mac[i:i + 2] for i in range(0, 12, 2))


class Daemon(unittest.TestCase):
    """One vedirevo per test on the sample configuration (its port and
    storage moved into the test's own directory, RESOURCES merged into the
    interface's resources)."""

    RESOURCES = {}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vedirevo_api.")
        self.port = free_port()
        with open(vedirevo_test.SAMPLE) as sample:
            config = json.load(sample)
        config["api-server"]["port"] = self.port
        config["log"]["level"] = os.environ.get("VEDIREVO_API_E2E_LEVEL", "info")
        config["storage"]["path"] = os.path.join(self.dir, "storage.json")
        self.configure(config)
        config["bluetooth"]["ifaces"]["hci0"]["device"]["resources"].update(self.RESOURCES)
        path = os.path.join(self.dir, "vedirevo.json")
        with open(path, "w") as out:
            json.dump(config, out)
        self.control_path = os.path.join(self.dir, "sim.sock")
        os.environ[CONTROL_ENV] = self.control_path
        try:
            self.run_ = Run([path])
        finally:
            del os.environ[CONTROL_ENV]
        self.clients = []
        wait_until(lambda: accepts(self.port) or self.run_.proc.poll() is not None, "port %d" % self.port)
        self.assertIsNone(self.run_.proc.poll(), self.run_.text())

    def configure(self, config):
        """Changes a test class makes to the sample configuration."""

    def failed(self):
        """Whether this test (or one of its subtests) has failed so far: the
        outcome's own flag reads as a success while tearDown runs."""
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return False
        return any(test is self or getattr(test, "test_case", None) is self
                   for test, _ in result.errors + result.failures)

    def tearDown(self):
        for c in self.clients:
            c.close()
        if self.failed() or os.environ.get("VEDIREVO_API_E2E_LOG"):
            # What the daemon did is what tells a failure under load apart.
            sys.stderr.write("vedirevo's log of %s ends:\n%s\n" % (self.id(), self.run_.text()[-6000:]))
        self.run_.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def client(self, kind=None):
        c = (kind or e2e.Client)(self.port)
        self.clients.append(c)
        return c

    def wait_for_log(self, pattern):
        wait_until(lambda: re.search(pattern, self.run_.text()), "log line %r" % pattern)

    def handshake_with_address(self):
        """hdshkStart's answer once the interface knows its address (new
        clients until then: the address is read after the radio opens)."""
        deadline = time.monotonic() + e2e.LIMIT
        while True:
            c = self.client()
            code, text, body = c.call("hdshkStart", {"clientID": "a"})
            self.assertEqual((0, ""), (code, text))
            if "addr" in body["ifs"]["hci0"] or time.monotonic() > deadline:
                return c, body
            c.close()
            self.clients.remove(c)
            time.sleep(0.05)

    def active_with_radio(self, client_id):
        """An Active session once the radio is up and through the reset the
        daemon gives it at start (requests before the reset's end fail)."""
        self.wait_for_log(r"\[BTPIA\] Reset complete")
        c, _ = self.handshake_with_address()
        if client_id != "a":
            c.close()
            self.clients.remove(c)
            c = self.client()
            self.assertEqual(0, c.call("hdshkStart", {"clientID": client_id})[0])
        self.assertEqual((0, "", {"if": "hci0"}), c.call("hdshkFinish", {}))
        return Session(c)

    def session(self, client_id):
        c = self.client()
        c.handshake(client_id)
        return Session(c)

    def add_peripheral(self, addr):
        control(self.control_path, {"cmd": "peripheral_add", "address": sim_address(addr),
                                    "address_type": SIM_ADDRESS_TYPES[addr["type"]], "reachable": True})


class Basics(Daemon):
    def test_handshake_names_the_daemon_and_the_simulated_controller(self):
        c, body = self.handshake_with_address()
        self.assertEqual({"apiVersion": "0.1.0", "type": "BLE-Connectivity", "version": "1.1.1",
                          "ifs": body["ifs"]}, body)
        self.assertEqual({"hci0"}, set(body["ifs"]))
        hci0 = body["ifs"]["hci0"]
        self.assertEqual(e2e.CAPS_KEYS, set(hci0["caps"]))
        self.assertEqual(30, len(hci0["caps"]))
        self.assertEqual(("uart-hci", "generic"), (hci0["part"], hci0["vendor"]))
        self.assertEqual({"mac", "type"}, set(hci0["addr"]), hci0)
        self.assertRegex(hci0["addr"]["mac"], r"^[0-9a-f]{12}$")
        self.assertEqual((0, "", {"if": "hci0"}), c.call("hdshkFinish", {}))
        name = re.escape(c.name)
        self.wait_for_log(r"INFO \| ApiWrox4If \[%s \(a\)\]: Switch state to \[Handshake\]" % name)
        self.wait_for_log(r"INFO \| ApiWrox4If \[%s \(a\)\]: Switch state to \[Active\]" % name)

    def test_refusals(self):
        for state, action, body, fmt, code, text in e2e.HANDSHAKE_REFUSALS:
            with self.subTest(state=state, action=action, body=body, fmt=fmt):
                c = self.client()
                if state == "Handshake":
                    self.assertEqual(0, c.call("hdshkStart", {})[0])
                self.assertEqual((code, text), c.call(action, body=body, body_format=fmt)[:2])
                if state == "Waiting":
                    self.assertEqual(0, c.call("hdshkStart", {})[0])
                self.assertEqual((0, "", {"if": "hci0"}), c.call("hdshkFinish", {}))

    def test_sessions_outlive_the_stack_and_sigterm_closes_every_client(self):
        wait_until(lambda: os.path.exists(self.control_path), "the stack's control socket")
        # Killed only once the radio is up (its address read): a stack dying
        # while the driver still starts ends the daemon.
        active, _ = self.handshake_with_address()
        self.assertEqual((0, "", {"if": "hci0"}), active.call("hdshkFinish", {}))
        waiting = self.client()
        before = active.call("connsGet", {})
        control(self.control_path, {"cmd": "kill"})
        # Still served: the Active session answers as before, Waiting starts
        # afresh.
        self.assertEqual(before, active.call("connsGet", {}))
        self.assertEqual({"if": "hci0"}, waiting.handshake("b"))
        self.assertEqual(before, active.call("connsGet", {}))

        self.run_.signal(signal.SIGTERM)
        self.assertEqual(1, self.run_.wait())
        for c in (active, waiting):
            self.assertTrue(c.sees_eof())



class OneConnectionSlot(Daemon):
    """One connection slot, guaranteed for 3 s rather than 30."""

    RESOURCES = {"conn-cnt": 1, "protection-time": 3}

    def test_an_opened_connection_is_reported_to_all_and_yields_to_priority_after_its_guaranteed_time(self):
        a = self.active_with_radio("a")
        b = self.session("b")
        self.add_peripheral(PEER1)
        self.add_peripheral(PEER2)
        self.assertEqual((0, "", {"connHandle": 1, "guaranteedTime": 30, "status": "opening"}),
                         a.call("connOpen", {"addr": PEER1}))
        opened = a.wait_event("connOpened")
        self.assertEqual({"connHandle": 1, "connDirection": "outgoing", "connPhy": "1M", "addr": PEER1,
                          "connMtu": opened.get("connMtu")}, opened)
        self.assertIsInstance(opened["connMtu"], int)
        self.assertEqual(opened, b.wait_event("connOpened"))
        self.assertLess(b.names().index("connOpening"), b.names().index("connOpened"))
        self.assertNotIn("connOpening", a.names())
        listing = {"connections": {"1": {"piq": 0}}, "maxConnections": 1}
        for s in (a, b):
            s.wait_event("connsChanged", lambda body: body == listing)

        owner_only = "Unavailable action: Only owner of connection is permitted to perform this operation"
        self.assertEqual((3, owner_only, {}), b.call("connClose", {"connHandle": 1}))
        self.assertEqual((18, "Unknown connection handle: Connectino handle can't be greater then 65535", {}),
                         b.call("connClose", {"connHandle": 70000}))

        # Within the guaranteed time the higher priority waits; then the
        # slot rotates to it.
        self.assertEqual((0, "", {"connHandle": 2, "guaranteedTime": 30, "status": "pending"}),
                         b.call("connOpen", {"addr": PEER2, "priority": 5}))
        closed = a.wait_event("connClosed", handle_is("connHandle", 1))
        self.assertEqual("resourceRotation", closed["reason"])
        self.assertLess(a.names().index("connClosing"), a.names().index("connClosed"))
        b.wait_event("connOpening", handle_is("connHandle", 2))
        self.assertEqual(PEER2, b.wait_event("connOpened", handle_is("connHandle", 2))["addr"])


class Advertisers(Daemon):
    def test_a_phone_connecting_to_a_connectable_advertiser_opens_its_connection(self):
        a = self.active_with_radio("a")
        b = self.session("b")
        # With its scan response (empty) the set is a legacy connectable one,
        # which the simulated controller has.
        code, text, started = a.call("advStart", {"cfg": {"interval": 100, "connectable": True},
                                                  "data": {"scanRsp": []}})
        self.assertEqual((0, ""), (code, text))
        adv, conn = started["advHandle"], started["connHandle"]
        self.assertEqual({"advHandle": adv, "connHandle": conn, "advGuaranteedTime": 30, "connGuaranteedTime": 30,
                          "status": started["status"]}, started)
        self.assertIn(started["status"], ("pending", "starting", "started"))
        for s in (a, b):
            s.wait_event("advStarted", handle_is("advHandle", adv))
        self.assertEqual({"advHandle": adv, "advPhy": "1M", "connHandle": conn},
                         a.seen("advStarted")[0])
        # The other session met the advertiser in the state it appeared in.
        self.assertEqual("adv" + started["status"].capitalize(),
                         next(n for n in b.names() if n.startswith("adv") and n != "advsChanged"))

        item = {"type": 9, "value": "4142"}
        self.assertEqual((0, "", {}), a.call("advDataSet", {"advHandle": adv,
                                                            "data": {"primary": [item], "scanRsp": []}}))
        changed = {"advHandle": adv, "data": {"primary": [item], "scanRsp": []}}
        b.wait_event("advDataChanged", lambda body: body == changed)
        reports = control(self.control_path, {"cmd": "phone_scan", "active": False})["reports"]
        self.assertTrue(any(r["connectable"] and "4142" in r["adv_data"].upper() for r in reports), reports)
        self.assertEqual((3, "Unavailable action: Only owner of advection is permitted to perform this operation",
                          {}), b.call("advStop", {"advHandle": adv}))

        control(self.control_path, {"cmd": "phone_connect", "address": sim_address(PHONE),
                                    "address_type": SIM_ADDRESS_TYPES["random"], "mtu": 185})
        for s in (a, b):
            stopped = s.wait_event("advStopped", handle_is("advHandle", adv))
            self.assertEqual({"advHandle": adv, "reason": "connectionOpened", "connHandle": conn}, stopped)
            opened = s.wait_event("connOpened", handle_is("connHandle", conn))
            self.assertEqual("incoming", opened["connDirection"])
        self.assertNotIn("advDataChanged", a.names())
        self.assertEqual((0, "", {}), a.call("connClose", {"connHandle": conn}))

    def test_advertiser_requests_are_checked_before_anything_starts(self):
        a = self.active_with_radio("a")

        def start(extra=None, **cfg):
            body = {"cfg": dict({"interval": 100, "connectable": False}, **cfg)}
            body.update(extra or {})
            return body

        adv_resv = a.call("resvCreate", {"type": "advertiser"})[2]["resvId"]
        conn_resv = a.call("resvCreate", {"type": "connection"})[2]["resvId"]
        item14 = {"type": 255, "value": "AB" * 14}
        invalid = "Invalid payload: "
        refused = [
            (start(txPower=21), 5, invalid + "TX power is out of range"),
            (start(txPower=-128), 5, invalid + "TX power is out of range"),
            (start(interval=19), 5, invalid + "Interval is out of range"),
            (start(interval=30001), 5, invalid + "Interval is out of range"),
            ({"cfg": {"connectable": False}}, 5, invalid + "Missing key [interval]"),
            # An id the client does not hold is unknown, before the pairing
            # of a connectable advertiser's two ids is looked at.
            (start({"advResvId": 7}, connectable=True), 14, "Unknown reservation resource ID"),
            # A connectable advertiser reserves both or neither.
            (start({"advResvId": adv_resv}, connectable=True), 36, "Asymmetric resource reservation"),
            (start({"connResvId": conn_resv}, connectable=True), 36, "Asymmetric resource reservation"),
            (start({"advResvId": conn_resv}), 15, "Unexpected resource type"),
            (start(channelMap=["ch40"]), 33, "Unsupported channel"),
            (start({"data": {"primary": [item14, item14]}}), 34, "Advertiser data limit exceeded"),
            (start({"data": 5}), 5, invalid + "Data must be an object"),
            (start(advPhy="4M"), 7, "Unknown phy"),
            ({}, 5, invalid + "Missing config"),
            ({"cfg": 5, "priority": 1}, 5, invalid + "Config must be an object"),
            ({"priority": -1}, 5, invalid + "Value of key [priority] must be an unsigned integer number"),
        ]
        for body, code, text in refused:
            with self.subTest(body=body):
                self.assertEqual((code, text, {}), a.call("advStart", body))
        self.assertEqual((0, "", {"advertisers": {}, "maxAdvertisers": 4}), a.call("advsGet", {}))

        # The limits themselves pass the checks (extended advertising: 20 ms);
        # the simulated controller may then refuse a set it cannot make.
        # It has a single advertising set, which a stopped advertiser holds
        # until its stop has gone through: each one has to be gone before the
        # next start, or that start may find the set still taken.
        for cfg in ({"txPower": 20}, {"txPower": -127}, {"interval": 20}, {"interval": 30000}):
            code, text, body = a.call("advStart", start(**cfg))
            self.assertEqual((0, ""), (code, text), cfg)
            a.call("advStop", {"advHandle": body["advHandle"]})
            a.wait_event("advStopped", handle_is("advHandle", body["advHandle"]))

        code, _, body = a.call("advStart", start())
        self.assertEqual(0, code)
        first = body["advHandle"]
        a.wait_event("advStarted", handle_is("advHandle", first))

        # advDataSet without data clears the data.
        item = {"type": 9, "value": "4142"}
        self.assertEqual((0, "", {}), a.call("advDataSet", {"advHandle": first, "data": {"primary": [item]}}))
        self.assertEqual((0, "", {"data": {"primary": [item]}}), a.call("advDataGet", {"advHandle": first}))
        self.assertEqual((0, "", {}), a.call("advDataSet", {"advHandle": first}))
        self.assertEqual((0, "", {"data": {"primary": []}}), a.call("advDataGet", {"advHandle": first}))
        self.assertEqual((0, "", {}), a.call("advStop", {"advHandle": first}))


class KilledStack(Daemon):
    def test_every_session_sees_connections_and_advertisers_end_with_the_interface(self):
        wait_until(lambda: os.path.exists(self.control_path), "the stack's control socket")
        a = self.active_with_radio("a")
        b = self.session("b")
        self.add_peripheral(PEER1)
        self.assertEqual(0, a.call("connOpen", {"addr": PEER1})[0])
        a.wait_event("connOpened")
        code, _, started = a.call("advStart", {"cfg": {"interval": 100, "connectable": False}})
        self.assertEqual(0, code)
        a.wait_event("advStarted", handle_is("advHandle", started["advHandle"]))
        control(self.control_path, {"cmd": "kill"})
        # The stack dies silently; the driver learns of it at its next call.
        a.call("advDataSet", {"advHandle": started["advHandle"], "data": {"primary": []}})
        for s in (a, b):
            self.assertEqual("interfaceUnavailable", s.wait_event("connClosed")["reason"])
            stopped = s.wait_event("advStopped", handle_is("advHandle", started["advHandle"]))
            self.assertEqual("interfaceUnavailable", stopped["reason"])


class ScriptedSession(Daemon):
    def test_the_session_tool_prints_each_exchange(self):
        self.handshake_with_address()
        tool = os.path.join(TOOLS, "api_session.py")
        done = subprocess.run([sys.executable, tool, "--port", str(self.port), "--client-id", "readme", "advsGet"],
                              capture_output=True, text=True, timeout=e2e.LIMIT, check=False)
        self.assertEqual(0, done.returncode, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual('-> hdshkStart {"clientID":"readme"}', lines[0])
        self.assertTrue(lines[1].startswith('<- 0 {"apiVersion":"0.1.0",'), lines[1])
        self.assertEqual(["-> hdshkFinish {}", '<- 0 {"if":"hci0"}', "-> ifStatusGet {}"], lines[2:5])
        self.assertIn('-> connsGet {}', lines)
        self.assertIn('<- 0 {"connections":{},"maxConnections":8}', lines)
        self.assertEqual(["-> advsGet {}", '<- 0 {"advertisers":{},"maxAdvertisers":4}'], lines[-2:])
        # A refused handshake: status 1.
        refused = subprocess.run([sys.executable, tool, "--port", str(self.port), "--if", "nope"],
                                 capture_output=True, text=True, timeout=e2e.LIMIT, check=False)
        self.assertEqual(1, refused.returncode)
        self.assertIn("<- 6 Can't find interface {}", refused.stdout)


# The fixture under the name the other test files use.
DaemonFixture = Daemon


def take_arguments():
    """Takes <vedirevo> <sample config> <dir of the tools> <dir of wire.py>
    <dir of the API tests> from the command line; returns the API tests' helpers."""
    global e2e, TOOLS
    vedirevo_test.VEDIREVO = sys.argv.pop(1)
    vedirevo_test.SAMPLE = sys.argv.pop(1)
    TOOLS = sys.argv.pop(1)
    sys.path.insert(0, sys.argv.pop(1))
    sys.path.insert(0, sys.argv.pop(1))
    import wire  # noqa: E402
    import e2e_test  # noqa: E402
    e2e_test.wire = wire
    e2e = e2e_test
    return e2e_test


if __name__ == "__main__":
    take_arguments()
    unittest.main(verbosity=2)
