#!/usr/bin/env python3
"""End to end: clients of the real vedirevo on the simulated host stack build
their part of the GATT server database, see each other's changes, are refused
what is not theirs, and leave; virtual phones connected through a client's
connectable advertiser write, read and subscribe, and the client answers and
notifies.

usage: gatts_e2e_test.py <vedirevo> <sample config> <dir of the tools> <dir of wire.py> <dir of the API tests>"""

import json
import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree

import api_e2e_test
from api_e2e_test import Daemon, control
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
            # Events that came in one read with an answer wait in `pending`.
            for msg in [m for m in self.pending if m.type == "event"]:
                self.pending.remove(msg)
                self.events.append((msg.header.get("name", msg.header.get("action")), json.loads(msg.body)))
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


class GattsDaemon(Daemon):
    """The daemon with helpers for clients building services."""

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

    def ctl(self, cmd, **request):
        return control(self.control_path, dict(request, cmd=cmd))


class GattServer(GattsDaemon):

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


class PhoneTraffic(GattsDaemon):
    """A phone connected through client A's connectable advertiser."""

    def connect_phone(self, c, last, mtu=185):
        """(connection handle, phone) of a phone connected through a new
        connectable advertiser of `c` (legacy: an empty scan response)."""
        started = c.ok("advStart", {"cfg": {"interval": 100, "connectable": True}, "data": {"scanRsp": []}})
        wait_until(lambda: any(b["advHandle"] == started["advHandle"] for b in self.seen(c, "advStarted")),
                   "advertiser started")
        phone = self.ctl("phone_connect", address="C0:11:22:33:44:%02X" % last, address_type=1, mtu=mtu)["phone"]
        wait_until(lambda: any(b["connHandle"] == started["connHandle"] for b in self.seen(c, "connOpened")),
                   "connection opened")
        return started["connHandle"], phone

    @staticmethod
    def seen(c, name):
        """Events of that name `c` has received so far (kept)."""
        c.call("gattsPrimaryServicesGet", {})
        return [body for n, body in c.events if n == name]

    def att(self, uuid="0d18"):
        """ATT handles of the service of that UUID (least significant byte
        first): declaration, characteristic declaration, value, descriptor."""
        for service in self.ctl("gatt_services")["services"]:
            if service["attributes"][0]["uuid"] == uuid:
                return [a["handle"] for a in service["attributes"]]
        raise AssertionError("no service %s in the stack's database" % uuid)

    def phone_events(self, phone, count):
        """The next `count` events the phone receives (bounded wait)."""
        got = []
        deadline = time.monotonic() + e2e.LIMIT
        while len(got) < count and time.monotonic() < deadline:
            got += self.ctl("phone_events", phone=phone, count=count - len(got), timeout_ms=2000)["events"]
        self.assertEqual(count, len(got), got)
        return got

    def pending_answers(self, c):
        """Answers that reached `c` while it did not ask (a short read)."""
        c.sock.settimeout(0.3)
        try:
            while True:
                chunk = c.sock.recv(65536)
                if not chunk:
                    break
                c.pending += c.parser.feed(chunk)
        except TimeoutError:
            pass
        finally:
            c.sock.settimeout(e2e.LIMIT)
        return [m for m in c.pending if m.type == "response"]

    def test_a_phones_requests_become_events_and_the_answers_and_notifications_reach_it(self):
        a = self.active("a")
        b = self.active("b")
        s, ch, d = self.build(a)
        other = a.ok("gattsCharAdd", dict(CHAR, uuid="2a38", parentHandle=s))["handle"]
        k, phone = self.connect_phone(a, 0x55)
        _, _, value, cccd = self.att()[:4]

        def answer(action, handle, **extra):
            return a.call(action, dict({"connHandle": k, "handle": handle, "status": "success"}, **extra))[:2]

        # A write request: the event, a response naming another
        # characteristic refused, the right one reaching the phone.
        self.ctl("phone_write", phone=phone, handle=value, value="0102", kind="request")
        self.assertEqual({"connHandle": k, "data": "0102", "handle": ch}, a.event("gattsCharValueWrite"))
        self.assertEqual((46, "Unexpected handle: 17: Unexpected handle"),
                         answer("gattsCharValueWriteResponse", other))
        self.assertEqual((0, ""), answer("gattsCharValueWriteResponse", ch))
        self.assertEqual("write_rsp", self.phone_events(phone, 1)[0]["kind"])
        # A write command needs no answer, and gets none.
        self.ctl("phone_write", phone=phone, handle=value, value="03", kind="command")
        self.assertEqual({"connHandle": k, "data": "03", "handle": ch, "responseNeeded": False},
                         a.event("gattsCharValueWrite"))
        self.assertEqual((44, "Bad gatt state: 16: Bad GATT state"), answer("gattsCharValueWriteResponse", ch))
        # A read at an offset; the phone breaks the protocol with a second
        # read before the first is answered: refused at once, no event, the
        # first one answered afterwards.
        self.ctl("phone_read", phone=phone, handle=value, offset=5)
        self.assertEqual({"connHandle": k, "handle": ch, "offset": 5}, a.event("gattsCharValueRead"))
        # (Refused by the driver, which sees the transaction open on the
        # link (0xFE), or else by the session (unlikely error).)
        self.ctl("phone_read", phone=phone, handle=value, offset=0)
        refused = self.phone_events(phone, 1)[0]
        self.assertEqual("error_rsp", refused["kind"])
        self.assertIn(refused["error"], (0x0E, 0xFE))
        self.assertEqual((0, ""), answer("gattsCharValueReadResponse", ch, data="0908"))
        read = self.phone_events(phone, 1)[0]
        self.assertEqual(("read_rsp", "0908"), (read["kind"], read["value"]))
        self.assertNotIn("gattsCharValueRead", a.names())
        # The phone subscribes; a notification, then an indication whose
        # answer waits for the phone's confirmation.
        self.ctl("phone_write", phone=phone, handle=cccd, value="0300", kind="request")
        self.assertEqual({"connHandle": k, "data": "0300", "handle": d}, a.event("gattsDescValueWrite"))
        self.assertEqual((0, ""), answer("gattsDescValueWriteResponse", d))
        self.assertEqual("write_rsp", self.phone_events(phone, 1)[0]["kind"])
        self.assertEqual((0, ""), a.call("gattsCharValueSetNotify", {"connHandle": k, "handle": ch, "data": "07",
                                                                     "responseNeeded": False})[:2])
        notification = self.phone_events(phone, 1)[0]
        self.assertEqual(("notification", value, "07"),
                         (notification["kind"], notification["handle"], notification["value"]))
        indicated = a.send_request("gattsCharValueSetNotify", {"connHandle": k, "handle": ch, "data": "08"})
        indication = self.phone_events(phone, 1)[0]
        self.assertEqual(("indication", "08"), (indication["kind"], indication["value"]))
        self.assertEqual([], self.pending_answers(a), "answered before the phone confirmed")
        self.assertTrue(self.ctl("phone_confirm", phone=phone, status=0)["confirmed"])
        self.assertEqual(0, a.response(indicated).header["errorCode"])
        # None of this reached the other client.
        self.assertEqual([], [n for n in b.names() if "Value" in n])
        # A write left unanswered when the phone goes: the answer finds no
        # connection.
        self.ctl("phone_write", phone=phone, handle=value, value="04", kind="request")
        a.event("gattsCharValueWrite")
        self.ctl("phone_disconnect", phone=phone, reason=0x13)
        a.event("connClosed")
        self.assertEqual((18, "Unknown connection handle: 15: Unknown connection handle"),
                         answer("gattsCharValueWriteResponse", ch))
        self.assertIsNone(self.run_.proc.poll())

    def test_a_client_that_leaves_answers_its_phones_with_errors_and_its_service_goes(self):
        a = self.active("a")
        b = self.active("b")
        self.build(a)
        # The phones come through B's advertisers: their links outlive A.
        _, reader = self.connect_phone(b, 0x55)
        _, writer = self.connect_phone(b, 0x66)
        value = self.att()[2]
        self.ctl("phone_read", phone=reader, handle=value, offset=0)
        self.ctl("phone_write", phone=writer, handle=value, value="01", kind="request")
        a.event("gattsCharValueRead")
        a.event("gattsCharValueWrite")
        b.events.clear()
        self.clients.remove(a)
        a.close()
        for phone, error in ((reader, 0x02), (writer, 0x03)):
            got = self.phone_events(phone, 1)[0]
            self.assertEqual(("error_rsp", error), (got["kind"], got["error"]))
        self.assertEqual({"handles": [0]}, b.event("gattsDbUpdated"))
        with self.assertRaises(AssertionError):
            self.att()

    def test_a_hundred_frames_come_back_in_order_and_the_services_are_built_again_after_a_stack_restart(self):
        """The setup flow: a write characteristic and a read/notify one."""
        a = self.active("a")
        s = a.ok("gattsServiceAdd", {"uuid": "180d"})["handle"]
        rx = a.ok("gattsCharAdd", {"parentHandle": s, "uuid": "2a37", "properties": ["write"],
                                   "permissions": ["write"]})["handle"]
        tx = a.ok("gattsCharAdd", {"parentHandle": s, "uuid": "2a38", "properties": ["read", "notify"],
                                   "permissions": ["read"]})["handle"]
        cccd = a.ok("gattsDescAdd", {"parentHandle": tx, "uuid": "2902", "permissions": ["read", "write"]})["handle"]
        k, phone = self.connect_phone(a, 0x55)
        handles = self.att()
        rx_att, tx_att, cccd_att = handles[2], handles[4], handles[5]
        self.ctl("phone_write", phone=phone, handle=cccd_att, value="0100", kind="request")
        a.event("gattsDescValueWrite")
        a.ok("gattsDescValueWriteResponse", {"connHandle": k, "handle": cccd, "status": "success"})
        self.assertEqual("write_rsp", self.phone_events(phone, 1)[0]["kind"])
        received = []
        for i in range(100):
            frame = "%02xa5" % i
            self.ctl("phone_write", phone=phone, handle=rx_att, value=frame, kind="request")
            self.assertEqual({"connHandle": k, "data": frame, "handle": rx}, a.event("gattsCharValueWrite"))
            a.ok("gattsCharValueWriteResponse", {"connHandle": k, "handle": rx, "status": "success"})
            a.ok("gattsCharValueSetNotify", {"connHandle": k, "handle": tx, "data": frame, "responseNeeded": False})
            events = self.phone_events(phone, 2)
            self.assertEqual("write_rsp", events[0]["kind"], events)
            received += [(e["handle"], e["value"]) for e in events if e["kind"] == "notification"]
        self.assertEqual([(tx_att, "%02xa5" % i) for i in range(100)], received)

        # The stack restarts: the services are gone; the client builds them
        # again and a phone finds them.
        self.ctl("kill")
        a.call("advStart", {"cfg": {"interval": 100, "connectable": False}})  # the driver notices
        wait_until(lambda: self.run_.text().count("[BTPIA] Reset complete") >= 2, "the driver's restart")
        wait_until(lambda: s not in a.ok("gattsPrimaryServicesGet", {}) and a.ok("gattsPrimaryServicesGet", {}),
                   "the database emptied and the stack's own service back")
        self.assertEqual(31, a.call("gattsServiceGet", {"handle": s})[0])
        s = a.ok("gattsServiceAdd", {"uuid": "180d"})["handle"]
        rx = a.ok("gattsCharAdd", {"parentHandle": s, "uuid": "2a37", "properties": ["write"],
                                   "permissions": ["write"]})["handle"]
        k, phone = self.connect_phone(a, 0x55)
        self.ctl("phone_write", phone=phone, handle=self.att()[2], value="aa", kind="request")
        self.assertEqual({"connHandle": k, "data": "aa", "handle": rx}, a.event("gattsCharValueWrite"))


