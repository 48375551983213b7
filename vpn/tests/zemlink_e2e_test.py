"""zemlink-client end to end: the real daemon in a namespace and file system
view of its own, driven through its control socket by the real zemlink-send;
its signals, its start-up and its stand-alone UDP echo keepalive."""

import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common", "tests"))
import strace_log  # noqa: E402
from vpn_lab import Lab, main, send, wait_until  # noqa: E402

DAEMON = SENDER = None


def start_daemon(lab, box, extra_env=None, args=(), trace=None):
    """Starts the daemon in box; with `trace` (a path in the box) under
    strace, which records the calls that write files."""
    argv = [DAEMON] + list(args)
    env = dict(extra_env or {})
    if trace:
        daemon = os.path.realpath(DAEMON)
        if daemon.startswith("/tmp/"):
            # The box has its own /tmp.
            os.makedirs(os.path.join(box.tmp_dir, ".bin"), exist_ok=True)
            shutil.copy2(daemon, os.path.join(box.tmp_dir, ".bin"))
            daemon = "/tmp/.bin/" + os.path.basename(daemon)
        argv = ["strace", "-f", "--seccomp-bpf", "-qq", "-s", "64", "-o", trace, "-e",
                "trace=openat,write,writev,fsync,fdatasync,close,rename,renameat,renameat2", daemon] + list(args)
        # The leak checker of a sanitizer build cannot work under a tracer.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    saved = lab.env
    lab.env = dict(saved, **env)
    try:
        return lab.spawn_box(box, "dev", argv, "zemlink")
    finally:
        lab.env = saved


def renames_flushed(test, trace, temp, final):
    """Checks in an strace -f log that each rename of temp onto final follows
    the temporary file's writes, its fsync and its close, in that order;
    returns how many there were."""
    renames, problems = strace_log.renames_flushed(trace, temp, final)
    test.assertEqual([], problems)
    return renames


