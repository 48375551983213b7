"""End-to-end tests of the bus client through real processes: the bus
stand-in daemon, the asio probe program (the client library under test,
driven by JSON lines), the command line caller and Python clients of the
wire protocol. Runs in a private mount namespace with a tmpfs on /run, so
that the default socket path is the test's own.

usage: e2e_test.py <busbridge_probe> <ubusd> [<ubus caller>]"""

import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "ubus-sim", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "common", "tests"))
import private_mounts  # noqa: E402
import ubus_wire  # noqa: E402

if os.environ.get("BUSBRIDGE_E2E_NS") != "1":
    env = dict(os.environ, BUSBRIDGE_E2E_NS="1")
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env)
held = private_mounts.Held(["/run"], *sys.argv[1:4])
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
held.restore()

PROBE, UBUSD = sys.argv[1], sys.argv[2]
CLI = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
SOCKET = ubus_wire.DEFAULT_SOCKET
LIMIT = 30.0  # seconds: generous bound of every wait


STARTED = []  # every process a test started, ended after each test


def spawn(args, **kw):
    proc = subprocess.Popen(args, **kw)
    STARTED.append(proc)
    return proc


def wait_for(pred, what, limit=LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Daemon:
    def __init__(self):
        self.proc = spawn([UBUSD], stderr=subprocess.DEVNULL)

        def up():
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(SOCKET)
                s.close()
                return True
            except OSError:
                return False
        wait_for(up, "the daemon to listen")

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=LIMIT)


