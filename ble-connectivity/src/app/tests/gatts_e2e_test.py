#!/usr/bin/env python3
"""End to end: clients of the real vedirevo on the simulated host stack build
their part of the GATT server database, see each other's changes, are refused
what is not theirs, and leave.

usage: gatts_e2e_test.py <vedirevo> <sample config> <dir of the tools> <dir of wire.py> <dir of the API tests>"""

import json
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree

import api_e2e_test
from api_e2e_test import Daemon
from vedirevo_test import wait_until

e2e = None  # the API server's test helpers, imported in main

CHAR = {"uuid": "2a37", "properties": ["read", "write", "notify"], "permissions": ["read", "write"]}


def EventClient(port):
    """A client that keeps the events arriving between its answers."""

    class Client(e2e.Client):
        def __init__(self):
            super().__init__(port)
            self.events = []

        def next(self):
            while True:
                msg = super().next()
                if msg.type != "event":
                    return msg
                self.events.append((msg.header.get("name", msg.header.get("action")), json.loads(msg.body)))

        def event(self, name, limit=None):
            """The next event of that name (bounded wait)."""
            deadline = time.monotonic() + (limit or e2e.LIMIT)
            while True:
                for i, (n, body) in enumerate(self.events):
                    if n == name:
                        del self.events[i]
                        return body
                if time.monotonic() > deadline:
                    raise AssertionError("no event %s; have %r" % (name, self.events))
                self.sock.settimeout(max(0.05, deadline - time.monotonic()))
                try:
                    chunk = self.sock.recv(65536)
                except TimeoutError:
                    continue
                finally:
                    self.sock.settimeout(e2e.LIMIT)
                if not chunk:
                    raise ConnectionError("server closed the connection")
                for msg in self.parser.feed(chunk):
                    if msg.type == "event":
                        self.events.append((msg.header.get("name", msg.header.get("action")), json.loads(msg.body)))
                    else:
                        self.pending.append(msg)

        def names(self):
            return [n for n, _ in self.events]

        def ok(self, action, payload):
            code, text, body = self.call(action, payload)
            assert code == 0, (action, payload, code, text)
            return body

    client = Client()
    return client