class Daemon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab("zk")
        cls.box = cls.lab.box("dev")
        cls.proc = start_daemon(cls.lab, cls.box)
        cls.sock = cls.box.path("/tmp", "zemlink-client.sock")
        wait_until(lambda: os.path.exists(cls.sock), 20, "control socket")
        cls.box.log.wait("Daemon started, listening on /tmp/zemlink-client.sock")

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def ask(self, request):
        result = send(SENDER, request, self.sock)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def status_file(self):
        text = self.box.read("/tmp", "zemlink-client.d", "connection-status.json")
        return json.loads(text) if text else None

    def wait_status(self, predicate, what):
        wait_until(lambda: (self.status_file() or {}) and predicate(self.status_file()), 30,
                   what + "\n--- status: %r\n--- log:\n%s" % (self.status_file(), self.box.log.text()[-3000:]))
        return self.status_file()

    def test_a_replies_to_the_table_of_requests_byte_for_byte(self):
        rows = [
            ("{}", '{"success":false,"error":"Missing \'command\' field"}'),
            ("[1", '{"success":false,"error":"Invalid JSON"}'),
            ('{"command":"Connect"}', '{"success":false,"error":"Unknown command"}'),
            ('{"command":"killswitch","action":"status"}',
             '{"success":true,"enabled":false,"message":"Kill switch is disabled"}'),
            ('{"command":"killswitch","action":"enable"}', '{"success":true,"message":"Kill switch enabled"}'),
            ('{"command":"killswitch","action":"enable"}',
             '{"success":true,"message":"Kill switch already enabled"}'),
            ('{"command":"killswitch","action":"disable"}', '{"success":true,"message":"Kill switch disabled"}'),
            ('{"command":"killswitch","action":"off"}',
             '{"success":false,"error":"Invalid action. Use: enable, disable, or status"}'),
            ('{"command":"disconnect"}', '{"success":true,"message":"Disconnected successfully"}'),
            ('{"command":"status"}', '{"success":true,"connected":false,"connecting":false,'
                                     '"killswitch_enabled":false,"internet_state":"unknown"}'),
            ('{"command":"connect","name":"n","site":"s"}',
             '{"success":false,"error":"Either \'url\' or \'token\' is required"}'),
        ]
        for request, reply in rows:
            with self.subTest(request=request):
                self.assertEqual(self.ask(request), reply + "\n")
        mode = os.stat(self.sock).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        self.box.log.wait("Handler: Neither URL nor token provided")

    def test_b_invitation_without_uuid_fails_before_any_request(self):
        started = self.ask('{"command":"connect","url":"https://cloud.invalid/invite/not-a-uuid","token":"t"}')
        self.assertEqual(started, '{"success":true,"message":"Connection started in background. '
                                  'Use \'status\' to check progress."}\n')
        status = self.wait_status(lambda s: s.get("error_details") == "Failed to extract secret from URL",
                                  "invitation failure recorded")
        self.assertEqual((status["state"], status["detailed_status_code"], status["message"]),
                         ("DISCONNECTED", 10, "Connection failed"))
        self.box.log.wait("Invitation URL does not contain a UUID secret")
        wait_until(lambda: '"connecting":false' in self.ask('{"command":"status"}'), 30, "attempt ended")
        key = self.box.path("/tmp", "zemlink-client.d", "wg-priv1.key")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        with open(key) as f:
            self.assertEqual(len(f.read().strip()), 44)

    def test_c_second_connect_is_refused_and_disconnect_cancels_the_attempt(self):
        secret = "s3cr3t-never-logged"
        self.assertIn('"success":true', self.ask(
            '{"command":"connect","token":"tok-1","secret":"%s","site":"Home","name":"gw"}' % secret))
        self.assertEqual(self.ask('{"command":"connect","token":"tok-2"}'),
                         '{"success":false,"error":"Connection already in progress"}\n')
        self.assertIn('"connecting":true', self.ask('{"command":"status"}'))
        self.assertEqual(self.ask('{"command":"disconnect"}'), '{"success":true,"message":"Connection cancelled"}\n')
        status = self.wait_status(lambda s: s.get("message") == "Connection cancelled", "cancellation recorded")
        self.assertEqual((status["state"], status["detailed_status_code"]), ("DISCONNECTED", 18))
        self.assertIn('"connecting":false', self.ask('{"command":"status"}'))
        log = self.box.log.text()
        self.assertIn("Handler: Connection cancelled successfully", log)
        self.assertIn("Connection already in progress, rejecting new request", log)
        self.assertNotIn(secret, log)
        # The held credentials of the cancelled attempt are dropped by the next "disconnect".
        self.assertEqual(self.ask('{"command":"disconnect"}'),
                         '{"success":true,"message":"Disconnected successfully"}\n')
        status = self.wait_status(lambda s: s.get("message") == "Disconnected by user", "held credentials dropped")
        self.assertEqual(status["state"], "DISCONNECTED")

    def test_d_sigusr1_imports_only_a_root_owned_regular_file_with_a_valid_name(self):
        with open("/proc/%d/comm" % self.proc.pid) as f:
            self.assertEqual(f.read().strip(), "zemlink-client")
        path = self.box.path("/tmp", "zemlink-client-daemon-state.json")
        good = '{"connected": true, "ifname": "wg0"}\n'
        target = os.path.join(self.box.tmp_dir, "elsewhere.json")
        with open(target, "w") as f:
            f.write(good)

        def plain(text, uid=0):
            def make():
                with open(path, "w") as f:
                    f.write(text)
                os.chown(path, uid, 0)
            return make

        rows = [
            ("none", lambda: None, "", False),
            ("link", lambda: os.symlink(target, path), "is a link, ignored", True),
            ("foreign owner", plain(good, 1999), "is not a regular file of root's, ignored", True),
            ("bad name", plain('{"connected": true, "ifname": "../../etc/x"}\n'), "invalid interface name ignored",
             False),
        ]
        for name, make, line, stays in rows:
            with self.subTest(case=name):
                before = self.box.read("/tmp", "zemlink-client.d", "connection-status.json")
                mark = self.box.log.mark()
                make()
                os.kill(self.proc.pid, signal.SIGUSR1)
                if line:
                    self.box.log.wait(line, start=mark)
                self.assertIn('"connected":false', self.ask('{"command":"status"}'))
                self.assertEqual(os.path.lexists(path), stays)
                self.assertEqual(self.box.read("/tmp", "zemlink-client.d", "connection-status.json"), before)
                if os.path.lexists(path):
                    os.unlink(path)
        plain(good)()
        os.kill(self.proc.pid, signal.SIGUSR1)
        status = self.wait_status(lambda s: s["state"] == "CONNECTED", "imported state written at once")
        self.assertEqual((status["detailed_status_code"], status["message"]), (17, "Zemlink connection active"))
        self.assertFalse(os.path.lexists(path))
        # No wg0 in this namespace: "status" counts the tunnel as gone again.
        self.assertIn('"connected":false', self.ask('{"command":"status"}'))


