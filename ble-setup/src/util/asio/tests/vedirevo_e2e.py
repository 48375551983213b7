#!/usr/bin/env python3
"""End to end: the probe (the client library over the asio adapters) against
the real vedirevo on the simulated host stack, with a Python API client as
observer. The daemon fixture, the wire-format client and the stack's control
socket are those of vedirevo's own end-to-end tests.

usage: vedirevo_e2e.py <tavric_probe> <vedirevo> <sample config>
           <dir of wire.py> <dir of the API tests> <dir of vedirevo's tests>
           [<test class>[.<test name>] ...]

The daemon resets its radio once at start; a session that reaches it then
is told "rebooting", closed by the library and retried after the back-off
delay, so a test waits for evidence of "enabled" rather than assuming the
first session gets there."""

import os
import re
import signal
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import probe_client  # noqa: E402

PROBE = None
api_e2e = None  # vedirevo's end-to-end fixture, imported in main

LIMIT = 20.0  # seconds; every wait ends on evidence
REPLY_TIMEOUT = 45.0
SESSION = r"INFO \| ApiWrox4If \[tcp://127\.0\.0\.1:(\d+)\]: Switch state to \[%s\]"


OK = {"category": "", "value": 0}


def bt_ctrl(value):
    return {"category": "bt_ctrl", "value": value}


def error_of(line, key):
    e = line[key]
    return {"category": e["category"], "value": e["value"]}


def normalised_caps(caps):
    """Capability lists as sorted lower-case sets: the library keeps sets."""
    out = dict(caps)
    for key in ("scanPhys", "connPhys", "advPhys", "addrTypes"):
        out[key] = sorted(v.lower() for v in caps.get(key, []))
    # Lists the library reads only under their flag.
    for key, flag in (("scanPhys", "scan"), ("connPhys", "conn"), ("advPhys", "adv")):
        if not caps[flag]:
            out[key] = []
    return out


class VedirevoCase:
    """Mixed into vedirevo's daemon fixture: one daemon, one probe, one
    observer per test."""

    def setUp(self):
        super().setUp()
        # Cleanups run even when the rest of setUp fails: no daemon is left.
        self.addCleanup(super().tearDown)
        self.observer, self.hello = self.handshake_with_address()
        self.assertEqual((0, "", {"if": "hci0"}), self.observer.call("hdshkFinish", {}))
        # Active: interface events may arrive between answers.
        self.observing = api_e2e.Session(self.observer)

    def tearDown(self):
        pass  # the cleanups do it

    def close_probe(self):
        self.assertEqual(0, self.probe.close())

    def start_probe(self):
        self.probe = probe_client.Probe(PROBE, self.port, LIMIT)
        self.addCleanup(self.close_probe)
        return self.probe

    def sessions(self, state):
        return re.findall(SESSION % state, self.run_.text())

    def wait_for_sessions(self, state, count):
        api_e2e.wait_until(lambda: len(self.sessions(state)) >= count,
                           "%d anonymous sessions in %s" % (count, state))
        return self.sessions(state)

    def expect_enabled(self, probe):
        """Asked rather than waited for: the change may be among the lines
        already read. The limit covers one retry after the back-off delay."""
        deadline = time.monotonic() + LIMIT
        while True:
            probe.send("state")
            state = probe.wait_for_key("state")["state"]
            if state == "enabled":
                return
            if time.monotonic() > deadline:
                raise AssertionError("the probe stays %s: %r" % (state, probe.lines[-30:]))
            time.sleep(0.1)


