#!/usr/bin/python3
"""The BLE tools in a QEMU guest running Debian's kernel: hci_vhci gives
hci0, the virtual controller (platform/vhci-sim) answers its HCI commands
with scripted statuses, reports and RSSIs and records their bytes; BlueZ's
libbluetooth is used unchanged. One boot runs every scenario.

Usage: guest_test.py BIN_DIR JZV_CTRL GUEST_VM_DIR CACHE_DIR
BIN_DIR holds beacon-adv, beacon-scan, ble-tx-test, ble-rx-test,
ble-conn-test, vhci-ctrl and hciconfig.
"""
import collections
import json
import os
import sys
import unittest

BIN_DIR, JZV_CTRL, GUEST_VM_DIR, CACHE_DIR = sys.argv[1:5]
sys.path.insert(0, GUEST_VM_DIR)
import guest_vm  # noqa: E402

TOOLS = ("beacon-adv", "beacon-scan", "ble-tx-test", "ble-rx-test", "ble-conn-test", "vhci-ctrl", "hciconfig")
UUID = "e2c56db5dffb48d2b060d0f5a71096e0"

# beacon-scan's placeholder product table (big-endian UUIDs).
ZENTA_DEFAULT = "5a454e54410040008000000000000001"
ZENTA_CONFIGURED = "5a454e54410040008000000000000002"
ZOLB_DEFAULT = "5a4f4c42000040008000000000000001"


