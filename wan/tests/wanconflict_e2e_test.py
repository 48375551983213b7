"""norva_wanconflict end to end: a device namespace whose LAN clashes with
its WAN, a dnsmasq serving the LAN and a DHCP client in a LAN namespace."""

import collections
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_lab import Lab, main, run  # noqa: E402

CONFLICT = None
MARK = "  # AUTO-GENERATED (WAN/LAN conflict fallback)\n"

LEASE_SCRIPT = """#!/bin/sh
[ "$1" = bound ] && echo "LEASE $ip $subnet" >> "$LEASE_OUT"
exit 0
"""


class Options(unittest.TestCase):
    def test_exit_status_and_messages_of_the_command_line(self):
        rows = [
            ([], 1, "[ERROR] At least one --wan-ifaces interface is required\n"),
            (["--wan-ifaces", "w"], 1, "[ERROR] At least one --lan-ifaces interface is required\n"),
            (["--wan-ifaces", "w", "--lan-ifaces", "l", "--fallback-cidrs", "1.2.3.0/33,x"], 1,
             "[ERROR] Invalid prefix length: 33\n[ERROR] Invalid CIDR format: x (expected IP/prefix)\n"
             "[ERROR] At least one --fallback-cidrs CIDR is required\n"),
            (["--bogus"], 1, ""),
            (["-h"], 0, ""),
        ]
        for args, status, error in rows:
            with self.subTest(args=args):
                result = subprocess.run([CONFLICT] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, timeout=10)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stderr, error)
                self.assertTrue(result.stdout.startswith("Usage: %s [options]\nOptions:\n" % CONFLICT))


