"""End-to-end tests of glintd: the real daemon (and its test build), its
command socket, command mode, settings file, log, the bus object "vexo"
through the bus stand-in, and the panel read back from the file-backed
framebuffer. Runs in a private mount namespace with tmpfs over /run
(/var/run), /var/log, /etc/glintd, /mnt and /tmp.

usage: e2e_test.py <group> <glintd> <glintd-test> <ubusd> <ubus caller> <fuzz harness>"""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "ubus-sim", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "common", "tests"))
import private_mounts  # noqa: E402
import strace_log  # noqa: E402
import ubus_wire  # noqa: E402

if os.environ.get("GLINTD_E2E_NS") != "1":
    env = dict(os.environ, GLINTD_E2E_NS="1")
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env)


def sh(*args):
    subprocess.run(args, check=True)


# /etc/glintd may not exist on this machine: an overlay makes /etc writable
# inside the namespace only. The tree the test runs from may be under one of
# the folders hidden here: it is bound back in place.
MASKED = ("/tmp", "/run", "/var/log", "/etc/glintd", "/mnt")
held = private_mounts.Held(MASKED, *sys.argv[2:])
sh("mount", "-t", "tmpfs", "tmpfs", "/tmp")
os.makedirs("/tmp/etc-up")
os.makedirs("/tmp/etc-work")
sh("mount", "-t", "overlay", "overlay", "-o", "lowerdir=/etc,upperdir=/tmp/etc-up,workdir=/tmp/etc-work", "/etc")
os.makedirs("/etc/glintd", exist_ok=True)
for d in MASKED[1:]:
    sh("mount", "-t", "tmpfs", "tmpfs", d)
held.restore()
with open("/tmp/kmsg", "w"):
    pass
sh("mount", "--bind", "/tmp/kmsg", "/dev/kmsg")

GROUP, GLINTD, GLINTD_TEST, UBUSD, CLI, FUZZ = sys.argv[1:7]
SOCK = "/var/run/glintd_uds_server"
CONF = "/etc/glintd/glintd.conf"
LOG = "/var/log/glintd.log"
FB = "/mnt/fb"
PROC = "/mnt/proc"
LIMIT = 30.0  # seconds: generous bound of every wait
W, H = 135, 240

# Text from outside that tries to forge a log line and drive the terminal;
# and how the log writes it.
FORGED = "ready\n2026-12-15 07:00:00 Error Glintd: forged line\x1b[31m\x07\\x0a\r"
FORGED_ESCAPED = "ready\\x0a2026-12-15 07:00:00 Error Glintd: forged line\\x1b[31m\\x07\\\\x0a\\x0d"

STARTED = []
DAEMONS = []  # every Glintd of a test, whose output is checked for sanitizer reports
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                   b"WARNING: ThreadSanitizer")


def wait_for(pred, what, limit=LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def clean():
    for d in ("/run", "/var/log", "/etc/glintd", "/mnt"):
        subprocess.run(["sh", "-c", "rm -rf %s/* %s/.[!.]*" % (d, d)], check=False)
    open("/tmp/kmsg", "w").close()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".new", "w") as f:
        f.write(text)
    os.chmod(path + ".new", mode)
    os.rename(path + ".new", path)


class Glintd:
    def __init__(self, args=("-d",), binary=None, env=None):
        e = dict(os.environ, LVSIM_FBDEV=FB, GLINTD_PROC_PREFIX=PROC)
        e.update(env or {})
        if os.path.exists(SOCK):
            os.unlink(SOCK)
        self.base = len(read(LOG))
        self.proc = subprocess.Popen([binary or GLINTD] + list(args), env=e, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        STARTED.append(self.proc)
        self.out = b""
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        DAEMONS.append(self)
        if "-c" not in args:
            self.expect("Uptime:")
        wait_for(lambda: os.path.exists(SOCK), "the command socket")

    def _drain(self):
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
            self.out += chunk

    def log(self):
        return read(LOG)[self.base:]

    def expect(self, text, count=1, source=None):
        get = source or self.log
        return wait_for(lambda: get().count(text) >= count, repr(text))

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=LIMIT)