class StartUp(unittest.TestCase):
    def test_udp_port_socket_option_sigterm_and_refused_state_directory(self):
        rows = [({}, "58888"), ({"ZK_BIND_PORT": "40000"}, "40000"), ({"ZK_BIND_PORT": "0"}, "58888"),
                ({"ZK_BIND_PORT": "text"}, "58888")]
        with Lab("zs") as lab:
            for env, port in rows:
                with self.subTest(env=env):
                    box = lab.box("dev%d" % len(lab.boxes))
                    proc = start_daemon(lab, box, env, ["--socket", "/tmp/other.sock", "--socket"])
                    box.log.wait("Daemon started, listening on /tmp/other.sock")
                    box.log.wait("Using UDP port %s\n" % port)
                    proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=30), 0)
                    self.assertFalse(os.path.exists(box.path("/tmp", "other.sock")))
            box = lab.box("refused")
            os.symlink("/", os.path.join(box.tmp_dir, "zemlink-client.d"))
            proc = start_daemon(lab, box)
            self.assertEqual(proc.wait(timeout=30), 255)
            box.log.wait("Refusing state directory /tmp/zemlink-client.d")
            self.assertFalse(os.path.exists(box.path("/tmp", "zemlink-client.sock")))


class EchoDaemon(unittest.TestCase):
    def test_stand_alone_keepalive_needs_its_parameters_and_sends_hashed_rising_requests(self):
        with Lab("ze") as lab:
            box = lab.box("dev")
            proc = lab.spawn_box(box, "dev", [DAEMON, "--udp-echo-daemon", "--udp-echo-port", "7"], "echo1")
            self.assertEqual(proc.wait(timeout=30), 1)
            box.log.wait("UDP echo daemon: missing required parameters (secret=0 addr=0 port=7)")

            lab.sh("dev", "ip link set lo up")
            server = subprocess.Popen(
                ["ip", "netns", "exec", lab.ns("dev"), "/usr/bin/python3", "-c", ECHO_SERVER], stdout=subprocess.PIPE,
                text=True)
            lab.procs.append(server)
            self.assertEqual(server.stdout.readline(), "ready\n")
            requests = []
            reader = threading.Thread(target=lambda: requests.extend(server.stdout.readlines()), daemon=True)
            reader.start()
            secret = "echo-secret"
            proc = lab.spawn_box(box, "dev", [DAEMON, "--udp-echo-daemon", "--udp-echo-secret", secret,
                                              "--udp-echo-addr", "127.0.0.1", "--udp-echo-port", "5999",
                                              "--udp-echo-duration", "3"], "echo2")
            self.assertEqual(proc.wait(timeout=60), 0)
            server.terminate()
            reader.join(timeout=10)
            sent = [json.loads(line) for line in requests]
            self.assertGreaterEqual(len(sent), 1)
            digest = base64.b64encode(hashlib.sha256(secret.encode()).digest()).decode()
            for i, request in enumerate(sent):
                self.assertEqual(list(request), ["session_secret_hash", "req_id", "timeout"])
                self.assertEqual(request["session_secret_hash"], digest)
                self.assertEqual(request["req_id"], str(i + 1))
                self.assertEqual(request["timeout"], 3000)
            self.assertNotIn(secret, box.log.text())



SALT = "0123456789ABCDEF" * 8
UUID = "6fa459ea-ee8a-3ca4-894e-db77e160355e"
PUBKEY = base64.b64encode(bytes(range(32))).decode()
GOOD_CONNECT = {"response_type": "CONNECT_RESPONSE", "client_ip": "10.77.0.2",
                "server_info": {"wg_pub_key": PUBKEY, "tunnel_addr": "fd00::2/64", "udp_echo_addr": "fd00::1",
                                "udp_echo_port": 5999,
                                "peer_desc": {"candidates": [{"type": "iface", "addr": "127.0.0.1:51820"}]}},
                "dns_addrs": ["10.77.0.1"]}
ICE = {"response_type": "ICE_CONFIGURATION",
       "ice_configuration": [{"urls": ["stun:127.0.0.1:3478"], "username": "u", "credential": "c"}]}


def derived_token(uuid):
    key = hashlib.scrypt(uuid.encode(), salt=SALT.encode(), n=16384, r=8, p=1, dklen=64, maxmem=64 * 1024 * 1024)
    return base64.urlsafe_b64encode(hashlib.sha512(key).digest()).decode().rstrip("=")


