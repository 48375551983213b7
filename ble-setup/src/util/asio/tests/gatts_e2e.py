#!/usr/bin/env python3
"""End to end: the GATT server through the probe (the client library over the
asio adapters) against the real vedirevo on the simulated stack, with a
Python API client B and a virtual phone.

usage: gatts_e2e.py <tavric_probe> <vedirevo> <sample config>
           <dir of wire.py> <dir of the API tests> <dir of vedirevo's tests>
           [<test class>[.<test name>] ...]"""

import json
import os
import sys
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vedirevo_e2e  # noqa: E402
from vedirevo_e2e import LIMIT, OK, error_of  # noqa: E402

# The bits of a characteristic declaration's properties.
PROPERTY_BITS = {"broadcast": 0x01, "read": 0x02, "writeNoResponse": 0x04, "write": 0x08, "notify": 0x10,
                 "indicate": 0x20, "signedWrite": 0x40, "extendedProps": 0x80}


def full_uuid(text):
    """The 8-4-4-4-12 form of a 16-bit UUID text; others as they are."""
    return "0000%s-0000-1000-8000-00805f9b34fb" % text if len(text) == 4 else text


def profile_shape(services):
    """The probe's profile as a phone would see it: (UUID, characteristics
    with their property bits and descriptor UUIDs) of the enabled services,
    sorted."""
    out = []
    for s in services:
        if not s["enabled"]:
            continue
        chars = sorted((c["uuid"], sum(PROPERTY_BITS[p] for p in c["properties"]),
                        tuple(d["uuid"] for d in c["descriptors"])) for c in s["characteristics"])
        out.append((s["uuid"], tuple(chars)))
        out += profile_shape(s["services"])
    return sorted(out)


def discovered_shape(services):
    """The same of what the phone discovered."""
    return sorted((s["uuid"], tuple(sorted((c["uuid"], c["properties"], tuple(d["uuid"] for d in c["descriptors"]))
                                           for c in s["characteristics"]))) for s in services)


class GattsCase(vedirevo_e2e.VedirevoCase):
    """An enabled probe, client B (the observer) and the stack's control
    socket."""

    def setUp(self):
        super().setUp()
        self.wait_for_log(r"\[BTPIA\] Reset complete")
        self.probe = self.start_probe()
        self.probe.send("reset")
        self.expect_enabled(self.probe)
        self.b = self.observing

    def ctl(self, cmd, **request):
        return vedirevo_e2e.api_e2e.control(self.control_path, dict(request, cmd=cmd))

    def gatts(self, verb, tag, **args):
        """Sends a database command; its result line."""
        self.probe.send("%s %s" % (verb, json.dumps(dict(args, tag=tag))))
        return self.probe.wait_for(lambda l: l.get("gatts") == verb and l.get("tag") == tag)

    def added(self, verb, tag, **args):
        line = self.gatts(verb, tag, **args)
        self.assertEqual(OK, error_of(line, "error"), line)
        return line["handle"]

    def profile(self):
        self.probe.send("gatts_profile {}")
        return self.probe.wait_for_key("profile")["profile"]

    def build(self):
        """The probe's service: 180f with 2a19 (read, write, notify) and its
        2902; the three daemon handles."""
        s = self.added("gatts_add_service", "s", uuid="180f", enabled=True)
        c = self.added("gatts_add_char", "c", uuid="2a19", service=s, properties=["read", "write", "notify"],
                       permissions=["read", "write"])
        d = self.added("gatts_add_desc", "d", uuid="2902", char=c, permissions=["read", "write"])
        return s, c, d

    def connect_phone(self, last=0x55):
        """A phone (MTU 185) connected through a connectable advertiser of
        B; its identifier and the connection's handle."""
        code, _, started = self.b.call("advStart", {"cfg": {"interval": 100, "connectable": True},
                                                    "data": {"scanRsp": []}})
        self.assertEqual(0, code)
        self.b.wait_event("advStarted", vedirevo_e2e.api_e2e.handle_is("advHandle", started["advHandle"]))
        phone = self.ctl("phone_connect", address="C0:11:22:33:44:%02X" % last, address_type=1, mtu=185)["phone"]
        self.b.wait_event("connOpened", vedirevo_e2e.api_e2e.handle_is("connHandle", started["connHandle"]))
        return phone, started["connHandle"]