class LongWrites(GattsDaemon):
    """A phone's long writes (prepared writes, then an execute or a cancel)
    and signed writes to a client's characteristic, with "maxPreparedWrites"
    3: the queue takes one write past that number."""

    MAX_PREPARED = 3
    connect_phone = PhoneTraffic.connect_phone
    seen = staticmethod(PhoneTraffic.seen)
    att = PhoneTraffic.att
    phone_events = PhoneTraffic.phone_events

    def configure(self, config):
        driver = config["bluetooth"]["ifaces"]["hci0"]["driver"]["cfg"]["driverCfg"]
        driver["gattCfg"]["serverCfg"]["maxPreparedWrites"] = self.MAX_PREPARED

    @staticmethod
    def value_events(c):
        """Value events `c` holds after one more round trip."""
        c.call("gattsPrimaryServicesGet", {})
        return [n for n in c.names() if "Value" in n]

    def test_long_and_signed_writes_reach_the_client_once_in_order(self):
        a = self.active("a")
        s, ch, d = self.build(a)
        # The phone stays at the ATT minimum: 18 value bytes a prepared write.
        k, phone = self.connect_phone(a, 0x55, mtu=23)
        value_att = self.att()[2]
        chunk = 23 - 5

        def answer(status="success"):
            return a.call("gattsCharValueWriteResponse", {"connHandle": k, "handle": ch, "status": status})[:2]

        rows = [
            # (name, value bytes, how it ends: "execute", "cancel" or
            #  "refuse" (the client refuses the second chunk), prepared
            #  writes the queue takes, the phone's last answer)
            ("longer than the MTU, at the maximum", 3 * chunk, "execute", 3, ("execute_write_rsp", 0)),
            ("one past the maximum, still queued", 3 * chunk + 5, "execute", 4, ("execute_write_rsp", 0)),
            ("two past the maximum, the last refused", 4 * chunk + 5, "execute", 4, ("execute_write_rsp", 0)),
            ("a single prepared write", 7, "execute", 1, ("execute_write_rsp", 0)),
            ("cancelled", 2 * chunk, "cancel", 2, ("execute_write_rsp", 0)),
            ("refused by the client halfway", 3 * chunk, "refuse", 3, ("error_rsp", 0x03)),
            # The refused execution's last chunk is dropped, not delivered
            # with the next long write.
            ("a long write after a refused one", 2 * chunk + 3, "execute", 3, ("execute_write_rsp", 0)),
        ]
        for name, length, end, taken, last in rows:
            with self.subTest(name):
                value = bytes((i * 7 + length) & 0xFF for i in range(length))
                chunks = [(o, value[o:o + chunk]) for o in range(0, length, chunk)]
                for offset, part in chunks:
                    self.ctl("phone_write", phone=phone, handle=value_att, value=part.hex(), kind="prepare",
                             offset=offset)
                got = self.phone_events(phone, len(chunks))
                want = [("prepare_write_rsp", 0)] * min(taken, len(chunks)) + \
                    [("error_rsp", 0x09)] * (len(chunks) - taken)
                self.assertEqual(want, [(e["kind"], e.get("error", 0)) for e in got])
                # Nothing reaches the client before the execute.
                self.assertEqual([], self.value_events(a))
                self.ctl("phone_execute", phone=phone, cancel=end == "cancel")
                delivered = b""
                if end != "cancel":
                    for i, (offset, part) in enumerate(chunks[:taken]):
                        want_event = {"connHandle": k, "handle": ch, "data": part.hex()}
                        if offset:
                            want_event["offset"] = offset
                        self.assertEqual(want_event, a.event("gattsCharValueWrite"))
                        delivered += part
                        if end == "refuse" and i == 1:
                            self.assertEqual((0, ""), answer("writeNotPermitted"))
                            break
                        self.assertEqual((0, ""), answer())
                    if end == "execute":
                        self.assertEqual(value[:taken * chunk], delivered)
                got = self.phone_events(phone, 1)[0]
                self.assertEqual(last, (got["kind"], got.get("error", 0)))
                # Each chunk once: nothing more for the client or the phone.
                self.assertEqual([], self.value_events(a))
                self.assertEqual([], self.ctl("phone_events", phone=phone, count=1, timeout_ms=200)["events"])
                # The link serves the next request.
                self.ctl("phone_write", phone=phone, handle=value_att, value="0102", kind="request")
                self.assertEqual({"connHandle": k, "data": "0102", "handle": ch}, a.event("gattsCharValueWrite"))
                self.assertEqual((0, ""), answer())
                self.assertEqual("write_rsp", self.phone_events(phone, 1)[0]["kind"])

        # A signed write is not supported: refused, and the client hears nothing.
        self.ctl("phone_write", phone=phone, handle=value_att, value="0102", kind="signed")
        got = self.phone_events(phone, 1)[0]
        self.assertEqual(("error_rsp", 0x06), (got["kind"], got["error"]))
        self.assertEqual([], self.value_events(a))
        self.assertIsNone(self.run_.proc.poll())

    def test_a_phone_that_exchanged_first_keeps_its_mtu_and_its_later_exchange_is_told(self):
        a = self.active("a")
        self.build(a)
        k, phone = self.connect_phone(a, 0x55, mtu=185)
        self.assertEqual(185, a.event("connOpened")["connMtu"])
        wait_until(lambda: any(e["op"] == "BTS_GATT_Exchange_MTU_Request" for e in self.ctl("trace")["trace"]),
                   "our exchange")
        self.assertEqual((0, "", {"connMtu": 185}), a.call("connMtuGet", {"connHandle": k}))
        self.assertNotIn("connMtu", a.names())
        self.ctl("phone_mtu", phone=phone, mtu=247)
        self.assertEqual({"connHandle": k, "connMtu": 247}, a.event("connMtu"))
        self.assertEqual((0, "", {"connMtu": 247}), a.call("connMtuGet", {"connHandle": k}))