class LanMoves(unittest.TestCase):
    def setUp(self):
        self.lab = Lab("wc")
        lab = self.lab
        lab.veth("dev", "wan0", "192.168.1.2/24", "up", "u0", "192.168.1.1/24")
        lab.veth("dev", "lan0", "192.168.1.1/24", "cli", "c0", None)
        self.conf = os.path.join(lab.etc_dir, "dnsmasq.lan0.conf")
        self.original = (
            "interface=lan0\nbind-interfaces\nport=0\n"
            "#dhcp-range=tag:lan0,10.0.0.2,10.0.0.9,255.255.255.0,1h\n"
            "dhcp-range=tag:lan0,192.168.1.100,192.168.1.200,255.255.255.0,12h\n"
            "dhcp-authoritative")
        lab.write(self.conf, self.original)

    def tearDown(self):
        self.lab.close()

    def dnsmasq(self):
        lab = self.lab
        proc = lab.spawn(["dnsmasq", "--keep-in-foreground", "--user=root", "--pid-file=",
                          "--conf-file=" + self.conf,
                          "--dhcp-leasefile=" + os.path.join(lab.dir, "leases")],
                         ns="dev", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lab.write(os.path.join(lab.run_dir, "dnsmasq.bridge.pid"), "%d\n" % proc.pid)
        return proc

    def test_clashing_lan_moves_to_first_free_fallback_and_clients_get_leases_there(self):
        lab = self.lab
        first = self.dnsmasq()
        # A link planted at the record's name is replaced, not written through.
        victim = os.path.join(lab.run_dir, "victim")
        lab.write(victim, "keep\n", 0o600)
        os.symlink("victim", os.path.join(lab.run_dir, "wanconflict.lan0"))
        started = int(time.time())
        mon = lab.spawn_isolated("dev", [
            CONFLICT, "--wan-ifaces", "wan0", "--lan-ifaces", "lan0",
            "--fallback-cidrs", "192.168.1.0/24,192.168.192.0/24", "--interval", "1"])
        mon.wait_out("[LOG] [lan0] Killing dnsmasq[%d] (inittab will respawn)\n" % first.pid)
        mon.wait_out("[DEBUG] exec: No WAN/LAN overlaps detected\n")
        out = mon.out()
        self.assertIn("[LOG] Fallback CIDRs: 192.168.1.0/24 192.168.192.0/24\n", out)
        self.assertIn("[DEBUG] Conflicts found: (wan:192.168.1.0/24,lan:192.168.1.0/24)\n", out)
        self.assertIn("[LOG] [lan0] Conflict -> applying 192.168.192.0/24 | LAN 192.168.192.1/24 | "
                      "DHCP 192.168.192.64-192.168.192.204 nm 255.255.255.0\n", out)
        self.assertEqual(out.count("Conflict -> applying"), 1)
        self.assertEqual(first.wait(timeout=5), -signal.SIGKILL)

        line = "dhcp-range=tag:lan0,192.168.192.64,192.168.192.204,255.255.255.0,24h"
        with open(self.conf) as f:
            self.assertEqual(f.read(), self.original.replace(
                "dhcp-range=tag:lan0,192.168.1.100,192.168.1.200,255.255.255.0,12h\n", line + MARK))
        with open(os.path.join(lab.tmp_dir, "dnsmasq.lan0.conf.bak")) as f:
            self.assertEqual(f.read(), self.original)
        self.assertEqual(run(["dnsmasq", "--test", "--conf-file=" + self.conf]).returncode, 0)

        addresses = lab.sh("dev", "ip -o -4 addr show dev lan0").stdout
        self.assertIn("inet 192.168.192.1/24", addresses)
        self.assertNotIn("192.168.1.1/24", addresses)

        record_path = os.path.join(lab.run_dir, "wanconflict.lan0")
        self.assertFalse(os.path.islink(record_path))
        with open(victim) as f:
            self.assertEqual(f.read(), "keep\n")
        self.assertEqual(os.stat(record_path).st_mode & 0o777, 0o644)
        with open(record_path) as f:
            text = f.read()
        self.assertTrue(text.endswith("}\n"))
        record = json.loads(text, object_pairs_hook=collections.OrderedDict)
        self.assertEqual(list(record.keys()), [
            "device", "fallback_cidr", "fallback_lan_ip", "fallback_dhcp_start", "fallback_dhcp_end", "netmask",
            "conflicts", "timestamp", "detect_on_uptime"])
        self.assertEqual(record["device"], "lan0")
        self.assertEqual(record["fallback_cidr"], "192.168.192.0/24")
        self.assertEqual(record["fallback_lan_ip"], "192.168.192.1")
        self.assertEqual(record["fallback_dhcp_start"], "192.168.192.64")
        self.assertEqual(record["fallback_dhcp_end"], "192.168.192.204")
        self.assertEqual(record["netmask"], "255.255.255.0")
        self.assertEqual(record["conflicts"], [{"wan": "192.168.1.0/24", "lan": "192.168.1.0/24"}])
        self.assertTrue(started <= record["timestamp"] <= time.time() + 1)
        self.assertIsInstance(record["detect_on_uptime"], int)
        self.assertGreater(record["detect_on_uptime"], 0)

        # What inittab would do: start dnsmasq again; a LAN client leases in the new range.
        self.dnsmasq()
        script = os.path.join(lab.dir, "lease.sh")
        lab.write(script, LEASE_SCRIPT, 0o755)
        lease_out = os.path.join(lab.dir, "lease.out")
        env = "LEASE_OUT=%s" % lease_out
        lab.sh("cli", "%s busybox udhcpc -i c0 -n -q -f -t 10 -T 1 -s %s >/dev/null 2>&1" % (env, script))
        with open(lease_out) as f:
            lease = f.read().split()
        self.assertEqual(lease[0], "LEASE")
        last = int(lease[1].split(".")[3])
        self.assertTrue(lease[1].startswith("192.168.192.") and 64 <= last <= 204, lease)
        self.assertEqual(lease[2], "255.255.255.0")

        self.assertEqual(mon.stop(), 0)
        self.assertIn("[LOG] Exiting gracefully.\n", mon.out())
        self.assertIn("[LOG] Removed PID file: /var/run/norva_wanconflict.pid\n", mon.out())

    def test_every_file_written_by_rename_is_flushed_before_the_rename(self):
        # The system calls, as strace sees them: each file is written to a
        # temporary name, flushed to the disk and closed before the rename.
        lab = self.lab
        # The leak checker of a sanitizer build cannot work under a tracer.
        asan = "ASAN_OPTIONS=%s:detect_leaks=0" % os.environ.get("ASAN_OPTIONS", "")
        mon = lab.spawn_isolated("dev", [
            "strace", "-f", "-qq", "-s", "256", "-o", "/tmp/trace", "-E", asan,
            "-e", "trace=openat,write,fsync,close,rename,renameat,renameat2",
            CONFLICT, "--wan-ifaces", "wan0", "--lan-ifaces", "lan0",
            "--fallback-cidrs", "192.168.192.0/24", "--interval", "1"])
        mon.wait_out("[DEBUG] exec: No WAN/LAN overlaps detected\n")
        with open("/proc/%d/task/%d/children" % (mon.proc.pid, mon.proc.pid)) as f:
            os.kill(int(f.read().split()[0]), signal.SIGTERM)
        self.assertEqual(mon.proc.wait(timeout=20), 0)
        with open(os.path.join(lab.tmp_dir, "trace")) as f:
            lines = [line.strip().split(None, 1) for line in f]
        # The monitor's own calls; the tools it runs are traced too.
        own = [l for l in lines if l[1].startswith("rename")][0][0]
        calls = [l[1] for l in lines if l[0] == own and len(l) == 2]
        for final in ("/etc/dnsmasq.lan0.conf", "/tmp/dnsmasq.lan0.conf.bak", "/var/run/wanconflict.lan0"):
            with self.subTest(file=final):
                renamed = [i for i, c in enumerate(calls)
                           if re.match(r'rename(at2?)?\(.*"%s\.\w{6}".*"%s".* = 0$' % (re.escape(final), re.escape(final)), c)]
                self.assertEqual(len(renamed), 1, [c for c in calls if "rename" in c])
                temp = re.search(r'"(%s\.\w{6})"' % re.escape(final), calls[renamed[0]]).group(1)
                opened = [i for i, c in enumerate(calls[:renamed[0]])
                          if re.match(r'openat\(AT_FDCWD, "%s", .*O_CREAT.* = \d+$' % re.escape(temp), c)]
                self.assertEqual(len(opened), 1, calls[:renamed[0]][-20:])
                fd = re.search(r"= (\d+)$", calls[opened[0]]).group(1)
                after = calls[opened[0]:renamed[0]]
                written = [i for i, c in enumerate(after) if c.startswith("write(%s, " % fd)]
                synced = [i for i, c in enumerate(after) if re.match(r"fsync\(%s\) += 0$" % fd, c)]
                closed = [i for i, c in enumerate(after) if re.match(r"close\(%s\) += 0$" % fd, c)]
                self.assertTrue(written and synced and closed, after)
                self.assertLess(written[-1], synced[0])
                self.assertLess(synced[0], closed[0])

    def test_lan_without_safe_fallback_or_configuration_is_left_alone(self):
        lab = self.lab
        os.unlink(self.conf)
        lab.sh("dev", "ip addr add 169.254.1.20/16 dev wan0")
        mon = lab.spawn_isolated("dev", [
            CONFLICT, "--wan-ifaces", "wan0", "--lan-ifaces", "lan0",
            "--fallback-cidrs", "192.168.0.0/16,10.5.0.0/24", "--interval", "1"])
        mon.wait_out("[LOG] [lan0] /etc/dnsmasq.lan0.conf not found, skipping config updates.\n")
        self.assertIn("[DEBUG] exec: wan0 has fallback IP 169.254.1.20/16 — skipping\n", mon.out())
        self.assertIn("inet 192.168.1.1/24", lab.sh("dev", "ip -o -4 addr show dev lan0").stdout)
        self.assertFalse(os.path.exists(os.path.join(lab.run_dir, "wanconflict.lan0")))
        self.assertEqual(mon.stop(), 0)

        lab.write(self.conf, self.original)
        mon = lab.spawn_isolated("dev", [
            CONFLICT, "--wan-ifaces", "wan0", "--lan-ifaces", "lan0",
            "--fallback-cidrs", "192.168.0.0/16", "--interval", "1"], name="second")
        mon.wait_err("[ERROR] [lan0] No safe fallback available; leaving as-is.\n")
        with open(self.conf) as f:
            self.assertEqual(f.read(), self.original)
        self.assertEqual(mon.stop(), 0)


if __name__ == "__main__":
    main(globals(), "CONFLICT")
