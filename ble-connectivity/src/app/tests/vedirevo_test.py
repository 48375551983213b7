#!/usr/bin/env python3
"""End-to-end tests of vedirevo: the real program is started on generated
configuration files and judged by its exit status, its stderr lines, its
listening sockets and, with --syslog, the records a syslog receiver gets.

Usage: vedirevo_test.py <path/to/vedirevo> <path/to/sample/vedirevo.json>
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

sys.dont_write_bytecode = True  # no cache files in the source tree

from loopback import accepts, free_port

VEDIREVO = None
SAMPLE = None

USAGE = ("Usage: vedirevo [--version] | [--help] | "
         "{[--syslog] <path/to/json/config/file>}")
BUILD = r"\d+\.[0-9a-f]{10}\.\d{6}\.\d{4}"
LINE = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \| "
                  r"(ERROR| WARN| INFO|DEBUG) \| (.*)")
START = re.compile(r"Start \[(1\.1\.1-" + BUILD + r")\]")
FINISH = re.compile(r"Finish \[(1\.1\.1-" + BUILD + r")\]")
WAIT = 20  # seconds; generous for the sanitizer build


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def proc_sockets(pid):
    """(protocol, state, address, port) of every inet socket of the process."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        match = re.fullmatch(r"socket:\[(\d+)\]", target)
        if match:
            inodes.add(match.group(1))
    found = []
    for proto in ("tcp", "tcp6", "udp", "udp6"):
        with open("/proc/%d/net/%s" % (pid, proto)) as table:
            next(table)
            for row in table:
                fields = row.split()
                if fields[9] not in inodes:
                    continue
                addr_hex, port_hex = fields[1].split(":")
                raw = bytes.fromhex(addr_hex)
                if len(raw) == 4:
                    address = socket.inet_ntop(socket.AF_INET, raw[::-1])
                else:
                    words = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
                    address = socket.inet_ntop(socket.AF_INET6, words)
                found.append((proto, fields[3], address, int(port_hex, 16)))
    return found


class Run:
    """One vedirevo process with its stderr in a file."""

    def __init__(self, args, prefix=()):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(list(prefix) + [VEDIREVO] + list(args),
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=self.stderr)

    def text(self):
        # A description of our own: seeking the shared one would move the
        # offset the running daemon writes at.
        with open("/proc/self/fd/%d" % self.stderr.fileno(), "rb") as own:
            return own.read().decode()

    def lines(self):
        return self.text().splitlines()

    def messages(self):
        """(label, message) of each stderr line, checking the line format."""
        result = []
        for line in self.lines():
            match = LINE.fullmatch(line)
            if not match:
                raise AssertionError("malformed log line: %r" % line)
            result.append((match.group(1).strip(), match.group(2)))
        return result

    def signal(self, number):
        self.proc.send_signal(number)

    def wait(self):
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("still running %d s after the wait began; its log ends:\n%s"
                                 % (WAIT, self.text()[-3000:])) from None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()


def can_unshare_mounts():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private",
                            "true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
    return probe.returncode == 0


def in_order(expected, messages):
    """Whether the expected messages occur in this order among the others."""
    rest = iter(messages)
    return all(any(item == seen for seen in rest) for item in expected)


class VedirevoTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vedirevo_test.")
        self.config_path = os.path.join(self.dir, "vedirevo.json")
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_config(self, port, level, **patch):
        with open(SAMPLE) as sample:
            config = json.load(sample)
        config["api-server"]["port"] = port
        config["log"]["level"] = level
        config["storage"]["path"] = os.path.join(self.dir, "storage.json")
        config.update(patch)
        with open(self.config_path + ".new", "w") as out:
            json.dump(config, out)
        os.replace(self.config_path + ".new", self.config_path)

    def start(self, *args, prefix=()):
        run = Run(args or [self.config_path], prefix)
        self.runs.append(run)
        return run

    def start_listening(self, port, *args, prefix=()):
        run = self.start(*args, prefix=prefix)
        wait_until(lambda: accepts(port) or run.proc.poll() is not None,
                   "port %d" % port)
        self.assertIsNone(run.proc.poll(), run.text())
        return run

    def test_command_lines_give_status_and_text_without_a_pass(self):
        missing = os.path.join(self.dir, "missing.json")
        rows = [
            ([], 1, re.escape(USAGE)),
            (["a", "b", "c"], 1, re.escape(USAGE)),
            (["--version"], 0, r"1\.1\.1 \(" + BUILD + r"\)"),
            (["--help"], 0, re.escape(USAGE)),
            (["-h"], 0, re.escape(USAGE)),
            (["--syslog"], 1, re.escape(USAGE)),
            (["-x"], 1, re.escape(USAGE)),
            (["--syslog", "-config.json"], 1, re.escape(USAGE)),
            (["config.json", "config.json"], 1, re.escape(USAGE)),
            (["--version", "config.json"], 1, re.escape(USAGE)),
        ]
        for args, status, text in rows:
            with self.subTest(args=args):
                run = self.start(*args) if args else Run([])
                if not args:
                    self.runs.append(run)
                self.assertEqual(status, run.wait())
                self.assertRegex(run.text(), "^" + text + "\n$")

        # A configuration that cannot be read ends the first pass as a crash;
        # so does one whose driver settings nest a million levels.
        self.write_config(free_port(), "info")
        with open(self.config_path) as f:
            config = json.load(f)
        iface = next(iter(config["bluetooth"]["ifaces"].values()))
        iface["driver"]["cfg"] = "NEST"
        deep = os.path.join(self.dir, "deep.json")
        with open(deep, "w") as f:
            f.write(json.dumps(config).replace('"NEST"', "[" * 1000000 + "]" * 1000000))
        for path, error in ((missing, "Failed to open file [%s]" % missing),
                            (deep, "JSON nests deeper than 256 levels")):
            with self.subTest(config=path):
                run = self.start(path)
                self.assertEqual(1, run.wait())
                messages = run.messages()
                self.assertRegex(messages[0][1], START)
                self.assertEqual(
                    [("ERROR", "Crash: Failed to parse config file [%s]: %s" % (path, error))],
                    messages[1:])

    def test_level_none_still_writes_the_first_start_line(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number):
                port = free_port()
                self.write_config(port, "NONE")
                run = self.start_listening(port)
                run.signal(number)
                self.assertEqual(1, run.wait())
                messages = run.messages()
                self.assertEqual(1, len(messages), messages)
                self.assertEqual("INFO", messages[0][0])
                self.assertRegex(messages[0][1], "^" + START.pattern + "$")

    def test_listens_on_loopback_only_and_sigterm_finishes_with_status_1(self):
        port = free_port()
        self.write_config(port, "debug")
        run = self.start_listening(port)
        # The probe that found the port open is a client too: the daemon
        # accepts it (it may still wait in the backlog), sees its end and
        # closes its socket.
        listening = [("tcp", "0A", "127.0.0.1", port)]
        wait_until(lambda: "]: Switch state to [Shutdown]" in run.text()
                   and proc_sockets(run.proc.pid) == listening, "the probe's socket to close")
        self.assertEqual(listening, proc_sockets(run.proc.pid))
        run.signal(signal.SIGTERM)
        self.assertEqual(1, run.wait())
        messages = run.messages()
        identity = START.fullmatch(messages[0][1]).group(1)
        self.assertTrue(in_order([("INFO", "Start [%s]" % identity),
                                  ("DEBUG", "Got signal: 15"),
                                  ("DEBUG", "Canceling"),
                                  ("DEBUG", "Finalizing")], messages),
                        messages)
        self.assertEqual(("INFO", "Finish [%s]" % identity), messages[-1])

    def reload_and_stop(self, first_level, second_level):
        """Runs a pass on one port and level, reloads onto another port and
        level, stops; returns the messages and the run's identity."""
        first, second = free_port(), free_port()
        self.write_config(first, first_level)
        run = self.start_listening(first)
        self.write_config(second, second_level)
        run.signal(signal.SIGHUP)
        wait_until(lambda: accepts(second), "port %d after reload" % second)
        self.assertFalse(accepts(first))
        run.signal(signal.SIGTERM)
        self.assertEqual(1, run.wait())
        messages = run.messages()
        return messages, START.fullmatch(messages[0][1]).group(1)

    def test_sighup_rereads_the_configuration(self):
        messages, identity = self.reload_and_stop("info", "debug")
        # Level info hid the first pass's debug lines; the new level shows
        # them.
        first_pass = messages[:messages.index(("INFO", "Finish [%s]" % identity)) + 1]
        self.assertNotIn("DEBUG", [label for label, _ in first_pass])
        self.assertTrue(in_order([("INFO", "Start [%s]" % identity),
                                  ("INFO", "Finish [%s]" % identity),
                                  ("INFO", "Start [%s]" % identity),
                                  ("DEBUG", "Got signal: 15"),
                                  ("DEBUG", "Canceling"),
                                  ("DEBUG", "Finalizing"),
                                  ("INFO", "Finish [%s]" % identity)],
                                 messages), messages)

    def test_later_passes_start_under_the_previous_level(self):
        messages, identity = self.reload_and_stop("NONE", "debug")
        # Only the very first Start line precedes any configuration; the
        # second pass starts under NONE and logs once its own level is read.
        self.assertEqual(1, [text for _, text in messages].count(
            "Start [%s]" % identity), messages)
        self.assertIn(("DEBUG", "Got signal: 15"), messages)
        self.assertEqual(("INFO", "Finish [%s]" % identity), messages[-1])

    def test_sighup_pairs_across_reloads_never_end_the_daemon(self):
        # The second signal of each pair lands at a different point of the
        # reload the first one started, between passes among them.
        port = free_port()
        self.write_config(port, "info")
        run = self.start_listening(port)
        # Each reload opens the radio again, which takes its time on a loaded
        # machine: go on until enough reloads were seen, not for a fixed time.
        deadline = time.monotonic() + 120
        pairs = 0
        while time.monotonic() < deadline and run.proc.poll() is None:
            if pairs % 50 == 49 and pairs > 100 and self.count_starts(run) > 60:
                break
            run.signal(signal.SIGHUP)
            gap_end = time.perf_counter() + (pairs % 30) * 0.00005
            while time.perf_counter() < gap_end:
                pass
            run.signal(signal.SIGHUP)
            pairs += 1
            time.sleep(0.001)
        self.assertIsNone(run.proc.poll(), "ended after %d pairs:\n%s" % (pairs, run.text()[-2000:]))
        self.assertGreater(pairs, 100)
        wait_until(lambda: accepts(port), "port %d after the reloads" % port)
        run.signal(signal.SIGTERM)
        self.assertEqual(1, run.wait())
        messages = run.messages()
        identity = START.fullmatch(messages[0][1]).group(1)
        passes = [text for _, text in messages
                  if text in ("Start [%s]" % identity, "Finish [%s]" % identity)]
        # Every reload ended with a Start line; the last pass finished.
        self.assertGreater(len(passes), 2 * 50)
        self.assertEqual(["Start [%s]" % identity, "Finish [%s]" % identity] * (len(passes) // 2), passes)
        # The radio's own start-up lines ("Driver: ...") are the device
        # layer's and judged by its tests; the reloads themselves log no error.
        self.assertFalse([m for m in messages if m[0] == "ERROR" and not m[1].startswith("Driver: ")],
                         messages[-10:])

    @staticmethod
    def count_starts(run):
        messages = run.messages()
        return sum(1 for _, text in messages if messages and text == messages[0][1])

    def bluetooth_section(self, names, driver="bluetopia"):
        """The sample's interface under each of the names, in that order."""
        with open(SAMPLE) as sample:
            iface = json.load(sample)["bluetooth"]["ifaces"]["hci0"]
        iface["driver"]["name"] = driver
        return {"ifaces": {name: iface for name in names}, "default-iface": names[-1]}

    def test_radio_opens_at_start_up_closes_on_sigterm_and_opens_again_on_sighup(self):
        port = free_port()
        self.write_config(port, "debug")
        run = self.start_listening(port)
        opened = "Driver: bluetopia: [BTPIA] Initialised"
        wait_until(lambda: run.text().count(opened) == 1, "the radio")
        run.signal(signal.SIGHUP)
        wait_until(lambda: run.text().count(opened) == 2, "the radio after the reload")
        run.signal(signal.SIGTERM)
        self.assertEqual(1, run.wait())
        messages = run.messages()
        identity = START.fullmatch(messages[0][1]).group(1)
        closed = ("INFO", "Driver: bluetopia: [BTPIA] Deinitialised")
        self.assertEqual(2, messages.count(closed))
        self.assertTrue(in_order([("INFO", "Start [%s]" % identity),
                                  ("DEBUG", "Canceling"), closed,
                                  ("INFO", "Finish [%s]" % identity),
                                  ("INFO", "Start [%s]" % identity),
                                  ("DEBUG", "Got signal: 15"),
                                  ("DEBUG", "Canceling"), closed,
                                  ("DEBUG", "Finalizing"),
                                  ("INFO", "Finish [%s]" % identity)], messages), messages)

    def test_unknown_driver_ends_start_up(self):
        port = free_port()
        self.write_config(port, "info", bluetooth=self.bluetooth_section(["hci0"], driver="nosuch"))
        run = self.start()
        self.assertEqual(1, run.wait())
        self.assertIn(("ERROR", "Crash: Failed to create Bluetooth interface [hci0]: "
                                "Can't create driver [nosuch]"), run.messages())

    def test_interfaces_are_built_in_name_order(self):
        # hci1 comes first in the file: the first one built names hci0.
        port = free_port()
        self.write_config(port, "info", bluetooth=self.bluetooth_section(["hci1", "hci0"], driver="nosuch"))
        run = self.start()
        self.assertEqual(1, run.wait())
        self.assertIn(("ERROR", "Crash: Failed to create Bluetooth interface [hci0]: "
                                "Can't create driver [nosuch]"), run.messages())
        # Both radios open, each with its own driver.
        self.write_config(port, "debug", bluetooth=self.bluetooth_section(["hci1", "hci0"]))
        run = self.start_listening(port)
        run.signal(signal.SIGTERM)
        self.assertEqual(1, run.wait())
        workers = {text for _, text in run.messages() if text.endswith(": Start worker thread")}
        self.assertEqual({"Driver: bluetopia@hci0: Start worker thread",
                          "Driver: bluetopia@hci1: Start worker thread"}, workers)

    def test_invalid_configuration_on_reload_ends_with_status_1(self):
        port = free_port()
        self.write_config(port, "info")
        run = self.start_listening(port)
        self.write_config(port, "info", **{"api-server": {"port": 70000}})
        run.signal(signal.SIGHUP)
        self.assertEqual(1, run.wait())
        messages = run.messages()
        identity = START.fullmatch(messages[0][1]).group(1)
        self.assertTrue(in_order([("INFO", "Finish [%s]" % identity),
                                  ("INFO", "Start [%s]" % identity)],
                                 messages), messages)
        # The crash ends the process: no shutdown steps, no Finish line.
        self.assertEqual(
            ("ERROR", "Crash: Failed to parse config file [%s]: In json object "
             "[port->api-server]: Can't unpack json value [70000]: "
             "Conversion is not invariant" % self.config_path), messages[-1])
        self.assertEqual(("INFO", "Start [%s]" % identity), messages[-2])

    def test_port_held_by_another_socket_ends_start_up(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            self.write_config(port, "debug")
            run = self.start()
            self.assertEqual(1, run.wait())
        messages = run.messages()
        self.assertRegex(messages[0][1], START)
        self.assertEqual(2, len(messages), messages)
        self.assertEqual("ERROR", messages[1][0])
        self.assertRegex(messages[1][1], r"^Crash: bind: ")

    @unittest.skipUnless(can_unshare_mounts(),
                         "needs a private mount namespace (root)")
    def test_syslog_gets_the_lines_and_the_crash_of_a_bad_reload(self):
        # The daemon runs in a private mount namespace whose /dev holds the
        # usual character devices and, as "log", this test's socket.
        dev = os.path.join(self.dir, "dev")
        os.mkdir(dev)
        for name in ("null", "zero", "random", "urandom"):
            open(os.path.join(dev, name), "w").close()
        receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(receiver.close)
        receiver.bind(os.path.join(dev, "log"))
        receiver.settimeout(WAIT)
        script = ('for n in null zero random urandom; do '
                  'mount --bind /dev/$n "$1/$n" || exit 90; done; '
                  'mount --rbind "$1" /dev || exit 91; shift; exec "$@"')
        prefix = ["unshare", "-m", "--propagation", "private",
                  "sh", "-c", script, "sh", dev]

        port = free_port()
        self.write_config(port, "debug")
        # unshare and sh exec in turn, so the daemon keeps the process id.
        run = self.start_listening(port, "--syslog", self.config_path,
                                   prefix=prefix)
        records = []

        def receive_until(pattern):
            while True:
                record = receiver.recv(65536).decode()
                records.append(record)
                if re.search(pattern, record):
                    return

        tag = r"vedirevo\[%d\]: " % run.proc.pid
        receive_until(tag + START.pattern)
        self.write_config(port, "debug", storage={"path": ""})
        run.signal(signal.SIGHUP)
        receive_until(tag + "Crash: ")
        self.assertEqual(1, run.wait())
        self.assertEqual("", run.text())

        # <facility daemon (24) + priority>, syslog's own stamp, then ours.
        shape = re.compile(r"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d " + tag +
                           r"(.*?)\n?")
        parsed = []
        for record in records:
            match = shape.fullmatch(record)
            self.assertIsNotNone(match, record)
            parsed.append((int(match.group(1)), match.group(2)))
        identity = START.fullmatch(parsed[0][1]).group(1)
        self.assertEqual((27, "Crash: Failed to parse config file [%s]: In "
                          "json object [storage]: Invalid storage path: "
                          "Empty" % self.config_path), parsed[-1])
        self.assertTrue(in_order([
            (30, "Start [%s]" % identity),
            (31, "Got signal: 1"),
            (31, "Canceling"),
            (31, "Finalizing"),
            (30, "Finish [%s]" % identity),
            (30, "Start [%s]" % identity),
        ], parsed), parsed)


if __name__ == "__main__":
    VEDIREVO = os.path.abspath(sys.argv[1])
    SAMPLE = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
