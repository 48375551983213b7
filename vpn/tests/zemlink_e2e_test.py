"""zemlink-client end to end: the real daemon in a namespace and file system
view of its own, driven through its control socket by the real zemlink-send;
its signals, its start-up and its stand-alone UDP echo keepalive."""

import base64
import hashlib
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vpn_lab import Lab, main, send, wait_until  # noqa: E402

DAEMON = SENDER = None


def start_daemon(lab, box, extra_env=None, args=()):
    saved = lab.env
    lab.env = dict(saved, **(extra_env or {}))
    try:
        return lab.spawn_box(box, "dev", [DAEMON] + list(args), "zemlink")
    finally:
        lab.env = saved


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
        self.assertIn("Handler: Neither URL nor token provided", self.box.log.text())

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
                    self.assertIn("Using UDP port %s\n" % port, box.log.text())
                    proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=30), 0)
                    self.assertFalse(os.path.exists(box.path("/tmp", "other.sock")))
            box = lab.box("refused")
            os.symlink("/", os.path.join(box.tmp_dir, "zemlink-client.d"))
            proc = start_daemon(lab, box)
            self.assertEqual(proc.wait(timeout=30), 255)
            self.assertIn("Refusing state directory /tmp/zemlink-client.d", box.log.text())
            self.assertFalse(os.path.exists(box.path("/tmp", "zemlink-client.sock")))


class EchoDaemon(unittest.TestCase):
    def test_stand_alone_keepalive_needs_its_parameters_and_sends_hashed_rising_requests(self):
        with Lab("ze") as lab:
            box = lab.box("dev")
            proc = lab.spawn_box(box, "dev", [DAEMON, "--udp-echo-daemon", "--udp-echo-port", "7"], "echo1")
            self.assertEqual(proc.wait(timeout=30), 1)
            self.assertIn("UDP echo daemon: missing required parameters (secret=0 addr=0 port=7)", box.log.text())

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
