#!/usr/bin/env python3
"""End to end: the real blesetupd, a client of the real vedirevo on the
simulated host stack, published its setup service and advertiser; a virtual
phone scans its advertising data, discovers the service, agrees the session
key and asks "infoGet" with the phone library, at three MTUs.

usage: phone_e2e.py <blesetupd> <platform dir> <dir of setup_phone.py>
                    <vedirevo> <sample config> <dir of the tools> <dir of wire.py>
                    <dir of the API tests> <dir of vedirevo's app tests>"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import msgpack

sys.dont_write_bytecode = True  # no cache files in the source tree

BLESETUPD = sys.argv.pop(1)

# The daemon keeps the device's PIN in /var/run/system-state: it runs with a
# /run of its own, so that no test touches the machine's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "common", "tests"))
import private_mounts  # noqa: E402
PRIVATE_RUN = private_mounts.private_run(BLESETUPD)
PLATFORM = sys.argv.pop(1)
sys.path.insert(0, sys.argv.pop(1))
sys.path.insert(0, sys.argv[-1])  # vedirevo's app tests
sys.argv.pop()

import api_e2e_test  # noqa: E402
import setup_phone  # noqa: E402
from api_e2e_test import control  # noqa: E402
from vedirevo_test import wait_until  # noqa: E402

SERVICE = "01234567-89ab-cdef-0123-456789abcdef"
READ = "d587c47f-ac6e-4388-a31c-e6cd380ba043"
WRITE = "9280f26c-a56f-43ea-b769-d5d732e1ac67"
# Must equal the daemon's built-in initial link key.
INITIAL_KEY = bytes.fromhex("5b2e91c407d36af81c84e039b7520d6ea14f9328c67b15e28d305afe449c610b")
# The "generic" module's element, as the phone sees it: length, tag, value.
ELEMENT = bytes.fromhex("05ffc0ffee01")


class Setup(api_e2e_test.Daemon):
    """vedirevo on the simulated stack with blesetupd as its client."""

    setup_env = {}  # more of blesetupd's environment

    def more_env(self):
        return self.setup_env

    def private_run(self):
        """The command prefix that starts blesetupd in its own namespace."""
        return PRIVATE_RUN

    def setUp(self):
        super().setUp()
        self.wait_for_log(r"\[BTPIA\] Reset complete")
        self.setup_dir = tempfile.mkdtemp(prefix="blesetupd-e2e.")
        bin_dir = os.path.join(self.setup_dir, "bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.join(PLATFORM, "sysknot", "sysknot.sh"), os.path.join(bin_dir, "sysknot.sh"))
        # The loopback check must not touch the machine's interfaces.
        for tool in ("ip", "ifconfig"):
            with open(os.path.join(bin_dir, tool), "w") as out:
                out.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(bin_dir, tool), 0o755)
        self.config = {
            "bluetooth": {
                "ctrl": {"host": "127.0.0.1", "port": self.port},
                "adv": {"tx-pow": 0, "interval": 160, "phy": "1m", "channel-map": [37, 38, 39],
                        "data": {"module": {"name": "generic", "cfg": {
                            # A scan response makes it a legacy set, which the
                            # simulated controller has.
                            "primary": [{"tag": 255, "value": "c0ffee01", "type": "hex"}],
                            "scan-response": []}}}},
                "gatts": {"service": SERVICE},
                "conn": {"max-cnt": 1}},
            "service": {"client-credentials-exe": os.path.join(PLATFORM, "client-credentials", "client-credentials"),
                        "max-process-cnt-per-client": 2},
            "log": {"level": "debug"}}
        self.config_path = os.path.join(self.setup_dir, "blesetupd.json")
        self.write_config()
        path = self.config_path
        self.setup_log = os.path.join(self.setup_dir, "stderr")
        self.setup_err = open(self.setup_log, "w")
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                   SYSKNOT_LOG=os.path.join(self.setup_dir, "sysknot.log"), **self.more_env())
        self.setup = subprocess.Popen(self.private_run() + [BLESETUPD, path], stdout=subprocess.DEVNULL, stderr=self.setup_err, env=env)

    def write_config(self):
        with open(self.config_path, "w") as out:
            json.dump(self.config, out)

    def tearDown(self):
        if self.setup.poll() is None:
            self.setup.send_signal(signal.SIGTERM)
            try:
                self.setup.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.setup.kill()
                self.setup.wait()
        self.setup_err.close()
        super().tearDown()
        shutil.rmtree(self.setup_dir, ignore_errors=True)

    def setup_text(self):
        with open(self.setup_log) as err:
            return err.read()

    def ctl(self, cmd, **request):
        return control(self.control_path, dict(request, cmd=cmd))

    def our_report(self):
        """The phone's scan report of our advertiser, once it advertises."""
        found = []

        def seen():
            found[:] = [r for r in self.ctl("phone_scan")["reports"]
                        if r["connectable"] and ELEMENT in bytes.fromhex(r["adv_data"])]
            return found

        wait_until(seen, "our advertising data\n" + self.setup_text() + "\nvedirevo:\n" + self.run_.text()[-30000:])
        return found[0]

    def connect(self, mtu):
        report = self.our_report()
        return self.ctl("phone_connect", address="C0:11:22:33:44:55", address_type=1, mtu=mtu)["phone"], report

    def service(self, phone, uuid=SERVICE):
        found = [s for s in self.ctl("phone_discover", phone=phone)["services"] if s["uuid"] == uuid]
        self.assertEqual(1, len(found))
        return found[0]

    def answer(self, transport):
        answers = []
        wait_until(lambda: answers.extend(transport.take(1)) or answers, "an answer")
        return answers[0]

    def open_link(self, mtu):
        """(phone, transport, characteristics by UUID) of a phone connected
        with indications on."""
        phone, _ = self.connect(mtu)
        chars = {c["uuid"]: c for c in self.service(phone)["characteristics"]}
        transport = setup_phone.SimTransport(self.ctl, phone, chars[WRITE]["handle"])
        self.ctl("phone_write", phone=phone, handle=chars[READ]["descriptors"][0]["handle"], value="0200",
                 kind="request")
        self.assertEqual("write_rsp", self.answer(transport)["kind"])
        return phone, transport, chars


