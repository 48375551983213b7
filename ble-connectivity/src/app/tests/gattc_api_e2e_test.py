#!/usr/bin/env python3
"""End to end: the GATT client actions of the real vedirevo on the simulated
host stack, against a virtual peripheral's database and its ATT errors,
with clients that speak the wire format through wrox4/tests/wire.py.

usage: gattc_api_e2e_test.py <vedirevo> <sample config> <dir of the tools> <dir of wire.py> <dir of the API tests>"""

import sys
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree

import api_e2e_test as base
import iface_api_e2e_test as iface
from vedirevo_test import wait_until

PERIPHERAL = "C0:FF:EE:00:00:01"

# The peripheral's database (UUIDs least significant byte first, as the
# stack keeps them): a heart rate service with a notifying measurement and
# its configuration descriptor, a readable location and a control point;
# a battery service.
DATABASE = [
    {"handle": 1, "end": 9, "uuid": "0d18", "characteristics": [
        {"handle": 3, "properties": 0x32, "uuid": "372a", "value": "0648",
         "descriptors": [{"handle": 4, "uuid": "0229", "value": "0000"}]},
        {"handle": 6, "properties": 0x02, "uuid": "382a", "value": "01"},
        {"handle": 8, "properties": 0x0C, "uuid": "392a"}]},
    {"handle": 16, "end": 18, "uuid": "0f18", "characteristics": [
        {"handle": 18, "properties": 0x02, "uuid": "192a", "value": "64"}]},
]


class GattClient(iface.Iface):
    RESOURCES = {"conn-cnt": 2, "shared-conn-cnt": 2}

    def setUp(self):
        super().setUp()
        self.peripheral = self.ctl("peripheral_add", address=PERIPHERAL, address_type=0, reachable=True,
                                   mtu=23)["peripheral"]
        self.ctl("peer_database", peripheral=self.peripheral, services=DATABASE)
        self.a = self.active("a")
        self.b = self.active("b")
        code, text, body = self.a.call("connOpen", {"addr": {"mac": "c0ffee000001", "type": "public"}})
        self.assertEqual((0, ""), (code, text))
        self.handle = body["connHandle"]
        self.a.event("connOpened")

    def call(self, action, client=None, **payload):
        return (client or self.a).call(action, dict(connHandle=self.handle, **payload))

    def peer_ops(self):
        return [e["op"] for e in self.ctl("trace")["trace"] if e["op"].startswith("BTS_GATT_")]

    def test_discovery_and_the_readers_of_the_database(self):
        self.assertEqual((0, "", []), self.call("gattcPrimaryServicesGet"))
        self.assertEqual((0, "", {}), self.call("gattcDbUpdate"))
        self.assertEqual((0, "", [1, 16]), self.call("gattcPrimaryServicesGet"))
        rows = [
            ("gattcServiceGet", 1, (0, "", {"uuid": "180d", "includedChars": [3, 6, 8]})),
            ("gattcServiceGet", 16, (0, "", {"uuid": "180f", "includedChars": [18]})),
            ("gattcCharGet", 3, (0, "", {"uuid": "2a37", "parentHandle": 1, "properties": ["read", "notify", "indicate"],
                                         "permissions": [], "includedDescriptors": [4]})),
            ("gattcDescGet", 4, (0, "", {"uuid": "2902", "parentHandle": 3, "permissions": []})),
            ("gattcServiceGet", 3, (31, "Unknown handle", {})),
            ("gattcCharGet", 4, (31, "Unknown handle", {})),
            ("gattcDescGet", 1, (31, "Unknown handle", {})),
        ]
        for action, handle, expected in rows:
            with self.subTest(action=action, handle=handle):
                self.assertEqual(expected, self.call(action, handle=handle))
        # Only the owner reaches the connection's GATT client.
        self.assertEqual((3, "Unavailable action: Only owner of connection is permitted to perform this operation", {}),
                         self.call("gattcPrimaryServicesGet", client=self.b))

    def test_reads_and_writes_reach_the_peer_and_its_refusals_come_back(self):
        self.assertEqual(23, self.call("connMtuGet")[2]["connMtu"])
        self.ctl("peer_att_error", peripheral=self.peripheral, handle=6, code=2)
        self.assertEqual((21, "GATT read operation is not permitted", {"status": "readNotPermitted"}),
                         self.call("gattcCharValueRead", handle=6))
        self.assertEqual((0, "", {"data": "0648", "offset": 0, "status": "success"}),
                         self.call("gattcCharValueRead", handle=3))
        self.assertEqual((0, "", {"data": "64", "offset": 0, "status": "success"}),
                         self.call("gattcCharValueRead", handle=18, offset=0, maxLen=0))
        self.assertEqual((0, "", {"data": "0000", "offset": 0, "status": "success"}),
                         self.call("gattcDescValueRead", handle=4))

        twenty = "ab" * 20
        self.assertEqual((0, "", {"status": "success"}),
                         self.call("gattcCharValueWrite", handle=8, data=twenty, responseNeeded=False))
        wait_until(lambda: self.ctl("peer_value", peripheral=self.peripheral, handle=8)["value"].lower() == twenty,
                   "the write command at the peer")
        self.assertEqual((0, "", {"status": "success"}), self.call("gattcDescValueWrite", handle=4, data="0200"))
        self.assertEqual("0200", self.ctl("peer_value", peripheral=self.peripheral, handle=4)["value"].lower())

        self.ctl("clear_trace")
        rows = [
            (dict(handle=8, data=twenty + "ab", responseNeeded=False), (20, "Exceeded MTU (-3) size limit", {})),
            (dict(handle=8, data="0g"),
             (5, "Invalid payload: Failed to parse data HEX string: FromHexString: Got non-hexadecimal value", {})),
            # The offset and the length add up without wrapping.
            (dict(handle=8, data="0102", offset=4294967295), (19, "Bad attribute value size", {})),
            (dict(handle=8, data="0102", offset=4294967296), (5, None, {})),
        ]
        for payload, (code, text, body) in rows:
            with self.subTest(payload=payload):
                got = self.call("gattcCharValueWrite", **payload)
                self.assertEqual((code, body), (got[0], got[2]), got)
                if text is not None:
                    self.assertEqual(text, got[1])
        self.assertEqual([], self.peer_ops())

    def test_an_indication_reaches_only_the_opening_session_and_its_confirm_the_peer(self):
        self.ctl("peer_notify", peripheral=self.peripheral, handle=3, value="0650", indicate=True)
        event = self.a.event("gattsCharValueNotify")
        self.assertEqual({"connHandle": self.handle, "handle": 3, "type": "indication", "data": "0650"}, event)
        # The client confirms, not the daemon.
        self.assertEqual(0, self.ctl("peer_confirmations", peripheral=self.peripheral)["confirmations"])
        self.assertEqual((0, "", {}), self.call("gattcCharValueNotifyConfirm", handle=3))
        wait_until(lambda: self.ctl("peer_confirmations", peripheral=self.peripheral)["confirmations"] == 1,
                   "the confirmation at the peer")
        self.ctl("peer_notify", peripheral=self.peripheral, handle=3, value="0651")
        self.assertEqual("notification", self.a.event("gattsCharValueNotify")["type"])
        self.assertNotIn("gattsCharValueNotify", self.b.names())


