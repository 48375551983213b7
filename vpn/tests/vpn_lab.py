"""The VPN daemons' test lab: the WAN monitors' namespace lab, plus what
the VPN daemons need around them.

An isolated process (spawn_box) sees private copies of /run, /tmp, /etc (an
overlay with a user "vexo" and an /etc/inittab), /usr/bin (an overlay, for
stand-ins of outside programs) and /dev (an overlay whose /dev/log is this
lab's syslog receiver), and finds the test stand-ins of
tests/shims first on its PATH: ip (wireguard-go for "type wireguard"), wg
(the device tool's extras), init -q (the respawn lines), killall (records
the panel-display signal) and pkill (matches only the processes of the
caller's network namespace: a teardown's "pkill -f" must not end the
programs of tests running beside it).
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "wan", "tests"))
from netns_lab import Lab as NetLab, run, wait_until  # noqa: E402,F401
import private_mounts  # noqa: E402

SHIMS = os.path.join(HERE, "shims")

# The tree the test runs from may live under /run or /tmp: it is held before
# the mounts and bound back after them (%s: the private_mounts lines).
_ISOLATE = (
    'set -e; %s mount --bind "$1" /run; '
    'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$2,workdir=$3" /etc; '
    'mount -t overlay overlay -o "lowerdir=/dev,upperdir=$5,workdir=$6" /dev; '
    'touch /dev/log; mount --bind "$7" /dev/log; '
    'mkdir -p /run/wireguard; '
    'mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$8,workdir=$9" /usr/bin; '
    'mount --bind "$4" /tmp; %s shift 9; exec "$@"'
)
_MASKED = ("/run", "/tmp")


class Syslog:
    """A /dev/log receiver: keeps each message's text after "ident[pid]: "."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.lines = []
        self.lock = threading.Lock()
        self.closed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(0.2)
        while not self.closed:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            text = data.decode(errors="replace")
            marker = text.find("]: ")
            with self.lock:
                self.lines.append(text[marker + 3:] if marker >= 0 else text)

    def text(self):
        with self.lock:
            return "\n".join(self.lines) + "\n"

    def mark(self):
        with self.lock:
            return len(self.lines)

    def since(self, mark):
        with self.lock:
            return "\n".join(self.lines[mark:]) + "\n"

    def wait(self, text, timeout=30, start=0):
        return wait_until(lambda: text in self.since(start), timeout,
                          repr(text) + "\n--- log:\n" + self.since(start)[-4000:])

    def close(self):
        self.closed = True
        self.thread.join(timeout=5)
        self.sock.close()


class Box:
    """The private file system view of one or more isolated processes."""

    def __init__(self, lab, name):
        self.dir = os.path.join(lab.dir, name)
        for sub in ("run", "etc", "etc-work", "dev", "dev-work", "tmp", "bin", "bin-work"):
            os.makedirs(os.path.join(self.dir, sub))
        self.run_dir = os.path.join(self.dir, "run")
        self.etc_dir = os.path.join(self.dir, "etc")
        self.tmp_dir = os.path.join(self.dir, "tmp")
        self.log = Syslog(os.path.join(self.dir, "log.sock"))
        with open("/etc/passwd") as f:
            passwd = f.read()
        if "\nvexo:" not in passwd:
            passwd += "vexo:x:1999:65534:vexo:/nonexistent:/usr/sbin/nologin\n"
        lab.write(os.path.join(self.etc_dir, "passwd"), passwd)
        lab.write(os.path.join(self.etc_dir, "inittab"), "::sysinit:/etc/init.d/rcS\n")

    def argv(self, argv):
        d = self.dir
        found = argv[0] if os.sep in argv[0] else shutil.which(argv[0])
        return ["sh", "-c", _ISOLATE % private_mounts.shell(_MASKED, found), "sh", self.run_dir, self.etc_dir, os.path.join(d, "etc-work"), self.tmp_dir,
                os.path.join(d, "dev"), os.path.join(d, "dev-work"), os.path.join(d, "log.sock"),
                os.path.join(d, "bin"), os.path.join(d, "bin-work")] + list(argv)

    def path(self, *parts):
        """A path of the box's own /run or /tmp seen from outside."""
        first, rest = parts[0], parts[1:]
        base = {"/run": self.run_dir, "/tmp": self.tmp_dir, "/etc": self.etc_dir,
                "/usr/bin": os.path.join(self.dir, "bin")}[first]
        return os.path.join(base, *rest)

    def read(self, *parts, default=None):
        try:
            with open(self.path(*parts)) as f:
                return f.read()
        except OSError:
            return default


class Lab(NetLab):
    def __init__(self, tag):
        super().__init__(tag)
        self.boxes = []
        self.env = dict(os.environ, PATH=SHIMS + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                        LC_ALL="C")

    def box(self, name):
        b = Box(self, name)
        self.boxes.append(b)
        return b

    def spawn_box(self, box, ns, argv, name):
        """Starts argv isolated in box, in namespace ns; returns the Popen."""
        argv = list(argv)
        out = open(os.path.join(self.dir, name + ".out"), "w")
        cmd = ["ip", "netns", "exec", self.ns(ns)] + box.argv(argv)
        proc = subprocess.Popen(cmd, env=self.env, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.procs.append(proc)
        return proc

    def box_sh(self, box, ns, command, check=True):
        """Runs a shell command inside box (same view as its daemon)."""
        cmd = ["ip", "netns", "exec", self.ns(ns)] + box.argv(["sh", "-c", command])
        return subprocess.run(cmd, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=30, check=check)

    def close(self):
        # A daemon under strace is ended itself: strace, signalled, lets its
        # tracee go and leaves it running.
        traced = {proc.pid: _traced_by(proc.pid) for proc in self.procs if proc.poll() is None}
        for proc in self.procs:
            if proc.poll() is None:
                for pid in traced.get(proc.pid) or [proc.pid]:
                    _signal(pid, signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                for pid in traced.get(proc.pid, []):
                    _signal(pid, signal.SIGKILL)
                proc.kill()
        # wireguard-go and dnsmasq run detached from the daemons: end each by
        # the pid its stand-in recorded.
        for box in self.boxes:
            for name in ("shim-wireguard.pids", "init-shim.pids", "server.pids"):
                try:
                    with open(os.path.join(box.run_dir, name)) as f:
                        pids = [int(x) for x in f.read().split() if x.strip().isdigit()]
                except OSError:
                    continue
                for pid in pids:
                    try:
                        os.kill(pid, 15)
                    except OSError:
                        pass
            box.log.close()
        super().close()


def _traced_by(pid):
    """The processes strace (pid) started, when pid is strace; else []."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            if f.read().strip() != "strace":
                return []
        children = []
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                children += [int(x) for x in f.read().split()]
        return children
    except OSError:
        return []


def _signal(pid, number):
    try:
        os.kill(pid, number)
    except OSError:
        pass


def genkey():
    private = run(["wg", "genkey"]).stdout.strip()
    public = subprocess.run(["wg", "pubkey"], input=private + "\n", stdout=subprocess.PIPE, text=True,
                            check=True).stdout.strip()
    return private, public


def send(sender, request, path):
    return subprocess.run([sender, request, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=60)


def main(module_globals, names):
    """Runs a test script: its arguments are the programs under test, stored
    as module_globals[name] in order."""
    import unittest
    for name in names:
        module_globals[name] = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0:
        print("needs root (network and mount namespaces)")
        sys.exit(1)
    unittest.main(verbosity=2)
