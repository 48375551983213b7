#!/usr/bin/env python3
"""End-to-end tests of the storage file through storage_probe, a small program
around qorv::Storage on a real io_context: real files in temporary folders,
real timers, a real preserver process, syslog and kill -9.

usage: storage_e2e.py <storage_probe> [test-name-substring]
"""

import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
import time

from e2e_support import LOG_LINE, Failure, check, matches, run, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "common", "tests"))
import strace_log  # noqa: E402

PROBE = os.path.abspath(sys.argv[1])
ONLY = sys.argv[2] if len(sys.argv) > 2 else ""
STAMP = "1.1.1.probe"

class Probe:
    """One storage_probe process; killed on every path out of a test."""

    def __init__(self, workdir, path, bak, preserver="", options=(), wrapper=(), env=None):
        self.stderr_path = os.path.join(workdir, "probe-%d.stderr" % random.randrange(1 << 30))
        self.stderr = open(self.stderr_path, "wb")
        cmd = list(wrapper) + [PROBE] + list(options) + [path, bak, preserver]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, cwd=workdir, env=env)
        self.buffer = b""

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def answer(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            check(left > 0, "no answer from the probe")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                check(chunk, "probe ended: " + self.log_text())
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def cmd(self, line):
        self.send(line)
        return self.answer()

    def quit(self, timeout=15.0):
        self.send("quit")
        return self.wait(timeout)

    def wait(self, timeout=15.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("probe did not end")

    def log_text(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def log_lines(self):
        lines = []
        for raw in self.log_text().splitlines():
            m = LOG_LINE.match(raw)
            check(m, "not a log line: %r" % raw)
            lines.append((m.group(1).strip(), m.group(2)))
        return lines

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass
        self.stderr.close()


def read_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode())


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def canonical_by_jq(path):
    """The file is exactly what jq -cS makes of it: compact, keys sorted (-j:
    the file has no final line break either)."""
    jq = subprocess.run(["jq", "-jcS", ".", path], stdout=subprocess.PIPE, check=True)
    cmp = subprocess.run(["cmp", "-", path], input=jq.stdout, stdout=subprocess.DEVNULL)
    return cmp.returncode == 0


def revision_and_mtime(path):
    try:
        st = os.stat(path)
        return read_json(path)["revision"], st.st_mtime_ns / 1e9
    except (FileNotFoundError, ValueError):
        return None, None


def wait_for_revision(path, revision, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rev, mtime = revision_and_mtime(path)
        if rev is not None and rev >= revision:
            return rev, mtime
        time.sleep(0.01)
    raise Failure("revision %d not written within %.1f s" % (revision, timeout))


def script(workdir, name, body):
    path = os.path.join(workdir, name)
    write(path, "#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


# ---------------------------------------------------------------- round trip

ROUND_TRIP_FILE = {
    "birth": 1600000000,
    "revision": 4,
    "stamp": "0.9.0.old",
    "ignored": True,
    "users": {
        "keeper": {"bt-ifaces": {"hci0": {"reservations": {
            "1": {"type": "connection", "addr": "aa:bb:cc:dd:ee:ff", "context": {"z": 1, "a": [2, 1]}},
            "2": {"type": "advertiser", "addr": "C0:00:00:00:00:01", "addr-type": "random"},
            "3": {"type": "scanner", "addr-type": "odd"},
            "007": {"type": "connection"},
            "-1": {"type": "connection"},
            "70000": {"type": "connection"},
            "x1": {"type": "connection"},
            "5abc": {"type": "connection"},
            "9": {},
            "10": {"type": "advertiser", "context": None},
        }}, "hci1": {"reservations": {}}}},
        "plain": {"something": "else"},
    },
}

ROUND_TRIP_EXPECTED_USERS = {
    "keeper": {"bt-ifaces": {"hci0": {"reservations": {
        "1": {"addr": "AA:BB:CC:DD:EE:FF", "addr-type": "public", "context": {"a": [2, 1], "z": 1},
              "type": "connection"},
        "2": {"addr": "C0:00:00:00:00:01", "addr-type": "random", "type": "advertiser"},
        "3": {"addr-type": "odd", "type": "scanner"},
        "5": {"type": "connection"},
        "7": {"type": "connection"},
        "10": {"type": "advertiser"},
        "4": {"context": "new", "type": "connection"},
    }}, "hci1": None}},
    "plain": None,
}


def test_round_trip(workdir):
    rows = [
        # (name, file content or None, expected revision, birth: number or "now")
        ("kept, dropped and normalised entries", ROUND_TRIP_FILE, 5, 1600000000),
        ("content never written before", dict(ROUND_TRIP_FILE, revision=0, birth=0), 1, "now"),
    ]
    for name, content, revision, birth in rows:
        path = os.path.join(workdir, "rt.json")
        bak = path + ".bak"
        write(path, json.dumps(content, indent=2))
        probe = Probe(workdir, path, bak)
        try:
            before = int(time.time())
            check(probe.cmd("add keeper hci0 2 - - \"new\"") == "id 4", name + ": next free identifier")
            wait_for_revision(path, revision, 5)
            check(canonical_by_jq(path), name + ": file is not compact sorted JSON")
            data = read_json(path)
            check(sorted(data) == ["birth", "revision", "stamp", "users"], name + ": keys %s" % sorted(data))
            check(data["users"] == ROUND_TRIP_EXPECTED_USERS, name + ": users %s" % json.dumps(data["users"]))
            check(data["revision"] == revision, name + ": revision %s" % data["revision"])
            check(data["stamp"] == STAMP, name + ": stamp")
            if birth == "now":
                check(before <= data["birth"] <= int(time.time()) + 1, name + ": birth %s" % data["birth"])
            else:
                check(data["birth"] == birth, name + ": birth kept")
            check(not os.path.exists(bak), name + ": bak path left behind")
            check(probe.quit() == 0, name + ": exit status")
            check(read_json(path)["revision"] == revision, name + ": final save without change wrote")
        finally:
            probe.close()


# ---------------------------------------------------------------- throttle

def test_throttle_and_coalesce(workdir):
    """The real delays: one write about 1 s after a burst, the next one no
    sooner than 5 s after the previous write ended."""
    path = os.path.join(workdir, "th.json")
    probe = Probe(workdir, path, path + ".bak")
    try:
        # The burst goes in at once: separate sends may lie further apart
        # than the delay on a slow machine.
        t0 = time.time()
        for n in range(3):
            probe.send("add u hci0 2 - - %d" % n)
        for n in range(3):
            check(probe.answer().startswith("id "), "burst: add %d" % n)
        rev, first = wait_for_revision(path, 1, 20)
        check(rev == 1, "burst made more than one write")
        # Lower bounds show the delays; upper ones only that nothing is
        # wildly late, with room for a slow, loaded machine.
        check(0.8 <= first - t0 <= 10.0, "first write %.2f s after the change" % (first - t0))
        check(len(read_json(path)["users"]["u"]["bt-ifaces"]["hci0"]["reservations"]) == 3, "burst content")

        time.sleep(max(0.0, first + 2.0 - time.time()))
        changed = time.time()
        probe.cmd("add u hci0 2 - - 3")
        rev, second = wait_for_revision(path, 2, 30)
        check(rev == 2, "one write for one change")
        # Due at the later of: 5 s after the first write, 1 s after the change
        # (the sleep above may have ended late).
        due = max(first + 5.0, changed + 1.0)
        check(second - first >= 4.9, "second write %.2f s after the first" % (second - first))
        check(second - changed >= 0.9, "second write only %.2f s after its change" % (second - changed))
        check(second - due <= 10.0, "second write late: %.2f s after it was due" % (second - due))
        check(probe.quit() == 0, "exit status")
        check(read_json(path)["revision"] == 2, "final save without change wrote")
    finally:
        probe.close()

    # A change undone before the save writes nothing.
    probe = Probe(workdir, path, path + ".bak")
    try:
        mtime = os.stat(path).st_mtime_ns
        probe.send("add u hci0 2 - - 9")
        probe.send("del u hci0 5")
        check(probe.answer() == "id 5", "undo: add")
        check(probe.answer() == "ok", "undo: del")
        time.sleep(1.6)
        check(os.stat(path).st_mtime_ns == mtime, "undone change was written")
        check(probe.quit() == 0, "undo: exit status")
        check(read_json(path)["revision"] == 2 and os.stat(path).st_mtime_ns == mtime, "undo: final save wrote")
    finally:
        probe.close()


# ---------------------------------------------------------------- load fallback

GOOD = '{"users":{"from-%s":{"bt-ifaces":{"hci0":{"reservations":{"1":{"type":"connection"}}}}}},"revision":3}'


def test_load_fallback(workdir):
    invariant = "Can't unpack json value [%s]: Conversion is not invariant"
    rows = [
        # (name, path content, bak content, [(level, regex)], users)
        ("neither file exists", None, None,
         [("WARN", 'Can\'t find storage "P" nor "B", new one will be created on request')], None),
        ("path missing, bak path good", None, GOOD % "bak",
         [("WARN", 'Can\'t find storage "P", let\'s try to load "B"')], ["from-bak"]),
        ("invalid JSON with a good bak", "{\"users\": {", GOOD % "bak",
         [("WARN", 'Failed to load storage from "P" \\[Failed to load "P": .+\\], let\'s try to load "B"')],
         ["from-bak"]),
        ("empty file with a good bak", "", GOOD % "bak",
         [("WARN", 'Failed to load storage from "P" \\[Failed to load "P": .+\\], let\'s try to load "B"')],
         ["from-bak"]),
        ("revision minus one, no bak", '{"users":{"x":null},"revision":-1}', None,
         [("ERROR", 'Failed to load storage from "P" \\[Failed to load "P": In json object \\[revision\\]: '
           + re.escape(invariant % "-1") + '\\], new one will be created on request'),
          ("WARN", 'Unreadable storage "P" kept as "P\\.unreadable\\.\\d+"')], None),
        ("revision one and a half, good bak", '{"revision":1.5}', GOOD % "bak",
         [("WARN", 'Failed to load storage from "P" \\[Failed to load "P": In json object \\[revision\\]: '
           + re.escape(invariant % "1.5") + '\\], let\'s try to load "B"')], ["from-bak"]),
        ("a JSON array", "[1,2,3]", None, [], None),
        ("a JSON number with text after it", "42 trailing", None, [], None),
        ("good path wins over a good bak", GOOD % "path", GOOD % "bak", [], ["from-path"]),
        ("both files bad", "{", "[1,",
         [("WARN", 'Failed to load storage from "P" \\[Failed to load "P": .+\\], let\'s try to load "B"'),
          ("ERROR", 'Failed to load storage from "B" \\[Failed to load "B": .+\\], new one will be created on request'),
          ("WARN", 'Unreadable storage "P" kept as "P\\.unreadable\\.\\d+"'),
          ("WARN", 'Unreadable storage "B" kept as "B\\.unreadable\\.\\d+"')], None),
        ("path missing, bak bad", None, '{"users":7}',
         [("WARN", 'Can\'t find storage "P", let\'s try to load "B"'),
          ("ERROR", 'Failed to load storage from "B" \\[Failed to load "B": .+\\], new one will be created on request'),
          ("WARN", 'Unreadable storage "B" kept as "B\\.unreadable\\.\\d+"')], None),
    ]
    for i, (name, path_content, bak_content, expected, users) in enumerate(rows):
        sub = os.path.join(workdir, "load-%d" % i)
        os.mkdir(sub)
        path = os.path.join(sub, "s.json")
        bak = os.path.join(sub, "s.bak")
        if path_content is not None:
            write(path, path_content)
        if bak_content is not None:
            write(bak, bak_content)
        probe = Probe(sub, path, bak)
        try:
            data = json.loads(probe.cmd("dump"))
            check(probe.quit() == 0, name + ": exit status")
            lines = probe.log_lines()
            check(matches(lines, expected, {'"P': '"' + path, '"B': '"' + bak}), name + ": log lines %r" % lines)
            got = sorted(data["users"]) if "users" in data else None
            check(got == users, name + ": users %r" % got)
            check(data["stamp"] == STAMP, name + ": stamp")
            # Nothing loaded, nothing changed: the files stay as they were.
            if path_content is not None and not any(l[0] == "ERROR" for l in lines):
                with open(path) as f:
                    check(f.read() == path_content, name + ": path rewritten")
            for kept in [f for f in os.listdir(sub) if ".unreadable." in f]:
                original = path_content if kept.startswith("s.json") else bak_content
                with open(os.path.join(sub, kept)) as f:
                    check(f.read() == original, name + ": kept file differs")
        finally:
            probe.close()


# ---------------------------------------------------------------- unreadable records

def test_unreadable_records_are_skipped_and_kept_aside(workdir):
    content = json.dumps({"revision": 3, "users": {
        "u": {"bt-ifaces": {"hci0": {"reservations": {
            "007": {"type": "connection", "context": "zeros"},
            "5abc": {"type": "advertiser", "context": "text after"},
            "-1": {"type": "connection", "context": "would wrap"},
            "2": {"type": 7, "context": "unreadable"},
            "3": {"type": "connection", "context": "plain"},
        }}}},
        "v": {"bt-ifaces": 3},
        "w": {"bt-ifaces": {"hci0": {"reservations": {"1": {"addr": "not a MAC"}}}}},
    }}, sort_keys=True)
    path = os.path.join(workdir, "s.json")
    bak = path + ".bak"
    write(path, content)
    probe = Probe(workdir, path, bak)
    try:
        data = json.loads(probe.cmd("dump"))
        reservations = data["users"]["u"]["bt-ifaces"]["hci0"]["reservations"]
        # Key -> identifier as the file format has it; "-1" is refused.
        check({k: v["context"] for k, v in reservations.items()} ==
              {"3": "plain", "5": "text after", "7": "zeros"}, "loaded %r" % reservations)
        check(sorted(data["users"]) == ["u", "w"], "users %r" % sorted(data["users"]))
        check(data["users"]["w"] == {"bt-ifaces": {"hci0": None}}, "user w %r" % data["users"]["w"])
        check(probe.quit() == 0, "exit status")
        skipped = 'Skipped unreadable record of storage "P" \\[In json object \\[%s\\]: .+\\]'
        expected = [
            ("WARN", skipped % "type->2->reservations->hci0->bt-ifaces->u->users"),
            ("WARN", skipped % "bt-ifaces->v->users"),
            ("WARN", skipped % "addr->1->reservations->hci0->bt-ifaces->w->users"),
            ("WARN", 'Storage "P" with unreadable records copied to "P\\.unreadable\\.\\d+"'),
        ]
        lines = probe.log_lines()
        check(matches(lines, expected, {'"P': '"' + path}), "log lines %r" % lines)
        kept = [f for f in os.listdir(workdir) if f.startswith("s.json.unreadable.")]
        check(len(kept) == 1, "kept %r" % kept)
        with open(os.path.join(workdir, kept[0])) as f:
            check(f.read() == content, "the copy differs")
        # The final save wrote what could be read, under the identifiers read.
        stored = read_json(path)["users"]
        check(sorted(stored["u"]["bt-ifaces"]["hci0"]["reservations"]) == ["3", "5", "7"],
              "stored %r" % stored)
        check(sorted(stored) == ["u", "w"], "stored users %r" % stored)
    finally:
        probe.close()

    # Read again: nothing left to skip, nothing copied again.
    probe = Probe(workdir, path, bak)
    try:
        check(probe.quit() == 0, "second run: exit status")
        check(probe.log_lines() == [], "second run: log %r" % probe.log_lines())
        check(len([f for f in os.listdir(workdir) if ".unreadable." in f]) == 1, "second run: copied again")
    finally:
        probe.close()


# ---------------------------------------------------------------- preserver

def test_preserver_gets_the_path_unchanged(workdir):
    odd_dir = os.path.join(workdir, "a b;touch PWNED")
    os.mkdir(odd_dir)
    path = os.path.join(odd_dir, "store; echo PWNED >x.json")
    log = os.path.join(workdir, "preserver.log")
    exe = script(workdir, "preserve", "printf '%%s|%%s\\n' \"$#\" \"$1\" >> '%s'" % log)
    probe = Probe(workdir, path, path + ".bak", exe, ["--delay-ms", "50", "--interval-ms", "200"])
    try:
        probe.cmd("add u hci0 1 - - 1")
        wait_for_revision(path, 1, 5)
        probe.cmd("add u hci0 1 - - 2")
        wait_for_revision(path, 2, 5)
        time.sleep(0.1)
        check(probe.quit() == 0, "exit status")
        with open(log) as f:
            calls = f.read().splitlines()
        check(calls == ["1|" + path] * 2, "preserver calls %r" % calls)
        top = sorted(f for f in os.listdir(workdir) if not f.endswith(".stderr"))
        check(top == ["a b;touch PWNED", "preserve", "preserver.log"], "the path ran something: %r" % top)
        check(sorted(os.listdir(odd_dir)) == ["store; echo PWNED >x.json"], "files %r" % os.listdir(odd_dir))
    finally:
        probe.close()


def test_one_write_is_flushed_before_the_rename_and_runs_no_shell(workdir):
    """The system calls of one write, as strace sees them: the bak path is
    written and flushed to disk before it is renamed onto the path, the
    directory is flushed after the rename, and the preserver is executed
    itself with the path as its one argument."""
    path = os.path.join(workdir, "st.json")
    bak = path + ".bak"
    exe = script(workdir, "preserve", "exit 0")
    trace = os.path.join(workdir, "trace")
    wrapper = ["strace", "-f", "-qq", "-s", "4096", "-o", trace,
               "-e", "trace=openat,write,fsync,close,rename,renameat,renameat2,execve"]
    # The leak checker of a sanitizer build cannot work under a tracer.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    probe = Probe(workdir, path, bak, exe, ["--delay-ms", "10"], wrapper=wrapper, env=env)
    try:
        probe.cmd("add u hci0 2 - - 1")
        wait_for_revision(path, 1, 10)
        time.sleep(0.2)
        check(probe.quit() == 0, "exit status")
    finally:
        probe.close()
    calls = [call for _, call in strace_log.traced_calls(trace)]
    q = json.dumps

    def index(pattern, start=0):
        for i in range(start, len(calls)):
            if re.match(pattern, calls[i]):
                return i
        raise Failure("no %r after call %d in %r" % (pattern, start, calls[start:start + 30]))

    opened = index(r"openat\(AT_FDCWD, %s, O_WRONLY\|O_CREAT\|O_TRUNC.* = (\d+)$" % re.escape(q(bak)))
    fd = re.search(r"= (\d+)$", calls[opened]).group(1)
    written = index(r"write\(%s, " % fd, opened)
    synced = index(r"fsync\(%s\) += 0$" % fd, written)
    closed = index(r"close\(%s\) += 0$" % fd, synced)
    renamed = index(r"rename(at2?)?\(.*%s.*%s.* = 0$" % (re.escape(q(bak)), re.escape(q(path))), closed)
    dir_opened = index(r"openat\(AT_FDCWD, %s, O_RDONLY.*O_DIRECTORY.* = (\d+)$" % re.escape(q(workdir)), renamed)
    dir_fd = re.search(r"= (\d+)$", calls[dir_opened]).group(1)
    index(r"fsync\(%s\) += 0$" % dir_fd, dir_opened)
    execs = [c for c in calls if c.startswith("execve(")]
    check(len(execs) == 2, "programs run: %r" % execs)
    check(execs[1].startswith("execve(%s, [%s, %s], " % (q(exe), q(exe), q(path))), "preserver run as %r" % execs[1])
    check(index(r"execve\(%s" % re.escape(q(exe))) > renamed, "preserver ran before the rename")


class SyslogReceiver:
    """A datagram socket that the probe reaches as /dev/log inside a private
    mount namespace of its own; the machine's /dev is never touched."""

    WRAPPER = r'''
set -e
mount --make-rprivate /
mkdir -p "$QT/olddev"
mount --bind /dev "$QT/olddev"
mount -t tmpfs tmpfs /dev
for node in null zero urandom; do touch "/dev/$node"; mount --bind "$QT/olddev/$node" "/dev/$node"; done
touch /dev/log
mount --bind "$QT/log.sock" /dev/log
exec "$@"
'''

    def __init__(self, workdir):
        self.workdir = workdir
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(workdir, "log.sock"))
        os.environ["QT"] = workdir

    def wrapper(self):
        return ["unshare", "-m", "sh", "-c", self.WRAPPER, "sh"]

    def records(self):
        out = []
        self.sock.setblocking(False)
        while True:
            try:
                out.append(self.sock.recv(65536).decode(errors="replace").rstrip("\n"))
            except BlockingIOError:
                return out

    def close(self):
        self.sock.close()


def test_preserver_failures_end_the_program(workdir):
    pid_file = os.path.join(workdir, "hung.pid")
    rows = [
        ("exit code 3", script(workdir, "exit3", "exit 3"), [],
         "Failed launch of [%s %s]; rc = 3"),
        # The bound covers the write and its rename as well as the preserver:
        # 2 s leaves a loaded machine time for the write before the hang.
        ("a preserver that hangs", script(workdir, "hang", "echo $$ > '%s'\nexec sleep 60" % pid_file),
         ["--timeout-ms", "2000"], "timeout"),
    ]
    for i, (name, exe, options, tail) in enumerate(rows):
        path = os.path.join(workdir, "pf-%d.json" % i)
        receiver = SyslogReceiver(workdir)
        probe = Probe(workdir, path, path + ".bak", exe, ["--syslog", "--delay-ms", "50"] + options,
                      wrapper=receiver.wrapper())
        try:
            probe.cmd("add u hci0 2 - - 1")
            started = time.monotonic()
            status = probe.wait(10)
            check(status == 1, name + ": exit status %s" % status)
            check(time.monotonic() - started < 5, name + ": took too long to end")
            if "%s" in tail:
                tail = tail % (exe, path)
            crash = "Crash: Failed to preserver cfg [%s]: %s" % (path, tail)
            records = receiver.records()
            # <27>: LOG_DAEMON | LOG_ERR
            check(any(r.startswith("<27>") and r.endswith("storage_probe[%d]: %s" % (probe.proc.pid, crash))
                      for r in records),
                  name + ": syslog records %r" % records)
            check(read_json(path)["revision"] == 1, name + ": the write itself happened")
            if os.path.exists(pid_file):
                with open(pid_file) as f:
                    fds = sorted(os.listdir("/proc/%s/fd" % f.read().strip()), key=int)
                check(fds == ["0", "1", "2"], name + ": preserver holds the program's files %r" % fds)
        finally:
            probe.close()
            receiver.close()
            os.unlink(os.path.join(workdir, "log.sock"))
            if os.path.exists(pid_file):
                with open(pid_file) as f:
                    try:
                        os.kill(int(f.read().strip()), signal.SIGKILL)
                    except (ValueError, ProcessLookupError):
                        pass
                os.unlink(pid_file)


# ---------------------------------------------------------------- crash safety

def users_contexts(data):
    try:
        reservations = data["users"]["u"]["bt-ifaces"]["hci0"]["reservations"]
    except (KeyError, TypeError):
        return []
    return sorted(r["context"] for r in reservations.values())


def written_since(path, revision):
    """Whether the file holds a revision past the given one (None: any)."""
    current = revision_and_mtime(path)[0]
    return current is not None and (revision is None or current > revision)


def test_kill_9_never_leaves_a_broken_file(workdir):
    """kill -9 at random moments while changes stream in: the path always
    holds one complete state that was saved at some point."""
    path = os.path.join(workdir, "ks.json")
    rng = random.Random(int(os.environ.get("STORAGE_E2E_SEED", time.time())))
    iterations = 60
    writes = 0
    previous = None  # (revision, contexts) in the file before the iteration
    counter = 0
    for iteration in range(1, iterations + 1):
        probe = Probe(workdir, path, path + ".bak", "", ["--delay-ms", "0", "--interval-ms", "0"])
        try:
            first = counter
            n = rng.randint(1, 40)
            lines = ["deluser u"] + ["add u hci0 2 - - %d" % (first + k) for k in range(n)]
            counter += n
            probe.proc.stdin.write(("\n".join(lines) + "\n").encode())
            probe.proc.stdin.flush()
            if iteration % 3 == 0:
                # Every third kill waits for evidence of a write, however
                # slow the machine: the file's revision moves on.
                before = previous[0] if previous else None
                wait_until(lambda: written_since(path, before), "iteration %d: a write" % iteration, 30)
            else:
                # The others come once the probe has taken a random share of
                # the changes, at any point of a save.
                for _ in range(rng.randint(0, n + 1)):
                    probe.answer(timeout=30)
                time.sleep(rng.uniform(0, 0.01))
            probe.proc.send_signal(signal.SIGKILL)
            probe.proc.wait()
        finally:
            probe.close()
        if previous is None and not os.path.exists(path):
            continue
        check(os.path.exists(path), "iteration %d: the path vanished" % iteration)
        with open(path, "rb") as f:
            raw = f.read()
        try:
            data = json.loads(raw.decode())
        except ValueError:
            raise Failure("iteration %d: file does not parse: %r" % (iteration, raw[:200]))
        contexts = users_contexts(data)
        allowed = [list(range(first, first + m)) for m in range(0, n + 1)]
        if previous is not None:
            allowed.append(previous[1])
            check(data["revision"] >= previous[0], "iteration %d: revision went back" % iteration)
            if data["revision"] > previous[0]:
                writes += 1
        check(contexts in allowed, "iteration %d: state %r was never saved" % (iteration, contexts))
        previous = (data["revision"], contexts)
    check(writes >= iterations // 3 - 1, "only %d iterations wrote anything" % writes)
    print("    %d iterations, %d of them wrote" % (iterations, writes))


TESTS = [
    test_round_trip,
    test_load_fallback,
    test_unreadable_records_are_skipped_and_kept_aside,
    test_preserver_gets_the_path_unchanged,
    test_one_write_is_flushed_before_the_rename_and_runs_no_shell,
    test_preserver_failures_end_the_program,
    test_kill_9_never_leaves_a_broken_file,
    test_throttle_and_coalesce,
]


if __name__ == "__main__":
    sys.exit(run(TESTS, ONLY))
