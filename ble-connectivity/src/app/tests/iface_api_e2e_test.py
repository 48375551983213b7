#!/usr/bin/env python3
"""End to end: the interface, reservation, scan and connection property
actions of the real vedirevo on the simulated host stack, with clients that
speak the wire format through wrox4/tests/wire.py.

usage: iface_api_e2e_test.py <vedirevo> <sample config> <dir of wire.py> <dir of the API tests>"""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree

import api_e2e_test as base
from api_e2e_test import control
from vedirevo_test import wait_until

import vedirevo_test

e2e = None  # the API server's test helpers, imported in main


def events_client_class():
    class EventClient(e2e.Client):
        """A client that keeps the events arriving while it waits for an
        answer, in order."""

        def __init__(self, port):
            super().__init__(port)
            self.events = []

        def response(self, msg_id):
            while True:
                msg = self.next()
                if msg.type == "event":
                    self.events.append((msg.header["name"], msg.json_body()))
                    continue
                assert msg.type == "response" and msg.id == msg_id, msg
                return msg

        def event(self, name, limit=e2e.LIMIT):
            """The first kept or next event of that name; the ones before it
            are dropped."""
            deadline = time.monotonic() + limit
            while True:
                for i, (n, body) in enumerate(self.events):
                    if n == name:
                        del self.events[:i + 1]
                        return body
                if time.monotonic() > deadline:
                    raise AssertionError("no event %s; kept %r" % (name, self.events))
                self.sock.settimeout(max(0.05, deadline - time.monotonic()))
                try:
                    msg = self.next()
                except OSError:
                    continue
                finally:
                    self.sock.settimeout(e2e.LIMIT)
                if msg.type == "event":
                    self.events.append((msg.header["name"], msg.json_body()))

        def names(self, quiet=0.3):
            """Names of the events that arrived (within `quiet` more)."""
            self.sock.settimeout(quiet)
            try:
                while True:
                    msg = self.next()
                    if msg.type == "event":
                        self.events.append((msg.header["name"], msg.json_body()))
            except OSError:
                pass
            finally:
                self.sock.settimeout(e2e.LIMIT)
            return [n for n, _ in self.events]

    return EventClient


class Iface(base.DaemonFixture):
    RESOURCES = {"conn-cnt": 2, "shared-conn-cnt": 1}
    # Scanning on coded PHY needs a controller with extended scanning.
    EXTENDED = False
    # LE feature bytes of that controller (extended advertising is added).
    LE_FEATURES = None

    def configure(self, config):
        config["bluetooth"]["ifaces"]["hci0"]["device"]["resources"].update(self.RESOURCES)

    def setUp(self):
        super().setUp()
        wait_until(lambda: os.path.exists(self.control_path), "the stack's control socket")
        # The driver resets the controller once it has opened the stack.
        self.wait_resets(1)
        if self.EXTENDED:
            # Read when the radio is built again.
            features = {"le_features": self.LE_FEATURES} if self.LE_FEATURES else {}
            self.ctl("controller", extended=True, **features)
            self.run_.signal(signal.SIGHUP)
            self.wait_resets(2)
        self.wait_enabled()

    def resets(self):
        return len(re.findall(r"\[BTPIA\] Reset complete", self.run_.text()))

    def wait_resets(self, count):
        wait_until(lambda: self.resets() >= count, "%d controller resets" % count)

    def wait_enabled(self):
        probe = self.active()
        wait_until(lambda: probe.call("ifStatusGet", {})[2] == {"status": "enabled"}, "the enabled radio")
        probe.close()
        self.clients.remove(probe)

    def active(self, client_id=None):
        c = events_client_class()(self.port)
        self.clients.append(c)
        c.handshake(client_id)
        return c

    def ctl(self, cmd, **kw):
        kw["cmd"] = cmd
        return control(self.control_path, kw)

    def storage(self):
        path = os.path.join(self.dir, "storage.json")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return json.load(f)