class Probing(VedirevoCase):

    def test_reset_handshakes_anonymously_with_the_daemons_capabilities(self):
        probe = self.start_probe()
        probe.send("state", "reset")
        self.assertEqual("disabled", probe.wait_for_key("state")["state"])
        self.assertEqual("rebooting", probe.wait_for_key("state")["state"])
        self.assertEqual(OK, error_of(probe.wait_for_key("reset"), "reset"))
        # The daemon saw an anonymous session (no identifier after the
        # peer) reach Handshake, then Active.
        port = self.wait_for_sessions("Handshake", 1)[0]
        self.assertIn(port, self.wait_for_sessions("Active", 1))
        probe.send("caps")
        caps = probe.wait_for_key("caps")["caps"]
        self.assertEqual(normalised_caps(self.hello["ifs"]["hci0"]["caps"]), normalised_caps(caps))
        self.expect_enabled(probe)
        # The synchronisation read the daemon's tables.
        probe.send("tables")
        tables = probe.wait_for_key("tables")["tables"]
        code, _, conns = self.observing.call("connsGet", {})
        self.assertEqual((0, conns["maxConnections"]), (code, tables["maxConnections"]))

    def test_finishing_with_an_unknown_interface_fails_and_reconnects_with_the_default(self):
        probe = self.start_probe()
        probe.send("enable nope")
        self.assertEqual(OK, error_of(probe.wait_for_key("enable"), "enable"))
        finish = probe.wait_for_key("finish")
        self.assertEqual(("", bt_ctrl(3)), (finish["finish"], error_of(finish, "error")))
        self.assertEqual("can't find interface", finish["error"]["message"])
        # Closed and opened again; the next session handshakes by itself with
        # the daemon's default interface.
        probe.wait_for_connection("closed")
        probe.wait_for_connection("connecting", limit=LIMIT + 3)
        probe.wait_for_connection("connected")
        first = self.sessions("Handshake")[0]
        self.assertNotIn(first, self.wait_for_sessions("Active", 1))

    def test_back_off_reaches_a_daemon_started_late_and_retries_3_s_after_it_ends(self):
        # The fixture's daemon goes; the same configuration starts again
        # between the probe's second and third attempts.
        self.observer.close()
        self.run_.signal(signal.SIGTERM)
        self.assertEqual(1, self.run_.wait())
        self.run_.close()
        probe = self.start_probe()
        probe.send("reset")
        first = probe.wait_for_connection("connecting")["t"]
        second = probe.wait_for_connection("connecting", limit=LIMIT + 3)["t"]
        self.run_ = api_e2e.Run([os.path.join(self.dir, "vedirevo.json")])
        third = probe.wait_for_connection("connecting", limit=LIMIT + 6)["t"]
        gaps = [(second - first) / 1000.0, (third - second) / 1000.0]
        for gap, expected in zip(gaps, (3, 6)):
            self.assertTrue(expected - 0.1 <= gap <= expected + 0.5, gaps)
        probe.wait_for_connection("connected")
        self.assertEqual(OK, error_of(probe.wait_for_key("reset"), "reset"))
        self.wait_for_sessions("Active", 1)
        # The daemon just started resets its radio: a first session may be
        # told "rebooting" and retried; the state reaches enabled all the same.
        self.expect_enabled(probe)

        self.run_.signal(signal.SIGTERM)
        self.assertEqual(1, self.run_.wait())
        # Without a daemon, the stream ends; the next attempt follows 3 s
        # after, and the state is rebooting.
        closed = probe.wait_for_connection("closed")["t"]
        retried = probe.wait_for_connection("connecting", limit=LIMIT + 3)["t"]
        self.assertTrue(3 - 0.1 <= (retried - closed) / 1000.0 <= 3.5, (closed, retried))
        probe.send("state")
        self.assertEqual("rebooting", probe.wait_for_key("state")["state"])

    def test_the_stack_dying_reboots_the_interface_over_the_same_stream(self):
        probe = self.start_probe()
        probe.send("reset")
        self.assertEqual(OK, error_of(probe.wait_for_key("reset"), "reset"))
        self.expect_enabled(probe)
        killed = len(probe.lines)
        probe.read = killed
        api_e2e.control(self.control_path, {"cmd": "kill"})
        # The driver finds the stack dead at its next call: the observer's
        # scan makes one.
        self.assertEqual(0, self.observing.call("scanStart", {})[0])
        probe.wait_for(lambda l: l.get("state") == "rebooting")
        probe.wait_for(lambda l: l.get("state") == "enabled", limit=2 * LIMIT)
        # The interface rebooted under the same stream: since the kill the
        # library neither closed nor opened one.
        self.assertEqual([], [l for l in probe.lines[killed:] if probe_client.connection_state(l)])


class ReplyTimeout(VedirevoCase):
    """The library's 45-second reply timeout on the real clock."""

    def test_a_stopped_daemon_fails_the_reset_after_the_reply_timeout(self):
        probe = self.start_probe()
        self.run_.signal(signal.SIGSTOP)
        try:
            probe.send("reset")
            # The kernel completes the connection for the stopped daemon.
            asked = probe.wait_for_connection("connected")["t"]
            reset = probe.wait_for_key("reset", limit=REPLY_TIMEOUT + LIMIT)
            self.assertEqual(bt_ctrl(18), error_of(reset, "reset"))
            self.assertGreaterEqual((reset["t"] - asked) / 1000.0, REPLY_TIMEOUT - 0.5)
            warned = [l for l in probe.lines if l.get("log") == 1 and re.fullmatch(
                r"tavric: probe: Got bad WROX4 reply \[[0-9a-f-]+\]: 0 Exchange timeout occurred", l["text"])]
            self.assertEqual(1, len(warned), probe.lines)
            probe.wait_for_connection("closed")
        finally:
            self.run_.signal(signal.SIGCONT)
        # Reconnected by itself, the probe handshakes with the default.
        probe.wait_for_connection("connected", limit=LIMIT + 3)
        self.wait_for_sessions("Active", 1)
        self.expect_enabled(probe)


def main(cases=None):
    """Runs the named classes of `cases` (this module's by default)."""
    global PROBE, api_e2e
    PROBE = sys.argv[1]
    vedirevo, sample, wire_dir, api_tests, app_tests = sys.argv[2:7]
    names = sys.argv[7:] or ["Probing"]
    for path in (wire_dir, app_tests, api_tests):
        sys.path.insert(0, path)
    import api_e2e_test  # noqa: E402
    import e2e_test  # noqa: E402
    import vedirevo_test  # noqa: E402
    import wire  # noqa: E402
    vedirevo_test.VEDIREVO = vedirevo
    vedirevo_test.SAMPLE = sample
    e2e_test.wire = wire
    api_e2e_test.e2e = e2e_test
    api_e2e = api_e2e_test
    suite = unittest.TestSuite()
    for name in names:
        # "Class" runs its tests, "Class.test_name" that one.
        name, _, only = name.partition(".")
        case = (cases or globals())[name]
        # Only this file's tests: the fixture's own stay in its file.
        fixture = type(name, (case, api_e2e_test.Daemon), {})
        for test in sorted(n for n in vars(case) if n.startswith("test_") and only in ("", n)):
            suite.addTest(fixture(test))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