class PhoneSession(Setup):

    def test_a_phone_finds_the_service_agrees_a_key_and_gets_info_at_three_mtus(self):
        wire = api_e2e_test.e2e.wire
        for mtu in (23, 185, 517):
            with self.subTest(mtu=mtu):
                phone, report = self.connect(mtu)
                self.assertEqual(ELEMENT, bytes.fromhex(report["adv_data"])[-len(ELEMENT):])
                service = self.service(phone)
                chars = {c["uuid"]: c for c in service["characteristics"]}
                self.assertEqual({READ, WRITE}, set(chars))
                for c in chars.values():
                    self.assertEqual(["2902"], [d["uuid"] for d in c["descriptors"]])
                # Indications on; the write characteristic's CCCD stays zero.
                read_cccd = chars[READ]["descriptors"][0]["handle"]
                write_cccd = chars[WRITE]["descriptors"][0]["handle"]
                transport = setup_phone.SimTransport(self.ctl, phone, chars[WRITE]["handle"])
                for handle, value, kind in ((write_cccd, "0100", "error_rsp"), (write_cccd, "0000", "write_rsp"),
                                            (read_cccd, "0200", "write_rsp")):
                    self.ctl("phone_write", phone=phone, handle=handle, value=value, kind="request")
                    answer = self.answer(transport)
                    self.assertEqual(kind, answer["kind"], answer)
                    if kind == "error_rsp":
                        self.assertEqual(0x13, answer["error"])
                link = setup_phone.Phone(transport, mtu, INITIAL_KEY)
                link.agree()
                reply = link.request(wire, "infoGet")
                self.assertEqual(reply.header["errorCode"], 0)
                self.assertEqual(reply.body, b'{"type":"BLE-Shell","version":"0.0.2"}')
                reply = link.request(wire, "infoGet", b"hello", "text")
                self.assertEqual((reply.header["errorCode"], reply.header["error"]),
                                 (2, "Unexpected KelVo body type: Must be JSON"))
                reply = link.request(wire, "connsGet")
                self.assertEqual((reply.header["errorCode"], reply.header["error"]), (1, "Unknown action"))
                self.assertLessEqual(max(transport.sizes), min(mtu - 3, 512))
                # While this phone is connected nobody else finds us.
                self.assertFalse([r for r in self.ctl("phone_scan")["reports"]
                                  if ELEMENT in bytes.fromhex(r["adv_data"])])
                self.ctl("phone_disconnect", phone=phone, reason=0x13)
        self.assertIsNone(self.setup.poll(), self.setup_text())

    def test_closing_inputs_cut_the_phone_only_then_reload_and_stop(self):
        wire = api_e2e_test.e2e.wire
        def frame(proto, payload):
            return setup_phone.Frames(INITIAL_KEY).seal(proto, payload)

        def dh(*items):
            return frame(0, msgpack.packb(list(items), use_bin_type=True))

        tampered = bytearray(frame(0, b"\x90"))
        tampered[3] ^= 1
        long = dh("DHPK", False, bytes(32))
        # (name, the chunks written, the error's type and text)
        rows = (("wrong sequence", [setup_phone.Frames(INITIAL_KEY).seal(0, b"\x90", seq=1)],
                 "[3]: Failed decryption"),
                ("length 4", [bytes.fromhex("0004aabb")], "[3]: Input frame too short [4]"),
                ("two frames in one write", [frame(0, b"\x90") * 2],
                 "[3]: Input chunk too long [bsize:20; bpos:2; csize:44]"),
                ("a chunk past its frame", [long[:8], long[8:] + b"\x00"],
                 "[3]: Input chunk contains multiple frames [bsize:%d; bpos:6; csize:%d]" % (len(long) - 2, len(long) - 7)),
                ("unknown protocol", [frame(9, b"")], "[3]: Failed decoder: Unknown proto: 9"),
                ("a tampered tag", [bytes(tampered)], "[3]: Failed decryption"),
                ("a msgpack map", [frame(0, msgpack.packb({"a": 1}))],
                 "[0]: Failed input handler [0]BleAuthProto: Input must be msgpack array"),
                ("DHPK flagged true first", [dh("DHPK", True, bytes(32))],
                 "[0]: Failed input handler [0]BleAuthProto: Unexpected DHPK [server]"),
                ("a 31-byte key", [dh("DHPK", False, bytes(31))],
                 "[0]: Failed input handler [0]DhSession: Invalid size of remote public key"),
                ("AUTH before DHPK", [dh("AUTH", "DH")],
                 "[0]: Failed input handler [0]BleAuthProto: Unexpected authentication result pack"),
                ("AUTH type XX", [dh("AUTH", "XX")],
                 "[0]: Failed input handler [0]BleAuthProto: Unknown authentication type [XX]"),
                ("an array32 of 2^32-1 items", [frame(0, b"\xdd\xff\xff\xff\xff")],
                 "[0]: Failed input handler [0]BleAuthProto: Input msgpack has too many items [4294967295]"))
        for name, chunks, text in rows:
            with self.subTest(name):
                errors = self.setup_text().count("| ERROR |")
                phone, transport, _ = self.open_link(185)
                for chunk in chunks[:-1]:
                    transport.write(chunk)
                # The link may go before the write's answer reaches the phone.
                self.ctl("phone_write", phone=phone, handle=transport.handle, value=chunks[-1].hex(), kind="request")
                gone = []
                wait_until(lambda: gone.extend(e for e in transport.take(1) if e["kind"] == "disconnected") or gone,
                           "the phone cut")
                wait_until(lambda: re.search(r"\| ERROR \| BleConnection \[[^\n]*\]: Failed " + re.escape(text),
                                             self.setup_text()), "the error line\n" + self.setup_text()[-3000:])
                self.assertEqual(errors + 1, self.setup_text().count("| ERROR |"), self.setup_text()[-3000:])
        # The next phone is served.
        phone, transport, _ = self.open_link(185)
        link = setup_phone.Phone(transport, 185, INITIAL_KEY)
        link.agree()
        self.assertEqual(0, link.request(wire, "infoGet").header["errorCode"])
        self.ctl("phone_disconnect", phone=phone, reason=0x13)

        # A reload takes the new service UUID; SIGTERM ends the daemon with 1.
        changed = "01234567-89ab-cdef-0123-456789abcd00"
        self.config["bluetooth"]["gatts"]["service"] = changed
        self.write_config()
        prepared = self.setup_text().count("BT server: Prepare GATTS")
        self.setup.send_signal(signal.SIGHUP)
        wait_until(lambda: self.setup_text().count("BT server: Prepare GATTS") > prepared, "a new preparation")
        phone, _ = self.connect(23)
        self.service(phone, changed)
        self.setup.send_signal(signal.SIGTERM)
        self.assertEqual(1, self.setup.wait(timeout=30))


