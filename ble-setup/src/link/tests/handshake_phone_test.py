"""The Python phone authenticates through the stdin/stdout test peer, which
runs the daemon's link and API session: by PIN (the system state file, its
expiry, the guessing back-off) and by a user's credentials (the credentials
program stand-in, counter nonces, the key choices). The peer runs in a
private mount namespace with its own /run, so the PIN file is the real path;
where namespaces are not allowed it gets a file in a temporary folder.

Usage: handshake_phone_test.py <setup_link_peer> <wrox4 tests dir> <platform dir>"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = sys.argv[1]
PLATFORM = os.path.abspath(sys.argv[3])
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "common", "tests"))
import private_mounts  # noqa: E402
import link_peer_test as lpt  # noqa: E402
import setup_phone  # noqa: E402
import wire  # noqa: E402

lpt.PEER = PEER
PIN_LINE = re.compile(r"security_auth [1-9][0-9]{3}")
USERS = {
    "alice": {"public": {"name": "Alice"}, "active": True, "encrypted": "YWxpY2UtYmxvYg=="},
    "bob": {"public": {"name": "Bob"}, "active": False, "encrypted": ""},
}


def private_run_allowed():
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


PRIVATE_RUN = private_run_allowed()


class Fixture(unittest.TestCase):
    peer_args = ()
    peer_env = {}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="handshake-phone-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.join(PLATFORM, "sysknot", "sysknot.sh"), os.path.join(bin_dir, "sysknot.sh"))
        self.sysknot_log = os.path.join(self.dir, "sysknot.log")
        table = os.path.join(self.dir, "users.json")
        with open(table, "w") as f:
            json.dump(USERS, f)
        # The stand-in behind a recorder of its arguments, which also fails
        # with 2 for the user "exit2".
        self.args_log = os.path.join(self.dir, "args")
        creds = os.path.join(self.dir, "creds")
        with open(creds, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s|" "$#" "$@" >> %s\necho >> %s\n'
                    '[ "$1" = exit2 ] && { echo "no such table" >&2; exit 2; }\nexec %s "$@"\n'
                    % (shlex.quote(self.args_log), shlex.quote(self.args_log),
                       shlex.quote(os.path.join(PLATFORM, "client-credentials", "client-credentials"))))
        os.chmod(creds, 0o755)
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                   SYSKNOT_LOG=self.sysknot_log, CLIENT_CREDENTIALS_TABLE=table, **self.peer_env)
        args = ["--credentials-exe", creds, *self.peer_args]
        if PRIVATE_RUN:
            command = private_mounts.private_run(PEER) + [PEER, "--pin-file", "/var/run/system-state", *args]
            self.pin_path = None
        else:
            self.pin_path = os.path.join(self.dir, "system-state")
            command = [PEER, "--pin-file", self.pin_path, *args]
        self.peer = lpt.Peer(command=command, env=env)
        self.addCleanup(lambda: self.assertEqual(self.peer.stop(), 0))

    def pin_file(self):
        path = self.pin_path or "/proc/%d/root/run/system-state" % self.peer.proc.pid
        with open(path) as f:
            return f.read()

    def pin(self):
        text = self.pin_file()
        self.assertRegex(text, "^" + PIN_LINE.pattern + "$")
        return text.split()[1]

    def connect(self):
        transport = lpt.PipeTransport(self.peer)
        self.peer.say("open 185")
        self.peer.expect("state 1")
        self.peer.say("cccd r 0 0200")
        self.assertEqual(self.peer.expect("cccd "), "cccd 0")
        phone = setup_phone.Phone(transport, 185, lpt.INITIAL_KEY)
        phone.agree()
        self.peer.expect("state 2")
        # Answered once the handshake state (and its PIN) is in place.
        self.assertEqual(phone.request(wire, "infoGet").header.get("errorCode", 0), 0)
        return phone

    def close(self):
        self.peer.say("close")
        self.peer.expect("state 0")

    def ask(self, phone, action, document):
        reply = phone.request(wire, action, json.dumps(document).encode())
        return reply.header.get("errorCode", 0), reply.header.get("error", ""), json.loads(reply.body)

    def sysknot_calls(self):
        try:
            with open(self.sysknot_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_sysknot(self, line):
        """The status script runs as the session enters its next state."""
        deadline = time.monotonic() + lpt.WAIT
        while line not in self.sysknot_calls():
            self.assertLess(time.monotonic(), deadline, self.sysknot_calls())
            time.sleep(0.05)


class Pin(Fixture):
    def test_right_and_wrong_pins_and_the_expiry(self):
        phone = self.connect()
        first = self.pin()
        mark = self.peer.mark()
        wrong = "1001" if first == "1000" else "1000"
        self.assertEqual(self.ask(phone, "newDevAuth", {"pin": wrong}), (3, "Invalid payload: Invalid PIN code", {}))
        self.peer.wait_log("PIN code mismatch, generating new PIN", mark)
        self.assertEqual(self.ask(phone, "newDevAuth", {"pin": self.pin()}), (0, "", {"status": "success"}))
        self.assertEqual(self.pin_file(), "")
        self.peer.wait_log("Switch state to [Active]", mark)
        self.wait_sysknot("zorp-api ble-setup connected")
        self.assertFalse(any(first in line.split("]: ", 1)[-1] for line in self.peer.log if "PIN" in line))
        self.close()

        self.connect()
        self.pin()
        mark = self.peer.mark()
        self.peer.say("advance 60000")
        self.peer.wait_log("PIN code expired, stopping PIN authentication", mark)
        self.peer.wait_log("PIN code cleared from ", mark)  # the file is emptied after the line above
        self.assertEqual(self.pin_file(), "")

    def test_guesses_past_the_limit_are_refused_also_after_reconnecting(self):
        phone = self.connect()
        for _ in range(5):
            wrong = "1001" if self.pin() == "1000" else "1000"
            self.assertEqual(self.ask(phone, "newDevAuth", {"pin": wrong})[1], "Invalid payload: Invalid PIN code")
        self.assertEqual(self.pin_file(), "")
        locked = (4, "Too many requests: PIN entry locked for 30 s", {})
        self.assertEqual(self.ask(phone, "newDevAuth", {"pin": "1234"}), locked)
        self.close()
        phone = self.connect()
        self.assertEqual(self.pin_file(), "")
        self.assertEqual(self.ask(phone, "newDevAuth", {"pin": "1234"}), locked)
        self.peer.say("advance 30000")
        self.assertEqual(self.ask(phone, "newDevAuth", {"pin": "1234"})[0], 3)  # draws a PIN
        self.assertEqual(self.ask(phone, "newDevAuth", {"pin": self.pin()})[0], 0)


class Credentials(Fixture):
    def test_a_user_reaches_active_and_the_answer_opens_at_n_plus_2(self):
        phone = self.connect()
        hs = setup_phone.Handshake(phone, wire)
        code, _, body = hs.start(user="alice")
        self.assertEqual(code, 0)
        self.assertEqual(body["auth"], {"name": "Alice"})
        self.assertRegex(body["key"], "^[0-9A-F]{64}$")
        blob = USERS["alice"]["encrypted"].encode()
        # A wrong box uses up its counter; the next one goes on from there.
        self.assertEqual(hs.finish(blob, bytes(32))[:2], (7, "Bad secret"))
        mark = self.peer.mark()
        code, _, _, opened = hs.finish(blob, phone.link_public)
        self.assertEqual(code, 0)
        self.assertEqual(hs.counter, setup_phone.HANDSHAKE_NONCE_START + 3)  # n+2 in, n+3 out
        self.assertEqual(opened, phone.link_server_key)
        self.peer.wait_log('Successful authentication of user "alice"', mark)
        self.peer.wait_log("Switch state to [Active]", mark)
        self.wait_sysknot("zorp-api ble-setup connected")
        self.assertFalse(any(USERS["alice"]["encrypted"] in line for line in self.peer.log))

    def test_refusals(self):
        phone = self.connect()
        hs = setup_phone.Handshake(phone, wire)
        key = phone.link_public.hex()
        marker = os.path.join(self.dir, "f")
        rows = [
            ("hdshkStart", {}, (0, "", None)),
            ("hdshkStart", {"key": 7}, (3, "Invalid payload: Key must be of type hex-string ", {})),
            ("hdshkStart", {"key": key[:62]}, (3, "Invalid payload: Bad key", {})),
            ("hdshkFinish", {"secret": "AAAA"}, (6, "Bad state", {})),
            ("hdshkStart", {"key": key, "user": "exit2"}, (5, "Internal failure: Script failure", {})),
            ("hdshkStart", {"key": key, "user": "x; touch " + marker}, (5, "Internal failure: Script failure", {})),
        ]
        for action, document, expected in rows:
            with self.subTest(action=action, document=document):
                self.assertEqual(self.ask(phone, action, document), expected)
        self.peer.wait_log("WARN | ApiWrox4If [0x5150]: Bad key")
        self.peer.wait_log("ERROR | ApiWrox4If [0x5150]: Script failure [2]: no such table\\x0a")
        self.assertFalse(os.path.exists(marker))
        with open(self.args_log) as f:
            self.assertIn("1|x; touch %s|" % marker, f.read().splitlines())

        # An inactive user cannot finish; eight counted so far.
        self.assertEqual(hs.start(user="bob")[0], 0)
        self.assertEqual(hs.finish(b"", phone.link_public)[:2], (7, "Bad secret"))
        self.peer.wait_log('WARN | ApiWrox4If [0x5150]: Bad secret: Inappropriate username: "bob"')
        for _ in range(16 - 8):
            self.assertEqual(self.ask(phone, "hdshkStart", {})[0], 0)
        self.assertEqual(self.ask(phone, "hdshkStart", {}), (4, "Too many requests", {}))


class StartKeys(Fixture):
    peer_args = ("--use-start-key", "1", "--nonce-start", "7")

    def test_the_proof_binds_the_start_keys(self):
        phone = self.connect()
        hs = setup_phone.Handshake(phone, wire, nonce_start=7)
        self.assertEqual(hs.start(user="alice")[0], 0)
        code, _, _, opened = hs.finish(USERS["alice"]["encrypted"].encode(), hs.public)
        self.assertEqual(code, 0)
        self.assertEqual(opened, hs.server_key)
        self.assertEqual(hs.counter, 7 + 2)  # n+1 in, n+2 out


class Onboarding(Fixture):
    """The whole path of a new phone but the radio: key agreement, the PIN
    shown on the device, then a scan through the management script."""
    peer_env = {"SYSKNOT_OUTPUT": "ap1 -41"}

    def test_pin_then_set_scan(self):
        phone = self.connect()
        self.assertEqual(self.ask(phone, "newDevAuth", {"pin": self.pin()}), (0, "", {"status": "success"}))
        self.assertEqual(self.pin_file(), "")

        msg_id = phone.send_command(wire, "sysknot.sh zorp-api set-scan start")
        reply = phone.wait_message(wire, lambda m: m.type == "cmdResponse" and m.id == msg_id)
        self.assertEqual(reply.header["exitCode"], 0)
        self.assertEqual(reply.json_body()["status"], "processing")
        session = reply.json_body()["sessionId"]

        def event(name):
            return phone.wait_message(wire, lambda m: m.type == "event" and m.header.get("name") == name
                                      and m.json_body().get("sessionId") == session).json_body()

        self.assertEqual(event("setScanOutput")["stdout"], "ap1 -41\n")
        self.assertEqual(event("setScanComplete")["exitCode"], 0)
        self.assertEqual(self.sysknot_calls(), ["zorp-api ble-setup connected", "zorp-api set-scan start"])
        self.close()
        self.wait_sysknot("zorp-api ble-setup disconnected")
        self.assertEqual(self.sysknot_calls()[2:], ["zorp-api ble-setup disconnected"])

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