def request(line):
    """Sends raw bytes on one connection and returns all the daemon sent."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(LIMIT)
    s.connect(SOCK)
    s.sendall(line)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


def request_unread(line):
    """Like request, for a line the daemon answers before reading all of it."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(LIMIT)
    s.connect(SOCK)

    def send():
        try:
            s.sendall(line)
        except OSError:
            pass
    t = threading.Thread(target=send, daemon=True)
    t.start()
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    t.join(LIMIT)
    s.close()
    return data


def command(cmd, parameter=None, raw=False):
    req = {"command": cmd, "sender": "test"}
    if parameter is not None:
        req["parameter"] = parameter
    reply = request(json.dumps(req).encode() + b"\n")
    return reply if raw else json.loads(reply)


def cli(*args, timeout=LIMIT):
    p = subprocess.run([GLINTD] + list(args), capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace")


def pixels():
    with open(FB, "rb") as f:
        data = f.read()
    return struct.unpack("<%dH" % (W * H), data[:W * H * 2])


class Ubusd:
    def __init__(self):
        self.proc = subprocess.Popen([UBUSD], stderr=subprocess.DEVNULL)
        STARTED.append(self.proc)
        wait_for(lambda: os.path.exists(ubus_wire.DEFAULT_SOCKET), "the bus daemon")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=LIMIT)


def vexo_methods():
    try:
        c = ubus_wire.Client()
        try:
            return c.list().get("vexo")
        finally:
            c.close()
    except (OSError, ubus_wire.BusError):
        return None


def bus_call(method, args=None, raw_args=None):
    c = ubus_wire.Client()
    try:
        return c.call("vexo", method, args, raw_args)[0]
    finally:
        c.close()


# ---------------------------------------------------------------- command line

def test_command_line_table():
    rows = [
        (["-V"], 0, "v1.8.8-1-ga1d540eef\n"),
        (["-V", "bogus"], 0, "v1.8.8-1-ga1d540eef\n"),
        (["bogus", "-V"], 1, "glintd v1.8.8-1-ga1d540eef\n\nUsage: glintd [-d -c]\n\n"),
        (["--parameter", "x"], 1, "--command and/or --sender missing\n"),
        (["--command", "dump"], 1, "--command and/or --sender missing\n"),
        (["--sender", "cli", "--command"], 1, "glintd v1.8.8-1-ga1d540eef\n"),
    ]
    for args, status, head in rows:
        code, out = cli(*args)
        assert code == status, (args, code, out)
        assert out.startswith(head), (args, out)
    code, out = cli("--sender")
    assert code == 1 and out.endswith("\t--sender       Command invoker name\n"), out


def test_command_mode_without_daemon_fails_at_once():
    start = time.monotonic()
    code, out = cli("--command", "dump", "--sender", "cli")
    assert code == 1 and "Error Command:" in out and "connect" in out, out
    assert time.monotonic() - start < 4
    # A socket file left behind by a stopped daemon: the same.
    s = socket.socket(socket.AF_UNIX)
    s.bind(SOCK)
    s.close()
    code, out = cli("--command", "dump", "--sender", "cli")
    assert code == 1 and "connect" in out, out


def fake_server(reply):
    """Accepts one client, records its request line and answers reply (None: never)."""
    srv = socket.socket(socket.AF_UNIX)
    srv.bind(SOCK)
    srv.listen(1)
    got = {}

    def run():
        conn, _ = srv.accept()
        conn.settimeout(LIMIT)
        data = b""
        while not data.endswith(b"\n"):
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        got["line"] = data
        if reply is None:
            time.sleep(8)
        else:
            conn.sendall(reply)
        conn.close()
        srv.close()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return got, t


