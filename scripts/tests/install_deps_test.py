"""The installer while another package manager holds apt's or dpkg's locks:
it waits, saying so in one line, and goes on once they are free, or fails
clearly when they stay held.

The real scripts/install-deps.sh runs with a fake apt-get and dpkg-query
first on PATH, in a private mount namespace where apt's and dpkg's lock
directories are empty tmpfs mounts: the locks this test takes are not the
machine's, and nothing is installed. The fake apt-get records its arguments
and whether any lock was held when it ran.

usage: install_deps_test.py"""

import fcntl
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "install-deps.sh")
LIMIT = 60.0  # seconds: generous bound of every wait
LOCK_DIRS = ["/var/lib/dpkg", "/var/lib/apt/lists", "/var/cache/apt/archives"]
FRONTEND, LISTS = "/var/lib/dpkg/lock-frontend", "/var/lib/apt/lists/lock"
LOCKS = [FRONTEND, "/var/lib/dpkg/lock", LISTS, "/var/cache/apt/archives/lock"]

FAKE_APT_GET = textwrap.dedent("""\
    #!/usr/bin/python3
    import fcntl, json, os, subprocess, sys, time
    held = []
    for path in %(locks)r:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o640)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            held.append(path)
        os.close(fd)
    with open(os.environ["FAKE_APT_LOG"], "a") as log:
        log.write(json.dumps({"args": sys.argv[1:], "held": held}) + "\\n")
    race = os.environ.get("FAKE_APT_RACE")
    if race and sys.argv[1:2] == ["update"] and not os.path.exists(race + ".pid"):
        # Another package manager takes the lists' lock just before this
        # update: it fails at once, as apt-get does.
        holder = subprocess.Popen([sys.executable, %(holder)r, %(lists)r, race + ".pid"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        end = time.monotonic() + 30
        while not os.path.exists(race + ".pid") and time.monotonic() < end:
            time.sleep(0.01)
        print("E: Could not get lock %(lists)s. It is held by process %%d (python3)" %% holder.pid,
              file=sys.stderr)
        sys.exit(100)
    """)

# Holds a lock until it is ended, at most a minute; writes its pid to a file
# once it holds it.
HOLDER = textwrap.dedent("""\
    import fcntl, os, sys, time
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    with open(sys.argv[2] + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    time.sleep(60)
    """)

FAKE_DPKG_QUERY = textwrap.dedent("""\
    #!/bin/sh
    # dpkg-query -W -f=<format> <package>...: every package is installed but
    # those named in FAKE_MISSING, which it has never heard of.
    shift 2
    status=0
    for pkg in "$@"; do
      case " $FAKE_MISSING " in
        *" $pkg "*) echo "dpkg-query: no packages found matching $pkg" >&2; status=1 ;;
        *) echo "$pkg install ok installed" ;;
      esac
    done
    exit $status
    """)


def enter_namespace():
    """Runs this test again in a private mount namespace, as root of a user
    namespace when not root already."""
    if os.environ.get("INSTALL_DEPS_TEST_NAMESPACE") == "1":
        return
    env = dict(os.environ, INSTALL_DEPS_TEST_NAMESPACE="1")
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare[1:1] = ["--user", "--map-root-user"]
    sys.exit(subprocess.call(unshare + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env))


def read_lines(pipe, lines):
    for line in iter(pipe.readline, b""):
        lines.put(line.decode(errors="replace").rstrip("\n"))
    lines.put(None)


