"""wgvpn-client end to end: the real daemon on a device namespace with two
uplinks and a LAN bridge, the real norva_mwan beside it, and a WireGuard
server (wireguard-go and a DNS server) in the upstream namespace.

    lan (192.168.1.100) -- br-lan [dev] wan1 (10.1.0.2) -- u1 (10.1.0.1) [srv]
                                        wan2 (10.2.0.2) -- u2 (10.2.0.1) [srv]
    server endpoint 10.9.9.9:51820, tunnel 10.200.0.1 (server) / .2 (client)
"""

import base64
import json
import os
import random
import signal
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vpn_lab import Lab, genkey, main, send, wait_until  # noqa: E402

DAEMON = SENDER = MWAN = None

SERVER = r'''set -e
WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f wgs >/dev/null 2>&1 &
echo $! >> /run/server.pids
i=0; while [ ! -S /run/wireguard/wgs.sock ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
/usr/bin/wg set wgs private-key /run/srv.key listen-port 51820 peer "$1" allowed-ips 10.200.0.2/32
/usr/sbin/ip addr add 10.200.0.1/24 dev wgs
/usr/sbin/ip link set wgs up
exec dnsmasq -k --no-resolv --no-hosts --listen-address=10.200.0.1 --bind-interfaces --user=root \
    --pid-file= --address=/probe.vpn/10.77.0.7
'''


def dns_query(name, server, port=53, timeout=2):
    """One A query over UDP; the first answer's address or None."""
    qid = random.randrange(65536)
    question = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
    packet = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + question
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(packet, (server, port))
        try:
            data = s.recv(512)
        except socket.timeout:
            return None
    if len(data) < 12 or struct.unpack(">H", data[:2])[0] != qid or struct.unpack(">H", data[6:8])[0] == 0:
        return None
    return socket.inet_ntoa(data[-4:])


