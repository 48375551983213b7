"""The two daemons' sample configurations as shipped, together: vedirevo on
ble-connectivity/etc/vedirevo.json and blesetupd on ble-setup/etc/blesetupd.json,
both files read unchanged from the tree, in a private root made of mount and
network namespaces of the test's own: a tmpfs over /run and /tmp (vedirevo's
storage), an overlay over /usr/bin holding the repository's stand-ins of
the credentials program and the management script where the device has
them, and a loopback of its own (so the shipped port 7390 is free).

Checks that blesetupd finds vedirevo (its setup advertiser is on the
simulated radio and a phone connects to its service) and every program it
names, and that a normal start of either daemon logs no ERROR (blesetupd no
WARNING either: its one warning at start is a failed management script).

usage: sample_configs_e2e.py <vedirevo> <blesetupd>"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.realpath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path[:0] = [os.path.join(TOP, "common", "tests"), os.path.join(TOP, "ble-connectivity", "src", "app", "tests")]
import private_mounts  # noqa: E402
from api_e2e_test import control  # noqa: E402
from loopback import accepts  # noqa: E402

VEDIREVO, BLESETUPD = (os.path.abspath(p) for p in sys.argv[1:3])
del sys.argv[1:3]
VEDIREVO_CONFIG = os.path.join(TOP, "ble-connectivity", "etc", "vedirevo.json")
BLESETUPD_CONFIG = os.path.join(TOP, "ble-setup", "etc", "blesetupd.json")
MARK = "SAMPLE_CONFIGS_E2E_NS"
CONTROL = "/run/bluetopia-sim.sock"
LIMIT = 30  # seconds: generous bound of every wait


def private_root():
    """Entered once, by the re-executed test: the mounts of its own root."""
    masked = ("/run", "/tmp")
    held = private_mounts.Held(masked, VEDIREVO, BLESETUPD)
    for folder in masked:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", folder], check=True)
    held.restore()
    upper, work = tempfile.mkdtemp(prefix="usr-bin."), tempfile.mkdtemp(prefix="usr-bin-work.")
    with open(BLESETUPD_CONFIG) as f:
        credentials = json.load(f)["service"]["client-credentials-exe"]
    stand_ins = {credentials: os.path.join(TOP, "platform", "client-credentials", "client-credentials"),
                 "/usr/bin/sysknot.sh": os.path.join(TOP, "platform", "sysknot", "sysknot.sh")}
    for path, stand_in in stand_ins.items():
        assert os.path.dirname(path) == "/usr/bin", path
        os.symlink(stand_in, os.path.join(upper, os.path.basename(path)))
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=/usr/bin,upperdir=%s,workdir=%s"
                    % (upper, work), "/usr/bin"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def wait_for(what, check):
    deadline = time.monotonic() + LIMIT
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %d s" % (what, LIMIT))
        time.sleep(0.1)


class Daemon:
    def __init__(self, argv, env):
        self.log = tempfile.NamedTemporaryFile(prefix=os.path.basename(argv[0]) + ".", suffix=".log")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def alive(self):
        if self.proc.poll() is not None:
            raise AssertionError("%s ended with %d:\n%s" % (self.proc.args[0], self.proc.returncode, self.text()))
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def lines(self, level):
        return [line for line in self.text().splitlines() if "| %s |" % level.rjust(5) in line]


class SampleConfigs(unittest.TestCase):
    def test_shipped_files_find_each_other_and_start_without_errors(self):
        env = dict(os.environ, BLUETOPIA_SIM_CONTROL=CONTROL, SYSKNOT_LOG="/tmp/sysknot.log",
                   PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        with open(VEDIREVO_CONFIG) as f:
            port = json.load(f)["api-server"]["port"]
        vedirevo = Daemon([VEDIREVO, VEDIREVO_CONFIG], env)
        self.addCleanup(vedirevo.stop)
        wait_for("vedirevo on its API port %d" % port, lambda: vedirevo.alive() and accepts(port))
        blesetupd = Daemon([BLESETUPD, BLESETUPD_CONFIG], env)
        self.addCleanup(blesetupd.stop)

        with open(BLESETUPD_CONFIG) as f:
            service = json.load(f)["bluetooth"]["gatts"]["service"]

        def advertiser():
            blesetupd.alive()
            vedirevo.alive()
            return [r for r in control(CONTROL, {"cmd": "phone_scan"})["reports"] if r["connectable"]]

        wait_for("setup advertiser", advertiser)
        # What a normal start logged. A phone's connection can race the
        # setup daemon's own stop of the advertiser the controller has just
        # stopped, which the driver logs as an error: that belongs to the
        # phone's visit, not to the start.
        start_errors = vedirevo.lines("ERROR")
        # The phone's own address; it connects to the connectable advertiser.
        phone = control(CONTROL, {"cmd": "phone_connect", "address": "C0:11:22:33:44:55", "address_type": 1,
                                  "mtu": 185})["phone"]
        services = [s["uuid"] for s in control(CONTROL, {"cmd": "phone_discover", "phone": phone})["services"]]
        self.assertIn(service, services)
        control(CONTROL, {"cmd": "phone_disconnect", "phone": phone, "reason": 0x13})
        # The daemon runs the script on its own time, after the link is down.
        def script_log():
            try:
                with open("/tmp/sysknot.log") as f:
                    return "zorp-api ble-setup disconnected" in f.read()
            except FileNotFoundError:
                return False
        wait_for("the disconnection reported through sysknot.sh", script_log)

        blesetupd.stop()
        vedirevo.stop()
        self.assertEqual(start_errors, [], vedirevo.text())
        self.assertEqual(blesetupd.lines("ERROR") + blesetupd.lines("WARN"), [], blesetupd.text())


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: needs root (mount and network namespaces)")
        sys.exit(0)
    if os.environ.get(MARK) != "1":
        os.execvpe("unshare", ["unshare", "-m", "-n", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), VEDIREVO, BLESETUPD] + sys.argv[1:],
                   dict(os.environ, **{MARK: "1"}))
    private_root()
    unittest.main()