def test_command_mode_prints_reply_byte_for_byte_and_times_out():
    reply = b'{"weird": "spaced"}\n\x01tail'
    got, t = fake_server(reply)
    p = subprocess.run([GLINTD, "--command", "dump", "--parameter", "-p", "--sender", "cli"], capture_output=True,
                       timeout=LIMIT)
    t.join(LIMIT)
    assert p.returncode == 0 and p.stdout == reply, p
    assert got["line"] == b'{"command":"dump","parameter":"-p","sender":"cli"}\n', got
    os.unlink(SOCK)

    got, t = fake_server(None)
    start = time.monotonic()
    code, out = cli("--command", "dump", "--sender", "cli")
    took = time.monotonic() - start
    assert code == 1 and "Error Command: Response timeout" in out, out
    assert 4.5 < took < 8, took
    t.join(LIMIT)
    os.unlink(SOCK)


def test_command_mode_refuses_argument_that_is_not_utf8():
    p = subprocess.run([GLINTD.encode(), b"--command", b"dump", b"--sender", b"\xff\xfe"], capture_output=True,
                       timeout=LIMIT)
    assert p.returncode == 1 and b"Error Command:" in p.stdout, p


# ------------------------------------------------------------- command socket

def test_socket_table():
    g = Glintd()
    assert command("dump", raw=True) == b'{"response":{"screen":"","state":""},"status":"ok"}\n'
    assert oct(os.stat(SOCK).st_mode & 0o777) == "0o600"
    rows = [
        ({"command": "Dump"}, {"error": "Command not found", "status": "error"}),
        ({"sender": "x"}, {"error": "Command missing", "status": "error"}),
        ({"command": None}, {"error": "Command missing", "status": "error"}),
        ({"command": 7}, {"error": "Command missing", "status": "error"}),
        ({"command": ""}, {"error": "Command missing", "status": "error"}),
        ({"command": "update.time", "parameter": 300}, {"error": "Parameter missing", "status": "error"}),
        ({"command": "locate"}, {"error": "Parameter missing", "status": "error"}),
        ({"command": "test.orientation"}, {"error": "Not supported", "status": "error"}),
        ({"command": "adoption.state.update"}, {"error": "Unsupported", "status": "error"}),
        ({"command": "orientation.result"}, {"error": "Orientation test result not recorded", "status": "error"}),
        ({"command": "update.time", "parameter": "300"}, {"status": "ok"}),
        ({"command": "update"}, {"status": "ok"}),
    ]
    for req, want in rows:
        got = json.loads(request(json.dumps(req).encode() + b"\n"))
        assert got == want, (req, got)
    g.expect("Warning : Command: Dump unhandled")
    g.expect("Error Json: 'command'")
    g.expect("Lvgl: Data cb_UpdateTime 300")
    g.expect("how screen: update")
    assert command("dump")["response"]["state"] == "update"
    assert request(b"bogus\n") == b'{"error":"Command parse error","status":"error"}\n'
    # Only the first line of a connection is answered; the next client gets
    # its own answer, never one made from the first client's extra bytes.
    assert request(b'{"command":"dump"}\n{"command":"Dump"}\n') == \
        b'{"response":{"screen":"","state":"update"},"status":"ok"}\n'
    assert json.loads(request(b'{"command":"test.orientation"}\n')) == {"error": "Not supported", "status": "error"}
    # A line longer than 64 KiB is a parse error, and the server goes on.
    assert json.loads(request_unread(b'{"command":"dump","sender":"' + b"x" * 70000 + b'"}\n'))["error"] == \
        "Command parse error"
    assert command("dump")["status"] == "ok"
    assert command("restart") == {"status": "ok"}
    assert command("poweroff") == {"error": "Ignored", "status": "error"}
    g.expect("how screen: restart")
    assert g.stop() == 0


def test_silent_client_is_dropped_and_next_one_served():
    g = Glintd()
    s = socket.socket(socket.AF_UNIX)
    s.connect(SOCK)
    s.sendall(b'{"command":"du')
    start = time.monotonic()
    assert command("dump")["status"] == "ok"
    assert time.monotonic() - start < 15
    s.settimeout(LIMIT)
    assert s.recv(100) == b""
    s.close()
    g.expect("Warning CommandServer: No request line in time")
    g.stop()