USERS = {"alice": {"public": {"name": "Alice"}, "active": True, "encrypted": "YWxpY2UtYmxvYg=="}}
PIN_LINE = re.compile(r"^security_auth [1-9][0-9]{3}$")


class Onboarding(Setup):
    """A new phone through both daemons: key agreement, then the PIN shown on
    the device or a user's credentials, then a setup command."""

    setup_env = {"SYSKNOT_OUTPUT": "ap1 -41"}

    def more_env(self):
        table = os.path.join(self.setup_dir, "users.json")
        with open(table, "w") as out:
            json.dump(USERS, out)
        return dict(self.setup_env, CLIENT_CREDENTIALS_TABLE=table)

    def pin_file(self):
        with open("/proc/%d/root/run/system-state" % self.setup.pid) as f:
            return f.read()

    def pin(self):
        text = self.pin_file()
        self.assertRegex(text, PIN_LINE)
        return text.split()[1]

    def linked_phone(self):
        phone, transport, _ = self.open_link(185)
        link = setup_phone.Phone(transport, 185, INITIAL_KEY)
        link.agree()
        # Answered once the handshake state (and its PIN) is in place.
        self.assertEqual(0, link.request(api_e2e_test.e2e.wire, "infoGet").header.get("errorCode", 0))
        return phone, link

    def ask(self, link, action, document):
        reply = link.request(api_e2e_test.e2e.wire, action, json.dumps(document).encode())
        return reply.header.get("errorCode", 0), reply.header.get("error", ""), json.loads(reply.body)

    def sysknot_calls(self):
        try:
            with open(os.path.join(self.setup_dir, "sysknot.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_pin_then_set_scan(self):
        wire = api_e2e_test.e2e.wire
        phone, link = self.linked_phone()
        first = self.pin()
        wrong = "1001" if first == "1000" else "1000"
        self.assertEqual(self.ask(link, "newDevAuth", {"pin": wrong}), (3, "Invalid payload: Invalid PIN code", {}))
        second = self.pin()
        self.assertEqual(self.ask(link, "newDevAuth", {"pin": second}), (0, "", {"status": "success"}))
        self.assertEqual("", self.pin_file())
        wait_until(lambda: "Switch state to [Active]" in self.setup_text(), "Active")
        wait_until(lambda: "zorp-api ble-setup connected" in self.sysknot_calls(), "the connected status")
        self.assertNotIn(" " + second, "\n".join(l for l in self.setup_text().splitlines() if "PIN" in l))

        msg_id = link.send_command(wire, "sysknot.sh zorp-api set-scan start")
        reply = link.wait_message(wire, lambda m: m.type == "cmdResponse" and m.id == msg_id)
        self.assertEqual(0, reply.header["exitCode"])
        body = reply.json_body()
        self.assertEqual(("processing", "Set-scan command is being executed in background"),
                         (body["status"], body["message"]))
        self.assertRegex(body["sessionId"], "^session_")

        def event(name):
            return link.wait_message(wire, lambda m: m.type == "event" and m.header.get("name") == name
                                     and m.json_body().get("sessionId") == body["sessionId"]).json_body()

        self.assertEqual("ap1 -41\n", event("setScanOutput")["stdout"])
        self.assertEqual(0, event("setScanComplete")["exitCode"])
        self.ctl("phone_disconnect", phone=phone, reason=0x13)
        # The daemon's start-up says "disconnected" too.
        calls = ["zorp-api ble-setup connected", "zorp-api set-scan start", "zorp-api ble-setup disconnected"]
        wait_until(lambda: self.sysknot_calls()[-3:] == calls, "the disconnected status")
        self.assertEqual(["zorp-api ble-setup disconnected"] + calls, self.sysknot_calls())
        self.assertIsNone(self.setup.poll(), self.setup_text())

    def test_credentials_of_alice(self):
        phone, link = self.linked_phone()
        hs = setup_phone.Handshake(link, api_e2e_test.e2e.wire)
        code, _, body = hs.start(user="alice")
        self.assertEqual((0, {"name": "Alice"}), (code, body["auth"]))
        self.assertRegex(body["key"], "^[0-9A-F]{64}$")
        code, _, _, opened = hs.finish(USERS["alice"]["encrypted"].encode(), link.link_public)
        self.assertEqual(0, code)
        self.assertEqual(link.link_server_key, opened)
        wait_until(lambda: "Switch state to [Active]" in self.setup_text(), "Active")
        self.assertIn('Successful authentication of user "alice"', self.setup_text())
        self.assertNotIn(USERS["alice"]["encrypted"], self.setup_text())
        self.ctl("phone_disconnect", phone=phone, reason=0x13)


if __name__ == "__main__":
    api_e2e_test.take_arguments()
    unittest.main(verbosity=2)
