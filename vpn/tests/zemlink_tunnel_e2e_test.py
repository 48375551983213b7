"""zemlink-client end to end up to a working tunnel: the real daemon behind a
NAT, the cloud double on its loopback, a STUN server (coturn) that sees the
NAT's address, a WireGuard server (wireguard-go), a peer double answering the
candidate punch from the server's WireGuard port, and a pausable UDP echo
double inside the tunnel.

    lan (192.168.1.100) -- br-lan [dev] wan (10.1.0.2) -- nin (10.1.0.1) [nat]
    [nat] nout (203.0.113.1, masquerade) -- sout (203.0.113.2, .3) [srv]
    srv: wireguard-go wgs on 203.0.113.2:51820 (10.200.0.1, fd00::1), coturn
    on 203.0.113.3:3478, echo on [fd00::1]:5999, peer double (raw sockets)
"""

import base64
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import stun_check  # noqa: E402
from vpn_lab import Lab, genkey, main, send, wait_until  # noqa: E402

DAEMON = SENDER = None

SALT = "FEDCBA9876543210" * 8
UUID = "0b7e2a34-5c6d-4e8f-9a0b-1c2d3e4f5a6b"
TOKEN, SECRET = "granted-token", "granted-secret"

SERVER = r'''set -e
WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f wgs >/dev/null 2>&1 &
echo $! >> /run/server.pids
i=0; while [ ! -S /run/wireguard/wgs.sock ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
/usr/bin/wg set wgs private-key /run/srv.key listen-port 51820
/usr/sbin/ip addr add 10.200.0.1/24 dev wgs
/usr/sbin/ip addr add fd00::1/64 dev wgs
/usr/sbin/ip link set wgs up
exec turnserver -n --stun-only --listening-ip=203.0.113.3 --listening-port=3478 --no-cli --no-tls --no-dtls \
    --pidfile=/run/turnserver.pid --log-file=stdout --simple-log
'''

# Sees every UDP datagram to the WireGuard port (a raw socket gets a copy),
# records the STUN ones and answers each authenticated punch with its own
# request, sent from that port: what the real server side does.
PEER = r'''
import json, socket, struct, sys, time
sys.path.insert(0, sys.argv[1])
import stun_check
secret, record, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
rx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
rx.settimeout(0.2)
tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
print("ready", flush=True)
out = open(record, "a")
deadline = time.monotonic() + 600
while time.monotonic() < deadline:
    try:
        packet, (src, _) = rx.recvfrom(65535)
    except socket.timeout:
        continue
    ihl = (packet[0] & 15) * 4
    sport, dport = struct.unpack(">HH", packet[ihl:ihl + 4])
    payload = packet[ihl + 8:]
    if dport != port or not (stun_check.is_request(payload) or stun_check.is_success(payload)):
        continue
    out.write(json.dumps({"from": "%s:%d" % (src, sport), "hex": payload.hex()}) + "\n")
    out.flush()
    if stun_check.is_request(payload) and stun_check.integrity_ok(payload, secret):
        reply = stun_check.request("peer", "peer-stun-zemlink", secret, "peer-data")
        tx.sendto(struct.pack(">HHHH", port, sport, 8 + len(reply), 0) + reply, (src, 0))
'''

ECHO = r'''
import json, os, socket, sys, time
pause, record = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
for _ in range(100):
    try:
        s.bind(("fd00::1", 5999))
        break
    except OSError:
        time.sleep(0.1)
print("ready", flush=True)
out = open(record, "a")
for _ in range(100000):
    data, peer = s.recvfrom(2048)
    out.write(data.decode() + "\n")
    out.flush()
    if not os.path.exists(pause):
        s.sendto(json.dumps({"status": "ok", "req_id": json.loads(data)["req_id"]}).encode(), peer)
'''

HOLD_PORTS = r'''
import socket, sys
held = []
for port in (58888, 54888):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    held.append(s)
print("ready", flush=True)
sys.stdin.read()
'''

# Written aside and renamed: the test reads the file as soon as it exists.
RECONNECT_STUB = ('#!/bin/sh\nprintf "%s\\n" "$@" > /tmp/reconnect.args.new\n'
                  'mv /tmp/reconnect.args.new /tmp/reconnect.args\n')


def derived_token(uuid):
    key = hashlib.scrypt(uuid.encode(), salt=SALT.encode(), n=16384, r=8, p=1, dklen=64, maxmem=64 * 1024 * 1024)
    return base64.urlsafe_b64encode(hashlib.sha512(key).digest()).decode().rstrip("=")


