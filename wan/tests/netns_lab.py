"""A small network lab for the WAN monitors' end-to-end tests.

Each Lab owns a few network namespaces (names unique to the run), the veth
links between them, the processes it started and a scratch folder. A monitor
started with spawn_isolated() sees that folder's run/ as /run (/var/run),
its tmp/ as /tmp and an overlay of the real /etc whose changes land in
etc/, so it never touches the machine's own files. close() removes all of it
and is safe to call after any failure.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common", "tests"))
import private_mounts  # noqa: E402

ENV = dict(os.environ, PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", LC_ALL="C")

# Mounts made inside the namespace's own mount namespace (ip netns exec makes
# one, slave to the machine's, so nothing propagates back). /tmp goes last:
# the scratch folder may live under it. The tree the test runs from may live
# under /run or /tmp too: it is held before the mounts and bound back after
# them (%s: the private_mounts lines).
_ISOLATE = (
    'set -e; %s mount --bind "$1" /run; '
    'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$2,workdir=$3" /etc; '
    'mount --bind "$4" /tmp; %s shift 4; exec "$@"'
)
_MASKED = ("/run", "/tmp")


def run(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=30, **kw)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))


class Monitor:
    """A monitor process with its stdout and stderr in files."""

    def __init__(self, proc, out_path, err_path):
        self.proc = proc
        self.out_path = out_path
        self.err_path = err_path

    def out(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def err(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def wait_out(self, text, timeout=20, start=0):
        """Waits for a line holding text in stdout (after offset start)."""
        wait_until(lambda: text in self.out()[start:], timeout, repr(text) + "\n--- stdout:\n" + self.out()[-3000:])

    def wait_err(self, text, timeout=20):
        wait_until(lambda: text in self.err(), timeout, repr(text) + "\n--- stderr:\n" + self.err()[-3000:])

    def count(self, pattern, start=0):
        return len(re.findall(pattern, self.out()[start:]))

    def stop(self, timeout=20):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=timeout)


class Lab:
    def __init__(self, tag):
        # Short unique prefix: several test runs may share the machine.
        self.prefix = "%s%d-%d-" % (tag, os.getpid(), int(time.monotonic() * 1000) % 100000)
        self.namespaces = []
        self.procs = []
        self.dir = tempfile.mkdtemp(prefix="wanlab-")
        for sub in ("run", "etc", "etc-work", "tmp"):
            os.mkdir(os.path.join(self.dir, sub))
        self.run_dir = os.path.join(self.dir, "run")
        self.etc_dir = os.path.join(self.dir, "etc")
        self.tmp_dir = os.path.join(self.dir, "tmp")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def ns(self, name):
        full = self.prefix + name
        if full not in self.namespaces:
            run(["ip", "netns", "add", full])
            self.namespaces.append(full)
            run(["ip", "-n", full, "link", "set", "lo", "up"])
        return full

    def veth(self, ns_a, if_a, addr_a, ns_b, if_b, addr_b):
        a, b = self.ns(ns_a), self.ns(ns_b)
        run(["ip", "-n", a, "link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", b])
        for ns, ifname, addr in ((a, if_a, addr_a), (b, if_b, addr_b)):
            if addr:
                run(["ip", "-n", ns, "addr", "add", addr, "dev", ifname])
            run(["ip", "-n", ns, "link", "set", ifname, "up"])

    def sh(self, ns, command, check=True):
        return run(["ip", "netns", "exec", self.ns(ns), "sh", "-c", command], check=check)

    def spawn(self, argv, ns=None, **kw):
        if ns:
            argv = ["ip", "netns", "exec", self.ns(ns)] + argv
        proc = subprocess.Popen(argv, env=ENV, **kw)
        self.procs.append(proc)
        return proc

    def spawn_isolated(self, ns, argv, name="monitor"):
        argv = list(argv)
        found = argv[0] if os.sep in argv[0] else shutil.which(argv[0])
        out_path = os.path.join(self.dir, name + ".out")
        err_path = os.path.join(self.dir, name + ".err")
        cmd = ["sh", "-c", _ISOLATE % private_mounts.shell(_MASKED, found), "sh", self.run_dir, self.etc_dir,
               os.path.join(self.dir, "etc-work"), self.tmp_dir] + argv
        with open(out_path, "w") as out, open(err_path, "w") as err:
            proc = self.spawn(cmd, ns=ns, stdout=out, stderr=err)
        return Monitor(proc, out_path, err_path)

    def tmp_files(self, program):
        """The files in the /tmp of programs started with spawn_isolated(),
        without the mount points that keep program's tree in view."""
        made = private_mounts.made_in("/tmp", _MASKED, shutil.which(program) or program)
        return [f for f in os.listdir(self.tmp_dir) if f not in made]

    def write(self, path, text, mode=0o644):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], env=ENV, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
        self.namespaces = []
        # The overlay's work folder holds a root-only entry; rmtree copes.
        shutil.rmtree(self.dir, ignore_errors=True)


def main(module_globals, name):
    """Runs a test script: its first argument is the program under test,
    stored as module_globals[name]."""
    import sys
    import unittest
    module_globals[name] = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        sys.exit(1)
    unittest.main(verbosity=2)
