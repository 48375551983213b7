#!/usr/bin/env python3
"""End to end: the probe's advertisers (the client library over the asio
adapters) against the real vedirevo on the simulated stack, with a Python
API client B and the stack's virtual phone. Arguments as vedirevo_e2e.py."""

import json
import os
import sys
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vedirevo_e2e as base  # noqa: E402
from vedirevo_e2e import OK, error_of  # noqa: E402

ITEM = {"type": 255, "value": "0AFF"}
PHONE = "C0:11:22:33:44:AA"


def adv(**args):
    return "adv " + json.dumps(args)


def is_op(name, op):
    return lambda l: l.get("adv") == name and l.get("op") == op


class Advertising(base.VedirevoCase):
    """A controller without extended advertising: intervals from 100 ms."""

    def configure(self, config):
        config["bluetooth"]["ifaces"]["hci0"]["device"]["capabilities"]["ext-adv"] = False

    def setUp(self):
        super().setUp()
        # The daemon resets its radio once at start; sets started before
        # that end with it.
        self.wait_for_log(r"\[BTPIA\] Reset complete")
        base.api_e2e.wait_until(lambda: self.observing.call("ifStatusGet", {})[2] == {"status": "enabled"},
                                "the enabled radio")

    def enabled_probe(self):
        probe = self.start_probe()
        probe.send("reset")
        self.assertEqual(OK, error_of(probe.wait_for_key("reset"), "reset"))
        self.expect_enabled(probe)
        return probe

    def control(self, cmd, **args):
        return base.api_e2e.control(self.control_path, dict(args, cmd=cmd))

    def handles(self):
        code, _, body = self.observing.call("advsGet", {})
        self.assertEqual(0, code)
        return sorted(int(h) for h in body["advertisers"])

    def started(self, probe, name, **args):
        probe.send(adv(op="start", name=name, **args))
        self.assertEqual(OK, error_of(probe.wait_for(is_op(name, "start")), "error"))
        probe.wait_for(lambda l: l.get("adv") == name and l.get("state") == "started")
        handle = self.handles()[-1]
        self.observing.wait_event("advStarted", base.api_e2e.handle_is("advHandle", handle))
        return handle

    def stopped(self, probe, name):
        probe.send(adv(op="stop", name=name))
        self.assertEqual(OK, error_of(probe.wait_for(is_op(name, "stop")), "error"))
        line = probe.wait_for(lambda l: l.get("adv") == name and l.get("state") == "stopped")
        self.assertEqual("userRequested", line["reason"])

    def test_the_phone_sees_what_passes_and_local_refusals_send_nothing(self):
        probe = self.enabled_probe()
        probe.send("caps")
        self.assertFalse(probe.wait_for_key("caps")["caps"]["extAdv"])
        refused = [
            ({"txPower": 11}, "bad tx pow"),
            ({"txPower": -128}, "bad tx pow"),
            ({"channels": [36]}, "bad channel map"),
            ({"interval": 20}, "bad interval"),
        ]
        for n, (args, message) in enumerate(refused):
            with self.subTest(args=args):
                name = "refused%d" % n
                probe.send(adv(op="start", name=name, **dict({"interval": 100}, **args)))
                line = probe.wait_for(is_op(name, "start"))
                self.assertEqual(("advertiser", message), (line["error"]["category"], line["error"]["message"]))
        # None of them reached the daemon.
        self.assertEqual([], self.handles())
        self.assertEqual([], self.observing.seen("advsChanged", lambda b: b["advertisers"]))

        # Transmit powers at the limits pass, and reach the daemon; the
        # phone sees the set's bytes (length, type, value), no scan response.
        for tx in (10, -127):
            with self.subTest(tx=tx):
                name = "tx%d" % tx
                handle = self.started(probe, name, interval=100, txPower=tx, data={"primary": [ITEM]})
                try:
                    probe.send(adv(op="get", name=name, what="txPower"))
                    self.assertEqual(tx, probe.wait_for(lambda l: l.get("get") == "txPower")["value"])
                    reports = self.control("phone_scan", active=True)["reports"]
                    self.assertEqual(["03FF0AFF"], [r["adv_data"].upper() for r in reports])
                    self.assertNotIn("scan_rsp", reports[0])
                    self.assertEqual((0, "", {"data": {"primary": [ITEM]}}),
                                     self.observing.call("advDataGet", {"advHandle": handle}))
                    probe.send(adv(op="get", name=name, what="data"))
                    self.assertEqual({"primary": [ITEM]}, probe.wait_for(lambda l: l.get("get") == "data")["value"])
                finally:
                    self.stopped(probe, name)

        # An empty scan response is one: B and the phone's active scan see it.
        handle = self.started(probe, "scan", interval=160, data={"primary": [ITEM], "scanRsp": []})
        self.assertEqual((0, "", {"data": {"primary": [ITEM], "scanRsp": []}}),
                         self.observing.call("advDataGet", {"advHandle": handle}))
        reports = self.control("phone_scan", active=True)["reports"]
        self.assertEqual([""], [r.get("scan_rsp") for r in reports])
        for what, value in (("interval", 160), ("txPower", 10), ("channelMap", [37, 38, 39]),
                            ("data", {"primary": [ITEM], "scanRsp": []})):
            probe.send(adv(op="get", name="scan", what=what))
            line = probe.wait_for(lambda l: l.get("get") == what)
            self.assertEqual((value, OK), (line["value"], error_of(line, "error")), what)
        # Dropping the running set stops it at the daemon.
        probe.send(adv(op="drop", name="scan"))
        stopped = self.observing.wait_event("advStopped", base.api_e2e.handle_is("advHandle", handle))
        self.assertEqual("userRequested", stopped["reason"])

    def test_sets_of_another_client_are_adopted_and_followed(self):
        code, _, body = self.observing.call("advStart", {"cfg": {"interval": 100, "connectable": False}})
        self.assertEqual(0, code)
        first = body["advHandle"]
        self.observing.wait_event("advStarted", base.api_e2e.handle_is("advHandle", first))
        probe = self.enabled_probe()
        # Adopted by the synchronisation, announced by nobody, released once
        # it stopped.
        self.assertEqual([{"state": "started", "piq": 0}], self.queue(probe))
        self.assertEqual(0, self.observing.call("advStop", {"advHandle": first})[0])
        self.observing.wait_event("advStopped", base.api_e2e.handle_is("advHandle", first))
        base.api_e2e.wait_until(lambda: self.queue(probe) == [], "an empty queue")
        # A set that appears while the probe is enabled is announced.
        code, _, body = self.observing.call("advStart", {"cfg": {"interval": 100, "connectable": False}})
        self.assertEqual(0, code)
        self.assertIn(probe.wait_for_key("newAdv")["newAdv"], ("pending", "starting", "started"))
        self.assertEqual(1, len(self.queue(probe)))

    def queue(self, probe):
        probe.send(adv(op="queue"))
        return probe.wait_for_key("advQueue")["advQueue"]