class MtuExchange(iface.Iface):
    """Our ATT MTU exchange as a link to a peripheral comes up: the link ends
    at the smaller of our 517 and the peer's MTU. The interface's
    "maxMtuSize" (247 in the sample configuration) is what the interface
    tells its clients; it caps no link. A bearer the stack reports before the
    link is left at what it brought, and a faulty peer's MTU below 23 leaves
    the link at 23."""

    def test_the_link_reaches_the_mtu_both_sides_take(self):
        caps = self.client().call("hdshkStart", {})[2]["ifs"]["hci0"]["caps"]
        self.assertEqual(247, caps["maxMtuSize"])
        a = self.active("a")
        rows = [
            # (peer's MTU, it starts an exchange of its own, its bearer is
            #  reported before the link, its own exchanges once open,
            #  connMtu at connOpened, connMtu events after it, our exchanges)
            (247, False, False, [], 23, [247], 1),
            (23, False, False, [], 23, [], 1),
            (247, True, False, [], 247, [], 1),
            (600, False, False, [], 23, [517], 1),
            (247, True, True, [], 247, [], 0),
            # The peer's own exchange of 100 comes after what it said
            # before: an event for that would have come first.
            (20, False, False, [100], 23, [100], 1),
            (23, False, False, [20, 100], 23, [100], 1),
        ]

        def exchanges():
            return [e["args"] for e in self.ctl("trace")["trace"] if e["op"] == "BTS_GATT_Exchange_MTU_Request"]

        asked_before = 0
        for i, (mtu, starts, first, updates, opened, changed, ours) in enumerate(rows):
            with self.subTest(mtu=mtu, starts=starts, bearer_first=first, updates=updates):
                address = "C0:FF:EE:00:01:%02X" % i
                peripheral = self.ctl("peripheral_add", address=address, address_type=0, reachable=True, mtu=mtu,
                                      bearer_first=first)["peripheral"]
                self.ctl("peripheral_mtu_exchange", peripheral=peripheral, starts=starts)
                code, text, body = a.call("connOpen", {"addr": {"mac": "c0ffee0001%02x" % i, "type": "public"}})
                self.assertEqual((0, ""), (code, text))
                handle = body["connHandle"]
                self.assertEqual(opened, a.event("connOpened")["connMtu"])
                if updates:
                    # Ours is over before the peer starts one of its own.
                    wait_until(lambda: len(exchanges()) > asked_before, "our exchange")
                    phone = next(l["phone"] for l in self.ctl("links")["links"] if l["peer"] == address)
                    for m in updates:
                        self.ctl("phone_mtu", phone=phone, mtu=m)
                for m in changed:
                    self.assertEqual({"connHandle": handle, "connMtu": m}, a.event("connMtu"))
                self.assertNotIn("connMtu", a.names())
                asked = exchanges()
                self.assertEqual(asked_before + ours, len(asked))
                asked_before = len(asked)
                self.assertTrue(all(args.endswith(", 517") for args in asked), asked)
                final = changed[-1] if changed else opened
                self.assertEqual((0, "", {"connMtu": final}), a.call("connMtuGet", {"connHandle": handle}))
                self.assertEqual((0, "", {}), a.call("connClose", {"connHandle": handle}))
                a.event("connClosed")


if __name__ == "__main__":
    iface.e2e = base.take_arguments()
    unittest.main(verbosity=2)
