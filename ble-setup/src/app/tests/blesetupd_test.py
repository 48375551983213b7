#!/usr/bin/env python3
"""End-to-end tests of blesetupd: the real program is started on generated
configuration files with the sysknot.sh stand-in first on PATH, and judged by
its exit status, its stderr lines and the stand-in's record of its calls.

Usage: blesetupd_test.py <path/to/blesetupd> <path/to/platform>
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True

BLESETUPD = None

# The daemon keeps the device's PIN in /var/run/system-state: it runs with a
# /run of its own, so that no test touches the machine's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "common", "tests"))
import private_mounts  # noqa: E402
PRIVATE_RUN = private_mounts.private_run()
PLATFORM = None

USAGE = ("Usage: blesetupd [--version] | [--help] | "
         "{[--syslog] <path/to/json/config/file>}")
BUILD = r"\d+\.[0-9a-f]{10}\.\d{6}\.\d{4}"
START = re.compile(r"\|  INFO \| Start \[0\.0\.2-" + BUILD + r"\]")
FINISH = re.compile(r"\|  INFO \| Finish \[0\.0\.2-" + BUILD + r"\]")
STATUS = "zorp-api ble-setup disconnected"
WAIT = 20  # seconds; generous for the sanitizer build


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Daemon(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="blesetupd-")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        os.symlink(os.path.join(PLATFORM, "sysknot", "sysknot.sh"), os.path.join(self.bin, "sysknot.sh"))
        # The loopback check of the controller's address runs these; the
        # machine's interfaces are not the test's to change.
        for tool in ("ip", "ifconfig"):
            path = os.path.join(self.bin, tool)
            with open(path, "w") as out:
                out.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        # A controller address where nothing listens: the daemon keeps
        # trying and never reaches another test's controller.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.ctrl_port = probe.getsockname()[1]
        self.sysknot_log = os.path.join(self.dir, "sysknot.log")
        self.stderr_path = os.path.join(self.dir, "stderr")
        self.config_path = os.path.join(self.dir, "blesetupd.json")
        self.env = dict(os.environ, PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                        SYSKNOT_LOG=self.sysknot_log)
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def config(self, **edits):
        document = {
            "bluetooth": {
                "ctrl": {"host": "127.0.0.1", "port": self.ctrl_port},
                "adv": {"tx-pow": 0, "interval": 160, "channel-map": [37, 38, 39],
                        "data": {"module": {"name": "generic", "cfg": {}}}},
                "gatts": {"service": "01234567-89ab-cdef-0123-456789abcdef"},
                "conn": {"max-cnt": 1}},
            "service": {"client-credentials-exe": os.path.join(PLATFORM, "client-credentials", "client-credentials"),
                        "max-process-cnt-per-client": 2},
            "log": {"level": "info"}}
        for path, value in edits.items():
            keys = path.split("__")
            node = document
            for key in keys[:-1]:
                node = node[key]
            if value is None:
                node.pop(keys[-1], None)
            else:
                node[keys[-1]] = value
        return document

    def write(self, document):
        with open(self.config_path, "w") as out:
            json.dump(document, out)

    def start(self, args=None, exit_status=None):
        env = dict(self.env)
        if exit_status is not None:
            env["SYSKNOT_EXIT"] = str(exit_status)
        self.stderr = open(self.stderr_path, "w")
        self.addCleanup(self.stderr.close)
        self.proc = subprocess.Popen(PRIVATE_RUN + [BLESETUPD] + (args if args is not None else [self.config_path]),
                                     stdout=subprocess.DEVNULL, stderr=self.stderr, env=env)

    def log(self):
        with open(self.stderr_path) as err:
            return err.read()

    def calls(self):
        try:
            with open(self.sysknot_log) as calls:
                return calls.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self, signum):
        """Sends the stop signal and expects status 1."""
        self.proc.send_signal(signum)
        self.finish()

    def finish(self):
        self.assertEqual(self.proc.wait(timeout=WAIT), 1)

    def test_command_line(self):
        rows = [([], 1, USAGE), (["--help"], 0, USAGE), (["-h"], 0, USAGE), (["-x"], 1, USAGE),
                (["--syslog"], 1, USAGE), (["a", "b"], 1, USAGE), (["--syslog", "-c"], 1, USAGE),
                (["a", "b", "c"], 1, USAGE)]
        for args, status, text in rows:
            with self.subTest(args=args):
                run = subprocess.run([BLESETUPD] + args, capture_output=True, text=True, env=self.env, timeout=WAIT)
                self.assertEqual(run.returncode, status)
                self.assertEqual(run.stderr.splitlines()[-1], text)
        run = subprocess.run([BLESETUPD, "--version"], capture_output=True, text=True, env=self.env, timeout=WAIT)
        self.assertEqual(run.returncode, 0)
        self.assertRegex(run.stderr.strip(), r"^0\.0\.2 \(" + BUILD + r"\)$")
        self.assertEqual(self.calls(), [])

    def test_configuration_table(self):
        exe_dir = os.path.join(self.dir, "exe")
        os.mkdir(exe_dir)
        plain = os.path.join(self.dir, "plain")
        with open(plain, "w") as out:
            out.write("#!/bin/sh\n")
        os.chmod(plain, 0o644)
        runnable = os.path.join(self.dir, "runnable")
        shutil.copy(plain, runnable)
        os.chmod(runnable, 0o700)
        rows = [
            ({"bluetooth": None, "service": None}, "Missing mandatory key(s) [bluetooth, service]"),
            ({"bluetooth__adv__interval": None}, "In json object [adv->bluetooth]: Missing mandatory key(s) [interval]"),
            ({"bluetooth__ctrl__port": 70000},
             "In json object [port->ctrl->bluetooth]: Can't unpack json value [70000]: Conversion is not invariant"),
            ({"bluetooth__adv__channel-map": [39, 37]},
             "In json object [channel-map->adv->bluetooth]: Can't unpack json value [[39,37]]: "
             "Conversion is not invariant"),
            ({"bluetooth__adv__channel-map": [37, 37]},
             "In json object [channel-map->adv->bluetooth]: Can't unpack json value [[37,37]]: "
             "Conversion is not invariant"),
            ({"bluetooth__adv__channel-map": []}, None),
            ({"bluetooth__adv__phy": "2M"}, None),
            ({"bluetooth__adv__phy": "LE coded"}, None),
            ({"log__level": "dbg"}, None),
            ({"log__level": "verbose"}, "In json object [log]: Unknown Log level [verbose]"),
            ({"service__client-credentials-exe": exe_dir},
             "In json object [service]: Path \"%s\" is not file" % exe_dir),
            ({"service__client-credentials-exe": plain},
             "In json object [service]: Path \"%s\" is not executable" % plain),
            ({"service__client-credentials-exe": runnable}, None),
            ({"use-hdshkStart-public-key-for-secret": 1}, "In json object [use-hdshkStart-public-key-for-secret]: "),
            ({"an-unknown-key": {"x": 1}}, None),
            ({"service__hdshk-nonce-start": 4294967296},
             "In json object [hdshk-nonce-start->service]: Can't unpack json value [4294967296]: "
             "Conversion is not invariant"),
        ]
        for edits, error in rows:
            with self.subTest(edits=edits):
                if os.path.exists(self.sysknot_log):
                    os.unlink(self.sysknot_log)
                self.write(self.config(**edits))
                self.start()
                if error is None:
                    wait_until(lambda: self.calls() == [STATUS], "the start-up status line")
                    self.stop(signal.SIGTERM)
                    self.assertEqual(self.calls(), [STATUS, STATUS])
                else:
                    self.assertEqual(self.proc.wait(timeout=WAIT), 1)
                    crash = "| ERROR | Crash: Failed to parse config file [%s]: %s" % (self.config_path, error)
                    self.assertIn(crash, self.log())
                    self.assertEqual(self.calls(), [])

    def test_reload_reads_the_file_again_and_reports_at_cancel_and_start(self):
        self.write(self.config())
        self.start()
        wait_until(lambda: self.calls() == [STATUS], "the start-up status line")
        self.assertNotIn("| DEBUG |", self.log())
        self.write(self.config(log__level="debug"))
        self.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: len(self.calls()) == 3, "the status lines of the reload")
        self.assertEqual(len(START.findall(self.log())), 2)
        self.assertEqual(len(FINISH.findall(self.log())), 1)
        self.stop(signal.SIGTERM)
        self.assertEqual(self.calls(), [STATUS] * 4)
        log = self.log()
        # Only the second pass runs at DEBUG: its cancel and finalize show.
        self.assertEqual(log.count("| DEBUG | Canceling"), 1)
        self.assertEqual(log.count("| DEBUG | Finalizing"), 1)
        self.assertEqual(len(FINISH.findall(log)), 2)

    def test_an_unknown_advertising_data_module_ends_the_daemon_before_any_status(self):
        self.write(self.config(bluetooth__adv__data__module__name="x"))
        self.start(["--syslog", self.config_path])
        self.assertEqual(self.proc.wait(timeout=WAIT), 1)
        self.assertEqual(self.calls(), [])

    def test_the_server_checks_the_loopback_interface_and_stops_with_the_daemon(self):
        self.write(self.config(log__level="debug"))
        self.start()
        wait_until(lambda: self.calls() == [STATUS], "the start-up status line")
        self.assertIn("|  INFO | BT server: Loopback interface checked/started", self.log())
        self.stop(signal.SIGTERM)
        log = self.log()
        self.assertIn("| DEBUG | BT server: Start", log)
        self.assertLess(log.index("| DEBUG | BT server: Stop"), log.index("| DEBUG | Finalizing"))

    def test_proofs_of_the_start_keys_are_warned_about_at_start_up(self):
        self.write(self.config(**{"use-hdshkStart-public-key-for-secret": True}))
        self.start()
        wait_until(lambda: self.calls() == [STATUS], "the start-up status line")
        self.assertIn("|  WARN | use-hdshkStart-public-key-for-secret is set: a user's handshake proof no longer "
                      "binds the link's key-agreement keys", self.log())
        self.stop(signal.SIGTERM)

    def test_failing_status_script_is_a_warning_only(self):
        self.write(self.config())
        self.start(exit_status=3)
        wait_until(lambda: "Failed to set BLE setup status to disconnected (rc=3)" in self.log(), "the warning")
        self.assertIn("|  WARN | Failed to set BLE setup status to disconnected (rc=3)", self.log())
        time.sleep(0.2)
        self.assertIsNone(self.proc.poll())
        self.stop(signal.SIGINT)
        self.assertEqual(self.log().count("(rc=3)"), 2)
        self.assertEqual(self.calls(), [STATUS, STATUS])


if __name__ == "__main__":
    BLESETUPD = os.path.abspath(sys.argv[1])
    PLATFORM = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
