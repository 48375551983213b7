"""End-to-end tests of the bus stand-in: the daemon and the command line
caller as real processes, Python clients of the wire protocol beside them.
The daemon listens on a socket in a directory of the test's own, so no fixed
path is touched.

usage: e2e_test.py <ubusd> <ubus caller>"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import ubus_wire  # noqa: E402

UBUSD, CLI = sys.argv[1], sys.argv[2]
LIMIT = 30.0  # seconds: generous bound of every wait
DIR = tempfile.mkdtemp(prefix="ubus-sim-e2e-")
SOCKET = os.path.join(DIR, "ubus.sock")
STARTED = []  # every process a test started, ended after each test


def wait_for(pred, what, limit=LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Output:
    """Collects what a process writes to one of its pipes."""

    def __init__(self, pipe):
        self.data = b""
        self.thread = threading.Thread(target=self._drain, args=(pipe,), daemon=True)
        self.thread.start()

    def _drain(self, pipe):
        for chunk in iter(lambda: pipe.read1(65536), b""):
            self.data += chunk


class Daemon:
    def __init__(self):
        # Under AddressSanitizer freed memory waits in a quarantine of up to
        # 256 MiB, which would hide what the daemon itself keeps.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
        self.proc = subprocess.Popen([UBUSD, "-s", SOCKET], stderr=subprocess.PIPE, env=env)
        STARTED.append(self.proc)
        self.err = Output(self.proc.stderr)
        wait_for(lambda: b"listening" in self.err.data, "the bus daemon")

    def peak_kib(self):
        """The daemon's peak resident memory so far (VmHWM), in KiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=LIMIT) == 0


def client():
    return ubus_wire.Client(SOCKET, timeout=LIMIT)


def cli(*args):
    return subprocess.Popen([CLI, "-s", SOCKET] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_caller_survives_replies_and_events_nested_past_the_limit():
    d = Daemon()
    owner = client()
    depth = {}

    def handler(method, args, raw):
        # The reply's members as they are sent: "a" nesting down to the
        # asked level (the reply message is level 1).
        return 0, [ubus_wire.nested_members(depth["n"], depth["arrays"])]
    owner.add_object("deep", ["get"], handler)
    served = threading.Thread(target=lambda: owner.serve(len(rows)), daemon=True)
    rows = [(256, False, 0), (256, True, 0), (257, False, 12), (50000, False, 12), (200000, False, 12),
            (200000, True, 12)]
    served.start()
    for n, arrays, status in rows:
        depth.update(n=n, arrays=arrays)
        p = cli("call", "deep", "get")
        out, err = p.communicate(timeout=LIMIT)
        what = "%d %s: %r" % (n, "arrays" if arrays else "tables", err[-300:])
        assert p.returncode == status, what
        if status == 0:
            opened = out.count(b"[" if arrays else b"{") + (1 if arrays else 0)
            assert out.startswith(b"{\n\t\"a\": ") and opened == n, what
        else:
            assert out == b"" and b"Reply data cannot be shown" in err, what
    served.join(LIMIT)

    # listen: events past the limit are reported on stderr and skipped; the
    # caller goes on listening.
    p = cli("-t", "0", "listen", "deep.*")
    err = Output(p.stderr)
    out = Output(p.stdout)
    wait_for(lambda: b"listening" in err.data, "the caller listening")
    sender = client()
    for n, arrays in ((50000, False), (200000, False), (200000, True)):
        status, _, _ = sender.wait(sender.request(ubus_wire.MSG_EVENT, {"type": "deep.%d" % n},
                                                  ubus_wire.nested_members(n, arrays)))
        assert status == 0
    sender.send_event("deep.after", {"x": 1})
    wait_for(lambda: b'"deep.after"' in out.data, "the event after the deep ones")
    assert p.poll() is None
    assert err.data.count(b"cannot be shown") == 3, err.data
    assert out.data == b'{ "deep.after": {"x":1} }\n', out.data
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=LIMIT)
    sender.close()
    owner.close()
    d.stop()