class Database(GattsCase):

    def test_edits_reach_b_and_sync_holds_what_the_phone_discovers(self):
        self.probe.send("gatts_watch {}")
        s, c, d = self.build()
        # The edits are announced to the other clients; B's own edit
        # reaches the probe's subscriber.
        self.assertEqual({"handles": [0]}, self.b.wait_event("gattsDbUpdated"))
        code, _, other = self.b.call("gattsServiceAdd", {"uuid": "aaaa"})
        self.assertEqual(0, code)
        self.assertEqual([0], self.probe.wait_for_key("gattsUpdated")["gattsUpdated"])
        # B reads them back.
        code, _, service = self.b.call("gattsServiceGet", {"handle": s})
        self.assertEqual((0, full_uuid("180f"), True, [c]),
                         (code, full_uuid(service["uuid"]), service["enabled"], service["includedChars"]))
        code, _, char = self.b.call("gattsCharGet", {"handle": c})
        self.assertEqual((0, full_uuid("2a19"), ["notify", "read", "write"], [d]),
                         (code, full_uuid(char["uuid"]), sorted(char["properties"]), char["includedDescriptors"]))
        code, _, desc = self.b.call("gattsDescGet", {"handle": d})
        self.assertEqual((0, full_uuid("2902")), (code, full_uuid(desc["uuid"])))
        # Editing alone leaves the local copy empty.
        self.assertEqual([], self.profile())

        # Three syncs at once: one pass, then one shared by the other two.
        self.probe.send(*["gatts_sync %s" % json.dumps({"tag": t}) for t in "xyz"])
        for t in "xyz":
            line = self.probe.wait_for(lambda l, t=t: l.get("gatts") == "gatts_sync" and l.get("tag") == t)
            self.assertEqual(OK, error_of(line, "error"))
        passes = [l["text"] for l in self.probe.lines if "GATTS sync pass" in l.get("text", "")]
        self.assertEqual(["tavric: probe: GATTS sync pass for 1 request(s)",
                          "tavric: probe: GATTS sync pass for 2 request(s)"], passes)
        profile = self.profile()
        mine = [x for x in profile if x["handle"] == s]
        self.assertEqual([{"handle": s, "uuid": "180f", "enabled": True, "services": [], "characteristics": [
            {"handle": c, "uuid": "2a19", "properties": ["read", "write", "notify"], "permissions": ["read", "write"],
             "descriptors": [{"handle": d, "uuid": "2902", "permissions": ["read", "write"]}]}]}], mine)

        # The phone finds exactly the synced database.
        phone, _ = self.connect_phone()
        found = self.ctl("phone_discover", phone=phone)["services"]
        self.assertEqual(profile_shape(profile), discovered_shape(found))
        self.assertIn("180f", [x["uuid"] for x in found])

        # Disabled, the phone no longer finds it; the next sync says so.
        self.assertEqual(OK, error_of(self.gatts("gatts_enable", "off", handle=s, enable=False), "error"))
        deadline = time.monotonic() + LIMIT
        while "180f" in [x["uuid"] for x in self.ctl("phone_discover", phone=phone)["services"]]:
            self.assertLess(time.monotonic(), deadline, "the disabled service stays visible")
            time.sleep(0.05)
        self.assertEqual(OK, error_of(self.gatts("gatts_sync", "after"), "error"))
        profile = self.profile()
        self.assertEqual([False], [x["enabled"] for x in profile if x["handle"] == s])
        self.assertEqual(profile_shape(profile),
                         discovered_shape(self.ctl("phone_discover", phone=phone)["services"]))


