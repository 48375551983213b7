#!/usr/bin/env python3
"""End to end: the real vedirevo on the simulated host stack, driven by
clients that speak the wire format through wrox4/tests/wire.py (the client
helpers are those of the API server's own end-to-end tests).

usage: api_e2e_test.py <vedirevo> <sample config> <dir of wire.py> <dir of the API tests>"""

import json
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree

from loopback import accepts, free_port
from vedirevo_test import Run, wait_until

import vedirevo_test

e2e = None  # the API server's test helpers, imported in main

CONTROL_ENV = "BLUETOPIA_SIM_CONTROL"


def control(path, request):
    """One request to the simulated stack's control socket."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(path)
        s.sendall(json.dumps(request).encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    answer = json.loads(reply)
    assert answer.get("ok"), answer
    return answer


class Daemon(unittest.TestCase):
    """One vedirevo per test on the sample configuration (its port and
    storage moved into the test's own directory)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vedirevo_api.")
        self.port = free_port()
        with open(vedirevo_test.SAMPLE) as sample:
            config = json.load(sample)
        config["api-server"]["port"] = self.port
        config["log"]["level"] = "info"
        config["storage"]["path"] = os.path.join(self.dir, "storage.json")
        self.tweak_config(config)
        path = os.path.join(self.dir, "vedirevo.json")
        with open(path, "w") as out:
            json.dump(config, out)
        self.control_path = os.path.join(self.dir, "sim.sock")
        os.environ[CONTROL_ENV] = self.control_path
        try:
            self.run_ = Run([path])
        finally:
            del os.environ[CONTROL_ENV]
        self.clients = []
        wait_until(lambda: accepts(self.port) or self.run_.proc.poll() is not None, "port %d" % self.port)
        self.assertIsNone(self.run_.proc.poll(), self.run_.text())

    def tweak_config(self, config):
        """A test class's changes to the sample configuration."""

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.run_.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def client(self, kind=None):
        c = (kind or e2e.Client)(self.port)
        self.clients.append(c)
        return c

    def wait_for_log(self, pattern):
        wait_until(lambda: re.search(pattern, self.run_.text()), "log line %r" % pattern)

    def handshake_with_address(self):
        """hdshkStart's answer once the interface knows its address (new
        clients until then: the address is read after the radio opens)."""
        deadline = time.monotonic() + e2e.LIMIT
        while True:
            c = self.client()
            code, text, body = c.call("hdshkStart", {"clientID": "a"})
            self.assertEqual((0, ""), (code, text))
            if "addr" in body["ifs"]["hci0"] or time.monotonic() > deadline:
                return c, body
            c.close()
            self.clients.remove(c)
            time.sleep(0.05)



class Api(Daemon):
    def test_handshake_names_the_daemon_and_the_simulated_controller(self):
        c, body = self.handshake_with_address()
        self.assertEqual({"apiVersion": "0.1.0", "type": "BLE-Connectivity", "version": "1.1.1",
                          "ifs": body["ifs"]}, body)
        self.assertEqual({"hci0"}, set(body["ifs"]))
        hci0 = body["ifs"]["hci0"]
        self.assertEqual(e2e.CAPS_KEYS, set(hci0["caps"]))
        self.assertEqual(30, len(hci0["caps"]))
        self.assertEqual(("uart-hci", "generic"), (hci0["part"], hci0["vendor"]))
        self.assertEqual({"mac", "type"}, set(hci0["addr"]), hci0)
        self.assertRegex(hci0["addr"]["mac"], r"^[0-9a-f]{12}$")
        self.assertEqual((0, "", {"if": "hci0"}), c.call("hdshkFinish", {}))
        name = re.escape(c.name)
        self.wait_for_log(r"INFO \| ApiWrox4If \[%s \(a\)\]: Switch state to \[Handshake\]" % name)
        self.wait_for_log(r"INFO \| ApiWrox4If \[%s \(a\)\]: Switch state to \[Active\]" % name)

    def test_refusals(self):
        for state, action, body, fmt, code, text in e2e.HANDSHAKE_REFUSALS:
            with self.subTest(state=state, action=action, body=body, fmt=fmt):
                c = self.client()
                if state == "Handshake":
                    self.assertEqual(0, c.call("hdshkStart", {})[0])
                self.assertEqual((code, text), c.call(action, body=body, body_format=fmt)[:2])
                if state == "Waiting":
                    self.assertEqual(0, c.call("hdshkStart", {})[0])
                self.assertEqual((0, "", {"if": "hci0"}), c.call("hdshkFinish", {}))

    def test_sessions_outlive_the_stack_and_sigterm_closes_every_client(self):
        wait_until(lambda: os.path.exists(self.control_path), "the stack's control socket")
        # Killed only once the radio is up (its address read): a stack dying
        # while the driver still starts ends the daemon.
        active, _ = self.handshake_with_address()
        self.assertEqual((0, "", {"if": "hci0"}), active.call("hdshkFinish", {}))
        waiting = self.client()
        before = active.call("connsGet", {})
        control(self.control_path, {"cmd": "kill"})
        # Still served: the Active session answers as before, Waiting starts
        # afresh.
        self.assertEqual(before, active.call("connsGet", {}))
        self.assertEqual({"if": "hci0"}, waiting.handshake("b"))
        self.assertEqual(before, active.call("connsGet", {}))

        self.run_.signal(signal.SIGTERM)
        self.assertEqual(1, self.run_.wait())
        for c in (active, waiting):
            self.assertTrue(c.sees_eof())


if __name__ == "__main__":
    vedirevo_test.VEDIREVO = sys.argv.pop(1)
    vedirevo_test.SAMPLE = sys.argv.pop(1)
    sys.path.insert(0, sys.argv.pop(1))
    sys.path.insert(0, sys.argv.pop(1))
    import wire  # noqa: E402
    import e2e_test as e2e  # noqa: E402
    e2e.wire = wire
    unittest.main(verbosity=2)