class Probe:
    def __init__(self):
        self.proc = spawn([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.expect(lambda e: e["ev"] == "ready")

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))
        self.events.put({"ev": "eof"})

    def send(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def expect(self, pred, what="event", limit=LIMIT):
        """The first event (not yet taken) that matches pred."""
        for i, e in enumerate(self.seen):
            if pred(e):
                return self.seen.pop(i)
        end = time.monotonic() + limit
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; seen %s" % (what, self.seen[-20:]))
            try:
                e = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if e["ev"] == "error":
                raise AssertionError("probe: " + e["what"])
            if pred(e):
                return e
            self.seen.append(e)

    def expect_ev(self, ev, tag=None, limit=LIMIT):
        return self.expect(lambda e: e["ev"] == ev and (tag is None or e.get("tag") == tag),
                           "%s %s" % (ev, tag), limit)

    def none(self, pred, within):
        """No event matching pred arrives within seconds."""
        try:
            e = self.expect(pred, limit=within)
        except AssertionError:
            return
        raise AssertionError("unexpected event %s" % e)

    def states(self, *names):
        for name in names:
            self.expect(lambda e: e["ev"] == "state" and e["state"] == name, "state " + name)

    def close(self):
        if self.proc.poll() is None:
            self.send(cmd="exit")
            try:
                rc = self.proc.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                raise
            assert rc == 0, "probe exit status %d" % rc


def ec_msg(e):
    return None if e["ec"] is None else e["ec"]["msg"]


def in_thread(fn):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except Exception as exc:  # reported by the joining test
            out["error"] = exc
    t = threading.Thread(target=run, daemon=True)
    t.start()

    def join():
        t.join(LIMIT)
        assert not t.is_alive(), "background call did not finish"
        if "error" in out:
            raise out["error"]
        return out.get("value")
    return join


def connected_probe():
    p = Probe()
    p.send(cmd="subscribe")
    p.send(cmd="connect", tag="c")
    assert ec_msg(p.expect_ev("connect_done", "c")) is None
    p.states("connecting", "connected")
    return p


def call_held_by_probe():
    """A daemon, a probe publishing "obj" whose method "keep" holds its
    calls, and a Python client's call of it in the background: (daemon,
    probe, client, join of the call, the probe's call id)."""
    d = Daemon()
    p = connected_probe()
    p.send(cmd="add_object", tag="a", name="obj", methods={"keep": {"mode": "keep"}})
    assert ec_msg(p.expect_ev("add_done", "a")) is None
    c = ubus_wire.Client()
    join = in_thread(lambda: c.call("obj", "keep"))
    return d, p, c, join, p.expect_ev("call")["call"]


# ---------------------------------------------------------------------------


def test_auto_connect_retries_and_reconnects():
    p = Probe()
    p.send(cmd="subscribe")
    p.send(cmd="auto_connect", delays=[1])
    stamps = []
    for attempt in (1, 2, 3):
        p.states("connecting", "disconnected")
        assert p.expect_ev("policy")["attempt"] == attempt
        stamps.append(time.monotonic())
    assert stamps[2] - stamps[0] >= 1.8, "retries came faster than the policy's delay"
    d = Daemon()
    p.states("connecting", "connected")
    p.seen.clear()  # retries that came before the daemon

    owner = ubus_wire.Client()
    owner.add_object("silent", ["wait"], lambda m, a, raw: (None, []))
    p.send(cmd="add_object", tag="a", name="obj", methods={"m": {}})
    assert ec_msg(p.expect_ev("add_done", "a")) is None
    p.send(cmd="invoke", tag="pending", object="silent", method="wait")
    owner.serve(1)  # the call arrived and stays unanswered
    d.stop(signal.SIGKILL)
    p.states("disconnecting", "disconnected")
    assert ec_msg(p.expect_ev("invoke_done", "pending")) == "Connection failed"
    assert p.expect_ev("policy")["attempt"] == 1
    owner.close()

    d = Daemon()
    p.states("connecting", "connected")
    p.seen.clear()
    # The object went with the connection: publishing it again works.
    p.send(cmd="add_object", tag="again", name="obj", methods={"m": {}})
    assert ec_msg(p.expect_ev("add_done", "again")) is None
    assert "obj" in ubus_wire.Client().list()
    p.close()
    d.stop()


def test_policy_answering_zero_ends_auto_connect():
    p = Probe()
    p.send(cmd="subscribe")
    p.send(cmd="auto_connect", delays=[0])
    p.states("connecting", "disconnected")
    assert p.expect_ev("policy")["attempt"] == 1
    p.send(cmd="active", tag="auto")
    assert p.expect_ev("active", "auto")["active"] is False
    p.none(lambda e: e["ev"] == "state", 1.5)
    p.send(cmd="instance")
    e = p.expect_ev("instance")
    assert e["same"] and e["expired"], e
    assert e["other"] == "busbridge_impl::client: Instance of event loop can't be changed", e
    p.close()


def test_published_object_answers_calls_from_other_processes():
    d = Daemon()
    p = connected_probe()
    p.send(cmd="add_object", tag="a", name="obj", methods={
        "str": {"policy": {"value": "string"}},
        "flag": {"policy": {"value": "bool"}},
        "keep": {"mode": "keep"},
        "none": {"mode": "none"},
    })
    assert ec_msg(p.expect_ev("add_done", "a")) is None
    p.send(cmd="add_object", tag="dup", name="obj", methods={})
    assert ec_msg(p.expect_ev("add_done", "dup")) == "Invalid argument"
    # Connecting again while connected: success later, no change of state.
    p.send(cmd="connect", tag="again")
    assert ec_msg(p.expect_ev("connect_done", "again")) is None
    p.none(lambda e: e["ev"] == "state", 0.3)
    # Releasing the link of add_object drops the handler only.
    p.send(cmd="add_object", tag="quiet", name="quiet", methods={"m": {}}, release=True)
    c = ubus_wire.Client()
    wait_for(lambda: "quiet" in c.list(), "the object released early to be published")
    p.none(lambda e: e["ev"] == "add_done", 0.3)

    # The policy lets through only what has its type.
    assert c.call("obj", "str", {"value": "x"}) == (0, [])
    assert p.expect_ev("call")["args"] == [["value", ["str", "x"]]]
    assert c.call("obj", "str", {"value": 5}) == (0, [])
    assert p.expect_ev("call")["args"] == []
    assert c.call("obj", "flag", {"value": True})[0] == 0
    assert p.expect_ev("call")["args"] == [["value", ["bool", True]]]
    assert c.call("obj", "str")[0] == 0  # no arguments at all: a valid, empty message
    assert p.expect_ev("call")["args"] == []
    assert c.call("obj", "none")[0] == 0
    for obj, method, raw, status in [
            ("obj", "nosuch", None, 3),
            ("nosuch", "str", None, 4),
            # an int32 member with a 3-byte payload
            ("obj", "str", bytes.fromhex("8500000b0001610000000000"), 9),
            # an unnamed member where the policy names the arguments
            ("obj", "str", bytes.fromhex("0500000800000000"), 9),
            ("obj", "keep", bytes.fromhex("8500000b0001610000000000"), 9)]:
        got = c.call(obj, method, raw_args=raw)[0]
        assert got == status, "%s.%s: status %d, not %d" % (obj, method, got, status)
    p.none(lambda e: e["ev"] == "call", 0.3)

    # A deferred answer: data messages, a status, nothing after it.
    join = in_thread(lambda: c.call("obj", "keep", {"n": 1}))
    call = p.expect_ev("call")["call"]
    p.send(cmd="send", call=call, tag="s1", reply={"r": 1})
    assert ec_msg(p.expect_ev("send_done", "s1")) is None
    # A reply the bus cannot carry fails on this side, and the process lives.
    p.send(cmd="send", call=call, tag="bad", bad=True)
    assert ec_msg(p.expect_ev("send_done", "bad")) == "Parsing message data failed"
    p.send(cmd="respond", call=call, code=2)
    assert p.expect_ev("responded")["expired"] is True
    assert join() == (2, [{"r": 1}])
    p.send(cmd="respond", call=call, code=0)
    p.send(cmd="send", call=call, tag="late")
    assert ec_msg(p.expect_ev("send_done", "late")) == "Connection failed"
    p.send(cmd="drop_call", call=call)

    # del_object with rejection; the name is free again afterwards.
    p.send(cmd="del_object", tag="d", name="obj", reject=True)
    assert ec_msg(p.expect_ev("del_done", "d")) is None
    assert c.call("obj", "str", {"value": "x"})[0] == 4
    p.send(cmd="del_object", tag="d2", name="obj")
    assert ec_msg(p.expect_ev("del_done", "d2")) == "Not found"
    c.close()
    p.close()
    d.stop()


def test_invoke_collects_replies_times_out_and_releases():
    d = Daemon()
    server = ubus_wire.Client()
    seen = []

    def handler(method, args, raw):
        seen.append((method, raw))
        if method == "three":
            return 0, [{"i": 1}, {"i": 2}, {"s": "x", "b": True}]
        if method == "fail":
            return 6, [{"i": 1}]
        if method == "bad":
            # an int32 member with a 3-byte payload between two good replies
            return 0, [{"i": 1}, bytes.fromhex("8500000b0001610000000000"), {"i": 3}]
        if method == "deep":
            # replies nested past the 256 levels a reader takes, between two good ones
            return 0, [{"i": 1}, ubus_wire.nested_members(257), ubus_wire.nested_members(50000),
                       ubus_wire.nested_members(200000, arrays=True), {"i": 3}]
        return None, []  # "slow": never answered now
    server.add_object("py", ["three", "fail", "bad", "deep", "slow"], handler)
    p = connected_probe()

    p.send(cmd="invoke", tag="t", object="py", method="three", args={"a": 1})
    server.serve(1)
    e = p.expect_ev("invoke_done", "t")
    assert ec_msg(e) is None
    assert e["data"] == [[["i", ["u32", 1]]], [["i", ["u32", 2]]], [["b", ["u8", 1]], ["s", ["str", "x"]]]]
    # The arguments arrived as the independent encoder writes them.
    assert seen[-1][1] == bytes.fromhex("8500000c0001610000000001")
    assert ubus_wire.container({"a": 1}) == bytes.fromhex("000000108500000c0001610000000001")

    p.send(cmd="invoke", tag="f", object="py", method="fail")
    server.serve(1)
    e = p.expect_ev("invoke_done", "f")
    assert ec_msg(e) == "Permission denied" and e["data"] == [[["i", ["u32", 1]]]]

    p.send(cmd="invoke", tag="bad", object="py", method="bad")
    server.serve(1)
    e = p.expect_ev("invoke_done", "bad")
    assert ec_msg(e) == "Parsing message data failed"
    assert e["data"] == [[["i", ["u32", 1]]], [], [["i", ["u32", 3]]]], e

    p.send(cmd="invoke", tag="deep", object="py", method="deep")
    server.serve(1)
    e = p.expect_ev("invoke_done", "deep")
    assert ec_msg(e) == "Parsing message data failed"
    assert e["data"] == [[["i", ["u32", 1]]], [], [], [], [["i", ["u32", 3]]]], e

    p.send(cmd="invoke", tag="slow", object="py", method="slow", timeout=1)
    server.serve(1)
    start = time.monotonic()
    e = p.expect_ev("invoke_done", "slow")
    assert ec_msg(e) == "Request timed out" and e["data"] == []
    assert time.monotonic() - start < 5

    p.send(cmd="invoke", tag="gone", object="py", method="three")
    p.send(cmd="release", tag="gone")
    assert p.expect_ev("released", "gone")["active"] is False
    server.serve(1)
    p.none(lambda e: e["ev"] == "invoke_done", 1.0)

    p.send(cmd="invoke", tag="nf", object="nosuch", method="x")
    assert ec_msg(p.expect_ev("invoke_done", "nf")) == "Not found"
    p.send(cmd="disconnect", tag="dc")
    assert ec_msg(p.expect_ev("disconnect_done", "dc")) is None
    p.send(cmd="invoke", tag="off", object="py", method="three")
    assert ec_msg(p.expect_ev("invoke_done", "off")) == "Connection failed"
    server.close()
    p.close()
    d.stop()


def test_cancel_aborts_every_pending_handler_once():
    d, p, c, join, call = call_held_by_probe()

    # A stopped daemon holds the bus thread in its first request, so that
    # everything after it stays pending.
    d.proc.send_signal(signal.SIGSTOP)
    p.send(cmd="invoke", tag="i", object="obj", method="keep")
    p.send(cmd="add_object", tag="add", name="obj2", methods={})
    p.send(cmd="del_object", tag="del", name="obj")
    p.send(cmd="send", call=call, tag="send", reply={"x": 1})
    p.send(cmd="disconnect", tag="dis")
    p.send(cmd="connect", tag="con")
    p.send(cmd="cancel")
    expected = {("invoke_done", "i"): "Aborted", ("add_done", "add"): "Aborted", ("del_done", "del"): "Aborted",
                ("send_done", "send"): "Aborted", ("disconnect_done", "dis"): None, ("connect_done", "con"): "Aborted"}
    for (ev, tag), msg in expected.items():
        assert ec_msg(p.expect_ev(ev, tag)) == msg, (ev, tag)
    assert p.expect_ev("cancelled")["state"] == "disconnected"
    d.proc.send_signal(signal.SIGCONT)
    p.none(lambda e: (e["ev"], e.get("tag")) in expected, 1.0)

    p.send(cmd="connect", tag="after")
    assert ec_msg(p.expect_ev("connect_done", "after")) is None
    p.send(cmd="state")
    assert p.expect_ev("state_is")["state"] == "connected"
    join()
    c.close()
    p.close()
    d.stop()


def test_five_clients_call_one_object_at_once():
    d = Daemon()
    owner = connected_probe()
    owner.send(cmd="add_object", tag="a", name="echo", methods={"echo": {"mode": "echo"}})
    assert ec_msg(owner.expect_ev("add_done", "a")) is None
    callers = [connected_probe() for _ in range(5)]
    for c in callers:
        for k in range(20):
            c.send(cmd="invoke", tag=k, object="echo", method="echo", args={"k": k}, timeout=30)
    for c in callers:
        order = []
        for _ in range(20):
            e = c.expect_ev("invoke_done")
            assert ec_msg(e) is None, e
            assert e["data"] == [[["k", ["u32", e["tag"]]]]], e
            order.append(e["tag"])
        assert order == list(range(20)), order
        c.none(lambda e: e["ev"] == "invoke_done", 0.2)
    for c in callers + [owner]:
        c.close()
    d.stop()


def test_daemon_drops_a_leaving_client_and_closes_sockets_when_it_ends():
    d, p, c, join, _ = call_held_by_probe()
    p.proc.kill()
    p.proc.wait(timeout=LIMIT)
    assert join()[0] == 5  # the owner left before answering
    assert c.call("obj", "keep")[0] == 4
    assert d.stop() == 0
    assert not os.path.exists(SOCKET)
    try:
        c.read_frame()
        raise AssertionError("socket still open")
    except ConnectionError:
        pass


def test_command_line_caller():
    if not CLI:
        print("SKIP: the caller is built with libblobjson")
        return
    d = Daemon()
    server = ubus_wire.Client()
    seen = []

    def handler(method, args, raw):
        seen.append(raw)
        return 0, [{"got": args}]
    server.add_object("py", ["m"], handler)
    join = in_thread(lambda: server.serve(2))
    run = subprocess.run([CLI, "call", "py", "m", '{"a": 1}'], capture_output=True, text=True, timeout=LIMIT)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"got": {"a": 1}}
    assert seen[-1] == bytes.fromhex("8500000c0001610000000001")
    run = subprocess.run([CLI, "call", "py", "m", '{"v": true}'], capture_output=True, text=True, timeout=LIMIT)
    assert seen[-1] == bytes.fromhex("870000090001760001000000")
    assert json.loads(run.stdout) == {"got": {"v": 1}}
    join()
    run = subprocess.run([CLI, "list"], capture_output=True, text=True, timeout=LIMIT)
    assert run.stdout.split() == ["py"]
    for args, status, text in [(["call", "nosuch", "m"], 4, "Command failed: Not found"),
                               (["call", "py", "m", "[1]"], 12, "Failed to parse message data"),
                               (["frob"], 2, 'Unknown command "frob"')]:
        run = subprocess.run([CLI] + args, capture_output=True, text=True, timeout=LIMIT)
        assert run.returncode == status and text in run.stderr, (args, run.returncode, run.stderr)

    listener = spawn([CLI, "-t", "20", "listen", "test.*"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    assert listener.stderr.readline().strip() == "listening"
    run = subprocess.run([CLI, "send", "test.ev", '{"a": 1}'], capture_output=True, text=True, timeout=LIMIT)
    assert run.returncode == 0, run.stderr
    ubus_wire.Client().send_event("other", {"b": 2})
    assert listener.stdout.readline().strip() == '{ "test.ev": {"a":1} }'
    listener.terminate()
    listener.wait(timeout=LIMIT)
    server.close()
    d.stop()


def test_a_call_read_behind_the_answer_the_bus_thread_waits_for_is_served():
    # The bus thread waits for the answer of its object's registration. A
    # call sent right behind that answer (another client quick to use the
    # new object) is read in the same read; it must be served with no more
    # traffic on the socket to wake the loop. A daemon of the test's own
    # sends the two frames in one write, as a loaded machine would deliver
    # them.
    os.makedirs(os.path.dirname(SOCKET), exist_ok=True)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(SOCKET)
    listener.listen(1)
    listener.settimeout(LIMIT)
    p = Probe()
    p.send(cmd="connect", tag="c")
    conn, _ = listener.accept()
    listener.close()
    bus = ubus_wire.Client.over(conn, LIMIT)
    assert ec_msg(p.expect_ev("connect_done", "c")) is None
    p.send(cmd="add_object", tag="a", name="obj", methods={"m": {"mode": "respond", "code": 0}})
    while True:
        type_, seq, payload = bus.read_frame()
        if type_ == ubus_wire.MSG_ADD:
            break
        bus.send_frame(ubus_wire.MSG_STATUS, seq, ubus_wire.container({"status": 0}))
    answer = ubus_wire.container({"status": 0, "id": ubus_wire.Int32(77)})
    call = ubus_wire.container(raw=ubus_wire.encode_members({"id": ubus_wire.Int32(77), "method": "m"}) +
                               ubus_wire.attr(ubus_wire.TABLE, b"", "data"))
    conn.sendall(ubus_wire.frame(ubus_wire.MSG_STATUS, seq, answer) + ubus_wire.frame(ubus_wire.MSG_INVOKE, 900, call))
    assert ec_msg(p.expect_ev("add_done", "a")) is None
    assert p.expect_ev("call")["method"] == "m"
    type_, seq, payload = bus.read_frame()
    assert (type_, seq, ubus_wire.decode_container(payload)) == (ubus_wire.MSG_STATUS, 900, {"status": 0})
    conn.close()
    os.unlink(SOCKET)


TESTS = [v for k, v in sorted(globals().items()) if k.startswith("test_")]

if __name__ == "__main__":
    failed = 0
    for test in TESTS:
        start = time.monotonic()
        try:
            test()
            print("PASS %s (%.1f s)" % (test.__name__, time.monotonic() - start), flush=True)
        except Exception:
            failed += 1
            print("FAIL %s" % test.__name__, flush=True)
            traceback.print_exc()
        finally:
            for proc in STARTED:
                if proc.poll() is None:
                    proc.send_signal(signal.SIGCONT)
                    proc.kill()
                    proc.wait()
            STARTED.clear()
    sys.exit(1 if failed else 0)