def test_test_commands_drive_the_panel():
    g = Glintd()
    assert command("test.color", "FF0000") == {"status": "ok"}
    g.expect("Lvgl: Data cb_TestColor 16711680")
    wait_for(lambda: set(pixels()) == {0xF800}, "a red panel")
    assert command("test.burnin") == {"status": "ok"}
    g.expect("Lvgl: Gui Force show screen: test.burnin")
    wait_for(lambda: "test.burnin.time=0\n" in read(CONF), "the burn-in record")
    assert oct(os.stat(CONF).st_mode & 0o777) == "0o600"
    assert command("burnin.result") == {"error": "Burn-in test result not recorded", "status": "error"}
    # A parameter with a newline would add a record: refused.
    assert command("test.burnin", "5\nbrightness=1")["status"] == "error"
    wait_for(lambda: "test.burnin.time" not in read(CONF), "the record erased")
    assert "brightness" not in read(CONF)
    g.stop()


def test_fatal_handler_exception_aborts_with_kernel_log_line():
    # An exception text quoting a request is escaped in both logs.
    rows = [(None, "forced handler failure"), (FORGED, "forced handler failure: " + FORGED_ESCAPED)]
    for parameter, text in rows:
        open("/tmp/kmsg", "w").close()
        g = Glintd(binary=GLINTD_TEST)
        req = {"command": "test.raise"}
        if parameter is not None:
            req["parameter"] = parameter
        try:
            request(json.dumps(req).encode() + b"\n")
        except OSError:
            pass
        assert g.proc.wait(timeout=LIMIT) == -signal.SIGABRT, text
        lines = [line for line in g.log().split("\n") if "forced handler failure" in line]
        assert len(lines) == 1 and lines[0].endswith(" Error Glintd: Exception: %s " % text), g.log()
        assert read("/tmp/kmsg") == "glintd Exception: %s\n" % text, read("/tmp/kmsg")


def test_sigterm_stops_within_the_drain():
    # Also while the bus thread is starting: the signal is never lost.
    for _ in range(3):
        assert Glintd().stop() == 0
    g = Glintd()
    start = time.monotonic()
    assert g.stop() == 0
    assert time.monotonic() - start < 10
    log = g.log()
    assert "Info Signal: Received: 15 Terminated" in log and "Info Glintd: STOPPED 0" in log, log


# ------------------------------------------------------------------------ bus

def test_bus_object_follows_the_bus_daemon():
    g = Glintd()
    assert command("dump", raw=True) == b'{"response":{"screen":"","state":""},"status":"ok"}\n'
    g.expect("Info Ubus: disconnected", 2)
    d = Ubusd()
    methods = wait_for(vexo_methods, "vexo on the bus", limit=20)
    assert sorted(methods) == ["info", "locate", "reset", "restart", "shutdown", "state", "upgrade"], methods
    connected = g.log().count("Info Ubus: connected")
    d.stop()
    d = Ubusd()
    wait_for(lambda: g.log().count("Info Ubus: connected") > connected, "a reconnect", limit=20)
    wait_for(vexo_methods, "vexo again", limit=20)

    # Through the command line caller.
    p = subprocess.run([CLI, "call", "vexo", "state", '{"value":"ready"}'], capture_output=True, timeout=LIMIT)
    assert p.returncode == 0, p
    g.expect("how screen: ready")
    p = subprocess.run([CLI, "call", "vexo", "state", "{}"], capture_output=True, timeout=LIMIT)
    assert p.returncode == 2, p
    assert bus_call("state", {"value": "update"}) == 0
    g.expect("Warning Glintd: Unsupported state: update")
    g.expect("how screen: update")
    assert bus_call("locate", {}) == 2
    assert bus_call("locate", {"value": True}) == 0
    assert bus_call("locate", {"value": True}) == 0
    g.expect("Info Glintd: Locate request", 3)
    assert g.log().count("Lvgl: Data cb_Locate 1") == 1
    # A state name that is not UTF-8 is recorded; "dump" answers an error
    # instead of ending the daemon.
    raw = ubus_wire.attr(ubus_wire.STRING, b"\xff\xfe\0", "value")
    assert bus_call("state", raw_args=raw) == 0
    assert command("dump") == {"error": "Reply encoding error", "status": "error"}
    assert bus_call("upgrade", {"seconds": 600}) == 0
    g.expect("Lvgl: Data cb_UpdateTime 600")
    assert command("dump")["response"]["state"] == "update"
    shows = g.log().count("Show screen:")
    assert bus_call("state", {"value": "ready"}) == 0
    wait_for(lambda: command("dump")["response"]["state"] == "ready", "the state recorded")
    assert g.log().count("Show screen:") == shows
    assert bus_call("restart") == 0
    g.expect("how screen: restart")
    assert command("restart") == {"status": "ok"}
    assert g.stop() == 0
    d.stop()