class WaitingForAPhone(GattsDaemon):
    """What vedirevo holds for a phone that does not read is bounded: past
    the bound a client's notification is refused, and nothing that waits is
    lost."""

    # The driver's bound on one connection's waiting notifications, each
    # counted with 1 KiB for what the daemon keeps for it.
    BOUND = 256 * 1024
    connect_phone = PhoneTraffic.connect_phone
    seen = staticmethod(PhoneTraffic.seen)
    att = PhoneTraffic.att
    phone_events = PhoneTraffic.phone_events

    def setUp(self):
        # Under AddressSanitizer freed memory waits in a quarantine of up to
        # 256 MiB, which would hide what the daemon itself keeps.
        saved = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [saved, "quarantine_size_mb=0"]))
        try:
            super().setUp()
        finally:
            if saved is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = saved

    def memory(self):
        """(vedirevo's resident bytes, whether it runs under a sanitizer)."""
        with open("/proc/%d/maps" % self.run_.proc.pid) as maps:
            mapped = maps.read()
        sanitized = "libasan" in mapped or "libtsan" in mapped
        with open("/proc/%d/status" % self.run_.proc.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024, sanitized
        raise AssertionError("no VmRSS")

    @staticmethod
    def answers(c, timeout=0.0):
        """{id: (errorCode, error)} of the answers that reached `c` in one
        short read; events are kept."""
        c.sock.settimeout(timeout)
        try:
            chunk = c.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("server closed the connection")
            c.pending += c.parser.feed(chunk)
        except (TimeoutError, BlockingIOError):
            pass
        finally:
            c.sock.settimeout(e2e.LIMIT)
        got = {}
        for msg in c.pending:
            if msg.type == "response":
                got[msg.id] = (msg.header["errorCode"], msg.header["error"])
            else:
                c.events.append((msg.header.get("name", msg.header.get("action")), json.loads(msg.body)))
        c.pending.clear()
        return got

    def test_a_client_sending_faster_than_the_phone_reads_is_refused_past_the_bound_and_loses_nothing(self):
        a = self.active("a")
        _, ch, _ = self.build(a)
        k, phone = self.connect_phone(a, 0x55, mtu=247)
        size = 244  # whole values at that MTU

        def value(i):
            return ("%08x" % i) + "a5" * (size - 4)

        def send(i, indicate):
            return a.send_request("gattsCharValueSetNotify",
                                  {"connHandle": k, "handle": ch, "data": value(i), "responseNeeded": indicate})

        # The road warmed up first with as many value bytes as the bound,
        # 64 notifications at a time, each burst read by the phone.
        count = self.BOUND // size
        codes = {}
        deadline = time.monotonic() + e2e.LIMIT
        for start in range(0, count, 64):
            burst = [send(i, False) for i in range(start, min(start + 64, count))]
            while any(i not in codes for i in burst) and time.monotonic() < deadline:
                self.ctl("phone_events", phone=phone, count=0)
                codes.update(self.answers(a, 0.01))
            self.assertEqual({(0, "")}, {codes.get(i) for i in burst})
        self.ctl("phone_events", phone=phone, count=0)

        # Notifications wait for the stack's room, indications for the
        # phone's confirmation of the one before.
        for name, indicate in (("notifications", False), ("indications", True)):
            with self.subTest(name):
                before, sanitized = self.memory()
                # The phone reads nothing; the client sends in bursts, taking
                # whatever answers came, until it has been refused as many
                # values again.  At most that many requests go unanswered:
                # what the sockets' buffers hold is not the point.
                ids = []
                codes = {}
                deadline = time.monotonic() + e2e.LIMIT
                while sum(1 for code in codes.values() if code[0]) < count and len(ids) < 40 * count \
                        and time.monotonic() < deadline:
                    if len(ids) - len(codes) < count:
                        ids += [send(i, indicate) for i in range(len(ids), len(ids) + 64)]
                    codes.update(self.answers(a, 0 if len(ids) - len(codes) < count else 0.01))
                # Each request has been handled once the last one is answered.
                while ids[-1] not in codes and time.monotonic() < deadline:
                    codes.update(self.answers(a, 0.05))
                after, _ = self.memory()
                refused = [i for i, msg_id in enumerate(ids) if codes.get(msg_id, (0, ""))[0]]
                self.assertTrue(refused, "never refused")
                taken = refused[0]
                # From the bound on every one is refused with the answer for a
                # full queue; none before it.
                self.assertEqual(list(range(taken, len(ids))), refused)
                self.assertEqual({(37, "System or BT chip is overloaded: 7: Insufficient resources")},
                                 {codes[ids[i]] for i in refused})
                self.assertGreater(taken * size, self.BOUND // 8)
                # What waits stays within the bound; the allowance covers the
                # allocator's slack and the flood's own buffers (a
                # sanitizer's redzones and shadow, more).
                sys.stderr.write("vedirevo: %d KiB, then %d KiB with %d %s waiting and %d refused\n"
                                 % (before // 1024, after // 1024, taken, name, len(refused)))
                self.assertLess(after - before, self.BOUND * (24 if sanitized else 4))

                # The phone reads (and confirms): every accepted value arrives
                # once and in order, and its answer follows.
                received = []
                deadline = time.monotonic() + e2e.LIMIT
                while len(received) < taken and time.monotonic() < deadline:
                    events = self.ctl("phone_events", phone=phone, count=1, timeout_ms=200)["events"]
                    for e in events:
                        received.append((e["kind"], e["value"]))
                        if e["kind"] == "indication":
                            self.assertTrue(self.ctl("phone_confirm", phone=phone, status=0)["confirmed"])
                    codes.update(self.answers(a))
                kind = "indication" if indicate else "notification"
                self.assertEqual([(kind, value(i)) for i in range(taken)], received)
                while any(ids[i] not in codes for i in range(taken)) and time.monotonic() < deadline:
                    codes.update(self.answers(a, 0.05))
                self.assertEqual({(0, "")}, {codes.get(ids[i]) for i in range(taken)})
                # The link goes on.
                self.assertEqual(0, a.call("gattsCharValueSetNotify",
                                           {"connHandle": k, "handle": ch, "data": "07", "responseNeeded": False})[0])
                self.assertEqual("07", self.phone_events(phone, 1)[0]["value"])
                self.assertEqual([], self.ctl("phone_events", phone=phone, count=1, timeout_ms=200)["events"])


class NoConnectionPhys(Daemon):
    def configure(self, config):
        config["bluetooth"]["ifaces"]["hci0"]["device"]["capabilities"]["connPhys"] = []

    def test_every_gatt_server_action_is_unsupported(self):
        c = self.client()
        c.handshake("a")
        # The radio's start-up reset may still send its status events.
        c = api_e2e_test.Session(c)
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