class Tunnel(unittest.TestCase):
    def setUp(self):
        self.lab = lab = Lab("vw")
        # Also when the rest of setUp fails.
        self.addCleanup(lab.close)
        self.dev = lab.box("dev")
        self.srv = lab.box("srv")
        lab.veth("dev", "wan1", "10.1.0.2/24", "srv", "u1", "10.1.0.1/24")
        lab.veth("dev", "wan2", "10.2.0.2/24", "srv", "u2", "10.2.0.1/24")
        lab.veth("dev", "lanp", None, "lan", "lan0", "192.168.1.100/24")
        lab.sh("dev", "ip link add br-lan type bridge && ip addr add 192.168.1.1/24 dev br-lan && "
                      "ip link set lanp master br-lan && ip link set br-lan up && sysctl -qw net.ipv4.ip_forward=1")
        lab.sh("lan", "ip route add default via 192.168.1.1")
        lab.sh("srv", "ip addr add 10.9.9.9/32 dev lo")
        self.client_key, client_pub = genkey()
        server_key, self.server_pub = genkey()
        lab.write(os.path.join(self.srv.run_dir, "srv.key"), server_key + "\n", 0o600)
        lab.spawn_box(self.srv, "srv", ["sh", "-c", SERVER, "sh", client_pub], "server")
        self.state_dir = os.path.join(self.dev.tmp_dir, "wgvpn-client.d")
        os.mkdir(self.state_dir, 0o700)
        self.config = ("[Interface]\nPrivateKey = %s\nAddress = 10.200.0.2/24\nDNS = 10.200.0.1\n"
                       "ListenPort = 58888\n\n[Peer]\nPublicKey = %s\nEndpoint = 10.9.9.9:51820\n"
                       "AllowedIPs = 0.0.0.0/0\n" % (self.client_key, self.server_pub))
        self.sock = os.path.join(self.dev.tmp_dir, "wgvpn-client.sock")

    def start_daemon(self):
        self.daemon = self.lab.spawn_box(self.dev, "dev", [DAEMON], "wgvpn")
        wait_until(lambda: os.path.exists(self.sock), 20, "control socket")
        self.dev.log.wait("Daemon started")

    def ask(self, request):
        result = send(SENDER, json.dumps(request), self.sock)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def sh(self, command, ns="dev"):
        return self.lab.sh(ns, command).stdout

    def status_file(self):
        with open(os.path.join(self.state_dir, "status.json")) as f:
            return json.load(f)

    def table100(self):
        return self.sh("ip route show table 100 2>/dev/null; true")

    def iptables(self):
        rules, table = [], None
        for line in self.sh("iptables-save").splitlines():
            if line.startswith("*"):
                table = line[1:]
            elif line.startswith("-"):
                rules.append("%s %s" % (table, line))
        return sorted(rules)

    def baseline(self):
        return {"rules": self.sh("ip rule"), "table100": self.table100(), "main": self.sh("ip -4 route show table main"),
                "iptables": self.iptables(), "inittab": self.dev.read("/etc", "inittab")}

    def set_last_receive(self, value):
        self.lab.write(os.path.join(self.dev.run_dir, "wg-shim.last_receive"), "%s\n" % value)

    def wait_connected(self):
        self.dev.log.wait("First handshake detected, transitioning to CONNECTED state", timeout=40)
        wait_until(lambda: self.status_file()["state"] == "connected", 20, "status.json connected")

    def monitor_runs(self, mark, receive, count):
        wait_until(lambda: self.dev.log.since(mark).count("receive=%d " % receive) >= count, 40,
                   "%d monitor runs" % count)

    def test_file_connect_routes_dns_fallback_and_disconnect(self):
        lab, dev = self.lab, self.dev
        with open(os.path.join(self.state_dir, "wg0.conf"), "w") as f:
            f.write(self.config)
        self.start_daemon()
        self.assertEqual(self.ask({"command": "connect"}),
                         {"success": False, "message": "No internet connectivity - please check WAN connection"})

        lab.write(os.path.join(dev.run_dir, "gwready.wan1"), "10.1.0.1\n")
        lab.write(os.path.join(dev.etc_dir, "resolv.conf.wan1"), "nameserver 10.1.0.1\n")
        lab.write(os.path.join(dev.etc_dir, "init.d", "portal-detect"), "#!/bin/sh\nexit 0\n", 0o755)
        mwan = lab.spawn_box(dev, "dev", [MWAN, "--wan", "wan1", "--track-override", "if=wan1:10.1.0.1",
                                          "--health-interval", "1", "--health-timeout", "1", "--health-up", "1",
                                          "--bootstrap-grace", "0", "--ipconflict-interval", "0"], "mwan")
        wait_until(lambda: os.path.exists(os.path.join(dev.run_dir, "norva_mwan.status.ping.wan1")), 30, "marker")
        wait_until(lambda: "default via 10.1.0.1 dev wan1" in self.sh("ip -4 route show default"), 30, "route")
        base = self.baseline()

        self.assertEqual(self.ask({"command": "connect"}), {"success": True, "message": "Connecting..."})
        # The monitor may already have seen the handshake.
        self.assertIn(self.status_file()["state"], ("connecting", "connected"))
        self.assertEqual(self.ask({"command": "connect"}),
                         {"success": False, "message": "Already connected or connecting"})
        self.wait_connected()
        st = self.ask({"command": "status"})
        self.assertEqual((st["state"], st["connected"], st["ifname"], st["endpoint"], st["client_ip"]),
                         ("connected", True, "wg0", "10.9.9.9:51820", "10.200.0.2/24"))
        self.assertGreater(st["stats"]["last_handshake"], 0)

        # The tunnel carries the LAN's traffic and the device's own.
        wait_until(lambda: lab.sh("lan", "ping -c1 -W1 10.200.0.1", check=False).returncode == 0, 20, "LAN ping")
        showconf = lab.box_sh(dev, "dev", "/usr/bin/wg showconf wg0").stdout
        for line in ("PrivateKey = " + self.client_key, "ListenPort = 58888", "PublicKey = " + self.server_pub,
                     "AllowedIPs = 0.0.0.0/0", "Endpoint = 10.9.9.9:51820", "PersistentKeepalive = 25"):
            self.assertIn(line + "\n", showconf)
        key_mode = os.stat(os.path.join(self.state_dir, "wg-priv.key")).st_mode & 0o777
        self.assertEqual(key_mode, 0o600)

        rules = self.sh("ip rule")
        self.assertIn("100:\tfrom all fwmark 0x1000 lookup 100", rules)
        self.assertIn("200:\tfrom all fwmark 0x1000 lookup main", rules)
        t100 = self.table100()
        for route in ("default dev wg0", "192.168.1.0/24 dev br-lan proto kernel", "10.9.9.9 via 10.1.0.1 dev wan1",
                      "10.200.0.1 dev wg0"):
            self.assertIn(route, t100)
        self.assertIn("10.9.9.9 via 10.1.0.1 dev wan1", self.sh("ip -4 route show table main"))
        added = sorted(set(self.iptables()) - set(base["iptables"]))
        self.assertEqual(added, sorted([
            "filter -A FORWARD -i br-lan -o wg0 -j ACCEPT",
            "filter -A FORWARD -i wg0 -o br-lan -m state --state RELATED,ESTABLISHED -j ACCEPT",
            "mangle -A FORWARD -o wg0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
            "mangle -A FORWARD -i wg0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
            "mangle -A OUTPUT -d 10.200.0.1/32 -p udp -m udp --dport 53 -j MARK --set-xmark 0x1000/0xffffffff",
            "mangle -A OUTPUT -d 10.200.0.1/32 -p tcp -m tcp --dport 53 -j MARK --set-xmark 0x1000/0xffffffff",
            "mangle -A PREROUTING -i br-lan -j MARK --set-xmark 0x1000/0xffffffff",
            "mangle -A PREROUTING -m mark --mark 0x1000 -j CONNMARK --save-mark --nfmask 0xffffffff --ctmask 0xffffffff",
            "mangle -A PREROUTING -m connmark --mark 0x1000 -j MARK --set-xmark 0x1000/0xffffffff",
            "nat -A POSTROUTING -o wg0 -j MASQUERADE",
            "nat -A PREROUTING -i br-lan -p udp -m mark --mark 0x1000 -m udp --dport 53 -j REDIRECT --to-ports 2153",
            "nat -A PREROUTING -i br-lan -p tcp -m mark --mark 0x1000 -m tcp --dport 53 -j REDIRECT --to-ports 2153",
        ]))
        with open(os.path.join(self.state_dir, "dnsmasq.wireguard.conf")) as f:
            self.assertEqual(f.read(), "# WireGuard VPN dnsmasq config\nport=2153\ninterface=br-lan\n"
                             "bind-interfaces\nno-dhcp-interface=br-lan\n"
                             "resolv-file=/tmp/wgvpn-client.d/resolv.conf.wireguard\nserver=10.200.0.1\ncache-size=1000\nno-negcache\n"
                             "user=vexo\ngroup=nogroup\npid-file=/tmp/wgvpn-client.d/dnsmasq.wireguard.pid\n")
        self.assertTrue(dev.read("/etc", "inittab").endswith(
            "null::respawn:/usr/sbin/dnsmasq -k -C /tmp/wgvpn-client.d/dnsmasq.wireguard.conf "
            "-x /tmp/wgvpn-client.d/dnsmasq.wireguard.pid\n"))
        # A LAN client's query to its gateway is answered by the tunnel's DNS server.
        probe = ("import sys; sys.path.insert(0, %r); from wgvpn_e2e_test import dns_query; "
                 "print(dns_query('probe.vpn', '192.168.1.1'))" % os.path.dirname(os.path.abspath(__file__)))
        wait_until(lambda: "10.77.0.7" in lab.sh("lan", "python3 -c \"%s\"" % probe, check=False).stdout, 30,
                   "DNS answer through the tunnel")

        # Silent tunnel, kill switch off: the second silent run falls back.
        stale = int(time.time()) - 100
        mark = dev.log.mark()
        self.set_last_receive(stale)
        dev.log.wait("WireGuard: Connection degraded (no packets >30s) - enabling WAN fallback", start=mark)
        dev.log.wait("WireGuard: Flushed table 100 to enable WAN fallback", start=mark)
        log = dev.log.since(mark)
        self.assertLess(log.index("receive=%d " % stale), log.index("Connection degraded"))
        self.assertEqual(self.table100(), "")
        mark = dev.log.mark()
        self.set_last_receive("now")
        dev.log.wait("WireGuard: Table 100 restored with endpoint via wan1", start=mark)
        self.assertIn("default dev wg0", self.table100())
        self.assertIn("10.9.9.9 via 10.1.0.1 dev wan1", self.table100())

        # Kill switch on: a silent tunnel keeps the LAN on it.
        self.assertEqual(self.ask({"command": "killswitch", "action": "enable"}),
                         {"success": True, "message": "Kill switch enabled"})
        self.assertNotIn("fwmark 0x1000 lookup main", self.sh("ip rule"))
        stale = int(time.time()) - 100
        mark = dev.log.mark()
        self.set_last_receive(stale)
        self.monitor_runs(mark, stale, 2)
        self.assertNotIn("degraded", dev.log.since(mark))
        self.assertIn("default dev wg0", self.table100())

        # A captive portal falls back whatever the kill switch says.
        mark = dev.log.mark()
        lab.write(os.path.join(dev.run_dir, "portal_detect", "wan1", "state"), "captive\n")
        dev.log.wait("WireGuard: Captive portal detected - enabling WAN fallback (killswitch bypassed)", start=mark)
        wait_until(lambda: self.table100() == "", 10, "flushed table 100")
        wait_until(lambda: self.status_file()["internet_state"] == "captive", 10, "captive in status.json")
        mark = dev.log.mark()
        lab.write(os.path.join(dev.run_dir, "portal_detect", "wan1", "state"), "online\n")
        self.set_last_receive("now")
        dev.log.wait("WireGuard: Table 100 restored with endpoint via wan1", start=mark)
        self.assertEqual(self.ask({"command": "killswitch", "action": "disable"}),
                         {"success": True, "message": "Kill switch disabled"})
        self.assertIn("200:\tfrom all fwmark 0x1000 lookup main", self.sh("ip rule"))

        # The endpoint's table-100 route follows the default WAN.
        mwan.terminate()
        mwan.wait(timeout=20)
        main_before = self.sh("ip -4 route show table main")
        mark = dev.log.mark()
        self.sh("ip route flush exact 0.0.0.0/0 && ip route add default via 10.2.0.1 dev wan2")
        dev.log.wait("WireGuard: Default WAN changed (wan1 via 10.1.0.1 -> wan2 via 10.2.0.1), updating endpoint "
                     "route", start=mark)
        wait_until(lambda: "10.9.9.9 via 10.2.0.1 dev wan2" in self.table100(), 10, "endpoint via wan2")
        self.sh("ip route flush exact 0.0.0.0/0 && ip route add default via 10.1.0.1 dev wan1 proto static "
                "src 10.1.0.2 metric 10")
        self.assertEqual(self.sh("ip -4 route show table main"), main_before)

        self.assertEqual(self.ask({"command": "disconnect"}),
                         {"success": True, "message": "Disconnected successfully"})
        self.assertEqual(self.baseline(), base)
        self.assertNotIn("wg0", self.sh("ip link"))
        st = self.status_file()
        self.assertEqual((st["state"], st["connected"], st["endpoint"], st["client_ip"], st["ifname"]),
                         ("disconnected", False, "", "", ""))
        # The front panel hears of each state change once: connecting, connected, disconnected.
        self.assertEqual(dev.read("/run", "killall.log"), "killall -SIGUSR1 panel-display\n" * 3)
        self.assertEqual(self.ask({"command": "disconnect"}), {"success": False, "message": "Not connected"})

    def test_base64_connect_without_gateway_and_teardown_on_sigterm(self):
        lab, dev = self.lab, self.dev
        # A point-to-point uplink: the default route has a device and no gateway.
        self.sh("ip route add default dev wan1")
        lab.write(os.path.join(dev.run_dir, "norva_mwan.status.ping.wan1"), "")
        self.start_daemon()
        base = self.baseline()
        config = base64.b64encode(self.config.encode()).decode()
        self.assertEqual(self.ask({"command": "connect", "config": config}),
                         {"success": True, "message": "Connecting..."})
        dev.log.wait("Using config from request parameter (base64)")
        self.assertNotIn(config[:40], dev.log.text())
        self.wait_connected()
        self.assertIn("10.9.9.9 dev wan1", self.sh("ip -4 route show table main"))
        self.assertIn("10.9.9.9 dev wan1", self.table100())
        wait_until(lambda: lab.sh("lan", "ping -c1 -W1 10.200.0.1", check=False).returncode == 0, 20, "LAN ping")

        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(timeout=30), 0)
        log = dev.log.text()
        self.assertIn("Received shutdown signal, stopping daemon...", log)
        self.assertIn("Daemon stopped", log)
        self.assertEqual(self.status_file()["state"], "disconnected")
        self.assertEqual(self.baseline(), base)
        self.assertFalse(os.path.exists(self.sock))


if __name__ == "__main__":
    main(globals(), ["DAEMON", "SENDER", "MWAN"])
