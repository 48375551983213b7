#!/usr/bin/env python3
"""The whole onboarding of a new phone on the simulated radio, printed step
by step: vedirevo on the sample configuration (its scripted client session
first), blesetupd as its client, then a virtual phone that scans for the
setup advertiser, connects, agrees the link key, reads the PIN the device
shows from the system state file, authenticates with "newDevAuth" and runs
a Wi-Fi scan ("sysknot.sh zorp-api set-scan start", answered by the
repository's stand-in), printing every answer and event.

Both daemons run in a private mount namespace with a /run of their own, so
the machine's /var/run is untouched: the program enters one itself. The
terminal shows the phone's steps and the daemons' INFO lines (and any
warning or error); each daemon's full log, DEBUG lines included, goes to a
file whose path is printed first.

usage: onboard.py [--build DIR] [--vedirevo EXE] [--blesetupd EXE] [--port N]
                  [--logs DIR] [--stay]

  --build      the build tree holding vedirevo and blesetupd (<top>/build)
  --vedirevo   vedirevo itself (the one in the build tree)
  --blesetupd  blesetupd itself (the one in the build tree)
  --port       vedirevo's API port (7390; 0: a free one)
  --logs       the folder of the daemons' full logs (<build>/onboard-logs)
  --stay       keep both daemons running after the phone is done, until Ctrl-C

Exit status: 0 when the phone was onboarded and its scan completed, 1 when a
step failed, 2 for bad arguments."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no cache files in the source tree

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(TOP, "ble-setup", "src", "link", "tests"), os.path.join(TOP, "wrox4", "tests"),
                os.path.join(TOP, "ble-connectivity", "src", "app", "tests"), os.path.join(TOP, "common", "tests")]

import private_mounts  # noqa: E402
import setup_phone  # noqa: E402
import wire  # noqa: E402
from api_e2e_test import control  # noqa: E402
from loopback import accepts, free_port  # noqa: E402

PRIVATE_MARK = "QORV_ONBOARD_PRIVATE_RUN"
PIN_FILE = "/var/run/system-state"
SERVICE = "01234567-89ab-cdef-0123-456789abcdef"
READ = "d587c47f-ac6e-4388-a31c-e6cd380ba043"
WRITE = "9280f26c-a56f-43ea-b769-d5d732e1ac67"
# The daemon's built-in initial link key.
INITIAL_KEY = bytes.fromhex("5b2e91c407d36af81c84e039b7520d6ea14f9328c67b15e28d305afe449c610b")
# What the setup advertiser shows: length, tag, value.
ELEMENT = bytes.fromhex("05ffc0ffee01")
MTU = 185
WAIT = 30  # seconds for each step; generous for a loaded machine
# The level field of the daemons' log lines ("<date> <time> | DEBUG | ...").
DEBUG_LINE = re.compile(rb"^[^|]*\|\s*DEBUG\s*\|")


class Failed(Exception):
    pass


def say(text):
    print("onboard: " + text, flush=True)


def wait_for(what, check, limit=WAIT):
    deadline = time.monotonic() + limit
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise Failed("no " + what + " within %d s" % limit)
        time.sleep(0.1)


class Output:
    """A daemon's merged stdout and stderr: every line to its log file, all
    but the DEBUG lines to the terminal too."""

    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.thread = None

    def follow(self, stream):
        self.thread = threading.Thread(target=self.pump, args=(stream,), daemon=True)
        self.thread.start()

    def pump(self, stream):
        # Ctrl-C is the main thread's to wait for.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        with open(self.path, "ab") as log:
            for line in iter(stream.readline, b""):
                log.write(line)
                log.flush()
                if not DEBUG_LINE.match(line):
                    sys.stdout.buffer.write(self.name.encode() + b" | " + line)
                    sys.stdout.flush()
        stream.close()

    def join(self):
        if self.thread:
            self.thread.join(WAIT)


class Daemons:
    """vedirevo and blesetupd, started and stopped in that order."""

    def __init__(self, vedirevo, blesetupd, port, logs):
        self.dir = tempfile.mkdtemp(prefix="onboard.")
        self.procs = []
        self.outputs = []
        self.port = port
        os.makedirs(logs, exist_ok=True)
        self.logs = logs
        self.control_path = os.path.join(self.dir, "sim.sock")
        with open(os.path.join(TOP, "ble-connectivity", "etc", "vedirevo.json")) as f:
            ved = json.load(f)
        ved["api-server"]["port"] = port
        ved["storage"]["path"] = os.path.join(self.dir, "vedirevo-storage.json")
        self.ved_config = self.write("vedirevo.json", ved)
        with open(os.path.join(TOP, "ble-setup", "etc", "blesetupd.json")) as f:
            setup = json.load(f)
        setup["bluetooth"]["ctrl"]["port"] = port
        # A plain advertisement the phone knows (the simulated controller
        # has legacy sets, which take a scan response).
        setup["bluetooth"]["adv"]["data"] = {"module": {"name": "generic", "cfg": {
            "primary": [{"tag": 255, "value": "c0ffee01", "type": "hex"}], "scan-response": []}}}
        setup["log"]["level"] = "debug"
        # The management script and the credentials program are the
        # repository's stand-ins, reached from a folder whose path has no
        # blank (the checkout's may); the daemon's network checks must not
        # touch the machine's interfaces.
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        os.symlink(os.path.join(TOP, "platform", "sysknot", "sysknot.sh"), os.path.join(self.bin, "sysknot.sh"))
        os.symlink(os.path.join(TOP, "platform", "client-credentials", "client-credentials"),
                   os.path.join(self.bin, "client-credentials"))
        setup["service"]["client-credentials-exe"] = os.path.join(self.bin, "client-credentials")
        self.setup_config = self.write("blesetupd.json", setup)
        for tool in ("ip", "ifconfig"):
            with open(os.path.join(self.bin, tool), "w") as out:
                out.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(self.bin, tool), 0o755)
        self.env = dict(os.environ, PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                        SYSKNOT_LOG=os.path.join(self.dir, "sysknot.log"),
                        SYSKNOT_OUTPUT="HomeNet -41 wpa2\nGuest -67 open",
                        BLUETOPIA_SIM_CONTROL=self.control_path)
        self.vedirevo = vedirevo
        self.blesetupd = blesetupd

    def write(self, name, document):
        path = os.path.join(self.dir, name)
        with open(path, "w") as out:
            json.dump(document, out, indent=2)
        return path

    def spawn(self, name, argv):
        output = Output(name, os.path.join(self.logs, name + ".log"))
        with open(output.path, "w"):
            pass
        say("%s's full log: %s" % (name, output.path))
        proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        output.follow(proc.stdout)
        self.procs.append(proc)
        self.outputs.append(output)

    def start(self):
        say("starting vedirevo on the simulated radio (API port %d)" % self.port)
        self.spawn("vedirevo", [self.vedirevo, self.ved_config])
        wait_for("API port", lambda: accepts(self.port) or self.check())
        self.check()
        say("the controller's scripted client session")
        subprocess.run([sys.executable, os.path.join(TOP, "ble-connectivity", "tools", "api_session.py"),
                        "--port", str(self.port), "--client-id", "readme", "--wait", str(WAIT),
                        "ifAddrGet", "advsGet"], check=False, timeout=WAIT * 4)
        say("starting blesetupd")
        self.spawn("blesetupd", [self.blesetupd, self.setup_config])

    def check(self):
        for proc in self.procs:
            if proc.poll() is not None:
                raise Failed("%s ended with %d" % (proc.args[0], proc.returncode))
        return False

    def stop(self):
        status = 0
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    status = 1
        for output in self.outputs:
            output.join()
        return status


def onboard(daemons):
    """The phone's side, step by step."""

    def ctl(cmd, **request):
        return control(daemons.control_path, dict(request, cmd=cmd))

    def ours():
        daemons.check()
        return [r for r in ctl("phone_scan")["reports"]
                if r["connectable"] and ELEMENT in bytes.fromhex(r["adv_data"])]

    report = wait_for("setup advertiser", ours)[0]
    say("scan: found the setup advertiser at %s" % report.get("address"))
    phone = ctl("phone_connect", address="C0:11:22:33:44:55", address_type=1, mtu=MTU)["phone"]
    say("connected (MTU %d)" % MTU)
    services = [s for s in ctl("phone_discover", phone=phone)["services"] if s["uuid"] == SERVICE]
    if len(services) != 1:
        raise Failed("the setup service is not there")
    chars = {c["uuid"]: c for c in services[0]["characteristics"]}
    say("discovered the setup service %s" % SERVICE)
    transport = setup_phone.SimTransport(ctl, phone, chars[WRITE]["handle"])
    ctl("phone_write", phone=phone, handle=chars[READ]["descriptors"][0]["handle"], value="0200", kind="request")
    answer = wait_for("answer to the indication switch", lambda: transport.take(1))
    if answer[0]["kind"] != "write_rsp":
        raise Failed("indications refused: %r" % answer[0])
    say("indications on")
    link = setup_phone.Phone(transport, MTU, INITIAL_KEY)
    link.agree()
    say("link key agreed")
    info = link.request(wire, "infoGet")
    say("infoGet -> %s" % info.body.decode())

    def pin_line():
        try:
            with open(PIN_FILE) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    line = wait_for("PIN in " + PIN_FILE, pin_line)
    say("the device shows %r (%s)" % (line, PIN_FILE))
    reply = link.request(wire, "newDevAuth", json.dumps({"pin": line.split()[-1]}).encode())
    say("newDevAuth -> errorCode %d %s" % (reply.header.get("errorCode", 0), reply.body.decode()))
    if reply.header.get("errorCode", 0) != 0 or json.loads(reply.body) != {"status": "success"}:
        raise Failed("PIN refused: %s" % reply.header.get("error"))
    say("system state file now %r" % pin_line())

    command = "sysknot.sh zorp-api set-scan start"
    msg_id = link.send_command(wire, command)
    say("cmd %r" % command)
    reply = link.wait_message(wire, lambda m: m.type == "cmdResponse" and m.id == msg_id)
    body = reply.json_body()
    say("cmdResponse exitCode %s -> %s" % (reply.header.get("exitCode"), json.dumps(body)))
    if body.get("status") != "processing":
        raise Failed("the scan did not start")
    while True:
        event = link.wait_message(wire, lambda m: m.type == "event"
                                  and m.json_body().get("sessionId") == body["sessionId"])
        say("event %s -> %s" % (event.header.get("name"), json.dumps(event.json_body())))
        if event.header.get("name") == "setScanComplete":
            if event.json_body().get("exitCode") != 0:
                raise Failed("the scan failed")
            break
    ctl("phone_disconnect", phone=phone, reason=0x13)
    say("phone disconnected; onboarding complete")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--vedirevo")
    parser.add_argument("--blesetupd")
    parser.add_argument("--port", type=int, default=7390)
    parser.add_argument("--logs")
    parser.add_argument("--stay", action="store_true")
    args = parser.parse_args(argv[1:])
    build = os.path.abspath(args.build)
    vedirevo = os.path.abspath(args.vedirevo or os.path.join(build, "ble-connectivity", "src", "app", "vedirevo"))
    blesetupd = os.path.abspath(args.blesetupd or os.path.join(build, "ble-setup", "blesetupd"))
    logs = os.path.abspath(args.logs or os.path.join(build, "onboard-logs"))
    if os.environ.get(PRIVATE_MARK) != "1":
        env = dict(os.environ, **{PRIVATE_MARK: "1"})
        os.execvpe("unshare", private_mounts.private_run(build, vedirevo, blesetupd, logs)
                   + [sys.executable, os.path.abspath(argv[0]), *argv[1:]], env)
    daemons = Daemons(vedirevo, blesetupd, args.port or free_port(), logs)
    status = 1
    try:
        daemons.start()
        onboard(daemons)
        status = 0
        if args.stay:
            say("both daemons run on; Ctrl-C stops them")
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
            signal.sigwait({signal.SIGINT, signal.SIGTERM})
    except (Failed, setup_phone.LinkError, OSError, AssertionError) as error:
        say("FAILED: %s" % error)
    except KeyboardInterrupt:
        pass
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        status |= daemons.stop()
        shutil.rmtree(daemons.dir, True)
    say("daemons stopped")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
