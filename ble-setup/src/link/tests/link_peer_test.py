"""The Python phone against the setup link and API session of the daemon's
own code, through the stdin/stdout test peer: key agreement and "infoGet" at
the usual MTUs, closing inputs, CCCD rules and the deadlines."""

import os
import queue
import subprocess
import sys
import threading
import time
import unittest

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = sys.argv[1]
sys.path.insert(0, sys.argv[2])  # the wrox4 engine tests' codec
sys.path.insert(0, HERE)
import setup_phone  # noqa: E402
import wire  # noqa: E402

# Must equal the daemon's built-in initial link key.
INITIAL_KEY = bytes.fromhex("5b2e91c407d36af81c84e039b7520d6ea14f9328c67b15e28d305afe449c610b")
WAIT = 20.0


class Peer:
    def __init__(self, *args, command=None, env=None):
        """The peer with `args`, or the whole `command` line."""
        self.proc = subprocess.Popen(command or [PEER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1, env=env, errors="replace")
        self.lines = queue.Queue()
        self.log = []
        self.log_cond = threading.Condition()
        threading.Thread(target=self._pump_out, daemon=True).start()
        threading.Thread(target=self._pump_err, daemon=True).start()

    def _pump_out(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def _pump_err(self):
        for line in self.proc.stderr:
            with self.log_cond:
                self.log.append(line.rstrip("\n"))
                self.log_cond.notify_all()

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, timeout=WAIT):
        """The next line starting with prefix; notifications on the way are kept."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if line.startswith(prefix):
                return line
            if line.startswith("notify "):
                self.notes.put(line)

    def mark(self):
        with self.log_cond:
            return len(self.log)

    def wait_log(self, text, since=0, timeout=WAIT):
        """The log lines from `since` on holding text, once there is one."""
        deadline = time.monotonic() + timeout
        with self.log_cond:
            while not any(text in l for l in self.log[since:]):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line with %r in %r" % (text, self.log[since:]))
                self.log_cond.wait(left)
            return [l for l in self.log[since:] if text in l]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


class PipeTransport:
    """Chunks to the peer's write characteristic; notifications back."""

    def __init__(self, peer):
        self.peer = peer
        self.indications = []
        peer.notes = queue.Queue()

    def write(self, chunk):
        self.peer.say("write " + chunk.hex())

    def read_chunk(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.peer.notes.get_nowait()
            except queue.Empty:
                line = self.peer.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if line.startswith("notify "):
                _, indicate, data = line.split()
                self.indications.append(indicate == "1")
                return b"" if data == "-" else bytes.fromhex(data)


class SetupLink(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.addCleanup(lambda: self.assertEqual(self.peer.stop(), 0))

    def connect(self, mtu, cccd="0200"):
        transport = PipeTransport(self.peer)
        self.peer.say("open %d" % mtu)
        self.peer.expect("state 1")
        self.peer.say("cccd r 0 " + cccd)
        self.assertEqual(self.peer.expect("cccd "), "cccd 0")
        return setup_phone.Phone(transport, mtu, INITIAL_KEY), transport

    def close(self):
        self.peer.say("close")
        self.peer.expect("state 0")

    def test_key_agreement_and_info_get_at_each_mtu(self):
        for mtu in (23, 185, 517):
            with self.subTest(mtu=mtu):
                phone, transport = self.connect(mtu)
                key = phone.agree(auth_with_key=(mtu == 185))
                self.peer.expect("state 2")
                reply = phone.request(wire, "infoGet")
                self.assertEqual(reply.header["errorCode"], 0)
                self.assertEqual(reply.body, b'{"type":"BLE-Shell","version":"0.0.2"}')
                reply = phone.request(wire, "infoGet", b"hello", "text")
                self.assertEqual((reply.header["errorCode"], reply.header["error"], reply.body),
                                 (2, "Unexpected KelVo body type: Must be JSON", b"{}"))
                reply = phone.request(wire, "connsGet")
                self.assertEqual((reply.header["errorCode"], reply.header["error"]), (1, "Unknown action"))
                self.assertLessEqual(max(phone.chunk_sizes), min(mtu - 3, 512))
                self.assertTrue(all(transport.indications))
                # Frames 0 and 1 each way under the initial key, then the session key.
                for direction in ("out", "in"):
                    keys = [(seq, k) for d, seq, _, k in phone.frames.log if d == direction]
                    self.assertEqual(keys[:2], [(0, INITIAL_KEY), (1, INITIAL_KEY)])
                    self.assertTrue(all(k == key for _, k in keys[2:]) and len(keys) > 2)
                self.close()

    def test_closing_inputs_cut_the_phone_and_the_next_one_is_fine(self):
        def frame(phone, proto, payload):
            return phone.frames.seal(proto, payload)

        def tampered(phone):
            f = bytearray(frame(phone, 0, b"\x90"))
            f[4] ^= 1
            return [bytes(f)]

        rows = [
            ("wrong sequence", lambda p: [p.frames.seal(0, b"\x90", seq=1)], "[3]: Failed decryption"),
            ("length 4", lambda p: [b"\x00\x04"], "[3]: Input frame too short [4]"),
            ("two frames in one write", lambda p: [frame(p, 0, b"\x90") + frame(p, 0, b"\x90")],
             "[3]: Input chunk too long [bsize:20; bpos:2; csize:44]"),
            ("unknown protocol", lambda p: [frame(p, 9, b"")], "[3]: Failed decoder: Unknown proto: 9"),
            ("tampered tag", tampered, "[3]: Failed decryption"),
            ("a msgpack map", lambda p: [frame(p, 0, msgpack.packb({"a": 1}))],
             "BleAuthProto: Input must be msgpack array"),
            ("DHPK flagged true first",
             lambda p: [frame(p, 0, msgpack.packb(["DHPK", True, bytes(32)], use_bin_type=True))],
             "BleAuthProto: Unexpected DHPK [server]"),
            ("AUTH before DHPK", lambda p: [frame(p, 0, msgpack.packb(["AUTH", "DH"]))],
             "BleAuthProto: Unexpected authentication result pack"),
            ("array32 of 2^32-1 items", lambda p: [frame(p, 0, b"\xdd\xff\xff\xff\xff")],
             "BleAuthProto: Input msgpack has too many items [4294967295]"),
        ]
        for name, make, text in rows:
            with self.subTest(name):
                phone, _ = self.connect(185)
                mark = self.peer.mark()
                for chunk in make(phone):
                    self.peer.say("write " + chunk.hex())
                self.peer.expect("closed")
                lines = self.peer.wait_log(text, mark)
                self.assertEqual(len(lines), 1)
                self.assertIn("ERROR | BleConnection [0x5150]: Failed [", lines[0])
                self.assertEqual(len(self.peer.wait_log("ERROR", mark)), 1)
                self.peer.expect("state 0")
                phone, _ = self.connect(185)
                phone.agree()
                self.assertEqual(phone.request(wire, "infoGet").header["errorCode"], 0)
                self.close()

    def test_cccd_rules(self):
        rows = [("cccd r 0 0200", "cccd 0"), ("cccd w 0 0100", "cccd 19"), ("cccd w 0 0000", "cccd 0"),
                ("cccd-read r 0", "value 0 0200"), ("cccd-read r 1", "value 0 00"),
                ("cccd-read r 2", "value 0 -"), ("cccd-read r 3", "value 7 -")]
        self.peer.say("open 23")
        for command, answer in rows:
            with self.subTest(command):
                self.peer.say(command)
                self.assertEqual(self.peer.expect(answer.split()[0] + " "), answer)

    def test_no_notification_before_the_read_cccd_is_set(self):
        phone, transport = self.connect(23, cccd="0000")
        phone.send_frame(0, msgpack.packb(["DHPK", False, bytes(range(1, 33))], use_bin_type=True))
        self.peer.say("read 0")
        self.assertEqual(self.peer.expect("value "), "value 0 -")
        self.assertTrue(self.peer.notes.empty())
        self.peer.say("cccd r 0 0100")
        self.peer.expect("cccd 0")
        proto, payload = phone.receive()
        self.assertEqual(msgpack.unpackb(payload)[0], "DHPK")
        self.assertFalse(any(transport.indications))


class Deadlines(unittest.TestCase):
    def test_a_silent_phone_and_an_unconfirmed_notification_are_cut(self):
        peer = Peer("--key-deadline-ms", "300", "--notify-deadline-ms", "300")
        self.addCleanup(lambda: self.assertEqual(peer.stop(), 0))
        PipeTransport(peer)
        peer.say("open 23")
        peer.expect("closed")
        peer.wait_log("Key agreement not completed within 300 ms")
        peer.expect("state 0")
        # A phone that agrees but never confirms a notification.
        peer.say("open 23")
        peer.say("cccd r 0 0200")
        phone = setup_phone.Phone(PipeTransport(peer), 23, INITIAL_KEY)
        phone.agree()
        peer.say("autoconfirm 0")
        phone.send_frame(3, wire.compose_message(wire.new_header("request", action="infoGet"), b"{}", "json"))
        peer.expect("closed")
        peer.wait_log("Notification not confirmed within 300 ms")
        peer.expect("state 0")
        peer.say("autoconfirm 1")
        peer.say("open 23")
        peer.say("cccd r 0 0200")
        phone = setup_phone.Phone(PipeTransport(peer), 23, INITIAL_KEY)
        phone.agree()
        self.assertEqual(phone.request(wire, "infoGet").header["errorCode"], 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
