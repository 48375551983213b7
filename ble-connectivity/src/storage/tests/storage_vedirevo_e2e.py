#!/usr/bin/env python3
"""The storage inside the real vedirevo: it loads at every start-up pass
(falling back to the bak path, keeping unreadable files aside), the daemon
serves with whatever could be loaded, and an unchanged storage is not
rewritten at shutdown.

usage: storage_vedirevo_e2e.py <vedirevo> <sample vedirevo.json>
"""

import json
import os
import re
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree

import e2e_support
from e2e_support import LOG_LINE, Failure, check, matches, run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "tests"))
from loopback import accepts, free_port  # noqa: E402

VEDIREVO = os.path.abspath(sys.argv[1])
SAMPLE = os.path.abspath(sys.argv[2])
WAIT = 20  # seconds; generous for the sanitizer build


def wait_until(condition, what):
    e2e_support.wait_until(condition, what, WAIT)


class Daemon:
    def __init__(self, workdir, storage_path):
        with open(SAMPLE) as f:
            config = json.load(f)
        self.port = free_port()
        config["api-server"]["port"] = self.port
        config["storage"] = {"path": storage_path}
        self.config_path = os.path.join(workdir, "vedirevo.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.stderr_path = os.path.join(workdir, "vedirevo.stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([VEDIREVO, self.config_path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr, cwd=workdir)

    def lines(self):
        with open(self.stderr_path, "rb") as f:
            text = f.read().decode(errors="replace")
        out = []
        for raw in text.splitlines():
            m = LOG_LINE.match(raw)
            if m:
                out.append((m.group(1).strip(), m.group(2)))
        return out

    def storage_lines(self):
        return [l for l in self.lines() if "storage" in l[1]]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("vedirevo did not end on SIGTERM")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()


GOOD = '{"birth":1600000000,"revision":3,"stamp":"x","users":{"from-bak":null}}'
# A reservation whose context nests 150,000 levels: refused, not recursed into.
DEEP = ('{"users":{"u":{"bt-ifaces":{"hci0":{"reservations":{"1":{"type":"connection","context":'
        + "[" * 150000 + "]" * 150000 + "}}}}}}}")


def test_loading_at_start_up(workdir):
    rows = [
        # (name, path content, bak content, [(level, regex)], files left afterwards)
        ("nothing stored yet", None, None,
         [("WARN", 'Can\'t find storage "P" nor "B", new one will be created on request')], {}),
        ("unreadable path, good bak", "{oops", GOOD,
         [("WARN", 'Failed to load storage from "P" \\[Failed to load "P": .+\\], let\'s try to load "B"')],
         {"s.json": "{oops", "s.json.bak": GOOD}),
        ("both unreadable", "", "[",
         [("WARN", 'Failed to load storage from "P" \\[Failed to load "P": .+\\], let\'s try to load "B"'),
          ("ERROR", 'Failed to load storage from "B" \\[Failed to load "B": .+\\], new one will be created on request'),
          ("WARN", 'Unreadable storage "P" kept as "P\\.unreadable\\.\\d+"'),
          ("WARN", 'Unreadable storage "B" kept as "B\\.unreadable\\.\\d+"')],
         {"s.json.unreadable.*": "", "s.json.bak.unreadable.*": "["}),
        ("nesting too deep", DEEP, None,
         [("ERROR", 'Failed to load storage from "P" \\[Failed to load "P": JSON nests deeper than 256 levels\\], '
                    'new one will be created on request'),
          ("WARN", 'Unreadable storage "P" kept as "P\\.unreadable\\.\\d+"')],
         {"s.json.unreadable.*": DEEP}),
    ]
    for i, (name, path_content, bak_content, expected, files) in enumerate(rows):
        sub = os.path.join(workdir, "row-%d" % i)
        data = os.path.join(sub, "data")
        os.makedirs(data)
        path = os.path.join(data, "s.json")
        bak = path + ".bak"
        for file, content in ((path, path_content), (bak, bak_content)):
            if content is not None:
                with open(file, "w") as f:
                    f.write(content)
        daemon = Daemon(sub, path)
        try:
            wait_until(lambda: accepts(daemon.port), name + ": daemon serving")
            status = daemon.stop()
            check(status == 1, name + ": exit status %s" % status)
            lines = daemon.storage_lines()
            check(matches(lines, expected, {'"P': '"' + path, '"B': '"' + bak}), name + ": storage lines %r" % lines)
            check(any(l[0] == "INFO" and l[1].startswith("Finish [") for l in daemon.lines()),
                  name + ": no Finish line")
            left = {}
            for entry in os.listdir(data):
                key = re.sub(r"\.unreadable\.\d+$", ".unreadable.*", entry)
                with open(os.path.join(data, entry)) as f:
                    left[key] = f.read()
            check(left == files, name + ": files afterwards %r" % left)
        finally:
            daemon.close()


def test_every_pass_loads_again(workdir):
    path = os.path.join(workdir, "s.json")
    daemon = Daemon(workdir, path)
    try:
        # The daemon listens before it loads its storage: the first pass's
        # load is seen by its line about the missing file, and only then is
        # the file for the next pass written.
        wait_until(lambda: any("Can't find storage" in l[1] for l in daemon.storage_lines()), "first load")
        wait_until(lambda: accepts(daemon.port), "daemon serving")
        with open(path, "w") as f:
            f.write("[")  # what the next pass finds
        daemon.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: any(l[0] == "ERROR" for l in daemon.storage_lines()), "second load")
        wait_until(lambda: accepts(daemon.port), "daemon serving again")
        check(daemon.stop() == 1, "exit status")
        lines = daemon.storage_lines()[1:]
        check(len(lines) == 2 and lines[0][0] == "ERROR" and lines[1][0] == "WARN"
              and "kept as" in lines[1][1], "lines %r" % lines)
        check(not os.path.exists(path), "unreadable file not kept aside")
    finally:
        daemon.close()


TESTS = [test_loading_at_start_up, test_every_pass_loads_again]


if __name__ == "__main__":
    sys.exit(run(TESTS))
