"""norva_mwan end to end: the real program in network namespaces, probing
upstream namespaces over veth links, with its files isolated (netns_lab)."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_lab import Lab, main, run, wait_until  # noqa: E402

MWAN = None


def marker(lab, kind, iface):
    return os.path.exists(os.path.join(lab.run_dir, "norva_mwan.status.%s.%s" % (kind, iface)))


def default_routes(lab):
    return lab.sh("dev", "ip -4 route show default").stdout


def nat_chain(lab):
    return lab.sh("dev", "iptables-legacy -t nat -S NORVA_MWAN_POST 2>&1", check=False).stdout


def resolver_link(lab):
    path = os.path.join(lab.etc_dir, "resolv.conf.current")
    return os.readlink(path) if os.path.islink(path) else None


class Options(unittest.TestCase):
    """Command-line exits; none of these runs gets as far as touching the system."""

    def run_mwan(self, *args):
        return subprocess.run([MWAN] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=10)

    def test_exit_status_and_messages_of_the_command_line(self):
        many = []
        for i in range(17):
            many += ["--wan", "w%d" % i]
        rows = [
            ([], 1, "[ERROR] At least one --wan interface is required\n"),
            (many, 1, "[ERROR] Too many WAN interfaces (max 16)\n"),
            (["--wan", "a", "--flush-conntrack", "sometimes"], 1,
             "[ERROR] Invalid --flush-conntrack value: sometimes (expected: never|on-failover)\n"),
            (["--wan", "a", "--health-interval", "five"], 1, "[ERROR] Invalid value for --health-interval: five\n"),
            (["--wan", "a", "--bogus"], 1, ""),
            (["--wan", "../x"], 1, "[ERROR] Invalid interface name: ../x\n"),
            (["-h"], 0, ""),
            (["--help"], 0, ""),
        ]
        for args, status, error in rows:
            with self.subTest(args=args[:4]):
                result = self.run_mwan(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(error, result.stderr)
                if error != "" and "Too many" not in error and "Invalid" not in error:
                    self.assertIn("Usage: ", result.stdout)
                if status == 0 or "--bogus" in args:
                    self.assertTrue(result.stdout.startswith("Usage: %s [options]\nOptions:\n" % MWAN))
                    self.assertIn("  -h, --help                 Show this help\n", result.stdout)


class TwoUplinks(unittest.TestCase):
    """A device with two WANs, each to its own upstream namespace."""

    def setUp(self):
        self.lab = Lab("mw")
        lab = self.lab
        lab.veth("dev", "w1", "10.1.0.2/24", "up1", "u1", "10.1.0.1/24")
        lab.veth("dev", "w2", "10.2.0.2/24", "up2", "u2", "10.2.0.1/24")
        lab.write(os.path.join(lab.run_dir, "gwready.w1"), "10.1.0.1\n")
        lab.write(os.path.join(lab.run_dir, "gwready.w2"), "10.2.0.1\n")
        lab.write(os.path.join(lab.run_dir, "netmaskready.w1"), "255.255.255.0\n")
        lab.write(os.path.join(lab.etc_dir, "resolv.conf.w1"), "nameserver 10.1.0.1\n")
        lab.write(os.path.join(lab.etc_dir, "resolv.conf.w2"), "nameserver 10.2.0.1\n")
        lab.write(os.path.join(lab.etc_dir, "init.d", "portal-detect"),
                  "#!/bin/sh\necho \"$1\" >> /var/run/portal-detect.calls\n", 0o755)

    def tearDown(self):
        self.lab.close()

    def monitor(self, health_down):
        """Both WANs watched once a second, each probing its own gateway."""
        return self.lab.spawn_isolated("dev", [
            MWAN, "--wan", "w1", "--wan", "w2",
            "--track-override", "if=w1:10.1.0.1", "--track-override", "if=w2:10.2.0.1",
            "--health-interval", "1", "--health-timeout", "1", "--health-up", "1",
            "--health-down", str(health_down), "--bootstrap-grace", "0", "--ipconflict-interval", "0"])

    def fake_dnsmasq(self, name):
        proc = self.lab.spawn(["sleep", "60"])
        self.lab.write(os.path.join(self.lab.run_dir, "dnsmasq.%s.pid" % name), "%d\n" % proc.pid)
        return proc

    def block(self, ns, iface):
        # ARP first: a probe between the two steps must not see ICMP dropped
        # but ARP still answered.
        self.lab.sh(ns, "ip link set dev %s arp off && iptables-legacy -A INPUT -p icmp -j DROP" % iface)

    def unblock(self, ns, iface):
        self.lab.sh(ns, "iptables-legacy -D INPUT -p icmp -j DROP && ip link set dev %s arp on" % iface)

    def test_failover_moves_routes_nat_dns_and_conntrack_and_comes_back(self):
        lab = self.lab
        first = self.fake_dnsmasq("lan")
        mon = self.monitor(health_down=2)

        # Both come up; the lower metric (first WAN, 10 against 20) is primary.
        mon.wait_out("[LOG] Primary changed: None -> w1\n")
        mon.wait_out("[LOG] Killed 1 dnsmasq process(es)\n")
        self.assertIn("[LOG] w1 is UP\n", mon.out())
        self.assertIn("[LOG] w2 is UP\n", mon.out())
        self.assertEqual(first.wait(timeout=5), -signal.SIGTERM)
        for iface in ("w1", "w2"):
            self.assertTrue(marker(lab, "ping", iface))
            self.assertTrue(marker(lab, "gw", iface))
        routes = default_routes(lab)
        self.assertIn("default via 10.1.0.1 dev w1 proto static src 10.1.0.2 metric 10", routes)
        self.assertIn("default via 10.2.0.1 dev w2 proto static src 10.2.0.2 metric 20", routes)
        self.assertIn("10.1.0.0/24 dev w1 proto static scope link metric 10", lab.sh("dev", "ip -4 route").stdout)
        chain = nat_chain(lab)
        self.assertIn("-A NORVA_MWAN_POST -o w1 -j MASQUERADE", chain)
        self.assertIn("-A NORVA_MWAN_POST -o w2 -j MASQUERADE", chain)
        self.assertIn("-A POSTROUTING -j NORVA_MWAN_POST",
                      lab.sh("dev", "iptables-legacy -t nat -S POSTROUTING").stdout)
        self.assertEqual(resolver_link(lab), "/etc/resolv.conf.w1")
        with open(os.path.join(lab.etc_dir, "resolv.conf")) as f:
            self.assertEqual(f.read(), "nameserver 10.1.0.1\n")
        with open(os.path.join(lab.run_dir, "norva_mwan.pid")) as f:
            self.assertEqual(f.read(), "%d\n" % mon.proc.pid)

        # Silence upstream 1 (ICMP and ARP): after two failed cycles it is DOWN.
        lab.sh("dev", "conntrack -I -p tcp -s 10.9.9.9 -d 10.1.0.1 --sport 1234 --dport 80 "
                      "--state ESTABLISHED -t 120")
        second = self.fake_dnsmasq("lan")
        offset = len(mon.out())
        self.block("up1", "u1")
        mon.wait_out("[LOG] Primary changed: w1 -> w2\n", start=offset)
        mon.wait_out("[LOG] Killed 1 dnsmasq process(es)\n", start=offset)
        log = mon.out()[offset:]
        down_at = log.index("[LOG] w1 is DOWN\n")
        self.assertEqual(log[:down_at].count("arping -I 'w1'"), 2, log)
        self.assertIn("[LOG] Flushing conntrack\n", log)
        self.assertIn("0 flow entries", lab.sh("dev", "conntrack -L 2>&1").stdout)
        self.assertEqual(second.wait(timeout=5), -signal.SIGTERM)
        self.assertFalse(marker(lab, "ping", "w1"))
        self.assertFalse(marker(lab, "gw", "w1"))
        self.assertTrue(marker(lab, "gw", "w2"))
        routes = default_routes(lab)
        self.assertIn("default via 10.1.0.1 dev w1 proto static src 10.1.0.2 metric 1009", routes)
        self.assertIn("default via 10.2.0.1 dev w2 proto static src 10.2.0.2 metric 20", routes)
        chain = nat_chain(lab)
        self.assertNotIn("-o w1", chain)
        self.assertIn("-A NORVA_MWAN_POST -o w2 -j MASQUERADE", chain)
        self.assertEqual(resolver_link(lab), "/etc/resolv.conf.w2")
        with open(os.path.join(lab.etc_dir, "resolv.conf")) as f:
            self.assertEqual(f.read(), "nameserver 10.2.0.1\n")
        with open(os.path.join(lab.run_dir, "portal-detect.calls")) as f:
            self.assertEqual(f.read(), "restart\nrestart\n")

        # Upstream 1 answers again: UP, back to metric 10 and primary.
        offset = len(mon.out())
        self.unblock("up1", "u1")
        mon.wait_out("[LOG] Primary changed: w2 -> w1\n", start=offset)
        mon.wait_out("No dnsmasq PID files found to kill", start=offset)
        self.assertIn("[LOG] w1 is UP\n", mon.out()[offset:])
        self.assertIn("default via 10.1.0.1 dev w1 proto static src 10.1.0.2 metric 10", default_routes(lab))
        self.assertIn("-o w1 -j MASQUERADE", nat_chain(lab))
        self.assertEqual(resolver_link(lab), "/etc/resolv.conf.w1")
        # A cycle between the two steps of unblock() finds ICMP open but no
        # ARP yet: ping fails there, so the marker may come a cycle later.
        wait_until(lambda: marker(lab, "ping", "w1"), 20, "ping marker of w1")

        # A WAN whose interface vanishes while UP: DOWN, no route command, NAT without it.
        offset = len(mon.out())
        lab.sh("dev", "ip link del w2")
        mon.wait_out("[LOG] w2: interface disappeared -> DOWN\n", start=offset)
        mon.wait_out("-o 'w1' -j MASQUERADE\n", start=offset)
        log = mon.out()[offset:]
        self.assertNotIn("route add default via 10.2.0.1", log)
        self.assertNotIn("Primary changed", log)
        # The monitor logs a command before it runs it.
        def chain_with_w1():
            chain = nat_chain(lab)
            return chain if "-o w1 -j MASQUERADE" in chain else None
        chain = wait_until(chain_with_w1, 20, "the NAT rule of w1")
        self.assertNotIn("-o w2", chain)
        self.assertFalse(marker(lab, "gw", "w2"))

        # SIGTERM: the NAT chain and the pid file go; markers and routes stay.
        self.assertEqual(mon.stop(), 0)
        self.assertIn("[LOG] Cleaning up NAT chain and exiting\n", mon.out())
        self.assertIn("[LOG] Removed PID file: /var/run/norva_mwan.pid\n", mon.out())
        self.assertIn("No chain/target/match by that name", nat_chain(lab))
        self.assertNotIn("NORVA_MWAN_POST", lab.sh("dev", "iptables-legacy -t nat -S POSTROUTING").stdout)
        self.assertFalse(os.path.exists(os.path.join(lab.run_dir, "norva_mwan.pid")))
        self.assertTrue(marker(lab, "ping", "w1"))
        self.assertIn("dev w1", default_routes(lab))


    def test_rescan_signal_storm_never_judges_a_healthy_uplink_down(self):
        # Signals land while the monitor reads its commands' output: an
        # interrupted read must be resumed, not taken for "no address".
        lab = self.lab
        # Links planted at two marker names are replaced, never followed.
        kept = os.path.join(lab.run_dir, "victim-kept")
        lab.write(kept, "keep\n", 0o600)
        os.symlink("victim-new", os.path.join(lab.run_dir, "norva_mwan.status.ping.w1"))
        os.symlink("victim-kept", os.path.join(lab.run_dir, "norva_mwan.status.gw.w2"))
        mon = self.monitor(health_down=1)
        mon.wait_out("[LOG] Primary changed: None -> w1\n")
        mon.wait_out("-o 'w2' -j MASQUERADE\n")
        offset = len(mon.out())
        cycles = "[LOG] Force rescan triggered\n"
        deadline = time.monotonic() + 60
        sent = 0
        while (mon.count(re.escape(cycles), start=offset) < 25 and "DOWN" not in mon.out()[offset:]
               and time.monotonic() < deadline):
            for _ in range(50):
                mon.proc.send_signal(signal.SIGUSR1)
                sent += 1
                time.sleep(0.002)
        log = mon.out()[offset:]
        judged = "".join(line + "\n" for line in log.splitlines() if "SIGUSR1" not in line)
        self.assertNotIn("DOWN", judged, judged[-3000:])
        self.assertGreaterEqual(log.count(cycles), 10, "too few cycles under the storm (%d signals):\n%s"
                                % (sent, judged[-3000:]))
        self.assertNotIn("Primary changed", judged)
        self.assertNotIn("Flushing conntrack", judged)
        for kind in ("ping", "gw"):
            for iface in ("w1", "w2"):
                path = os.path.join(lab.run_dir, "norva_mwan.status.%s.%s" % (kind, iface))
                self.assertTrue(os.path.isfile(path) and not os.path.islink(path), path)
        self.assertFalse(os.path.lexists(os.path.join(lab.run_dir, "victim-new")))
        with open(kept) as f:
            self.assertEqual(f.read(), "keep\n")
        self.assertEqual(mon.stop(), 0)
        for iface in ("w1", "w2"):
            self.assertTrue(marker(lab, "gw", iface))


class ThreeUplinks(unittest.TestCase):
    def tearDown(self):
        self.lab.close()

    def test_metrics_come_from_files_or_the_next_free_counter(self):
        self.lab = lab = Lab("m3")
        for i in (1, 2, 3):
            lab.veth("dev", "w%d" % i, "10.%d.0.2/24" % i, "up%d" % i, "u%d" % i, "10.%d.0.1/24" % i)
            lab.write(os.path.join(lab.run_dir, "gwready.w%d" % i), "10.%d.0.1\n" % i)
        lab.write(os.path.join(lab.run_dir, "metric.w2"), "25\n")
        lab.write(os.path.join(lab.run_dir, "metric.w3"), "junk\n")
        mon = lab.spawn_isolated("dev", [
            MWAN, "--wan", "w1", "--wan", "w2", "--wan", "w3", "--track", "", "--health-interval", "1",
            "--health-up", "1", "--bootstrap-grace", "0", "--ipconflict-interval", "0", "--no-nat"])
        mon.wait_out("[LOG] Primary changed: None -> w1\n")
        self.assertIn("[LOG] Primary (by metric) is: w1 (metric 10, gw=10.1.0.1)\n", mon.out())
        self.assertIn("[LOG]   global health targets: \n", mon.out())
        # Judged by the ARP probe alone: no target, so no "ping" marker.
        self.assertNotIn("exec: ping -I", mon.out())
        self.assertFalse(marker(lab, "ping", "w1"))
        self.assertTrue(marker(lab, "gw", "w1"))
        routes = default_routes(lab)
        self.assertIn("dev w1 proto static src 10.1.0.2 metric 10", routes)
        self.assertIn("dev w2 proto static src 10.2.0.2 metric 25", routes)
        self.assertIn("dev w3 proto static src 10.3.0.2 metric 35", routes)
        self.assertNotIn("Applying iptables", mon.out())
        self.assertEqual(mon.stop(), 0)


class OneUplink(unittest.TestCase):
    def setUp(self):
        self.lab = Lab("m1")
        self.lab.veth("dev", "w1", "10.1.0.2/24", "up1", "u1", "10.1.0.1/24")

    def tearDown(self):
        self.lab.close()

    def test_arp_keeps_wan_up_when_icmp_is_blocked_and_duplicate_address_is_flagged(self):
        lab = self.lab
        lab.write(os.path.join(lab.run_dir, "gwready.w1"), "10.1.0.1\n")
        lab.sh("up1", "iptables-legacy -A INPUT -p icmp -j DROP")
        mon = lab.spawn_isolated("dev", [
            MWAN, "--wan", "w1", "--track", "10.1.0.1", "--health-interval", "1", "--health-up", "1",
            "--health-down", "50", "--bootstrap-grace", "1", "--ipconflict-interval", "1", "--no-nat"])
        mon.wait_out("[LOG] w1: ARP to gateway 10.1.0.1 succeeded (ICMP blocked?) -> consider UP\n")
        mon.wait_out("[LOG] Bootstrap grace ended; linking resolv.conf to primary w1\n")
        mon.wait_err("[ERROR] DNS: missing /etc/resolv.conf.w1; keeping current /etc/resolv.conf\n")
        self.assertIn("[LOG] Bootstrap: marking ALL interfaces UP (if gw present) for 1 cycles\n", mon.out())
        self.assertTrue(marker(lab, "gw", "w1"))
        self.assertFalse(marker(lab, "ping", "w1"))
        self.assertFalse(marker(lab, "ipconflict", "w1"))
        self.assertIn("arping -D -I 'w1' -c 1 -w 1 '10.1.0.2'", mon.out())
        self.assertNotIn("w1 is DOWN", mon.out())

        # Someone else on the segment claims the WAN's address.
        lab.sh("up1", "ip addr add 10.1.0.2/32 dev u1")
        mon.wait_err("[ERROR] w1: duplicate IP detected for 10.1.0.2\n")
        wait_until(lambda: marker(lab, "ipconflict", "w1"), 5, "ipconflict marker")
        lab.sh("up1", "ip addr del 10.1.0.2/32 dev u1")
        wait_until(lambda: not marker(lab, "ipconflict", "w1"), 10, "ipconflict marker removed")
        self.assertEqual(mon.stop(), 0)

    def test_shell_text_from_files_and_options_runs_nothing_and_sigusr1_rescans(self):
        lab = self.lab
        sleeper = lab.spawn(["sleep", "60"])
        lab.write(os.path.join(lab.run_dir, "udhcpc.w1.pid"), "%d\n" % sleeper.pid)
        lab.write(os.path.join(lab.etc_dir, "udhcpc", "info.w1"),
                  'u_router="1.2.3.4;touch /tmp/x"\nu_subnet=255.255.255.0\n')
        lab.write(os.path.join(lab.run_dir, "gwready.w1"), "10.1.0.1$(touch /tmp/y)\n")
        lab.sh("dev", "ip route add default via 10.1.0.1 dev w1")
        mon = lab.spawn_isolated("dev", [
            MWAN, "--wan", "w1", "--track", "$(touch /tmp/z)", "--track-override", "if=w1:`touch /tmp/w`;10.1.0.1",
            "--health-interval", "30", "--health-up", "1", "--bootstrap-grace", "0", "--ipconflict-interval", "0"])
        mon.wait_out("[LOG] w1: Gateway from kernel route: 10.1.0.1\n")
        mon.wait_out("[LOG] w1 is UP\n")
        mon.wait_out("-o 'w1' -j MASQUERADE\n")
        err = mon.err()
        self.assertIn("[ERROR] w1: ignoring gateway '1.2.3.4;touch /tmp/x' from /etc/udhcpc/info.w1: "
                      "not an IPv4 address\n", err)
        self.assertIn("[ERROR] w1: ignoring gateway '10.1.0.1$(touch /tmp/y)' from /var/run/gwready.w1: "
                      "not an IPv4 address\n", err)
        self.assertIn("ping -I 'w1' -c1 -W1 '`touch /tmp/w`' >/dev/null 2>&1", mon.out())
        self.assertEqual(lab.tmp_files(MWAN), [])

        # A rescan on SIGUSR1 instead of the 30-second wait.
        offset = len(mon.out())
        mon.proc.send_signal(signal.SIGUSR1)
        mon.wait_out("[LOG] SIGUSR1 received; triggering immediate rescan\n", timeout=5, start=offset)
        mon.wait_out("[LOG] Force rescan triggered\n", timeout=5, start=offset)
        mon.wait_out("[LOG] No alive-state changes; skipping route/NAT updates this cycle\n", timeout=10,
                     start=offset)
        self.assertEqual(mon.stop(), 0)
        self.assertEqual(lab.tmp_files(MWAN), [])


if __name__ == "__main__":
    main(globals(), "MWAN")
