#!/usr/bin/python3
"""Argument handling of the BLE tools, on the host. The host has no
Bluetooth adapter, so valid arguments end at opening it with the tool's
documented failure; everything before that is checked here (the radio paths
run in the guest test).

Usage: args_test.py BIN_DIR
"""
import os
import subprocess
import sys
import unittest

BIN = None
UUID = "e2c56db5dffb48d2b060d0f5a71096e0"


def run(tool, *args):
    r = subprocess.run([os.path.join(BIN, tool), *args], capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout, r.stderr


class BeaconAdvArguments(unittest.TestCase):
    def test_usage_errors_exit_1_with_message_and_usage(self):
        cases = [
            ((), None),
            (("start",), None),
            (("iBeacon",), None),
            (("iBeacon", "19", UUID, "0001", "0002", "d1"), "Wrong advertising interval!"),
            (("iBeacon", "10241", UUID, "0001", "0002", "d1"), "Wrong advertising interval!"),
            (("iBeacon", "100", UUID, "0001", "0002"), "Wrong iBeacon payload!"),
            (("iBeacon", "100", UUID + "0", "0001", "0002", "d1"), "Wrong UUID!"),
            (("iBeacon", "100", UUID[:-1] + "g", "0001", "0002", "d1"), "Wrong UUID!"),
            (("iBeacon", "100", UUID, "001", "0002", "d1"), "Wrong major bytes!"),
            (("iBeacon", "100", UUID, "0001", "00002", "d1"), "Wrong minor bytes!"),
            (("iBeacon", "100", UUID, "0001", "0002", "d"), "Wrong tx bytes!"),
            (("Eddystone", "5", "UID", "00" * 10, "00" * 6, "e1"), "Wrong advertising interval!"),
            (("Eddystone", "100", "UID", "00" * 10, "00" * 6), "Wrong Eddystone UID payload!"),
            (("Eddystone", "100", "UID", "00" * 9, "00" * 6, "e1"), "Wrong Namespace ID!"),
            (("Eddystone", "100", "UID", "00" * 10, "00" * 7, "e1"), "Wrong Instance ID!"),
            (("Eddystone", "100", "URL", "00" * 19, "e1"), "Wrong URL!"),
            (("Eddystone", "100", "URL", "00", "e1", "x"), "Wrong Eddystone URL payload!"),
            (("Eddystone", "100", "URL", "00", "e1f"), "Wrong tx bytes!"),
            (("Eddystone", "100", "TLM", "00", "e1"), None),
            (("ScanResponse", "name", "x" * 17), None),
            (("ScanResponse", "label", "Norva"), None),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run("beacon-adv", *args)
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                lines = err.splitlines()
                if message:
                    self.assertEqual(lines[0], message)
                    lines = lines[1:]
                self.assertEqual(lines[0], "  Usage: %s [ACTION] [PAYLOAD]" % os.path.join(BIN, "beacon-adv"))
                self.assertEqual(lines[-1], "      beacon-adv ScanResponse name Norva")
                self.assertEqual(len(lines), 12)

    def test_valid_requests_stop_at_the_missing_adapter(self):
        for args in (("disable",), ("iBeacon", "0x20", "0x" + UUID, "0x0001", "0002", "0xd1"),
                     ("Eddystone", "10240", "URL", "abc", "e1"), ("ScanResponse", "name", "x" * 16)):
            with self.subTest(args=args):
                self.assertEqual(run("beacon-adv", *args), (255, "", "Error when opening the socket!\n"))


class RadioTestArguments(unittest.TestCase):
    def test_tx_test(self):
        usage = "Usage: %s [INTERVAL] [DURATION] \n" % os.path.join(BIN, "ble-tx-test")
        for args in (("0.0999",), ("10.25",), ("1", "601"), ("1", "0.09"), ("abc",), ("1s",), ("1", "2", "3")):
            with self.subTest(args=args):
                code, out, err = run("ble-tx-test", *args)
                self.assertEqual((code, out), (5, ""))
                self.assertTrue(err.startswith(usage), err)
                self.assertIn("            0.1 .. 600,   default: 10,  granularity: 1ms\n", err)
        for args in ((), ("0.1",), ("10.24", "600")):
            with self.subTest(args=args):
                code, out, err = run("ble-tx-test", *args)
                self.assertEqual((code, out), (10, ""))
                self.assertTrue(err.startswith("opening socket: "), err)

    def test_rx_and_conn_tests(self):
        rx_usage = "Usage: %s BD_ADDR\n" % os.path.join(BIN, "ble-rx-test")
        conn_usage = "Usage: %s BD_ADDR [public|random]\n" % os.path.join(BIN, "ble-conn-test")
        cases = [
            ("ble-rx-test", (), 1, rx_usage),
            ("ble-rx-test", ("AA:BB:CC:DD:EE",), 1, rx_usage),
            ("ble-rx-test", ("AA:BB:CC:DD:EE:FF", "x"), 1, rx_usage),
            ("ble-rx-test", ("AA:BB:CC:DD:EE:FF",), 10, "opening socket: "),
            ("ble-conn-test", (), 1, conn_usage),
            ("ble-conn-test", ("AA:BB:CC:DD:EE:GG",), 1, conn_usage),
            ("ble-conn-test", ("AA:BB:CC:DD:EE:FF", "static"), 1, "Unknown parameter: "),
            ("ble-conn-test", ("AA:BB:CC:DD:EE:FF", "random", "x"), 1, conn_usage),
            ("ble-conn-test", ("AA:BB:CC:DD:EE:FF", "random"), 10, "opening socket: "),
            ("ble-conn-test", ("AA:BB:CC:DD:EE:FF",), 10, "opening socket: "),
        ]
        for tool, args, status, err_start in cases:
            with self.subTest(tool=tool, args=args):
                code, out, err = run(tool, *args)
                self.assertEqual((code, out), (status, ""))
                self.assertTrue(err.startswith(err_start), err)


class BeaconScanStart(unittest.TestCase):
    def test_five_failed_starts_exit_255(self):
        # No hciconfig that works here: every try fails and cycles the adapter.
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "calls")
            fake = os.path.join(tmp, "hciconfig")
            with open(fake, "w") as f:
                f.write('#!/bin/sh\necho "$*" >> %s\n[ "$2" = down ]\n' % log)
            os.chmod(fake, 0o755)
            env = dict(os.environ, PATH=tmp + ":" + os.environ["PATH"])
            r = subprocess.run([os.path.join(BIN, "beacon-scan")], capture_output=True, text=True, timeout=30,
                               env=env)
            self.assertEqual(r.returncode, 255)
            self.assertEqual(r.stderr.count("Could not start up hci device"), 5)
            self.assertEqual(open(log).read(), "hci0 up\nhci0 down\n" * 5)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