def test_deep_bus_arguments_are_refused_and_the_daemon_stays_up():
    d = Ubusd()
    g = Glintd()
    wait_for(vexo_methods, "vexo on the bus", limit=20)
    # The message is level 1; 256 levels are read, deeper ones refused with
    # "Unknown error" (9) before any handler runs. Methods with a policy read
    # only the arguments it names: the deep "a" is never read.
    rows = [("reset", 257, False, 9), ("reset", 50000, False, 9), ("reset", 200000, False, 9),
            ("restart", 200000, True, 9), ("shutdown", 50000, False, 9), ("shutdown", 200000, True, 9),
            ("info", 200000, False, 0), ("state", 200000, True, 2), ("reset", 256, False, 0)]
    for method, depth, arrays, status in rows:
        what = "%s %d %s" % (method, depth, "arrays" if arrays else "tables")
        assert bus_call(method, raw_args=ubus_wire.nested_members(depth, arrays)) == status, what
        assert g.proc.poll() is None, what
        assert command("dump")["status"] == "ok", what
    g.expect("how screen: factory.reset")
    assert "screen: restart" not in g.log() and "screen: shutdown" not in g.log(), g.log()
    assert bus_call("state", {"value": "ready"}) == 0
    wait_for(lambda: command("dump")["response"]["state"] == "ready", "the state recorded")
    assert g.stop() == 0
    d.stop()


def test_outside_texts_give_one_escaped_line_each():
    d = Ubusd()
    g = Glintd()
    wait_for(vexo_methods, "vexo on the bus", limit=20)
    rows = [
        # a bus state name, logged by the daemon
        (lambda: bus_call("state", {"value": FORGED}) == 0, "Warning Glintd: Unsupported state: "),
        # a socket parameter, logged by the GUI library through the daemon's log
        (lambda: command("test.result", FORGED) == {"status": "ok"}, "D Lvgl: Data cb_TestResultFailureText "),
    ]
    for send, head in rows:
        assert send(), head
        g.expect(head + FORGED_ESCAPED + " ")
        lines = [line for line in g.log().split("\n") if head in line]
        assert len(lines) == 1 and lines[0].rstrip(" ").endswith(head + FORGED_ESCAPED), g.log()
    assert not any(line.startswith("2026-12-15 07:00:00 Error") for line in g.log().split("\n")), g.log()
    assert "\x1b" not in g.log() and "\x07" not in g.log() and "\r" not in g.log()
    # The socket's request line is logged the same way.
    request(b'{"command":"dump","sender":"a\x1b]0;x\x07"}\n')
    g.expect('Info CommandServer: < {"command":"dump","sender":"a\\x1b]0;x\\x07"}')
    assert "\x1b" not in g.log() and "\x07" not in g.log()
    assert g.stop() == 0
    d.stop()