class Link(GattsCase):
    """The per-connection GATT server on a phone's link (MTU 185)."""

    def open_link(self):
        """The phone connected (MTU 185) through the probe's listen, the
        probe's name for the connection, and the ATT handles of the probe's
        characteristic value and its 2902."""
        self.s, self.c, self.d = self.build()
        self.probe.send("adv " + json.dumps({"op": "listen", "name": "l", "conn": "c", "interval": 100,
                                             "data": {"primary": [{"type": 255, "value": "0AFF"}], "scanRsp": []}}))
        line = self.probe.wait_for(lambda l: l.get("adv") == "l" and l.get("op") == "listen")
        self.assertEqual(OK, error_of(line, "error"))
        self.probe.wait_for(lambda l: l.get("adv") == "l" and l.get("state") == "started")
        phone = self.ctl("phone_connect", address="C0:11:22:33:44:55", address_type=1, mtu=185)["phone"]
        opened = self.probe.wait_for(lambda l: l.get("conn") == "c" and l.get("state") == "opened")
        self.assertEqual((185, "incoming"), (opened["mtu"], opened["direction"]))
        service = [x for x in self.ctl("phone_discover", phone=phone)["services"] if x["uuid"] == "180f"][0]
        char = service["characteristics"][0]
        return phone, "c", char["handle"], char["descriptors"][0]["handle"]

    def serve(self, **args):
        self.probe.send("gatts_serve " + json.dumps(args))
        self.probe.wait_for(lambda l: l.get("gatts_serving") == args["name"])

    def request(self, name):
        return self.probe.wait_for(lambda l: l.get("gatts_request") == name)

    def answered(self, name):
        return error_of(self.probe.wait_for(lambda l: l.get("gatts_answered") == name), "error")

    def phone_events(self, phone, count):
        got = []
        deadline = time.monotonic() + LIMIT
        while len(got) < count and time.monotonic() < deadline:
            got += self.ctl("phone_events", phone=phone, count=count - len(got), timeout_ms=2000)["events"]
        self.assertEqual(count, len(got), got)
        return got

    def quiet(self, match, seconds=0.5):
        """No probe line that `match` accepts arrives within `seconds`."""
        with self.assertRaises(AssertionError):
            self.probe.wait_for(match, limit=seconds)

    def test_requests_reach_the_handlers_and_answers_notifications_and_indications_reach_the_phone(self):
        phone, conn, value, cccd = self.open_link()
        # A write request reaches the primary handler; its refusal reaches
        # the phone as ATT 0x03.
        self.serve(conn=conn, name="w", kind="char_write", group="primary", handle=self.c, status=3)
        self.ctl("phone_write", phone=phone, handle=value, value="0102", kind="request")
        got = self.request("w")
        self.assertEqual((self.c, "0102", 0, True), (got["handle"], got["data"], got["offset"], got["responseNeeded"]))
        self.assertEqual(OK, self.answered("w"))
        self.assertEqual([("error_rsp", 3)], [(e["kind"], e["error"]) for e in self.phone_events(phone, 1)])
        # A write command needs no answer.
        self.ctl("phone_write", phone=phone, handle=value, value="03", kind="command")
        got = self.request("w")
        self.assertEqual(("03", False), (got["data"], got["responseNeeded"]))
        # A read at offset 5 gets the probe's bytes.
        self.serve(conn=conn, name="r", kind="char_read", group="primary", handle=self.c, value="0908")
        self.ctl("phone_read", phone=phone, handle=value, offset=5)
        self.assertEqual(5, self.request("r")["offset"])
        self.assertEqual(OK, self.answered("r"))
        self.assertEqual([("read_rsp", "0908")], [(e["kind"], e["value"]) for e in self.phone_events(phone, 1)])
        # The phone subscribes through the 2902; a notification reaches it.
        self.serve(conn=conn, name="cccd", kind="desc_write", group="default")
        self.ctl("phone_write", phone=phone, handle=cccd, value="0300", kind="request")
        got = self.request("cccd")
        self.assertEqual((self.d, "0300"), (got["handle"], got["data"]))
        self.assertEqual(OK, self.answered("cccd"))
        self.assertEqual(["write_rsp"], [e["kind"] for e in self.phone_events(phone, 1)])
        self.probe.send("gatts_notify " + json.dumps({"conn": conn, "handle": self.c, "value": "07", "tag": "n"}))
        self.assertEqual(OK, error_of(self.probe.wait_for(lambda l: l.get("gatts_notified") == "n"), "error"))
        self.assertEqual([("notification", value, "07")],
                         [(e["kind"], e["handle"], e["value"]) for e in self.phone_events(phone, 1)])
        # An indication completes only once the phone confirms it.
        self.probe.send("gatts_notify " + json.dumps({"conn": conn, "handle": self.c, "value": "08", "indicate": True,
                                                      "tag": "i"}))
        self.assertEqual([("indication", "08")], [(e["kind"], e["value"]) for e in self.phone_events(phone, 1)])
        self.quiet(lambda l: l.get("gatts_notified") == "i")
        self.assertTrue(self.ctl("phone_confirm", phone=phone, status=0)["confirmed"])
        self.assertEqual(OK, error_of(self.probe.wait_for(lambda l: l.get("gatts_notified") == "i"), "error"))

    def test_the_exact_handle_then_the_first_matching_filter_then_the_default_answers_a_read(self):
        phone, conn, value, _ = self.open_link()
        for name, group, answer in (("primary", "primary", "01"), ("first", "filter", "02"),
                                    ("second", "filter", "03"), ("default", "default", "04")):
            self.serve(conn=conn, name=name, kind="char_read", group=group, handle=self.c, handles=[self.c],
                       value=answer)
        # Each row releases the handler that answered the row before.
        for released, handler, expected in ((None, "primary", "01"), ("primary", "first", "02"),
                                            ("first", "second", "03"), ("second", "default", "04"),
                                            ("default", None, None)):
            with self.subTest(released=released):
                if released:
                    self.probe.send("gatts_release " + json.dumps({"name": released}))
                self.ctl("phone_read", phone=phone, handle=value, offset=0)
                if expected is None:
                    self.quiet(lambda l: "gatts_request" in l)
                    self.assertEqual([], self.ctl("phone_events", phone=phone, count=0)["events"])
                    continue
                self.assertEqual(self.c, self.request(handler)["handle"])
                got = self.phone_events(phone, 1)[0]
                self.assertEqual(("read_rsp", expected), (got["kind"], got["value"]))


def main():
    vedirevo_e2e.main(globals())


if __name__ == "__main__":
    main()