class Reservations(Iface):
    def test_reservation_is_stored_and_survives_a_restart(self):
        app = self.active("app")
        self.assertEqual((0, "", {"resvId": 1}), app.call("resvCreate", {"type": "connection"}))
        self.assertEqual((0, "", {"1": {"type": "connection"}}), app.call("resvsGet", {}))
        # Written about a second later; jq reads it as an operator would.
        path = os.path.join(self.dir, "storage.json")
        query = '.users.app."bt-ifaces".hci0.reservations."1".type'
        wait_until(lambda: os.path.exists(path) and subprocess.run(
            ["jq", query, path], capture_output=True, text=True).stdout.strip() == '"connection"',
            "the stored reservation")
        self.run_.signal(signal.SIGTERM)
        self.assertEqual(1, self.run_.wait())
        for c in self.clients:
            c.close()
        self.clients = []
        config = os.path.join(self.dir, "vedirevo.json")
        os.environ[base.CONTROL_ENV] = self.control_path
        try:
            self.run_ = base.Run([config])
        finally:
            del os.environ[base.CONTROL_ENV]
        wait_until(lambda: base.accepts(self.port) or self.run_.proc.poll() is not None, "port")
        app = self.active("app")
        self.assertEqual((0, "", {"1": {"type": "connection"}}), app.call("resvsGet", {}))

    def restart(self):
        for c in self.clients:
            c.close()
        self.clients = []
        self.run_.signal(signal.SIGTERM)
        self.assertEqual(1, self.run_.wait())
        os.environ[base.CONTROL_ENV] = self.control_path
        try:
            self.run_ = base.Run([os.path.join(self.dir, "vedirevo.json")])
        finally:
            del os.environ[base.CONTROL_ENV]
        wait_until(lambda: base.accepts(self.port) or self.run_.proc.poll() is not None, "port")

    def test_a_context_too_deep_to_read_back_is_refused_and_stored_ones_survive(self):
        other = self.active("other")
        self.assertEqual((0, "", {"resvId": 1}), other.call("resvCreate", {"type": "connection", "context": [1]}))
        app = self.active("app")

        def deep(levels):
            return ("[" * levels + "]" * levels).encode()

        def body(levels, **keys):
            head = json.dumps(keys)[:-1].encode()
            return head + b', "context": ' + deep(levels) + b"}"

        too_deep = (5, "Invalid payload: Context nests deeper than 249 levels")
        refused = (5, "Invalid payload: JSON nests deeper than 256 levels")
        rows = [
            # The deepest context the storage file can hold and load again.
            ("resvCreate", body(249, type="advertiser"), (0, "")),
            ("resvCreate", body(250, type="advertiser"), too_deep),
            ("resvRecreate", body(250, resvId=1, type="advertiser"), too_deep),
            ("resvCreate", body(260, type="advertiser"), refused),
            ("resvCreate", body(200000, type="advertiser"), refused),
            ("resvDestroy", deep(300), refused),
        ]
        for action, raw, expected in rows:
            with self.subTest(action=action, size=len(raw)):
                self.assertEqual(expected, app.call(action, body=raw)[:2])
        self.assertEqual([1], sorted(int(k) for k in app.call("resvsGet", {})[2]))
        kept = {"1": {"type": "connection", "context": [1]}}
        self.assertEqual((0, "", kept), other.call("resvsGet", {}))
        wait_until(lambda: "app" in self.storage().get("users", {}), "the stored reservations")

        def both_kept():
            again = self.active("other")
            self.assertEqual((0, "", kept), again.call("resvsGet", {}))
            mine = self.active("app").call("resvsGet", {})[2]["1"]["context"]
            levels = 0
            while mine:
                mine, levels = mine[0], levels + 1
            self.assertEqual(249, levels + 1)

        self.run_.signal(signal.SIGHUP)
        self.wait_resets(2)
        self.wait_enabled()
        both_kept()
        self.assertNotIn("nreadable", self.run_.text())
        self.restart()
        both_kept()
        self.assertNotIn("nreadable", self.run_.text())

    def test_anonymous_client_has_no_reservations_and_no_count_events(self):
        anon = self.active()
        named = self.active("app")
        rows = [
            ("resvCreate", {"type": "connection"}, "Unavailable action: Anonymous client can't perform reservations"),
            ("resvRecreate", {"resvId": 1, "type": "connection"},
             "Unavailable action: Anonymous client can't perform reservations"),
            ("resvsGet", {}, "Unavailable action: Anonymous client can't perform operations for resources reservation"),
            ("freeResvsGet", {},
             "Unavailable action: Anonymous client can't perform operations for resources reservation"),
            ("resvDestroy", {"resvId": 1},
             "Unavailable action: Anonymous client can't perform operations for resources reservation"),
        ]
        for action, body, text in rows:
            with self.subTest(action=action):
                self.assertEqual((3, text, {}), anon.call(action, body))
        self.assertEqual((0, "", {"advertiser": 3, "connection": 1}), named.call("freeResvsGet", {}))
        self.assertEqual((0, "", {"resvId": 1}), named.call("resvCreate", {"type": "connection"}))
        self.assertEqual({"advertiser": 3, "connection": 0}, named.event("freeResvsChanged"))
        self.assertNotIn("freeResvsChanged", anon.names())

    def test_counts_targets_recreate_and_destroy(self):
        app = self.active("app")
        other = self.active("other")
        self.assertEqual((0, "", {"resvId": 1}), app.call("resvCreate", {"type": "connection"}))
        self.assertEqual((13, "No free resource available", {}), other.call("resvCreate", {"type": "connection"}))
        self.assertEqual((13, "No free resource available", {}), app.call("resvCreate", {"type": "connection"}))
        target = {"addr": {"mac": "c0ffee000001", "type": "public"}}
        rows = [
            # (action, payload, (code, text), kept body check)
            ("resvCreate", dict(type="advertiser", context={"a": [1]}, **target), (0, "")),
            ("resvCreate", dict(type="advertiser", **target), (16, "Unexpected resource target")),
            ("resvRecreate", {"resvId": 70000}, (5, "Invalid payload: Missing reservation resource type")),
            ("resvRecreate", {"resvId": 9, "type": "advertiser"}, (14, "Unknown reservation resource ID")),
            ("resvDestroy", {"resvId": -1},
             (5, "Invalid payload: Resource reservation ID must be an unsigned integer number")),
            ("resvCreate", {"type": "printer"}, (12, "Unknown reservation resource type: Unknown resource reservation type")),
        ]
        for action, payload, expected in rows:
            with self.subTest(action=action, payload=payload):
                self.assertEqual(expected, app.call(action, payload)[:2])
        self.assertEqual({"1": {"type": "connection"},
                          "2": {"type": "advertiser", "context": {"a": [1]},
                                "addr": {"mac": "c0ffee000001", "type": "public"}}},
                         app.call("resvsGet", {})[2])
        # connOpen takes the client's connection reservations only.
        peer = {"addr": {"mac": "c0ffee000009", "type": "public"}}
        self.assertEqual((15, "Unexpected resource type"), app.call("connOpen", dict(resvId=2, **peer))[:2])
        self.assertEqual((14, "Unknown reservation resource ID"), other.call("connOpen", dict(resvId=1, **peer))[:2])
        anon = self.active()
        self.assertEqual((14, "Unknown reservation resource ID: Anonymous client can't have reserved resource"),
                         anon.call("connOpen", dict(resvId=1, **peer))[:2])
        self.assertEqual((0, ""), app.call("connOpen", dict(resvId=1, **peer))[:2])
        code, _, body = app.call("resvRecreate", {"resvId": 1, "type": "connection", "context": None})
        self.assertEqual(0, code)
        self.assertNotIn(body["resvId"], (1, 2))
        self.assertEqual((14, "Unknown reservation resource ID", {}), app.call("resvDestroy", {"resvId": 1}))
        self.assertEqual((0, "", {}), app.call("resvDestroy", {"resvId": body["resvId"]}))

    def test_recreate_without_a_free_identifier_keeps_the_reservation(self):
        # 65,534 stored records of a type this daemon does not know, beside
        # reservation 1: no identifier is left for a recreate.
        self.run_.signal(signal.SIGTERM)
        self.assertEqual(1, self.run_.wait())
        records = {str(i): {"type": "printer"} for i in range(2, 65536)}
        records["1"] = {"type": "connection"}
        with open(os.path.join(self.dir, "storage.json"), "w") as f:
            json.dump({"birth": 1, "revision": 1, "stamp": "x",
                       "users": {"app": {"bt-ifaces": {"hci0": {"reservations": records}}}}}, f)
        os.environ[base.CONTROL_ENV] = self.control_path
        try:
            self.run_ = base.Run([os.path.join(self.dir, "vedirevo.json")])
        finally:
            del os.environ[base.CONTROL_ENV]
        for c in self.clients:
            c.close()
        self.clients = []
        wait_until(lambda: base.accepts(self.port) or self.run_.proc.poll() is not None, "port")
        app = self.active("app")
        self.assertEqual((23, "Internal failure", {}), app.call("resvRecreate", {"resvId": 1, "type": "connection"}))
        self.assertEqual((0, "", {"1": {"type": "connection"}}), app.call("resvsGet", {}))