class GattServer(Daemon):
    def active(self, client_id):
        """An Active client once the radio runs for good: the driver is
        restarted once at start, and the database holds the stack's generic
        access service again."""
        wait_until(lambda: "[BTPIA] Reset complete" in self.run_.text(), "the driver's restart")
        c = self.client(EventClient)
        self.assertEqual({"if": "hci0"}, c.handshake(client_id))
        wait_until(lambda: c.ok("gattsPrimaryServicesGet", {}), "the generic access service")
        return c

    def build(self, c):
        s = c.ok("gattsServiceAdd", {"uuid": "180d"})["handle"]
        ch = c.ok("gattsCharAdd", dict(CHAR, parentHandle=s))["handle"]
        d = c.ok("gattsDescAdd", {"parentHandle": ch, "uuid": "2902", "permissions": ["read", "write"]})["handle"]
        return s, ch, d

    def test_clients_build_services_and_see_each_others_changes(self):
        a = self.active("a")
        b = self.active("b")
        s, ch, d = self.build(a)
        for handles in ([0], [s], [ch]):
            self.assertEqual({"handles": handles}, b.event("gattsDbUpdated"))
        self.assertEqual({"enabled": True, "includedChars": [ch], "static": False, "uuid": "180d"},
                         a.ok("gattsServiceGet", {"handle": s}))
        self.assertEqual({"uuid": "2a37", "parentHandle": s, "properties": ["read", "write", "notify"],
                          "permissions": ["read", "write"], "includedDescriptors": [d]},
                         b.ok("gattsCharGet", {"handle": ch}))
        self.assertEqual({"uuid": "2902", "parentHandle": ch, "permissions": ["read", "write"]},
                         b.ok("gattsDescGet", {"handle": d}))
        self.assertIn(s, b.ok("gattsPrimaryServicesGet", {}))
        # A secondary service names its parent; a reference both handles.
        x = a.ok("gattsServiceAdd", {"uuid": "aaaa", "parentHandle": s})["handle"]
        self.assertEqual({"handles": [s]}, b.event("gattsDbUpdated"))
        self.assertEqual([s], a.ok("gattsServiceGet", {"handle": x})["parentHandles"])
        t = a.ok("gattsServiceAdd", {"uuid": "bbbb"})["handle"]
        a.ok("gattsServiceReferenceAdd", {"parentHandle": t, "handle": x})
        self.assertEqual({"handles": [0]}, b.event("gattsDbUpdated"))
        self.assertEqual({"handles": sorted([t, x])}, b.event("gattsDbUpdated"))
        self.assertEqual([s, t], a.ok("gattsServiceGet", {"handle": x})["parentHandles"])
        self.assertEqual([x], a.ok("gattsServiceGet", {"handle": t})["includedServices"])
        # Rights: B may not touch A's attributes.
        self.assertEqual((32, "Attribute is not available for management: 14: Attribute is not available for management"),
                         b.call("gattsCharRemove", {"handle": ch})[:2])
        self.assertEqual(32, b.call("gattsServiceDisable", {"handle": s})[0])
        # A's own changes never come back to A.
        time.sleep(0.2)
        a.call("gattsPrimaryServicesGet", {})
        self.assertNotIn("gattsDbUpdated", a.names())
        # A leaves: its primary services go in handle order, B hears of it
        # (x outlives s through t, then goes with t).
        self.clients.remove(a)
        a.close()
        self.assertEqual({"handles": [0, x]}, b.event("gattsDbUpdated"))
        self.assertEqual({"handles": [0]}, b.event("gattsDbUpdated"))
        self.assertEqual(31, b.call("gattsServiceGet", {"handle": s})[0])
        self.assertNotIn(s, b.ok("gattsPrimaryServicesGet", {}))

    def test_reader_table(self):
        a = self.active("a")
        s, ch, d = self.build(a)
        rows = [
            ("gattsServiceGet", {"handle": 4294967296}, 31,
             "Unknown handle: Attribute handle can't be greater then 4294967295"),
            ("gattsServiceGet", {"handle": -1}, 5, "Invalid payload: Attribute handle must be an unsigned integer number"),
            ("gattsServiceGet", {}, 5, "Invalid payload: Missing attribute handle"),
            ("gattsServiceGet", {"handle": ch}, 31, "Unknown handle"),
            ("gattsCharGet", {"handle": s}, 31, "Unknown handle"),
            ("gattsDescGet", {"handle": ch}, 31, "Unknown handle"),
            ("gattsCharAdd", {"parentHandle": s, "permissions": ["read"], "properties": ["fly"]}, 5, None),
            ("gattsServiceAdd", {"uuid": "180f", "parentHandle": ch}, 31, "Unknown handle"),
            ("gattsServiceAdd", {"uuid": "180f", "enabled": "yes"}, 5,
             "Invalid payload: Value of key [enabled] must be a boolean"),
            ("gattsServiceAdd", {"uuid": 5}, 5, "Invalid payload: UUID must be a string"),
            ("gattsServiceAdd", {}, 5, "Invalid payload: Missing UUID"),
            ("gattsServiceReferenceAdd", {}, 5, "Invalid payload: Missing attribute handle"),
            ("gattsServiceReferenceAdd", {"parentHandle": 99999, "handle": 99998}, 31, "Unknown handle"),
            ("gattsCharValueReadResponse", {"connHandle": 70000, "handle": ch, "status": "success", "data": ""}, 18,
             "Unknown connection handle: Connectino handle can't be greater then 65535"),
            ("gattsCharValueWriteResponse", {"connHandle": 9, "handle": ch, "status": "success"}, 18,
             "Unknown connection handle: 15: Unknown connection handle"),
            ("gattsCharValueSetNotify", {"connHandle": 9, "handle": ch, "data": "01"}, 18,
             "Unknown connection handle: 15: Unknown connection handle"),
        ]
        for action, payload, code, text in rows:
            with self.subTest(action=action, payload=payload):
                got = a.call(action, payload)
                self.assertEqual(code, got[0], got)
                if text is not None:
                    self.assertEqual(text, got[1])
        # Several wrong keys: the last one read is reported.
        code, text, _ = a.call("gattsCharAdd", {"parentHandle": s, "permissions": ["read"], "properties": "x"})
        code2, text2, _ = a.call("gattsCharAdd", {"parentHandle": s, "permissions": ["read"], "properties": "x",
                                                  "uuid": None})
        self.assertEqual((code, text), (code2, text2))
        self.assertNotIn("UUID", text2)
        self.assertEqual(4, a.call("gattsPrimaryServicesGet", body=b"x", body_format="text")[0])
        # A service without "enabled" is enabled; a null parent is none.
        n = a.ok("gattsServiceAdd", {"uuid": "180f", "parentHandle": None})["handle"]
        self.assertEqual({"enabled": True, "static": False, "uuid": "180f"}, a.ok("gattsServiceGet", {"handle": n}))
        # The stack's own generic access service is static.
        statics = [h for h in a.ok("gattsPrimaryServicesGet", {}) if a.ok("gattsServiceGet", {"handle": h})["static"]]
        self.assertEqual(1, len(statics))


class NoConnectionPhys(Daemon):
    def configure(self, config):
        config["bluetooth"]["ifaces"]["hci0"]["device"]["capabilities"]["connPhys"] = []

    def test_every_gatt_server_action_is_unsupported(self):
        c = self.client()
        c.handshake("a")
        actions = ["gattsPrimaryServicesGet", "gattsServiceGet", "gattsCharGet", "gattsDescGet", "gattsServiceAdd",
                   "gattsServiceRemove", "gattsServiceEnable", "gattsServiceDisable", "gattsServiceReferenceAdd",
                   "gattsServiceReferenceRemove", "gattsCharAdd", "gattsCharRemove", "gattsDescAdd",
                   "gattsDescRemove", "gattsCharValueSetNotify", "gattsCharValueReadResponse",
                   "gattsCharValueWriteResponse", "gattsDescValueReadResponse", "gattsDescValueWriteResponse"]
        for action in actions:
            with self.subTest(action=action):
                self.assertEqual((2, "Unsupported action"), c.call(action, body=b"{bad", body_format="text")[:2])


if __name__ == "__main__":
    e2e = api_e2e_test.take_arguments()
    unittest.main(verbosity=2)