class Cloud(unittest.TestCase):
    """The attempt against the loopback cloud double."""

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab("zc")
        cls.box = cls.lab.box("dev")
        cls.lab.sh("dev", "ip link set lo up")
        cert, key = os.path.join(cls.box.tmp_dir, "cloud.pem"), os.path.join(cls.lab.dir, "cloud.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=cloud double", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        cls.scenario = os.path.join(cls.lab.dir, "scenario.json")
        cls.record = os.path.join(cls.lab.dir, "record.jsonl")
        cls.set_scenario({})
        open(cls.record, "w").close()
        double = subprocess.Popen(["ip", "netns", "exec", cls.lab.ns("dev"), "/usr/bin/python3",
                                   os.path.join(os.path.dirname(os.path.abspath(__file__)), "cloud_double.py"),
                                   "8443", cert, key, cls.scenario, cls.record], stdout=subprocess.PIPE, text=True)
        cls.lab.procs.append(double)
        assert double.stdout.readline() == "ready\n"
        double.stdout.close()
        cls.proc = start_daemon(cls.lab, cls.box, {"ZK_SERVICE_URL": "https://127.0.0.1:8443",
                                                   "ZK_SCRYPT_SALT": SALT, "ZK_CA_FILE": "/tmp/cloud.pem",
                                                   "ZK_TEST_PAUSE_PERCENT": "10"}, trace="/tmp/trace")
        cls.sock = cls.box.path("/tmp", "zemlink-client.sock")
        cls.box.log.wait("Daemon started, listening on /tmp/zemlink-client.sock")

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    @classmethod
    def set_scenario(cls, plan):
        with open(cls.scenario + ".tmp", "w") as f:
            json.dump(plan, f)
        os.rename(cls.scenario + ".tmp", cls.scenario)

    def ask(self, request):
        result = send(SENDER, request, self.sock)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def read_record(self):
        with open(self.record) as f:
            return f.read()

    def attempt(self, request, plan, during=None):
        """Runs one attempt to its end: the final status and the service's record of it."""
        self.assertIn('"connecting":false', self.ask('{"command":"status"}'))
        self.set_scenario(plan)
        mark = self.box.log.mark()
        with open(self.record) as f:
            seen = len(f.readlines())
        self.assertIn('"success":true', self.ask(json.dumps(dict(request, command="connect"))))
        if during:
            during()
        self.box.log.wait("Thread: connection attempt ended", timeout=90, start=mark)
        self.assertIn('"connecting":false', self.ask('{"command":"status"}'))
        with open(self.record) as f:
            records = [json.loads(line) for line in f.readlines()[seen:]]
        status = json.loads(self.box.read("/tmp", "zemlink-client.d", "connection-status.json"))
        return status, records

    def test_invitation_end_to_end_until_the_endpoint_choice(self):
        url = "https://invite.example/join/%s?x=1" % UUID
        plan = {"REQUEST_ACCESS": {"response": {"response_type": "ACCESS_GRANTED", "token": "granted-token",
                                                "secret": "granted-secret"}},
                "GET_ICE_CONFIGURATION": {"response": ICE, "ready_after": 0.5},
                "CONNECT": {"response": GOOD_CONNECT}}
        status, records = self.attempt({"url": url, "name": "gw-test", "site": "Home"}, plan)
        posts = [json.loads(r["body"]) for r in records if r["method"] == "POST"]
        kinds = [p["payload"]["request_type"] for p in posts]
        self.assertEqual(kinds, ["REQUEST_ACCESS"] + ["GET_ICE_CONFIGURATION", "CONNECT"] * 3)
        self.assertEqual(posts[0]["token"], derived_token(UUID))
        self.assertEqual(list(posts[0]["payload"]), ["request_type", "client_id", "client_name", "secret"])
        self.assertEqual((posts[0]["payload"]["secret"], posts[0]["payload"]["client_name"]), (UUID, "gw-test"))
        self.assertEqual(posts[0]["payload"]["client_id"], "unknown-device")
        for p in posts[1:]:
            self.assertEqual((p["token"], p["payload"]["secret"]), ("granted-token", "granted-secret"))
        info = posts[2]["payload"]["client_info"]
        self.assertEqual(len(info["wg_pub_key"]), 44)
        self.assertEqual(info["peer_desc"]["candidates"][0]["type"], "iface")
        self.assertTrue(info["peer_desc"]["candidates"][0]["addr"].endswith(":58888"))
        self.assertEqual(info["peer_desc"]["ice_config"],
                         [{"urls": ["stun:127.0.0.1:3478"], "username": "u", "credential": "c"}])
        self.assertEqual(info["stun_session_secret"], "granted-secret")
        self.assertTrue(all(r["content_type"] == "application/json" for r in records if r["method"] == "POST"))
        gets = [r["path"] for r in records if r["method"] == "GET"]
        self.assertTrue(all(path.startswith("/zemlink/r") for path in gets))
        self.assertGreater(len(gets), len(set(gets)), "an answer not ready yet is polled again")
        creds = self.box.path("/tmp", "zemlink-client.d", "client-granted-token.json")
        self.assertEqual(stat.S_IMODE(os.stat(creds).st_mode), 0o600)
        with open(creds) as f:
            saved = json.load(f)
        self.assertEqual((saved["client_id"], saved["token"], saved["version"]),
                         ("unknown-device", "granted-token", 1))
        # Both files reach the disk before they are renamed into place.
        trace = self.box.path("/tmp", "trace")
        for name, least in (("client-granted-token.json", 1), ("connection-status.json", 1)):
            final = "/tmp/zemlink-client.d/" + name
            self.assertGreaterEqual(renames_flushed(self, trace, final + ".tmp", final), least, name)
        self.assertEqual((status["detailed_status_code"], status["error_details"]),
                         (10, "CONNECT failed after all retries (no MI+DATA endpoint)"))
        log = self.box.log.text()
        self.assertIn("CONNECT: DNS server 0: 10.77.0.1", log)
        self.assertIn("Thread: CONNECT failed on attempt 3/3 (result 1)", log)
        for secret in ("granted-secret", UUID, derived_token(UUID)):
            self.assertNotIn(secret, log)

    def test_failure_table(self):
        hostile = json.loads(json.dumps(GOOD_CONNECT))
        hostile["client_ip"] = "10.77.0.2/24; touch /tmp/pwned"
        token = {"token": "tok", "secret": "sec"}
        rows = [
            # request, plan, final code, final details, a log line, what the service saw
            ({"url": "https://invite.example/join/nothing-here"}, {}, 10, "Failed to extract secret from URL",
             "Invitation URL does not contain a UUID secret", []),
            ({"url": "https://invite.example/" + UUID}, {"REQUEST_ACCESS": {"post_status": 500, "post_body": "boom"}},
             4, "Access request was denied or timed out", "REQUEST_ACCESS POST failed (HTTP 500): boom",
             ["POST"]),
            (token, {"GET_ICE_CONFIGURATION": {"post_body": "", "location": "loc-7", "response": ICE},
                     "CONNECT": {"response": hostile}}, 10, "CONNECT failed after all retries (no MI+DATA endpoint)",
             "CONNECT response: invalid client_ip", ["POST", "GET /zemlink/loc-7", "POST"]),
            (token, {"GET_ICE_CONFIGURATION": {"post_body": '{"id":"http://127.0.0.1:8443/zemlink/x"}'}}, 7,
             "Failed to get ICE configuration after all retries",
             "Refusing to poll http://127.0.0.1:8443/zemlink/x", ["POST", "POST", "POST"]),
            (token, {"GET_ICE_CONFIGURATION": {"response": {"response_type": "NOPE"}}}, 7,
             "Failed to get ICE configuration after all retries", 'ICE_CONFIGURATION unexpected: {"response_type"',
             None),
        ]
        for request, plan, code, details, line, seen in rows:
            with self.subTest(request=request, plan=plan):
                mark = self.box.log.mark()
                status, records = self.attempt(request, plan)
                self.assertEqual((status["state"], status["detailed_status_code"], status.get("error_details")),
                                 ("DISCONNECTED", code, details))
                self.box.log.wait(line, start=mark)
                if seen is not None:
                    got = [r["method"] + (" " + r["path"] if r["method"] == "GET" else "") for r in records]
                    self.assertEqual(got[:len(seen)], seen)
                    if not seen:
                        self.assertEqual(got, [])
                self.assertFalse(os.path.exists(os.path.join(self.box.tmp_dir, "pwned")))
        self.assertNotIn("wireguard", self.box.read("/run", "shim-calls.log", default=""))

    def test_disconnect_during_the_ice_poll_cancels_at_once(self):
        def cancel():
            wait_until(lambda: '"GET"' in self.read_record(), 30, "first poll")
            self.assertEqual(self.ask('{"command":"disconnect"}'),
                             '{"success":true,"message":"Connection cancelled"}\n')
        plan = {"GET_ICE_CONFIGURATION": {"response": ICE, "ready_after": 60}}
        status, _ = self.attempt({"token": "tok", "secret": "sec"}, plan, during=cancel)
        self.assertEqual((status["detailed_status_code"], status["message"]), (18, "Connection cancelled"))
        self.box.log.wait("Handler: Connection cancelled successfully")
        self.ask('{"command":"disconnect"}')

ECHO_SERVER = r"""
import json, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 5999))
print("ready", flush=True)
for _ in range(100):
    data, peer = s.recvfrom(2048)
    print(data.decode(), flush=True)
    s.sendto(json.dumps({"req_id": json.loads(data)["req_id"]}).encode(), peer)
"""


if __name__ == "__main__":
    main(globals(), ["DAEMON", "SENDER"])
