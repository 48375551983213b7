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
        # Each edit is announced to every client.
        for handle in (s, c, d):
            self.b.wait_event("gattsDbUpdated", lambda body, h=handle: h in body["handles"])
        self.probe.wait_for(lambda l: d in l.get("gattsUpdated", []))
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
        self.b.wait_event("gattsDbUpdated", lambda body: s in body["handles"] and body is not None)
        deadline = time.monotonic() + LIMIT
        while "180f" in [x["uuid"] for x in self.ctl("phone_discover", phone=phone)["services"]]:
            self.assertLess(time.monotonic(), deadline, "the disabled service stays visible")
            time.sleep(0.05)
        self.assertEqual(OK, error_of(self.gatts("gatts_sync", "after"), "error"))
        profile = self.profile()
        self.assertEqual([False], [x["enabled"] for x in profile if x["handle"] == s])
        self.assertEqual(profile_shape(profile),
                         discovered_shape(self.ctl("phone_discover", phone=phone)["services"]))


def main():
    vedirevo_e2e.main(globals(), ["Database"])


if __name__ == "__main__":
    main()