class Run:
    """One run of the installer: its output lines, its exit status and the
    fake apt-get's record."""

    def __init__(self, tools, work, missing, lock_wait, race):
        self.log = os.path.join(work, "apt.log")
        self.race = os.path.join(work, "race") if race else ""
        env = dict(os.environ, PATH=tools + ":" + os.environ["PATH"], FAKE_APT_LOG=self.log,
                   FAKE_MISSING=missing, FAKE_APT_RACE=self.race, QORV_APT_LOCK_WAIT=str(lock_wait))
        self.proc = subprocess.Popen(["bash", SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=read_lines, args=(self.proc.stdout, self.lines), daemon=True).start()
        self.err = []
        self.err_reader = threading.Thread(
            target=lambda: self.err.extend(self.proc.stderr.read().decode().splitlines()), daemon=True)
        self.err_reader.start()
        self.out = []

    def next_line(self, end):
        line = self.lines.get(timeout=max(end - time.monotonic(), 0.01))
        if line is not None:
            self.out.append(line)
        return line

    def finish(self, end):
        while self.next_line(end) is not None:
            pass
        self.status = self.proc.wait(timeout=max(end - time.monotonic(), 0.01))
        self.err_reader.join(max(end - time.monotonic(), 0.01))
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [json.loads(line) for line in f]
        return calls

    def holder_pid(self):
        with open(self.race + ".pid") as f:
            return int(f.read())


def hold(path):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return fd


def test_waits_for_another_package_manager_and_then_goes_on_or_fails_clearly():
    for d in LOCK_DIRS:
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", d])
    os.makedirs("/var/lib/apt/lists/partial")
    os.makedirs("/var/cache/apt/archives/partial")
    for path in LOCKS:
        os.close(os.open(path, os.O_RDWR | os.O_CREAT, 0o640))
    me = "pid %d (%s)" % (os.getpid(), open("/proc/self/comm").read().strip())

    class Row:
        def __init__(self, what, missing="cmake", held=(), release=True, race=False, lock_wait=120, status=0,
                     updates=1, installs=1, waiting=None, failure=None):
            self.__dict__.update(locals())

    rows = [
        Row("nothing missing: no look at the locks", missing="", held=[FRONTEND], updates=0, installs=0),
        Row("locks free: no wait"),
        Row("lists' lock held, then freed", held=[LISTS], waiting="(%s holds %s)" % (me, LISTS)),
        Row("dpkg's lock held, then freed", held=[FRONTEND], waiting="(%s holds %s)" % (me, FRONTEND)),
        Row("lock taken between the look and the update", race=True, updates=2, waiting="holds %s)" % LISTS),
        Row("held past the wait", held=[FRONTEND], release=False, lock_wait=1, status=1, updates=0, installs=0,
            waiting="(%s holds %s)" % (me, FRONTEND),
            failure="install-deps: %s is still held by %s after 1 s;" % (FRONTEND, me)),
    ]
    tools = tempfile.mkdtemp(prefix="install-deps-tools-")
    holder = os.path.join(tools, "holder.py")
    with open(holder, "w") as f:
        f.write(HOLDER)
    for name, text in (("apt-get", FAKE_APT_GET % {"locks": LOCKS, "lists": LISTS, "holder": holder}),
                       ("dpkg-query", FAKE_DPKG_QUERY)):
        with open(os.path.join(tools, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(tools, name), 0o755)

    try:
        for row in rows:
            check(row, tools, me)
    finally:
        shutil.rmtree(tools, ignore_errors=True)


def check(row, tools, me):
    what = row.what
    fds = [hold(path) for path in row.held]
    run = Run(tools, tempfile.mkdtemp(prefix="install-deps-run-", dir=tools), row.missing, row.lock_wait,
              row.race)
    end = time.monotonic() + LIMIT
    holder_pid = None
    try:
        # Freed on evidence: once the installer says it waits.
        while row.waiting:
            line = run.next_line(end)
            assert line is not None, (what, run.out, run.err)
            if "waiting up to" in line:
                break
        if row.waiting and row.release:
            for fd in fds:
                os.close(fd)
            fds = []
            if row.race:
                holder_pid = run.holder_pid()
                os.kill(holder_pid, signal.SIGTERM)
        calls = run.finish(end)
    finally:
        if run.proc.poll() is None:
            run.proc.kill()
            run.proc.wait()
        for fd in fds:
            os.close(fd)
        if row.race and holder_pid is None and os.path.exists(run.race + ".pid"):
            os.kill(run.holder_pid(), signal.SIGTERM)
    assert run.status == row.status, (what, run.status, run.out, run.err)
    waits = [line for line in run.out if "waiting up to" in line]
    if row.waiting:
        assert len(waits) == 1 and row.waiting in waits[0], (what, run.out)
        assert waits[0].startswith("install-deps: another package manager is running ("), (what, waits)
    else:
        assert waits == [], (what, run.out)
    if row.failure:
        assert any(line.startswith(row.failure) for line in run.err), (what, run.err)
    updates = [c for c in calls if c["args"][:1] == ["update"]]
    installs = [c for c in calls if "install" in c["args"]]
    assert len(updates) == row.updates and len(installs) == row.installs, (what, calls)
    # Every apt-get ran with every lock free.
    for call in calls:
        assert call["held"] == [], (what, calls)
    for call in installs:
        timeouts = [a for a in call["args"] if a.startswith("DPkg::Lock::Timeout=")]
        assert len(timeouts) == 1 and 0 < int(timeouts[0].split("=")[1]) <= row.lock_wait, (what, call)
        assert call["args"][-1] == "cmake", (what, call)
    print("ok: %s" % what, flush=True)


def main():
    enter_namespace()
    try:
        test_waits_for_another_package_manager_and_then_goes_on_or_fails_clearly()
        print("PASS test_waits_for_another_package_manager_and_then_goes_on_or_fails_clearly", flush=True)
    except Exception:
        print("FAIL test_waits_for_another_package_manager_and_then_goes_on_or_fails_clearly", flush=True)
        traceback.print_exc()
        sys.exit(1)


main()