class StunChecker(unittest.TestCase):
    def test_rfc5769_vectors(self):
        for msg in (stun_check.RFC5769_REQUEST, stun_check.RFC5769_RESPONSE):
            self.assertTrue(stun_check.integrity_ok(msg, stun_check.RFC5769_PASSWORD))
            self.assertFalse(stun_check.integrity_ok(msg, "wrong"))
            self.assertTrue(stun_check.fingerprint_ok(msg))
            self.assertFalse(stun_check.fingerprint_ok(msg[:-1] + bytes([msg[-1] ^ 1])))
        self.assertEqual(stun_check.xor_mapped_address(stun_check.RFC5769_RESPONSE), ("192.0.2.1", 32853))


class Tunnel(unittest.TestCase):
    # The daemon's fixed waits in percent, and how late the service answers a CONNECT.
    pause_percent = "20"
    connect_ready_after = 0.3

    @classmethod
    def setUpClass(cls):
        cls.lab = lab = Lab("zt")
        try:
            cls.build()
        except BaseException:
            lab.close()
            raise

    @classmethod
    def build(cls):
        lab = cls.lab
        cls.dev, cls.srv = lab.box("dev"), lab.box("srv")
        for ns in ("dev", "srv"):
            lab.sh(ns, "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0")
        lab.veth("dev", "wan", "10.1.0.2/24", "nat", "nin", "10.1.0.1/24")
        lab.veth("nat", "nout", "203.0.113.1/24", "srv", "sout", "203.0.113.2/24")
        lab.veth("dev", "lanp", None, "lan", "lan0", "192.168.1.100/24")
        lab.sh("dev", "ip route add default via 10.1.0.1 && sysctl -qw net.ipv4.ip_forward=1 && "
                      "ip link add br-lan type bridge && ip addr add 192.168.1.1/24 dev br-lan && "
                      "ip link set lanp master br-lan && ip link set br-lan up")
        lab.sh("lan", "ip route add default via 192.168.1.1")
        lab.sh("nat", "sysctl -qw net.ipv4.ip_forward=1 && iptables -t nat -A POSTROUTING -o nout -j MASQUERADE")
        lab.sh("srv", "ip addr add 203.0.113.3/32 dev sout")

        server_key, cls.server_pub = genkey()
        lab.write(os.path.join(cls.srv.run_dir, "srv.key"), server_key + "\n", 0o600)
        lab.spawn_box(cls.srv, "srv", ["sh", "-c", SERVER], "server")
        wait_until(lambda: "203.0.113.3:3478" in lab.sh("srv", "ss -Hlun").stdout, 30,
                   "coturn listening\n" + cls.read_out("server")[-2000:])
        cls.peer_record = os.path.join(lab.dir, "peer.jsonl")
        cls.echo_record = os.path.join(lab.dir, "echo.jsonl")
        cls.pause_file = os.path.join(lab.dir, "echo.paused")
        for script, args in ((PEER, [HERE, SECRET, cls.peer_record, "51820"]),
                             (ECHO, [cls.pause_file, cls.echo_record])):
            proc = subprocess.Popen(["ip", "netns", "exec", lab.ns("srv"), "/usr/bin/python3", "-c", script] + args,
                                    stdout=subprocess.PIPE, text=True)
            lab.procs.append(proc)
            assert proc.stdout.readline() == "ready\n"

        cert, key = os.path.join(cls.dev.tmp_dir, "cloud.pem"), os.path.join(lab.dir, "cloud.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=cloud double", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        cls.scenario, cls.record = os.path.join(lab.dir, "scenario.json"), os.path.join(lab.dir, "record.jsonl")
        open(cls.record, "w").close()
        connect = {"response_type": "CONNECT_RESPONSE", "client_ip": "10.200.0.2",
                   "server_info": {"wg_pub_key": cls.server_pub, "endpoint": "198.51.100.200:51820",
                                   "tunnel_addr": "fd00::2/64", "udp_echo_addr": "fd00::1", "udp_echo_port": 5999,
                                   "peer_desc": {"candidates": [{"type": "iface", "addr": "203.0.113.2:51820"}]}}}
        plan = {"REQUEST_ACCESS": {"response": {"response_type": "ACCESS_GRANTED", "token": TOKEN,
                                                "secret": SECRET}},
                "GET_ICE_CONFIGURATION": {"response": {
                    "response_type": "ICE_CONFIGURATION",
                    "ice_configuration": [{"urls": ["stun:203.0.113.3:3478"], "username": "u", "credential": "c"}]}},
                # Time for the test to give the server the client's new key.
                "CONNECT": {"response": connect, "ready_after": cls.connect_ready_after}}
        with open(cls.scenario, "w") as f:
            json.dump(plan, f)
        double = subprocess.Popen(["ip", "netns", "exec", lab.ns("dev"), "/usr/bin/python3",
                                   os.path.join(HERE, "cloud_double.py"), "8443", cert, key, cls.scenario, cls.record],
                                  stdout=subprocess.PIPE, text=True)
        lab.procs.append(double)
        assert double.stdout.readline() == "ready\n"

        lab.write(os.path.join(cls.dev.dir, "bin", "zemlink-client-cli"), RECONNECT_STUB, 0o755)
        cls.stop_keys = threading.Event()
        cls.keys = threading.Thread(target=cls.follow_client_keys, daemon=True)
        cls.keys.start()

        # The first two ports of the list are taken: the daemon takes the third.
        holder = subprocess.Popen(["ip", "netns", "exec", lab.ns("dev"), "/usr/bin/python3", "-c", HOLD_PORTS],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lab.procs.append(holder)
        assert holder.stdout.readline() == "ready\n"
        env = dict(lab.env, ZK_SERVICE_URL="https://127.0.0.1:8443", ZK_SCRYPT_SALT=SALT,
                   ZK_CA_FILE="/tmp/cloud.pem", ZK_TEST_PAUSE_PERCENT=cls.pause_percent)
        saved, lab.env = lab.env, env
        try:
            cls.proc = lab.spawn_box(cls.dev, "dev", [DAEMON], "zemlink")
        finally:
            lab.env = saved
        cls.dev.log.wait("Daemon started, listening on /tmp/zemlink-client.sock")
        cls.dev.log.wait("Using UDP port 58188\n")
        holder.stdin.close()
        holder.wait(timeout=30)
        cls.sock = cls.dev.path("/tmp", "zemlink-client.sock")

    @classmethod
    def tearDownClass(cls):
        cls.stop_keys.set()
        cls.lab.close()

    @classmethod
    def read_out(cls, name):
        try:
            with open(os.path.join(cls.lab.dir, name + ".out")) as f:
                return f.read()
        except OSError:
            return ""

    @classmethod
    def follow_client_keys(cls):
        """Gives the WireGuard server each CONNECT's client key (the server's
        side of the service)."""
        seen, current = 0, None
        while not cls.stop_keys.wait(0.05):
            with open(cls.record) as f:
                lines = f.readlines()
            for line in lines[seen:]:
                entry = json.loads(line)
                if entry["method"] != "POST" or '"CONNECT"' not in entry["body"]:
                    continue
                key = json.loads(entry["body"])["payload"]["client_info"]["wg_pub_key"]
                command = "wg set wgs peer %s allowed-ips 10.200.0.2/32,fd00::2/128" % key
                if current and current != key:
                    command = "wg set wgs peer %s remove; %s" % (current, command)
                cls.lab.box_sh(cls.srv, "srv", command)
                current = key
            seen = len(lines)

    # --- helpers -----------------------------------------------------------

    def ask(self, request):
        result = send(SENDER, json.dumps(request), self.sock)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def sh(self, command, ns="dev", check=True):
        return self.lab.sh(ns, command, check=check).stdout

    def status(self):
        text = self.dev.read("/tmp", "zemlink-client.d", "connection-status.json")
        return json.loads(text) if text else {}

    def wait_status(self, predicate, what, timeout=60):
        wait_until(lambda: predicate(self.status()), timeout,
                   what + "\n--- status: %r\n--- log:\n%s" % (self.status(), self.dev.log.text()[-4000:]))
        return self.status()

    def wg_show(self, what):
        return self.lab.box_sh(self.dev, "dev", "wg show wg0 %s" % what).stdout

    def wg0_exists(self):
        return self.lab.sh("dev", "ip link show wg0", check=False).returncode == 0

    def table100(self):
        return self.sh("ip route show table 100")

    def ping_through(self):
        wait_until(lambda: self.lab.sh("lan", "ping -c1 -W1 10.200.0.1", check=False).returncode == 0, 30,
                   "ping through the tunnel\n--- log:\n" + self.dev.log.text()[-3000:])

    def set_echo(self, paused):
        if paused:
            open(self.pause_file, "w").close()
        elif os.path.exists(self.pause_file):
            os.unlink(self.pause_file)

    def set_portal(self, state):
        self.lab.write(os.path.join(self.dev.run_dir, "portal_detect", "wan", "state"), state + "\n")

    def panel_signals(self):
        return (self.dev.read("/run", "killall.log", default="")).count("-SIGUSR1 panel-display")

    def posts(self, kind):
        with open(self.record) as f:
            entries = [json.loads(line) for line in f]
        return [json.loads(e["body"]) for e in entries
                if e["method"] == "POST" and json.loads(e["body"])["payload"]["request_type"] == kind]

    def connect_with_token(self):
        self.assertTrue(self.ask({"command": "connect", "token": TOKEN, "secret": SECRET, "site": "Home"})["success"])
        return self.wait_status(lambda s: s.get("state") == "CONNECTED", "reconnected")

    # --- the scenarios, in order ---------------------------------------------

    def test_a_invitation_brings_up_a_tunnel_through_the_nat(self):
        url = "https://invite.example/join/%s" % UUID
        reply = self.ask({"command": "connect", "url": url, "name": "gw-test", "site": "Home"})
        self.assertTrue(reply["success"])
        status = self.wait_status(lambda s: s.get("state") == "CONNECTED", "connected")
        self.assertEqual((status["detailed_status_code"], status["client_ip"], status["endpoint"],
                          status["site_name"], status["message"]),
                         (17, "10.200.0.2", "203.0.113.2:51820", "Home", "Zemlink connection established successfully"))

        access = self.posts("REQUEST_ACCESS")[0]
        self.assertEqual(access["token"], derived_token(UUID))
        connect = self.posts("CONNECT")[0]
        self.assertEqual((connect["token"], connect["payload"]["secret"]), (TOKEN, SECRET))
        candidates = connect["payload"]["client_info"]["peer_desc"]["candidates"]
        self.assertEqual(candidates, [{"type": "iface", "addr": "10.1.0.2:58188"},
                                      {"type": "reflex", "addr": "203.0.113.1:58188"}])
        self.dev.log.wait("Promoted qualified endpoint: 203.0.113.2:51820 (MI+DATA)")

        # The device's WireGuard: the server's key, the promoted endpoint, our port.
        self.assertEqual(self.wg_show("listen-port").strip(), "58188")
        self.assertEqual(self.wg_show("endpoints").split(), [self.server_pub, "203.0.113.2:51820"])
        self.assertEqual(self.dev.read("/tmp", "zemlink-client.d", "endpoint.txt"), "203.0.113.2")
        self.assertIn("fd00::2/64", self.sh("ip -6 addr show dev wg0"))
        self.ping_through()
        self.assertIn("default dev wg0", self.table100())
        self.assertIn("fwmark 0x1000 lookup main", self.sh("ip rule"))

        # The daemon's STUN, recomputed independently: punches carry a valid
        # MESSAGE-INTEGRITY (n+24) and FINGERPRINT (n+32); each of the peer's
        # requests got the 44-byte authenticated response.
        with open(self.peer_record) as f:
            seen = [json.loads(line) for line in f]
        punches = [bytes.fromhex(e["hex"]) for e in seen if stun_check.is_request(bytes.fromhex(e["hex"]))]
        responses = [bytes.fromhex(e["hex"]) for e in seen if stun_check.is_success(bytes.fromhex(e["hex"]))]
        self.assertTrue(punches and responses)
        self.assertTrue(all(e["from"] == "203.0.113.1:58188" for e in seen))
        for msg in punches:
            self.assertTrue(stun_check.integrity_ok(msg, SECRET))
            self.assertTrue(stun_check.fingerprint_ok(msg))
        for msg in responses:
            self.assertEqual(len(msg), 44)
            self.assertTrue(stun_check.integrity_ok(msg, SECRET))

        # The keepalive through the tunnel: hashed secret, rising ids.
        wait_until(lambda: os.path.getsize(self.echo_record) > 0, 30, "echo requests")
        with open(self.echo_record) as f:
            sent = [json.loads(line) for line in f]
        digest = base64.b64encode(hashlib.sha256(SECRET.encode()).digest()).decode()
        self.assertTrue(all(r["session_secret_hash"] == digest and r["timeout"] == 3000 for r in sent))
        ids = [int(r["req_id"]) for r in sent]
        self.assertEqual(ids, list(range(ids[0], ids[0] + len(ids))))
        log = self.dev.log.text()
        for secret in (SECRET, UUID, derived_token(UUID)):
            self.assertNotIn(secret, log)

    def test_b_captive_portal_flushes_table_100_and_recovery_restores_it(self):
        self.assertEqual(self.status().get("state"), "CONNECTED")
        mark = self.dev.log.mark()
        self.set_portal("captive")
        self.set_echo(True)
        try:
            self.dev.log.wait("UDP echo: Flushed table 100 to enable WAN fallback", start=mark)
            self.assertEqual(self.table100().strip(), "")
        finally:
            self.set_portal("online")
            self.set_echo(False)
        self.dev.log.wait("UDP echo: VPN routing restored with endpoint via wan", start=mark)
        routes = self.table100()
        self.assertIn("default dev wg0", routes)
        self.assertIn("203.0.113.2 via 10.1.0.1 dev wan", routes)
        self.assertEqual(self.status().get("state"), "CONNECTED")
        self.ping_through()

    def test_c_keepalive_failure_with_kill_switch_blackholes_until_the_reconnect(self):
        self.assertEqual(self.ask({"command": "killswitch", "action": "enable"})["success"], True)
        self.assertNotIn("fwmark 0x1000 lookup main", self.sh("ip rule"))
        signals = self.panel_signals()
        mark = self.dev.log.mark()
        self.set_echo(True)
        self.dev.log.wait("UDP echo: too many timeouts; cleaning up and requesting reconnect", start=mark)
        status = self.wait_status(lambda s: s.get("state") != "CONNECTED", "status after the keepalive gave up")
        self.assertEqual(status["state"], "DISCONNECTED")
        wait_until(lambda: not self.wg0_exists(), 30, "tunnel removed")
        self.assertIn("blackhole default", self.table100())
        self.assertGreater(self.panel_signals(), signals)
        # The next timer run starts the outside wrapper with the held credentials.
        args = self.dev.path("/tmp", "reconnect.args")
        wait_until(lambda: os.path.exists(args), 30, "reconnect wrapper started")
        with open(args) as f:
            self.assertEqual(f.read().splitlines(), ["connect", TOKEN, SECRET, "Home"])
        os.unlink(args)
        self.assertNotIn(SECRET, self.dev.log.text())

        # The wrapper's "connect": the bring-up replaces the blackhole.
        self.set_echo(False)
        status = self.connect_with_token()
        self.assertEqual(status["endpoint"], "203.0.113.2:51820")
        routes = self.table100()
        self.assertNotIn("blackhole", routes)
        self.assertIn("default dev wg0", routes)
        # The marks the kill switch kept are not added a second time.
        self.assertEqual(self.sh("iptables-save -t mangle").count("--set-xmark 0x1000"), 2)
        self.ping_through()

    def test_d_disconnect_while_a_reconnect_is_pending(self):
        self.assertEqual(self.status().get("state"), "CONNECTED")
        mark = self.dev.log.mark()
        self.set_echo(True)
        self.dev.log.wait("UDP echo: Cleanup complete, reconnect_pending set to true", start=mark)
        self.set_echo(False)
        self.assertTrue(self.ask({"command": "disconnect"})["success"])
        status = self.wait_status(lambda s: s.get("message") == "Disconnected by user", "disconnected by user")
        self.assertEqual((status["state"], status["detailed_status_code"]), ("DISCONNECTED", 18))
        # The user's "disconnect" also lifts the kill switch's blackhole.
        self.assertFalse(self.wg0_exists())
        self.assertEqual(self.table100().strip(), "")
        self.assertNotIn("0x1000", self.sh("ip rule"))
        self.assertNotIn("0x1000", self.sh("iptables-save -t mangle"))
        self.ask({"command": "killswitch", "action": "disable"})

    def test_e_disconnect_at_any_step_leaves_no_tunnel(self):
        for name, line in (("CONNECT answered", "Starting authenticated candidate punch"),
                           ("bring-up", "Bringing up WireGuard interface wg0")):
            with self.subTest(step=name):
                mark = self.dev.log.mark()
                self.assertIn('"connecting":false', send(SENDER, '{"command":"status"}', self.sock).stdout)
                self.assertTrue(self.ask({"command": "connect", "token": TOKEN, "secret": SECRET})["success"])
                self.dev.log.wait(line, start=mark)
                self.assertEqual(self.ask({"command": "disconnect"}),
                                 {"success": True, "message": "Connection cancelled"})
                self.assertFalse(self.wg0_exists())
                self.assertIn('"connecting":false', send(SENDER, '{"command":"status"}', self.sock).stdout)
                status = self.status()
                self.assertEqual((status["state"], status["detailed_status_code"]), ("DISCONNECTED", 18),
                                 self.dev.log.since(mark))
                self.assertNotIn("default dev wg0", self.table100())

    def test_f_sigterm_tears_down_a_connected_tunnel(self):
        self.connect_with_token()
        self.ping_through()
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=60), 0)
        self.assertFalse(self.wg0_exists())
        status = self.status()
        self.assertEqual((status["state"], status["message"]), ("DISCONNECTED", "Daemon shutting down"))
        self.assertEqual(self.table100().strip(), "")
        self.assertNotIn("0x1000", self.sh("ip rule"))


if __name__ == "__main__":
    main(globals(), ["DAEMON", "SENDER"])