class ExtendedAdvertising(Advertising):
    """The sample configuration (extended advertising offered): a
    connectable set carries an empty scan response, as vedirevo's own tests
    do on the simulated controller."""

    def configure(self, config):
        pass

    def test_data_set_on_a_running_set_reaches_the_phone_and_b(self):
        probe = self.enabled_probe()
        handle = self.started(probe, "d", interval=100, data={"primary": [ITEM]})
        item = {"type": 9, "value": "4142"}
        probe.send(adv(op="setData", name="d", data={"primary": [item]}))
        self.assertEqual(OK, error_of(probe.wait_for(is_op("d", "setData")), "error"))
        # B hears of the change; the daemon tells the owner nothing of its
        # own change.
        self.observing.wait_event("advDataChanged", lambda b: b == {"advHandle": handle, "data": {"primary": [item]}})
        self.assertEqual((0, "", {"data": {"primary": [item]}}), self.observing.call("advDataGet", {"advHandle": handle}))
        self.assertIn("4142", self.control("phone_scan", active=False)["reports"][0]["adv_data"].upper())
        self.stopped(probe, "d")

    def test_listen_feeds_the_connection_the_phone_opens(self):
        probe = self.enabled_probe()
        probe.send(adv(op="listen", name="l", conn="c", interval=100, data={"primary": [ITEM], "scanRsp": []}))
        self.assertIn(probe.wait_for(lambda l: l.get("op") == "listening")["state"], ("pending", "opening"))
        line = probe.wait_for(is_op("l", "listen"))
        self.assertEqual((OK, 30, 30), (error_of(line, "error"), line["connTime"], line["advTime"]))
        probe.wait_for(lambda l: l.get("adv") == "l" and l.get("state") == "started")
        # The set waits for its phone: the connection keeps opening.
        probe.send(adv(op="connState", conn="c"))
        self.assertEqual("opening", probe.wait_for(lambda l: l.get("conn") == "c" and l.get("op") == "state")["state"])
        probe.send(adv(op="get", name="l", what="connection"))
        line = probe.wait_for(lambda l: l.get("get") == "connection")
        self.assertEqual(("c", OK), (line["value"], error_of(line, "error")))

        self.control("phone_connect", address=PHONE, address_type=1, mtu=185)
        opened = probe.wait_for(lambda l: l.get("conn") == "c" and l.get("state") == "opened")
        self.assertEqual((185, "incoming"), (opened["mtu"], opened["direction"]))
        stopped = probe.wait_for(lambda l: l.get("adv") == "l" and l.get("state") == "stopped")
        self.assertEqual("connectionOpened", stopped["reason"])
        conn = self.observing.wait_event("connOpened")["connHandle"]

        # The stack dies: the connection ends with the interface; once
        # enabled again, a new listen works.
        self.control("kill")
        self.assertEqual(0, self.observing.call("scanStart", {})[0])
        closed = probe.wait_for(lambda l: l.get("conn") == "c" and l.get("state") == "closed", limit=2 * base.LIMIT)
        self.assertEqual("interfaceUnavailable", closed["reason"])
        probe.wait_for(lambda l: l.get("state") == "enabled" and "adv" not in l and "conn" not in l,
                       limit=2 * base.LIMIT)
        # The radio may be reset once more as it comes back, ending (or
        # refusing) a set started meanwhile: a bounded retry.
        state = None
        for attempt in range(5):
            self.expect_enabled(probe)
            probe.send(adv(op="listen", name="l", conn="d", interval=100, data={"primary": [ITEM], "scanRsp": []}))
            if error_of(probe.wait_for(is_op("l", "listen")), "error") == OK:
                state = probe.wait_for(lambda l: l.get("adv") == "l" and l.get("state") in ("started", "stopped"))
                if state["state"] == "started":
                    break
            time.sleep(0.3)
        self.assertEqual("started", state and state["state"])


if __name__ == "__main__":
    base.main(globals())