class Scans(Iface):
    EXTENDED = True

    def advertiser(self, mac, phy, rssi):
        kind = {"1M": dict(kind="ADV_IND"), "coded": dict(kind="EXTENDED", connectable=True, primary_phy="CODED")}[phy]
        return self.ctl("add_advertiser", address=mac, address_type=0, rssi=rssi, adv_data="020106", **kind)["id"]

    def test_one_radio_scan_for_all_clients_and_results_by_phy(self):
        a = self.active("a")
        b = self.active("b")
        self.assertEqual((0, "", {}), a.call("scanStart", {"scanPhys": ["1m"], "activeScan": False}))
        self.assertEqual((0, "", {}), b.call("scanStart", {"scanPhys": ["coded"]}))

        def scan_state():
            return self.ctl("state")["stacks"][-1]["scan"]
        wait_until(lambda: sorted(p["phy"] for p in scan_state()["ext_phys"]) == [1, 3]
                   and scan_state()["enabled"], "one scan on 1M and coded: %r" % (scan_state(),))
        self.assertEqual({1}, {p["scan_type"] for p in scan_state()["ext_phys"]})

        one = self.advertiser("C0:01:02:03:04:05", "1M", -70)
        coded = self.advertiser("C0:01:02:03:04:06", "coded", -95)
        self.ctl("emit", id=one)
        self.ctl("emit", id=coded)
        self.assertEqual({"addr": {"mac": "c00102030405", "type": "public"}, "connectable": True,
                          "data": [{"type": 1, "value": "06"}], "scanPhy": "1M",
                          "signal": {"quality": 50, "strength": -70}}, a.event("scanResult"))
        result = b.event("scanResult")
        self.assertEqual(("coded", {"quality": 1, "strength": -95}, "c00102030406"),
                         (result["scanPhy"], result["signal"], result["addr"]["mac"]))
        self.assertNotIn("scanResult", a.names())

        self.ctl("clear_trace")
        self.assertEqual((0, "", {}), b.call("scanStop", {}))
        self.assertEqual([("scanStopped", {"reason": "stopRequested"})], b.events)
        b.events.clear()
        self.assertEqual((0, "", {}), b.call("scanStop", {}))
        self.assertEqual([], b.names(0.1))
        wait_until(lambda: scan_state()["enabled"] and [p["phy"] for p in scan_state()["ext_phys"]] == [1],
                   "a passive scan on 1M")
        ops = [e["op"] for e in self.ctl("trace")["trace"] if "Scan" in e["op"]]
        self.assertLess(ops.index("BTS_GAP_LE_Disable_Extended_Scan"), ops.index("BTS_GAP_LE_Enable_Extended_Scan"))
        self.assertEqual(0, scan_state()["ext_phys"][0]["scan_type"])

    def test_stack_death_stops_the_scan_and_the_radio_comes_back_without_it(self):
        a = self.active("a")
        code, text, body = a.call("ifAddrGet", {})
        self.assertEqual((0, "", ["addr"], "public"), (code, text, list(body), body["addr"]["type"]))
        self.assertRegex(body["addr"]["mac"], r"^[0-9a-f]{12}$")
        self.assertEqual((0, "", {"status": "enabled"}), a.call("ifStatusGet", {}))
        self.assertEqual((0, "", {}), a.call("scanStart", {}))
        # The answer comes before the radio scans: a kill before that would
        # have A's start find the stack dead and reset the radio before B
        # asks, and a scan asked for during a reset is kept for the new stack.
        wait_until(lambda: self.ctl("state")["stacks"][-1]["scan"]["enabled"], "the radio scanning")
        b = self.active("b")
        self.ctl("kill")
        # The driver finds the stack dead at its next call: B's scan changes
        # the radio scan.
        self.assertEqual((0, "", {}), b.call("scanStart", {"scanPhys": ["coded"]}))
        status = a.event("ifStatusChanged")
        self.assertIn(status["status"], ("rebooting", "disabled"))
        self.assertEqual({"reason": "interfaceStopped"}, a.event("scanStopped"))
        while a.event("ifStatusChanged", limit=60)["status"] != "enabled":
            pass
        self.assertNotIn("scanStopped", a.names())
        wait_until(lambda: self.ctl("state")["stacks"][-1]["open"], "the new stack")
        self.assertFalse(self.ctl("state")["stacks"][-1]["scan"]["enabled"])

    def test_scan_refused_again_after_its_reset_stops_without_another_reset(self):
        a = self.active("a")
        resets = self.resets()
        self.ctl("fail", op="BTS_GAP_LE_Enable_Extended_Scan", result=-1, count=-1)
        # The first refusal resets the radio, which stops the client's scan.
        self.assertEqual((0, "", {}), a.call("scanStart", {}))
        self.assertEqual({"reason": "interfaceStopped"}, a.event("scanStopped"))
        self.wait_resets(resets + 1)
        while a.event("ifStatusChanged")["status"] != "enabled":
            pass
        # Refused again right after that reset: no second reset, the scan
        # ends for its users.
        self.assertEqual((0, "", {}), a.call("scanStart", {}))
        self.assertEqual({"reason": "interfaceStopped"}, a.event("scanStopped"))
        self.wait_for_log(r"ERROR \| BT iface \[hci0\]: Scan refused again after a reset")
        self.assertEqual(2, len(re.findall(r"ERROR \| BT iface \[hci0\]: Failed to start scan \[", self.run_.text())))
        self.assertEqual([], [n for n in a.names() if n in ("ifStatusChanged", "scanStopped")])
        self.assertEqual(resets + 1, self.resets())
        self.ctl("clear_failures")
        self.assertEqual((0, "", {}), a.call("scanStart", {}))
        wait_until(lambda: self.ctl("state")["stacks"][-1]["scan"]["enabled"], "scanning again")
        self.assertEqual(resets + 1, self.resets())


