#!/usr/bin/env python3
"""End to end: connections and reservations of the client library, through
the probe, against the real vedirevo on the simulated host stack, with a
Python API client (B) as observer and actor.

usage: conn_e2e.py <the arguments of vedirevo_e2e.py> [<test class>[.<test name>] ...]"""

import os
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vedirevo_e2e as base  # noqa: E402
from vedirevo_e2e import OK, bt_ctrl, error_of  # noqa: E402

CLIENT_ID = "000102030405060708090A0B0C0D0E0F"
PEER1 = "C0:FF:EE:00:00:01"
PEER2 = "C0:FF:EE:00:00:02"


def since(probe, mark, match):
    """The first line from index `mark` on that match accepts: for lines
    whose order among others is not fixed."""
    probe.read = mark
    return probe.wait_for(match)


def conn_line(name, key, value=None):
    """A change notification of the probe's connection `name`."""
    return lambda l: l.get("conn") == name and key in l and (value is None or l[key] == value)


class Connections(base.VedirevoCase):

    def enabled_probe(self, client_id=None):
        probe = self.start_probe(client_id)
        probe.send("reset")
        self.assertEqual(OK, error_of(probe.wait_for_key("reset"), "reset"))
        self.expect_enabled(probe)
        return probe

    def open_to(self, probe, name, peer, handle_of=None):
        """Connects the probe's `name` to the virtual peripheral `peer`; the
        handle B saw it opened with."""
        probe.send("conn_new " + name, "conn_connect %s %s random 1m" % (name, peer))
        connected = probe.wait_for(lambda l: l.get("connect") == name)
        self.assertEqual((30, OK), (connected["time"], error_of(connected, "error")))
        probe.wait_for(conn_line(name, "state", "opened"))
        opened = self.observing.wait_event(
            "connOpened", lambda body: body.get("addr", {}).get("mac", "").upper() == peer.replace(":", ""))
        return opened["connHandle"]

    def test_reservations_and_free_counts_of_an_identified_client(self):
        probe = self.enabled_probe(CLIENT_ID)
        probe.send("resv_list")
        listed = probe.wait_for_key("reservations")
        self.assertEqual([], listed["reservations"])
        code, _, counts = self.observing.call("freeResvsGet", {})
        self.assertEqual((0, counts), (code, listed["freeResvs"]))

        mark = len(probe.lines)
        probe.send("resv_add r1 connection %s random note" % PEER1)
        added = probe.wait_for(lambda l: l.get("resvAdd") == "r1")
        self.assertEqual(OK, error_of(added, "error"))
        self.assertEqual({"type": "connection", "addr": PEER1 + "-random", "customData": "note"}, added["resv"])
        # The daemon's new counts reach the subscriber, as B reads them.
        changed = since(probe, mark, lambda l: "freeResvs" in l and "reservations" not in l)["freeResvs"]
        self.assertNotEqual(counts, changed)
        self.assertEqual((0, "", changed), self.observing.call("freeResvsGet", {}))

        probe.send("resv_replace r1 r2 advertiser")
        replaced = probe.wait_for(lambda l: l.get("resvReplace") == "r2")
        self.assertEqual(OK, error_of(replaced, "error"))
        self.assertEqual({"type": "advertiser", "addr": "00:00:00:00:00:00-unknown", "customData": ""},
                         replaced["resv"])
        probe.send("resv_list")
        self.assertEqual([replaced["resv"]], probe.wait_for_key("reservations")["reservations"])

        # Removed once by the daemon; the second time the library answers.
        probe.send("resv_remove r2")
        self.assertEqual(OK, error_of(probe.wait_for(lambda l: l.get("resvRemove") == "r2"), "error"))
        probe.send("resv_remove r2")
        self.assertEqual(bt_ctrl(11), error_of(probe.wait_for(lambda l: l.get("resvRemove") == "r2"), "error"))
        probe.send("resv_replace r1 r3 connection")
        self.assertEqual(bt_ctrl(11), error_of(probe.wait_for(lambda l: l.get("resvReplace") == "r3"), "error"))
        probe.send("resv_list")
        listed = probe.wait_for_key("reservations")
        self.assertEqual(([], counts), (listed["reservations"], listed["freeResvs"]))

        # An anonymous client is refused by the daemon.
        anonymous = probe_client_for(self)
        anonymous.send("resv_add x connection")
        self.assertEqual(bt_ctrl(10), error_of(anonymous.wait_for(lambda l: l.get("resvAdd") == "x"), "error"))

    def test_a_connection_to_a_peripheral_reads_and_changes_its_link_and_closes(self):
        self.add_peripheral(base.api_e2e.PEER1)
        probe = self.enabled_probe()
        handle = self.open_to(probe, "c", PEER1)
        probe.send("conn_info c")
        info = probe.wait_for_key("info")
        self.assertEqual(("opened", "outgoing", "unknown"), (info["state"], info["direction"], info["closeReason"]))

        probe.send("conn_get c address", "conn_get c phy", "conn_get c params", "conn_get c signal",
                   "conn_get c latency")
        got = {}
        for _ in range(5):
            line = probe.wait_for_key("get")
            got[line["get"]] = (line["value"], error_of(line, "error"))
        self.assertEqual((PEER1 + "-random", OK), got["address"])
        self.assertEqual(("1m", OK), got["phy"])
        self.assertEqual(OK, got["params"][1])
        self.assertEqual(4, len(got["params"][0]))
        self.assertEqual(OK, got["signal"][1])
        # Latency belongs to incoming links: refused by the library.
        self.assertEqual((False, bt_ctrl(9)), got["latency"])

        # Changes arrive as the daemon's events, then as notifications.
        # The simulated controller has no PHY change without its LE
        # features: the daemon's refusal reaches the callback.
        probe.send("conn_set c phy coded")
        self.assertEqual(bt_ctrl(7), error_of(probe.wait_for(lambda l: l.get("set") == "phy"), "error"))
        # The controller picks the interval within the range asked for; the
        # event (which may come before the answer) says which.
        mark = len(probe.lines)
        probe.send("conn_set c params 12 24 0 400")
        self.assertEqual(OK, error_of(probe.wait_for(lambda l: l.get("set") == "params"), "error"))
        params = since(probe, mark, conn_line("c", "params"))["params"]
        self.assertTrue(12 <= params[0] <= params[1] <= 24 and params[2:] == [0, 400], params)
        mark = len(probe.lines)
        probe.send("conn_get c params", "conn_set c latency 1")
        self.assertEqual(params, since(probe, mark, lambda l: "get" in l)["value"])
        self.assertEqual(bt_ctrl(9), error_of(since(probe, mark, lambda l: l.get("set") == "latency"), "error"))

        probe.send("conn_close c")
        probe.wait_for(conn_line("c", "state", "closing"))
        self.assertEqual(OK, error_of(probe.wait_for(lambda l: l.get("close") == "c"), "error"))
        probe.wait_for(conn_line("c", "state", "closed"))
        closed = self.observing.wait_event("connClosed", base.api_e2e.handle_is("connHandle", handle))
        self.assertEqual("userRequested", closed["reason"])
        probe.send("conn_info c", "conn_get c phy")
        info = probe.wait_for_key("info")
        self.assertEqual(("closed", 23, "unknown", "userRequested"),
                         (info["state"], info["mtu"], info["direction"], info["closeReason"]))
        self.assertEqual({"category": "connection", "value": 1}, error_of(probe.wait_for_key("get"), "error"))

        # Dropping an open connection closes it at the daemon.
        self.open_to(probe, "d", PEER1)
        probe.send("conn_drop d")
        probe.wait_for_key("dropped")
        reason = self.observing.wait_event("connClosed", lambda body: body["connHandle"] != handle)["reason"]
        self.assertEqual("userRequested", reason)

    def test_a_connection_opened_by_another_client_is_announced_once_and_followed(self):
        self.add_peripheral(base.api_e2e.PEER2)
        probe = self.enabled_probe()
        code, _, opened = self.observing.call("connOpen", {"addr": base.api_e2e.PEER2})
        self.assertEqual(0, code)
        handle = opened["connHandle"]
        self.observing.wait_event("connOpened", base.api_e2e.handle_is("connHandle", handle))
        announced = probe.wait_for_key("newConn")
        self.assertEqual(("new1", "outgoing"), (announced["newConn"], announced["direction"]))
        probe.wait_for(conn_line("new1", "state", "opened"))
        # Readable by any client; closing is the owner's.
        probe.send("conn_get new1 address")
        got = probe.wait_for_key("get")
        self.assertEqual((PEER2 + "-random", OK), (got["value"], error_of(got, "error")))
        self.assertEqual((0, "", {}), self.observing.call("connClose", {"connHandle": handle}))
        probe.wait_for(conn_line("new1", "state", "closed"))
        probe.send("conn_info new1", "state")
        self.assertEqual("userRequested", probe.wait_for_key("info")["closeReason"])
        probe.wait_for_key("state")
        self.assertEqual(1, len([l for l in probe.lines if "newConn" in l]))

    def test_leaving_enabled_closes_every_connection_and_a_new_one_opens_after(self):
        self.add_peripheral(base.api_e2e.PEER1)
        probe = self.enabled_probe()
        self.open_to(probe, "c", PEER1)
        # The stack dies: the interface reboots under the same stream; the
        # daemon may report the connection closed before or after.
        mark = len(probe.lines)
        base.api_e2e.control(self.control_path, {"cmd": "kill"})
        self.assertEqual(0, self.observing.call("scanStart", {})[0])
        since(probe, mark, conn_line("c", "state", "closed"))
        since(probe, mark, lambda l: l.get("state") == "rebooting")
        probe.send("conn_info c")
        self.assertEqual("interfaceUnavailable", probe.wait_for_key("info")["closeReason"])
        probe.wait_for(lambda l: l.get("state") == "enabled", limit=2 * base.LIMIT)
        # The restarted stack may reset the radio once more: a connection
        # cut by that is tried again, a bounded number of times.
        for attempt in range(3):
            self.add_peripheral(base.api_e2e.PEER1)
            self.expect_enabled(probe)
            mark = len(probe.lines)
            probe.send("conn_connect c %s random" % PEER1)
            self.assertEqual(OK, error_of(probe.wait_for(lambda l: l.get("connect") == "c"), "error"))
            end = probe.wait_for(lambda l: l.get("conn") == "c" and l.get("state") in ("opened", "closed"))
            if end["state"] == "opened":
                break
        self.assertEqual("opened", end["state"], probe.lines[mark:])
        # Disabling closes it too, at once.
        probe.send("disable", "conn_info c")
        info = probe.wait_for_key("info")
        self.assertEqual(("closed", "interfaceUnavailable"), (info["state"], info["closeReason"]))


def probe_client_for(case):
    """A second, anonymous probe, enabled."""
    second = base.probe_client.Probe(base.PROBE, case.port, base.LIMIT)
    case.addCleanup(lambda: case.assertEqual(0, second.close()))
    second.send("reset")
    case.assertEqual(OK, error_of(second.wait_for_key("reset"), "reset"))
    case.expect_enabled(second)
    return second


if __name__ == "__main__":
    base.main(globals())