def test_identity_and_signal():
    write(PROC + "/proc/qorvhal/system.info", 'systemid=a005\nserialno="aabbccddeeff"\n')
    write(PROC + "/proc/qorvhal/board", "bomrev=B2\n")
    wireless = PROC + "/proc/net/wireless"
    head = "Inter-| sta-|   Quality        |   Discarded packets\n face | tus | link level noise |  nwid\n"
    write(wireless, head + " ath00: 0000   70.  -70.  -256 0 0\n  ath0: 0000   70.  -40.  -256 0 0\n")
    d = Ubusd()
    g = Glintd(binary=GLINTD_TEST)
    g.expect("Info SystemId: Bom:")
    log = g.log()
    for line in ("Info SystemId: Sysid: 0xa005", "Info SystemId: Model: Model-4",
                 "Info SystemId: Mac: AA:BB:CC:DD:EE:FF", "Info SystemId: Bom: B2"):
        assert line in log, log
    wait_for(vexo_methods, "vexo")
    assert bus_call("info", {"meshUplinkInterface": "ath0", "clients": 3, "meshSsid": "mesh"}) == 0
    g.expect("Lvgl: Data cb_MeshSignal -40")
    g.expect("Lvgl: Data cb_Clients 3")
    g.expect("Lvgl: Data cb_MeshSsid mesh")
    write(wireless, head + "  ath0: 0000   70.  -60.  -256 0 0\n")
    g.expect("Lvgl: Data cb_MeshSignal -45")
    assert bus_call("info", {"meshUplinkInterface": "eth1"}) == 0
    g.expect("Lvgl: Data cb_MeshSignal -96")
    g.stop()
    d.stop()
    # An identifier that is not hexadecimal reads as the generic device.
    write(PROC + "/proc/qorvhal/system.info", "systemid=zz\nserialno=aabbccddeeff\n")
    g = Glintd(binary=GLINTD_TEST)
    g.expect("Info SystemId: Bom:")
    assert "Info SystemId: Sysid: 0x0 " in g.log() and "Info SystemId: Model: Device " in g.log()
    g.stop()


# ------------------------------------------------------------ log and settings

def test_log_levels_console_and_rotation():
    g = Glintd(args=())
    command("dump")
    assert " D " not in g.log()
    g.stop()
    clean()
    g = Glintd(args=("-c", "-d"))
    g.expect("Info : Uptime:", source=lambda: g.out.decode(errors="replace"))
    command("dump")
    g.stop()
    assert not os.path.exists("/var/log/glintd.log") and " D Settings:" in g.out.decode()
    clean()
    g = Glintd()
    big = b'{"command":"dump","sender":"' + b"y" * 60000 + b'"}\n'
    for i in range(50):
        request(big)
    wait_for(lambda: all(os.path.exists(LOG + ".%d.gz" % n) for n in (1, 2, 3, 4)), "four generations")
    assert not os.path.exists(LOG + ".5.gz")
    assert os.path.getsize(LOG) < 512000
    g.stop()


def test_settings_table():
    for record, want in (("brightness=40\n", 40), ("brightness=abc\n", 0), ("", 80)):
        clean()
        write(CONF, record + "a=b=c\n")
        g = Glintd()
        g.expect("Lvgl: Glint Driver Backlight brightness: %d " % want)
        g.stop()
    # Two changes half a second apart: one write, and unknown keys kept.
    clean()
    write(CONF, "a=b=c\nbrightness=40\n")
    g = Glintd()
    command("test.burnin", "10")
    time.sleep(0.5)
    command("test.burnin", "20")
    wait_for(lambda: "test.burnin.time=20" in read(CONF), "the save")
    time.sleep(1.5)
    assert g.log().count("Opening:") == 1
    assert read(CONF) == "a=b=c\nbrightness=40\ntest.burnin.time=20\n"
    # A change still waiting for its timer is written at shutdown.
    command("test.burnin", "30")
    g.stop()
    assert "test.burnin.time=30\n" in read(CONF)
    # The older copies move into place; the one on /mnt/data wins.
    clean()
    write("/mnt/persistent/glintd/glintd.conf", "brightness=30\n")
    write("/mnt/data/glintd/glintd.conf", "brightness=50\n")
    g = Glintd()
    g.expect("Lvgl: Glint Driver Backlight brightness: 50 ")
    assert read(CONF) == "brightness=50\n"
    assert not os.path.exists("/mnt/data/glintd/glintd.conf")
    g.stop()