class ConnectionProperties(Iface):
    RESOURCES = {"conn-cnt": 2, "shared-conn-cnt": 2}

    def open(self, client, mac):
        self.ctl("peripheral_add", address=mac, address_type=0, reachable=True)
        code, text, body = client.call("connOpen", {"addr": {"mac": mac.replace(":", "").lower(), "type": "public"}})
        self.assertEqual((0, ""), (code, text))
        client.event("connOpened")
        return body["connHandle"]

    def test_property_actions(self):
        a = self.active("a")
        b = self.active("b")
        h = self.open(a, "C0:FF:EE:00:00:01")
        params = lambda mn, mx, lat, to: {"connHandle": h, "connParams": {
            "intervalMin": mn, "intervalMax": mx, "latency": lat, "timeout": to}}
        range_text = lambda key, low, high: (
            "Invalid connection parameter: Value of connection parameter [%s] is out of range [%d:%d]" % (key, low, high))
        rows = [
            (params(6, 6, 0, 10), (0, "")),
            (params(6, 3200, 0, 800),
             (26, "Invalid connection parameter: Values of connection parameters are incompatible")),
            (params(6, 3200, 0, 801), (0, "")),
            (params(40, 24, 0, 100),
             (26, "Invalid connection parameter: Connection parameter intervalMin cannot be greater than intervalMax")),
            (params(6, 6, 500, 100), (26, None)),
            (params(6, 6, -1, 100), (5, None)),
            ({"connHandle": h}, (5, "Invalid payload: Missing connection params")),
            # Each range at its ends and one past them.
            (params(5, 6, 0, 100), (26, range_text("intervalMin", 6, 3200))),
            (params(6, 3201, 0, 3200), (26, range_text("intervalMax", 6, 3200))),
            (params(6, 5, 0, 100), (26, range_text("intervalMax", 6, 3200))),
            (params(3201, 3201, 0, 3200), (26, range_text("intervalMax", 6, 3200))),
            (params(6, 6, 0, 9), (26, range_text("timeout", 10, 3200))),
            (params(6, 6, 0, 3201), (26, range_text("timeout", 10, 3200))),
            (params(3200, 3200, 0, 3200), (0, "")),
            (params(6, 6, 499, 3200), (0, "")),
        ]
        self.ctl("clear_trace")
        updates = lambda: [e for e in self.ctl("trace")["trace"] if e["op"] == "BTS_GAP_LE_Connection_Update"]
        accepted = 0
        for payload, (code, text) in rows:
            with self.subTest(payload=payload):
                got = a.call("connParamsSet", payload)
                self.assertEqual(code, got[0], got)
                if text is not None:
                    self.assertEqual(text, got[1])
            # The answer comes before the stack is called: each accepted
            # change reaches the stack before the next is asked for (the
            # driver sends only the latest of those that wait for an update
            # in progress, which a slow machine would make of them).
            if code == 0:
                accepted += 1
                wait_until(lambda: len(updates()) >= accepted, "the connection updates")
        self.assertEqual(accepted, len(updates()), updates())

        self.assertEqual((2, "Unsupported action", {}), a.call("connLatencySet", {"connHandle": h,
                                                                                  "enableLatency": True}))
        self.assertEqual((0, "", {"status": "opened"}), b.call("connStatusGet", {"connHandle": h}))
        self.assertEqual((0, "", {"connDirection": "outgoing"}), b.call("connDirectionGet", {"connHandle": h}))
        # Another client's connection: refused for its owner only, once the
        # driver can change a PHY at all.
        caps = self.client().call("hdshkStart", {})[2]["ifs"]["hci0"]["caps"]
        self.assertEqual(3 if caps["centRoleConnPhyChange"] else 2,
                         b.call("connPhySet", {"connHandle": h, "connPhy": "2M"})[0])
        self.assertEqual(18, b.call("connStatusGet", {"connHandle": 99})[0])
        self.assertEqual((0, "", {"addr": {"mac": "c0ffee000001", "type": "public"}}),
                         b.call("connAddressGet", {"connHandle": h}))
        self.assertEqual(0, a.call("connMtuGet", {"connHandle": h})[0])

        link = self.ctl("links")["links"][0]["conn_handle"]
        for rssi, quality in ((-95, 1), (-60, 75)):
            self.ctl("link_rssi", conn_handle=link, rssi=rssi)
            self.assertEqual((0, "", {"signal": {"quality": quality, "strength": rssi}}),
                             b.call("connSignalGet", {"connHandle": h}))


class PhonePhy(Iface):
    EXTENDED = True
    LE_FEATURES = [0, 0x01, 0, 0, 0, 0, 0, 0]  # 2M PHY

    def test_a_phone_ending_an_extended_set_is_offered_2m_and_clients_hear_it(self):
        a = self.active("a")
        # Without a scan response a connectable set is an extended one.
        code, text, started = a.call("advStart", {"cfg": {"interval": 100, "connectable": True}})
        self.assertEqual((0, ""), (code, text))
        a.event("advStarted")
        self.ctl("phone_connect", address="C0:FF:EE:00:00:AA", address_type=1, mtu=64, phys=["1M", "2M"])
        opened = a.event("connOpened")
        self.assertEqual(started["connHandle"], opened["connHandle"])
        self.assertEqual({"connHandle": started["connHandle"], "connPhy": "2M"}, a.event("connPhy"))
        link = self.ctl("links")["links"][0]
        self.assertEqual((1, 1), (link["tx_phy"], link["rx_phy"]))
        self.assertEqual((0, "", {"connPhy": "2M"}), a.call("connPhyGet", {"connHandle": started["connHandle"]}))


if __name__ == "__main__":
    e2e = base.take_arguments()
    unittest.main(verbosity=2)