def ad(*elements):
    """AD elements (type, hex payload) as hex."""
    out = ""
    for t, payload in elements:
        out += "%02x%02x%s" % (len(payload) // 2 + 1, t, payload)
    return out


def uuid_le(big_endian_hex):
    return bytes.fromhex(big_endian_hex)[::-1].hex()


def beacon(model, uuid=None, mac=None, fw=None, ip=None):
    """Two advertisements (31 bytes hold no more): name and UUID, then the
    service data; the scanner keeps what each brings. Comma-separated."""
    first = [(0x09, model.encode().hex())] + ([(0x07, uuid_le(uuid))] if uuid else [])
    second = [(0x16, prefix + value) for prefix, value in (("2a25", mac), ("2b20", fw), ("1820", ip)) if value]
    parts = [ad(*first), ad(*second)]
    assert all(len(p) <= 62 for p in parts), model
    return ",".join(parts)


DEV1_1 = beacon("ZENTA", ZENTA_CONFIGURED, "0a0b0c0d0e0f", "010203", "c0a80114")
DEV1_2 = beacon("ZENTA", ZENTA_CONFIGURED, "0a0b0c0d0e0f", "010204", "c0a80114")
SENTINEL = beacon("ZOLB", ZOLB_DEFAULT, "1a1b1c1d1e1f")
UNKNOWN_MODEL = beacon("OTHER", ZENTA_CONFIGURED, "2a2b2c2d2e2f")
WRONG_UUID = beacon("ZENTA", ZOLB_DEFAULT, "3a3b3c3d3e3f")
NO_MAC = beacon("ZENTA", ZENTA_CONFIGURED, None, "010101")
OVERRUN = beacon("ZENTA", ZENTA_CONFIGURED, "4a4b4c4d4e4f") + "0509"   # its last element claims 4 more bytes
PENDING = beacon("ZOLB", ZOLB_DEFAULT, "5a5b5c5d5e5f", "090909")

SCENARIO = r"""
R() { echo "@@ $1 $2"; }
dump() { while IFS= read -r line; do echo "@@ $1 $line"; done < "$2"; }
FIFO=/tmp/vhci.in
REC=/tmp/rec
ctl() { # a line for the controller, applied before ctl returns
  n=$((n + 1)); echo "$*" > $FIFO; echo "mark sync$n" > $FIFO
  for i in $(seq 1 100); do grep -q "^mark sync$n\$" $REC && return; sleep 0.05; done
  R CTL_TIMEOUT "$*"
}
wait_for() { # FILE PATTERN COUNT: wait until PATTERN has COUNT lines in FILE
  for i in $(seq 1 200); do [ "$(grep -c "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0; sleep 0.05; done
  R WAIT_TIMEOUT "$1 $2 $3"; return 1
}
hci_start() { # SCRIPT
  for i in $(seq 1 100); do [ -e /sys/class/bluetooth/hci0 ] || break; sleep 0.05; done
  : > $REC
  vhci-ctrl "$1" $REC $FIFO > /tmp/vhci.out 2>&1 &
  VPID=$!
  wait_for /tmp/vhci.out ready 1
}
hci_stop() { kill $VPID; wait $VPID 2>/dev/null; }
case_run() { # NAME COMMAND...: exit status, output, error and HCI commands of one run
  name=$1; shift
  : > $REC
  "$@" > /tmp/out 2> /tmp/err; R "$name.exit" $?
  dump "$name.out" /tmp/out; dump "$name.err" /tmp/err
  grep '^cmd' $REC > /tmp/cmds; dump "$name.cmd" /tmp/cmds
}

# --- beacon-adv -----------------------------------------------------------
echo > /tmp/empty.script
hci_start /tmp/empty.script
hciconfig hci0 up; R ADV_UP $?
case_run ibeacon beacon-adv iBeacon 100 "$UUID" 0001 0002 0xd1
case_run ibeacon_19 beacon-adv iBeacon 19 "$UUID" 0001 0002 d1
case_run ibeacon_20 beacon-adv iBeacon 20 "$UUID" 0001 0002 d1
case_run ibeacon_10240 beacon-adv iBeacon 10240 "$UUID" 0001 0002 d1
case_run ibeacon_10241 beacon-adv iBeacon 10241 "$UUID" 0001 0002 d1
case_run ibeacon_short_uuid beacon-adv iBeacon 100 e2c56db5 0001 0002 d1
case_run ibeacon_four beacon-adv iBeacon 100 "$UUID" 0001 0002
case_run uid beacon-adv Eddystone 100 UID 00112233445566778899 0x0a0b0c0d0e0f e1
case_run url3 beacon-adv Eddystone 100 URL abc e1
case_run url18 beacon-adv Eddystone 100 URL 000102030405060708090a0b0c0d0e0f1011 e1
case_run url19 beacon-adv Eddystone 100 URL 000102030405060708090a0b0c0d0e0f101112 e1
case_run eddy_frame beacon-adv Eddystone 100 TLM 00 e1
case_run name16 beacon-adv ScanResponse name Box-x1-abcdefghi
case_run name17 beacon-adv ScanResponse name Box-x1-abcdefghij
case_run disable beacon-adv disable
case_run none beacon-adv
ctl status 2006 0c
case_run status_params beacon-adv iBeacon 100 "$UUID" 0001 0002 d1
ctl status 2006 00
ctl status 2008 12
case_run status_data beacon-adv Eddystone 100 URL abc e1
ctl status 2009 01
case_run status_scanrsp beacon-adv ScanResponse name Norva
ctl status 200a 0c
case_run status_disable beacon-adv disable
hci_stop
hciconfig hci0 down 2>/dev/null

# --- ble-tx-test ----------------------------------------------------------
hci_start /tmp/empty.script
hciconfig hci0 up
case_run tx_short ble-tx-test 1 0.5
: > $REC
ble-tx-test > /tmp/out 2>&1 &
TPID=$!
wait_for /tmp/out "Tx in progress" 1
kill -INT $TPID; wait $TPID; R tx_int.exit $?
dump tx_int.out /tmp/out
grep '^cmd' $REC > /tmp/cmds; dump tx_int.cmd /tmp/cmds
hci_stop

# --- ble-rx-test ----------------------------------------------------------
cat > /tmp/rx.script <<EOS
adv 0 AA:BB:CC:DD:EE:01 -40 020106
adv 0 AA:BB:CC:DD:EE:01 -50 020106
adv 0 AA:BB:CC:DD:EE:01 -61 0201060309414243
EOS
hci_start /tmp/rx.script
hciconfig hci0 up
: > $REC
ble-rx-test AA:BB:CC:DD:EE:01 > /tmp/out 2>&1 &
RPID=$!
wait_for /tmp/out "PKT=" 3
echo "event 3e02ff00" > $FIFO
wait $RPID; R rx.exit $?
dump rx.out /tmp/out
grep '^cmd' $REC > /tmp/cmds; dump rx.cmd /tmp/cmds
hci_stop

# --- ble-conn-test --------------------------------------------------------
cat > /tmp/conn.script <<EOS
rssi -60 0 0 -61 -62 -63 -64 -65 -66 -67 -68 -69 -70 0 -71 -72 -73 -74 -75 -76 -77 -78 -79 -80 -81 -82 -83 -84 -85 -86 -87 -88 -89 -90 -91 -92 -93 -94 -95 -96 -97 -98 -99
EOS
hci_start /tmp/conn.script
hciconfig hci0 up
case_run conn timeout 120 ble-conn-test AA:BB:CC:DD:EE:02 random
hci_stop

# --- beacon-scan ----------------------------------------------------------
hci_start /tmp/empty.script
echo keep > /tmp/victim
ln -s /tmp/victim /tmp/.ble-event.json
: > /tmp/jzv-ctrl.log
beacon-scan > /tmp/scan.out 2> /tmp/scan.err &
SPID=$!
wait_for $REC "^cmd 200c 0101" 1
ok=0
report() { for part in $(echo "$2" | tr , ' '); do ctl report 0 "$1" -40 "$part"; done; }
confirmed() { wait_for /tmp/scan.out "Reported successfully" "$1"; R "scan.after_$2" "$(grep -c '^args:' /tmp/jzv-ctrl.log)"; }
report AA:00:00:00:00:01 "$DEV1_1"; confirmed 1 first
report AA:00:00:00:00:01 "$DEV1_1"
report AA:00:00:00:00:0F "$SENTINEL"; confirmed 2 repeat
report AA:00:00:00:00:01 "$DEV1_2"; confirmed 3 firmware
report AA:00:00:00:00:02 "$UNKNOWN_MODEL"
report AA:00:00:00:00:03 "$WRONG_UUID"
report AA:00:00:00:00:04 "$NO_MAC"
report AA:00:00:00:00:05 "$OVERRUN"
report AA:00:00:00:00:0E "$SENTINEL"; confirmed 4 ignored
touch /tmp/jzv-ctrl.refuse
report AA:00:00:00:00:06 "$PENDING"
report AA:00:00:00:00:06 "$PENDING"
wait_for /tmp/jzv-ctrl.log "^args:" 6
rm /tmp/jzv-ctrl.refuse
report AA:00:00:00:00:06 "$PENDING"; confirmed 5 pending
report AA:00:00:00:00:06 "$PENDING"
report AA:00:00:00:00:01 "$DEV1_2"
report AA:00:00:00:00:0D "$SENTINEL"; confirmed 6 quiet
date -s "@$(( $(date +%s) + 301 ))" > /dev/null
report AA:00:00:00:00:01 "$DEV1_2"; confirmed 7 clock
echo "event 3e02ff00" > $FIFO
wait $SPID; R scan.exit $?
R scan.victim "$(cat /tmp/victim)"
[ -L /tmp/.ble-event.json ]; R scan.event_is_link $?
dump scan.event_file /tmp/.ble-event.json
dump scan.jzv /tmp/jzv-ctrl.log
dump scan.err /tmp/scan.err
grep '^cmd' $REC | tail -n 5 > /tmp/cmds; dump scan.cmd_tail /tmp/cmds
hci_stop
"""

SCENARIO_VARIABLES = "".join("%s=%s\n" % kv for kv in (
    ("UUID", UUID), ("DEV1_1", DEV1_1), ("DEV1_2", DEV1_2), ("SENTINEL", SENTINEL),
    ("UNKNOWN_MODEL", UNKNOWN_MODEL), ("WRONG_UUID", WRONG_UUID), ("NO_MAC", NO_MAC), ("OVERRUN", OVERRUN),
    ("PENDING", PENDING)))

_guest = None


def guest_results():
    """Boots the guest once for every test class; (results, console)."""
    global _guest
    if _guest is None:
        try:
            image = guest_vm.GuestImage(CACHE_DIR, os.path.join(os.getcwd(), "ble_tools_guest"))
            image.add_modules(["hci_vhci"])
        except guest_vm.GuestUnavailable as e:
            _guest = e
        else:
            for tool in TOOLS:
                image.add_program(os.path.join(BIN_DIR, tool), "/usr/local/bin/" + tool)
            image.add_file("/usr/local/bin/jzv-ctrl", open(JZV_CTRL, "rb").read(), 0o755)
            console = image.boot(SCENARIO_VARIABLES + SCENARIO, timeout=400)
            results = collections.defaultdict(list)
            for key, rest in guest_vm.results(console):
                results[key].append(rest)
            _guest = (results, console)
    if isinstance(_guest, Exception):
        raise unittest.SkipTest(str(_guest))
    return _guest


class BleToolsInGuest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.r, cls.console = guest_results()

    def get(self, key):
        return self.r.get(key, [])

    def one(self, key):
        values = self.get(key)
        self.assertEqual(len(values), 1, "%s: %r; console:\n%s" % (key, values, self.console[-3000:]))
        return values[0]

    def cmds(self, name):
        return [tuple(c.split(" ")[1:3]) if len(c.split(" ")) > 2 else (c.split(" ")[1], "")
                for c in self.get(name + ".cmd")]

    def assert_run(self, name, exit_code, cmds=None, out=None, err=None):
        self.assertEqual(self.one(name + ".exit"), str(exit_code), name)
        if cmds is not None:
            self.assertEqual(self.cmds(name), cmds, name)
        if out is not None:
            self.assertEqual(self.get(name + ".out"), out, name)
        if err is not None:
            self.assertEqual(self.get(name + ".err")[:len(err)], err, name)


def adv_params(units):
    return "%02x%02x%02x%02x" % (units & 0xff, units >> 8, units & 0xff, units >> 8) + "0200000000000000000702"


def adv_data(length, data_hex):
    return "%02x" % length + data_hex + "00" * (31 - len(data_hex) // 2)


USAGE_FIRST = "  Usage: beacon-adv [ACTION] [PAYLOAD]"
IBEACON = "0201061aff4c000215" + UUID + "00010002"


class BeaconAdv(BleToolsInGuest):
    def test_adapter_comes_up(self):
        self.assertEqual(self.one("ADV_UP"), "0")

    def test_actions_send_their_commands(self):
        setup = lambda units: [("200a", "00"), ("2006", adv_params(units)), ("200a", "01")]  # noqa: E731
        uid = "0201060303aafe" + "15" + "16aafe" + "00" + "e1" + "00112233445566778899" + "0a0b0c0d0e0f" + "0000"
        url3 = "0201060303aafe" + "07" + "16aafe" + "10" + "e1" + "ab0c"
        url18 = "0201060303aafe" + "17" + "16aafe" + "10" + "e1" + "000102030405060708090a0b0c0d0e0f1011"
        cases = [
            ("ibeacon", setup(160) + [("2008", adv_data(0x1e, IBEACON + "d1"))]),
            ("ibeacon_20", setup(32) + [("2008", adv_data(0x1e, IBEACON + "d1"))]),
            ("ibeacon_10240", setup(16384) + [("2008", adv_data(0x1e, IBEACON + "d1"))]),
            ("uid", setup(160) + [("2008", adv_data(0x1e, uid))]),
            ("url3", setup(160) + [("2008", adv_data(0x1e, url3))]),
            ("url18", setup(160) + [("2008", "1f" + url18)]),
            ("name16", [("2009", adv_data(0x1e, "1109" + b"Box-x1-abcdefghi".hex()))]),
            ("disable", [("200a", "00")]),
        ]
        for name, cmds in cases:
            with self.subTest(name):
                self.assert_run(name, 0, cmds=cmds, out=[], err=[])

    def test_bad_arguments_print_their_message_and_the_usage(self):
        cases = [
            ("ibeacon_19", "Wrong advertising interval!"),
            ("ibeacon_10241", "Wrong advertising interval!"),
            ("ibeacon_short_uuid", "Wrong UUID!"),
            ("ibeacon_four", "Wrong iBeacon payload!"),
            ("url19", "Wrong URL!"),
            ("eddy_frame", None),
            ("name17", None),
            ("none", None),
        ]
        for name, message in cases:
            with self.subTest(name):
                err = ([message] if message else []) + [USAGE_FIRST]
                self.assert_run(name, 1, cmds=[], out=[], err=err)
                self.assertIn("      beacon-adv ScanResponse name Norva", self.get(name + ".err"))

    def test_a_failed_status_stops_with_253(self):
        cases = [
            ("status_params", "LE set iBeacon advertise returned status 12", ["200a", "2006"]),
            ("status_data", "LE set Eddystone advertise returned status 18", ["200a", "2006", "200a", "2008"]),
            ("status_scanrsp", "LE set scan response returned status 1", ["2009"]),
            ("status_disable", "LE disable advertise returned status 12", ["200a"]),
        ]
        for name, message, opcodes in cases:
            with self.subTest(name):
                self.assert_run(name, 253, err=[message])
                self.assertEqual([c[0] for c in self.cmds(name)], opcodes)


class RadioTests(BleToolsInGuest):
    def test_tx_short_run(self):
        self.assert_run("tx_short", 0, out=[
            "Interval: 1.000s\tDuration: 0.500s", "Advertisement count: 0", "BD_ADDR: 00:11:22:33:44:55",
            "Tx in progress...", "Done"])
        cmds = self.cmds("tx_short")
        self.assertIn(("2006", "4006400603000" + "0ffeeddccbbaa0703"), cmds)
        self.assertEqual(cmds[-2:], [("200a", "01"), ("200a", "00")])

    def test_tx_defaults_and_ctrl_c(self):
        self.assertEqual(self.one("tx_int.exit"), "0")
        self.assertEqual(self.get("tx_int.out"), [
            "Interval: 0.100s\tDuration: 10.000s", "Advertisement count: 100", "BD_ADDR: 00:11:22:33:44:55",
            "Tx in progress..."])
        cmds = self.cmds("tx_int")
        self.assertIn(("2006", "a000a00003000" + "0ffeeddccbbaa0703"), cmds)
        # Ctrl-C: scanning and advertising off, white list cleared.
        self.assertEqual([c[0] for c in cmds[-3:]], ["200c", "200a", "2010"])
        self.assertEqual(cmds[-2][1], "00")

    def test_rx_prints_each_report(self):
        self.assert_run("rx", 0, out=[
            "Receiving...",
            "PKT=      1   RSSI=    -40   RSSI_AVG=    -40 ",
            "PKT=      2   RSSI=    -50   RSSI_AVG=    -45 ",
            "PKT=      3   RSSI=    -61   RSSI_AVG=    -50 "])
        self.assertEqual(self.cmds("rx"), [
            ("200c", "0000"), ("200a", "00"), ("2010", ""), ("2011", "0001eeddccbbaa"),
            ("200b", "00a000a0000001"), ("200c", "0100")])

    def test_conn_counts_40_non_zero_readings_and_disconnects(self):
        self.assertEqual(self.one("conn.exit"), "0", self.console[-3000:])
        out = self.get("conn.out")
        self.assertEqual(out[:2], ["Create connection(10)...", "Connection handle: 64"])
        readings = [line for line in out if line.startswith("RSSI=")]
        self.assertEqual(len(readings), 40)
        self.assertEqual(readings[0], "RSSI=    -60   RSSI_AVG=    -60 ")
        self.assertEqual(readings[1], "RSSI=    -61   RSSI_AVG=    -60 ")
        self.assertEqual(readings[-1], "RSSI=    -99   RSSI_AVG=    -79 ")
        cmds = self.cmds("conn")
        self.assertEqual(cmds[0], ("200d", "6000300000" + "01" + "02eeddccbbaa" + "00" + "28003800000080" + "0c01000100"))
        self.assertEqual(cmds[-1], ("0406", "400013"))


class BeaconScan(BleToolsInGuest):
    def events(self):
        """The events the agent received, in order."""
        return [json.loads(line) for line in self.get("scan.jzv") if line.startswith("{")]

    def test_reports_once_per_change_until_confirmed(self):
        dev1 = {"message_type": "BEACON_BLE_SCAN", "is_default": False, "model": "ZENTA",
                "mac": "0a:0b:0c:0d:0e:0f", "ip": "192.168.1.20", "fw_version": "1.2.3"}
        dev1b = dict(dev1, fw_version="1.2.4")
        sentinel = {"message_type": "BEACON_BLE_SCAN", "is_default": True, "model": "ZOLB",
                    "mac": "1a:1b:1c:1d:1e:1f"}
        pending = dict(sentinel, mac="5a:5b:5c:5d:5e:5f", fw_version="9.9.9")
        self.assertEqual(self.events(), [dev1, sentinel, dev1b, sentinel, pending, pending, pending, sentinel,
                                         dev1b])
        # Agent calls after each step: a repeat adds nothing, ignored
        # advertisers add nothing, an unconfirmed report is sent again.
        steps = [("first", 1), ("repeat", 2), ("firmware", 3), ("ignored", 4), ("pending", 7), ("quiet", 8),
                 ("clock", 9)]
        for step, calls in steps:
            self.assertEqual(self.one("scan.after_" + step), str(calls), step)
        self.assertTrue(all(a == "args: -t event -f /tmp/.ble-event.json" for a in self.get("scan.jzv")
                            if a.startswith("args:")))

    def test_event_file_is_compact_json_and_replaces_a_planted_link(self):
        self.assertEqual(self.get("scan.event_file"), [
            '{"message_type":"BEACON_BLE_SCAN","is_default":false,"model":"ZENTA","mac":"0a:0b:0c:0d:0e:0f",'
            '"ip":"192.168.1.20","fw_version":"1.2.4"}'])
        self.assertEqual(self.one("scan.victim"), "keep")
        self.assertEqual(self.one("scan.event_is_link"), "1")

    def test_other_le_event_ends_the_scan_normally(self):
        self.assertEqual(self.one("scan.exit"), "0")
        self.assertEqual(self.get("scan.err"), [])
        self.assertIn("cmd 200c 0001", self.get("scan.cmd_tail"))


if __name__ == "__main__":
    del sys.argv[1:5]
    result = unittest.main(exit=False).result
    if result.skipped and not result.failures and not result.errors and result.testsRun <= len(result.skipped):
        print("SKIP: " + result.skipped[0][1])
        sys.exit(guest_vm.SKIP_CODE)
    sys.exit(not result.wasSuccessful())