def test_only_listeners_that_stop_reading_are_dropped_and_memory_stays_bounded():
    # 80 events of 1 MiB to listeners that never read and to listeners that
    # read, in step or lagging a frame or two behind: a silent listener is
    # dropped once more than 4 MiB waits for it, a reading one never (what
    # it has read no longer counts), and an event frame is shared by every
    # listener, so the daemon's peak stays far below what the events would
    # take queued for each (960 MiB).
    bound_kib = 48 * 1024
    if "TSAN_OPTIONS" in os.environ:
        # The race detector's shadow and history take several times what the
        # daemon itself holds; unbounded queues would still take far more.
        bound_kib *= 4
    d = Daemon()
    # How many events each listener lags behind the sender; None: never reads.
    lags = [None] * 12 + [0, 1, 2]
    listeners = []
    for lag in lags:
        c = client()
        c.listen("big")
        listeners.append((lag, c))
    silent = [c for lag, c in listeners if lag is None]
    readers = [(lag, c) for lag, c in listeners if lag is not None]
    owner = client()
    owner.add_object("still", ["ping"], lambda method, args, raw: (0, [{"pong": True}]))
    sender = client()
    payload = b"x" * (1 << 20)
    events = 80

    def read_event(lag, c, i):
        kind, data = c.next_event()
        assert kind == "big" and data["i"] == i and len(data["blob"]) == len(payload), (lag, kind, data.get("i"))

    for i in range(events):
        sender.send_event("big", {"i": i, "blob": payload})
        for lag, c in readers:
            if i >= lag:
                read_event(lag, c, i - lag)
    for lag, c in readers:
        for i in range(events - lag, events):
            read_event(lag, c, i)
    wait_for(lambda: d.err.data.count(b"does not read, dropped") >= 12, "the silent listeners dropped")
    peak = d.peak_kib()
    print("ubusd peak resident memory: %d KiB (bound %d KiB)" % (peak, bound_kib), flush=True)
    assert peak < bound_kib, peak
    # The others keep working: a call round trip and one more event.
    caller = client()
    served = threading.Thread(target=lambda: owner.serve(1), daemon=True)
    served.start()
    status, replies = caller.call("still", "ping")
    served.join(LIMIT)
    assert status == 0 and replies == [{"pong": True}], (status, replies)
    sender.send_event("big", {"i": events})
    for lag, c in readers:
        assert c.next_event() == ("big", {"i": events}), lag
    assert d.err.data.count(b"does not read, dropped") == 12, d.err.data
    # A dropped listener finds its connection closed once it reads.
    for c in silent:
        try:
            while True:
                c.read_frame()
        except ConnectionError:
            pass
        c.close()
    for c in [c for _, c in readers] + [owner, sender, caller]:
        c.close()
    d.stop()


def test_caller_writes_integers_that_32_bits_hold_signed_or_unsigned_as_int32():
    # What the owner of an object receives from "ubus call" for integers at
    # each edge of int32 read either way, and one past it.
    d = Daemon()
    owner = client()
    seen = []

    def handler(method, args, raw):
        seen.append(ubus_wire.raw_members(raw))
        return 0, []
    owner.add_object("numbers", ["put"], handler)
    int32 = lambda n: (ubus_wire.INT32, struct.pack(">I", n & 0xFFFFFFFF))
    int64 = lambda n: (ubus_wire.INT64, struct.pack(">q", n))
    rows = [(2**31 - 1, int32), (2**31, int32), (2**32 - 1, int32), (2**32, int64),
            (-2**31, int32), (-2**31 - 1, int64)]
    served = threading.Thread(target=lambda: owner.serve(len(rows)), daemon=True)
    served.start()
    for number, width in rows:
        p = cli("call", "numbers", "put", '{"n": %d}' % number)
        out, err = p.communicate(timeout=LIMIT)
        assert p.returncode == 0, (number, err)
        type_, payload = width(number)
        assert seen[-1] == [("n", type_, payload)], (number, seen[-1])
    served.join(LIMIT)
    owner.close()
    d.stop()


TESTS = [test_caller_survives_replies_and_events_nested_past_the_limit,
         test_only_listeners_that_stop_reading_are_dropped_and_memory_stays_bounded,
         test_caller_writes_integers_that_32_bits_hold_signed_or_unsigned_as_int32]


def main():
    failed = 0
    for test in TESTS:
        start = time.monotonic()
        try:
            test()
            print("PASS %s (%.1fs)" % (test.__name__, time.monotonic() - start), flush=True)
        except Exception:
            failed += 1
            print("FAIL %s" % test.__name__, flush=True)
            traceback.print_exc()
        finally:
            for p in STARTED:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            STARTED.clear()
    shutil.rmtree(DIR, ignore_errors=True)
    sys.exit(1 if failed else 0)


main()