def test_kill_during_saves_never_leaves_a_short_file():
    clean()
    records = "".join("key%05d=%s\n" % (i, "v" * 100) for i in range(20000))
    write(CONF, records)
    for n in range(3):
        g = Glintd(args=())
        command("test.burnin", str(n + 1))
        deadline = time.monotonic() + LIMIT
        # Kill as soon as the save has started.
        while "Settings:" not in g.log() and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(0.9 + 0.05 * n)
        g.stop(signal.SIGKILL)
        text = read(CONF)
        assert text.startswith(records[:1000]) and text.endswith("\n"), len(text)
        assert len(text.splitlines()) in (20000, 20001), len(text.splitlines())


def test_settings_are_flushed_before_the_rename():
    # Both ways of saving: the timer's save while running, and the save of a
    # change still pending at shutdown.
    clean()
    write(CONF, "brightness=40\n")
    # The leak checker of a sanitizer build cannot work under a tracer.
    asan = "%s:detect_leaks=0" % os.environ.get("ASAN_OPTIONS", "")
    g = Glintd(binary="strace", args=("-f", "-qq", "-s", "64", "-o", "/tmp/trace",
                                      "-e", "trace=openat,write,writev,fsync,fdatasync,close,rename,renameat,renameat2",
                                      GLINTD, "-d"), env={"ASAN_OPTIONS": asan})
    command("test.burnin", "10")
    wait_for(lambda: "test.burnin.time=10" in read(CONF), "the save")
    command("test.burnin", "20")
    with open("/proc/%d/task/%d/children" % (g.proc.pid, g.proc.pid)) as f:
        os.kill(int(f.read().split()[0]), signal.SIGTERM)
    assert g.proc.wait(timeout=LIMIT) == 0
    assert "test.burnin.time=20\n" in read(CONF)
    renames, problems = strace_log.renames_flushed("/tmp/trace", CONF + ".tmp", CONF)
    assert not problems, problems
    assert renames == 2, renames


def test_request_path_fuzz_harness_runs_clean():
    p = subprocess.run([FUZZ, "20000"], capture_output=True, timeout=240)
    assert p.returncode == 0 and b"every reply well formed" in p.stdout, p


GROUPS = {
    "fuzz": [test_request_path_fuzz_harness_runs_clean],
    "cli": [test_command_line_table, test_command_mode_without_daemon_fails_at_once,
            test_command_mode_prints_reply_byte_for_byte_and_times_out,
            test_command_mode_refuses_argument_that_is_not_utf8],
    "socket": [test_socket_table, test_silent_client_is_dropped_and_next_one_served, test_test_commands_drive_the_panel,
               test_fatal_handler_exception_aborts_with_kernel_log_line, test_sigterm_stops_within_the_drain],
    "bus": [test_bus_object_follows_the_bus_daemon, test_deep_bus_arguments_are_refused_and_the_daemon_stays_up,
            test_outside_texts_give_one_escaped_line_each, test_identity_and_signal],
    "files": [test_log_levels_console_and_rotation, test_settings_table, test_kill_during_saves_never_leaves_a_short_file,
              test_settings_are_flushed_before_the_rename],
}


def main():
    failed = 0
    for test in GROUPS[GROUP]:
        clean()
        start = time.monotonic()
        try:
            test()
            for g in DAEMONS:
                if g.proc.poll() is None:
                    g.stop()
                g.reader.join(LIMIT)
                marks = [m for m in SANITIZER_MARKS if m in g.out]
                assert not marks, g.out.decode(errors="replace")[-8000:]
            print("PASS %s (%.1fs)" % (test.__name__, time.monotonic() - start), flush=True)
        except Exception:
            failed += 1
            print("FAIL %s" % test.__name__, flush=True)
            traceback.print_exc()
            print("---- log ----\n" + read(LOG)[-6000:], flush=True)
        finally:
            for p in STARTED:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            STARTED.clear()
            DAEMONS.clear()
    sys.exit(1 if failed else 0)


main()
