"""wgvpn-client's control protocol and the senders, end to end: the real
daemon in a namespace and file system view of its own, the real sender."""

import base64
import os
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vpn_lab import Lab, genkey, main, send, wait_until  # noqa: E402

DAEMON = SENDER = None


class Protocol(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab("vp")
        cls.box = cls.lab.box("dev")
        cls.proc = cls.lab.spawn_box(cls.box, "dev", [DAEMON], "wgvpn")
        cls.sock = cls.box.path("/tmp", "wgvpn-client.sock")
        wait_until(lambda: os.path.exists(cls.sock), 20, "control socket")
        cls.box.log.wait("Daemon started, listening on /tmp/wgvpn-client.sock")

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def ask(self, request):
        result = send(SENDER, request, self.sock)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_replies_to_the_table_of_requests_byte_for_byte(self):
        rows = [
            ("{}", '{"success":false,"error":"Missing \'command\' field"}'),
            ("not json", '{"success":false,"error":"Invalid JSON"}'),
            ('{"command":"reboot"}', '{"success":false,"error":"Unknown command"}'),
            ('{"command":"Status"}', '{"success":false,"error":"Unknown command"}'),
            ('{"command":"killswitch"}', '{"success":false,"error":"Missing \'action\' field"}'),
            ('{"command":"killswitch","action":"status"}',
             '{"success":true,"enabled":false,"message":"Kill switch is disabled"}'),
            ('{"command":"killswitch","action":"enable"}', '{"success":true,"message":"Kill switch enabled"}'),
            ('{"command":"killswitch","action":"enable"}',
             '{"success":true,"message":"Kill switch already enabled"}'),
            ('{"command":"killswitch","action":"status"}',
             '{"success":true,"enabled":true,"message":"Kill switch is enabled"}'),
            ('{"command":"killswitch","action":"disable"}', '{"success":true,"message":"Kill switch disabled"}'),
            ('{"command":"killswitch","action":"disable"}',
             '{"success":true,"message":"Kill switch already disabled"}'),
            ('{"command":"killswitch","action":"x"}',
             '{"success":false,"error":"Invalid action. Use: enable, disable, or status"}'),
            ('{"command":"disconnect"}', '{"success":false,"message":"Not connected"}'),
            ('{"command":"status"}', '{"success":true,"state":"disconnected","connected":false,'
                                     '"killswitch_enabled":false,"internet_state":"unknown"}'),
            ('{"command":"connect","config":"!!!"}', '{"success":false,"message":"Failed to parse base64 config"}'),
            ('{"command":"connect"}', '{"success":false,"message":"Failed to parse WireGuard config file"}'),
        ]
        for request, reply in rows:
            with self.subTest(request=request):
                self.assertEqual(self.ask(request), reply + "\n")
        self.box.log.wait("Not connected, nothing to disconnect")

    def test_socket_is_private_and_senders_follow_their_arguments(self):
        mode = os.stat(self.sock).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        usage = subprocess.run([SENDER], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual((usage.returncode, usage.stdout), (1, ""))
        self.assertEqual(usage.stderr, "Usage: %s <json_data> [socket_path]\n" % SENDER)
        dead = os.path.join(self.lab.dir, "nobody.sock")
        result = send(SENDER, "{}", dead)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error connecting to %s: No such file or directory\n" % dead)
        three = subprocess.run([SENDER, '{"command":"disconnect"}', self.sock, "ignored"], stdout=subprocess.PIPE,
                               text=True, timeout=30)
        self.assertEqual((three.returncode, three.stdout), (0, '{"success":false,"message":"Not connected"}\n'))

    def test_senders_refuse_a_listener_of_another_user(self):
        foreign = os.path.join(self.lab.dir, "foreign")
        os.mkdir(foreign)
        os.chmod(self.lab.dir, 0o755)
        os.chmod(foreign, 0o777)
        path = os.path.join(foreign, "daemon.sock")
        listener = ("import socket, os, sys; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); "
                    "os.chmod(sys.argv[1], 0o666); s.listen(1); print('ready', flush=True); "
                    "c, _ = s.accept(); c.settimeout(5); print(repr(c.recv(100)), flush=True)")
        proc = subprocess.Popen(["/usr/bin/python3", "-c", listener, path], stdout=subprocess.PIPE, text=True,
                                preexec_fn=lambda: os.setuid(65534))
        try:
            self.assertEqual(proc.stdout.readline(), "ready\n")
            result = send(SENDER, '{"command":"connect","token":"t","secret":"s"}', path)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr,
                             "Error connecting to %s: socket not owned by root or the current user\n" % path)
            # The command (and its secret) was never sent.
            self.assertEqual(proc.stdout.readline(), "b''\n")
        finally:
            proc.kill()
            proc.wait()

    def test_a_silent_client_does_not_stall_the_daemon_and_a_slow_one_is_answered(self):
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.connect(self.sock)
        try:
            start = time.monotonic()
            self.assertIn('"state":"disconnected"', self.ask('{"command":"status"}'))
            self.assertLess(time.monotonic() - start, 20)
            # A sender held up between its connect and its send (a loaded
            # machine) still gets its answer.
            silent.settimeout(30)
            time.sleep(3)
            silent.sendall(b'{"command":"status"}')
            self.assertIn(b'"state":"disconnected"', silent.recv(4096))
        finally:
            silent.close()

    def test_bad_configurations_are_refused_before_anything_runs(self):
        _, public = genkey()
        good = ("[Interface]\nAddress = 10.200.0.2/24\n[Peer]\nPublicKey = %s\nEndpoint = 10.1.0.1:51820\n" % public)
        rows = [
            ("[Interface]\nAddress = 10.200.0.2/24\n", "Invalid configuration"),
            (good.replace("[Interface]", "[Interface]\nListenPort = 70000"), "Invalid configuration"),
            (good.replace("[Interface]", "[Interface]\nDNS = 1.1.1.1;touch /tmp/pwned"), "Invalid configuration"),
            (good.replace("[Interface]", "[Interface]\nPrivateKey = abc'; touch /tmp/pwned; '"),
             "Invalid configuration"),
            (good.replace("10.1.0.1:51820", "$(touch /tmp/pwned):51820"), "Invalid configuration"),
            (good.replace("[Peer]", "[Peer]\nAllowedIPs = 0.0.0.0/0;id"), "Invalid configuration"),
            (good, "No internet connectivity - please check WAN connection"),
        ]
        calls_before = self.box.read("/run", "shim-calls.log", default="")
        for text, message in rows:
            with self.subTest(text=text):
                config = base64.b64encode(text.encode()).decode()
                self.assertEqual(self.ask('{"command":"connect","config":"%s"}' % config),
                                 '{"success":false,"message":"%s"}\n' % message)
        # The same text from the configuration file.
        conf = os.path.join(self.box.tmp_dir, "wgvpn-client.d", "wg0.conf")
        with open(conf, "w") as f:
            f.write(rows[2][0])
        try:
            self.assertEqual(self.ask('{"command":"connect"}'),
                             '{"success":false,"message":"Invalid configuration"}\n')
        finally:
            os.unlink(conf)
        self.assertEqual(self.box.read("/run", "shim-calls.log", default=""), calls_before)
        self.assertFalse(os.path.exists(os.path.join(self.box.tmp_dir, "pwned")))
        log = self.box.log.text()
        self.assertIn("Config validation passed", log)
        self.assertIn("Cannot connect: no internet connectivity detected by norva_mwan", log)
        # Secrets of a request never reach the log.
        self.assertNotIn("W0ludGVyZmFjZV0", log)


class StartUp(unittest.TestCase):
    def test_help_and_state_directory_refusals(self):
        helped = subprocess.run([DAEMON, "--help"], stdout=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(helped.returncode, 0)
        self.assertTrue(helped.stdout.startswith("WireGuard Client Daemon\n\nUsage:\n  %s [options]\n" % DAEMON))
        self.assertIn("  Place your WireGuard config at: /tmp/wgvpn-client.d/wg0.conf\n", helped.stdout)
        self.assertTrue(helped.stdout.endswith("  wgvpn-client-cli disconnect  # Disconnect\n"))
        for name, prepare in (("link", lambda d: os.symlink("/", d)), ("open", lambda d: os.mkdir(d, 0o755))):
            with self.subTest(state_dir=name), Lab("vs") as lab:
                box = lab.box("dev")
                prepare(os.path.join(box.tmp_dir, "wgvpn-client.d"))
                os.chmod(box.tmp_dir, 0o1777)
                proc = lab.spawn_box(box, "dev", [DAEMON], "wgvpn")
                self.assertEqual(proc.wait(timeout=30), 255)
                box.log.wait("Refusing state directory /tmp/wgvpn-client.d")
                self.assertFalse(os.path.exists(box.path("/tmp", "wgvpn-client.sock")))


if __name__ == "__main__":
    main(globals(), ["DAEMON", "SENDER"])
