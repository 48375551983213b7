#!/usr/bin/env python3
"""End to end: phones that take their notifications at their own pace
download support files from the real blesetupd, a client of the real
vedirevo on the simulated host stack. The simulated link holds 16
notifications until the phone takes them and refuses more meanwhile, so the
daemons keep waiting for room. Every byte must arrive once and in order,
both daemons stay up, and the next phone works. A phone that stops reading
is cut at the link's notification deadline, and waiting costs no CPU.

usage: paced_phone_e2e.py <the arguments of phone_e2e.py> [test names]
       paced_phone_e2e.py <the arguments of phone_e2e.py> --matrix
       paced_phone_e2e.py <the arguments of phone_e2e.py> --bench

--matrix runs the whole table (10 downloads of each size at each MTU, the
phone taking its notifications every 100 ms; an hour at MTU 23) and --bench
the throughput table (one notification per connection interval), each
printing a table instead of testing."""

import json
import os
import re
import socket
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
MODE = None
for flag in ("--matrix", "--bench"):
    if flag in sys.argv:
        sys.argv.remove(flag)
        MODE = flag
# Test names (the daemons' arguments end with a directory) come last.
NAMES = []
while len(sys.argv) > 1 and not os.path.isabs(sys.argv[-1]):
    NAMES.insert(0, sys.argv.pop())

import phone_e2e  # noqa: E402  (takes the daemons' arguments)
from phone_e2e import INITIAL_KEY, READ, WRITE, api_e2e_test, setup_phone  # noqa: E402
from vedirevo_test import wait_until  # noqa: E402

SIZES = (63489, 1048575)  # one byte over a single answer; one byte under the output limit
PERIOD = 0.1
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def support_file(size):
    # Letters only: the JSON text carries it byte for byte.
    return bytes(65 + (i * 7 + i // 26) % 26 for i in range(size))


class PacedPhones(phone_e2e.Onboarding):
    """Phones with notifications on (CCCD 01 00), through the PIN to the
    active state, asking for the support file."""

    setup_env = {}  # the management script prints the support file alone
    test_pin_then_set_scan = None  # the onboarding's own tests run in phone_e2e.py
    test_credentials_of_alice = None

    def setUp(self):
        self.support_path = None
        super().setUp()

    def more_env(self):
        self.support_path = os.path.join(self.setup_dir, "support")
        return dict(super().more_env(), SYSKNOT_OUTPUT_FILE=self.support_path)

    def write_support(self, data):
        with open(self.support_path, "wb") as out:
            out.write(data)

    def pids(self):
        return {"blesetupd": self.setup.pid, "vedirevo": self.run_.proc.pid}

    def alive(self):
        self.assertIsNone(self.setup.poll(), self.setup_text()[-5000:])
        self.assertIsNone(self.run_.proc.poll(), self.run_.text()[-5000:])

    def active_phone(self, mtu, transport_of):
        """(phone, link) of a phone through the PIN, its transport made by
        transport_of(phone, handle of the write characteristic)."""
        phone, _ = self.connect(mtu)
        chars = {c["uuid"]: c for c in self.service(phone)["characteristics"]}
        transport = transport_of(phone, chars[WRITE]["handle"])
        self.ctl("phone_write", phone=phone, handle=chars[READ]["descriptors"][0]["handle"], value="0100",
                 kind="request")
        self.assertEqual("write_rsp", self.answer(transport)["kind"])
        link = setup_phone.Phone(transport, mtu, INITIAL_KEY, timeout=40)
        link.agree()
        self.assertEqual(0, link.request(api_e2e_test.e2e.wire, "infoGet").header.get("errorCode", 0))
        wait_until(lambda: phone_e2e.PIN_LINE.match(self.pin_file()), "the PIN")
        self.assertEqual(self.ask(link, "newDevAuth", {"pin": self.pin()}), (0, "", {"status": "success"}))
        return phone, link

    def paced(self, period):
        return lambda phone, handle: setup_phone.PacedTransport(self.ctl, phone, handle, period)

    def ask_support_file(self, link):
        wire = api_e2e_test.e2e.wire
        msg_id = link.send_command(wire, "sysknot.sh zorp-api get-supp-file")
        reply = link.wait_message(wire, lambda m: m.type == "cmdResponse" and m.id == msg_id)
        return reply.json_body()["sessionId"]

    def download(self, link, data, answered=lambda: None):
        """Asks for the support file and checks what arrives; `answered`
        runs once the command's answer is in."""
        wire = api_e2e_test.e2e.wire
        session = self.ask_support_file(link)
        answered()

        def event(name):
            return link.wait_message(wire, lambda m: m.type == "event" and m.header.get("name") == name
                                     and m.json_body().get("sessionId") == session).json_body()

        result = event("commandResult")
        self.assertEqual((result["status"], result["totalSize"], result["chunked"]), ("sending", len(data), True))
        received = []
        while True:
            chunk = event("dataChunk")
            self.assertEqual((chunk["chunkIndex"], chunk["totalSize"]), (len(received), len(data)))
            received.append(chunk["data"])
            if chunk["isLast"]:
                break
        self.assertEqual(len(received), chunk["totalChunks"])
        self.assertEqual("".join(received).encode(), data, "bytes lost, repeated or out of order")
        self.assertEqual(event("dataTransferComplete"),
                         {"sessionId": session, "status": "completed", "totalChunks": len(received),
                          "totalSize": len(data)})

    def refusals(self):
        return sum(1 for e in self.ctl("trace")["trace"]
                   if e["op"] == "BTS_GATT_Handle_Value_Notification" and e["result"] == -65)

    def downloads(self, mtu, size, count, period=PERIOD):
        """`count` downloads of one phone at `mtu`; gives the seconds each
        took and how many notifications the link refused for want of room."""
        data = support_file(size)
        self.write_support(data)
        phone, link = self.active_phone(mtu, self.paced(period))
        took, refused = [], 0
        try:
            for _ in range(count):
                self.ctl("clear_trace")
                start = time.monotonic()
                self.download(link, data)
                took.append(time.monotonic() - start)
                refused += self.refusals()
        finally:
            self.ctl("phone_disconnect", phone=phone, reason=0x13)
        self.alive()
        return took, refused


class SupportFileAtThePhonesPace(PacedPhones):

    def test_phones_taking_notifications_every_100_ms_get_every_byte_and_the_daemon_stays_up(self):
        # (MTU, support file size, downloads in a row). The whole table,
        # 10 of each, is the --matrix run: at MTU 23 a 1 MiB file takes
        # 5 minutes at this pace.
        rows = ((185, SIZES[0], 2), (517, SIZES[0], 2), (23, SIZES[0], 1), (517, SIZES[1], 1))
        refused = 0
        for mtu, size, count in rows:
            with self.subTest(mtu=mtu, size=size):
                refused += self.downloads(mtu, size, count)[1]
        # The daemons had to wait for room: the phone's pace held them back.
        # Counted over the whole table: a daemon slowed by a loaded machine
        # may send a short file no faster than the phone takes it.
        self.assertGreater(refused, 0)
        self.assertNotIn("| ERROR |", self.setup_text())
        # The next phone works, at the daemons' own pace.
        self.write_support(b"next")
        phone, link = self.active_phone(185, lambda p, h: setup_phone.SimTransport(self.ctl, p, h))
        self.assertEqual(0, link.request(api_e2e_test.e2e.wire, "infoGet").header.get("errorCode", 0))
        self.ctl("phone_disconnect", phone=phone, reason=0x13)
        self.alive()


class StoppedPhone(PacedPhones):

    def test_a_phone_that_stops_reading_is_cut_at_the_deadline_and_waiting_costs_no_cpu(self):
        self.write_support(support_file(SIZES[1]))
        phone, link = self.active_phone(185, lambda p, h: setup_phone.SimTransport(self.ctl, p, h))
        self.ask_support_file(link)
        # From here on the phone takes nothing: the link's queue fills and
        # stays full until the daemon's notification deadline (30 s) cuts it.
        wait_until(lambda: self.refusals() > 0, "a full queue")
        cpu = {name: cpu_seconds(pid) for name, pid in self.pids().items()}
        start = time.monotonic()
        deadline = start + 60
        cut = "Notification not confirmed within 30000 ms"
        while cut not in self.setup_text():
            self.assertLess(time.monotonic(), deadline, self.setup_text()[-3000:])
            time.sleep(0.2)
        waited = time.monotonic() - start
        spent = {name: cpu_seconds(pid) - cpu[name] for name, pid in self.pids().items()}
        print("CPU while waiting %.1f s for room: %s" % (
            waited, ", ".join("%s %.2f s" % item for item in sorted(spent.items()))), file=sys.stderr)
        # A loop polling for room would spend the whole wait.
        for name, seconds in spent.items():
            self.assertLess(seconds, 0.1 * waited, "%s spent %.2f s of CPU in %.1f s" % (name, seconds, waited))
        events = self.ctl("phone_events", phone=phone)["events"]
        wait_until(lambda: events.extend(self.ctl("phone_events", phone=phone)["events"])
                   or any(e["kind"] == "disconnected" for e in events), "the phone cut")
        self.alive()
        # The next phone is served.
        phone, link = self.active_phone(517, lambda p, h: setup_phone.SimTransport(self.ctl, p, h))
        self.ctl("phone_disconnect", phone=phone, reason=0x13)
        self.alive()


class Matrix(PacedPhones):
    """The whole table of the downloads (a tool run, not a test)."""

    def test_matrix(self):
        print("\nMTU  size      downloads  seconds each (phone taking notifications every 100 ms)", flush=True)
        for size in SIZES:
            for mtu in (517, 185, 23):
                took, _ = self.downloads(mtu, size, 10)
                print("%-4d %-9d %-10d %s" % (mtu, size, len(took), " ".join("%.1f" % t for t in took)),
                      flush=True)


def thread_cpu_seconds(pid):
    """{thread name: CPU seconds} of the process's threads now, to the
    nanosecond (the scheduler's own count)."""
    spent = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ns = int(f.read().split()[0])
        except OSError:  # the thread ended meanwhile
            continue
        spent[name] = spent.get(name, 0) + ns / 1e9
    return spent


class EventStream:
    """A phone's events as the simulated stack streams them on a connection
    of its own ("phone_stream"), instead of a request for each."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.queued = []  # whole lines not handed out yet

    @classmethod
    def open(cls, path, phone):
        """The stream of `phone`, or None when the stack has none (an older
        build: the phone then asks for its events)."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(20)
        sock.connect(path)
        sock.sendall(json.dumps({"cmd": "phone_stream", "phone": phone}).encode() + b"\n")
        stream = cls(sock)
        lines = stream.lines(20)
        if lines and json.loads(lines[0]).get("ok"):
            stream.queued = lines[1:]
            return stream
        sock.close()
        return None

    def lines(self, timeout):
        """Whole lines that arrived, waiting up to `timeout` for the first."""
        deadline = time.monotonic() + timeout
        while not self.queued and b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return []
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return []
            if not chunk:
                raise AssertionError("the stack ended the phone's event stream")
            self.buffer += chunk
        *lines, self.buffer = self.buffer.split(b"\n")
        lines, self.queued = self.queued + lines, []
        return lines

    def fetch(self, timeout):
        return [e for line in self.lines(timeout) for e in json.loads(line)["events"]]

    def close(self):
        self.sock.close()


class TimedTransport(setup_phone.SimTransport):
    """Notes when each chunk arrived, and its size; takes the phone's events
    from its stream when there is one."""

    def __init__(self, ctl, phone, handle, stream=None):
        super().__init__(ctl, phone, handle)
        self.arrivals = []
        self.stream = stream

    def fetch(self, timeout):
        events = self.stream.fetch(timeout) if self.stream else super().fetch(timeout)
        now = time.monotonic()
        self.arrivals.extend((now, len(e["value"]) // 2) for e in events
                             if e["kind"] in ("notification", "indication"))
        return events


class Bench(PacedPhones):
    """Support-file throughput to a phone whose radio takes one notification
    per connection interval, against that link's payload rate, and the CPU
    both daemons spend per notification (a tool run, not a test)."""

    def test_bench(self):
        size = int(os.environ.get("PACED_BENCH_SIZE", "262144"))
        # "MTU:interval in us,..."; all four by default.
        rows = [tuple(int(n) for n in row.split(":")) for row in
                os.environ.get("PACED_BENCH_ROWS", "185:7500,185:30000,517:7500,517:30000").split(",")]
        data = support_file(size)
        self.write_support(data)
        streamed = []
        print("\nload %.1f %.1f %.1f" % os.getloadavg())
        print("MTU  interval  payload B/s  got B/s   ratio  notifications  CPU us/notification: blesetupd, "
              "vedirevo (its own threads + the simulated stack's)", flush=True)
        for mtu, interval_us in rows:

            def transport_of(phone, handle):
                stream = EventStream.open(self.control_path, phone)
                streamed.append(stream is not None)
                return TimedTransport(self.ctl, phone, handle, stream)

            phone, link = self.active_phone(mtu, transport_of)
            self.ctl("phone_pace", phone=phone, interval_us=interval_us, count=1)
            arrivals = link.transport.arrivals
            marks = []
            pids = self.pids()
            threads = {name: thread_cpu_seconds(pid) for name, pid in pids.items()}
            self.download(link, data, lambda: marks.append(len(arrivals)))
            threads = {name: {thread: seconds - threads[name].get(thread, 0)
                              for thread, seconds in thread_cpu_seconds(pid).items()}
                       for name, pid in pids.items()}
            # The scheduler's count of each thread, not the process's
            # utime and stime: those are sampled at the clock tick, and a
            # daemon that runs 100 us per notification is on the CPU at a
            # few dozen ticks of a download, which leaves its figure a
            # quarter up or down from one run to the next.
            spent = {name: sum(by.values()) for name, by in threads.items()}
            stack = sum(seconds for thread, seconds in threads["vedirevo"].items() if thread.startswith("bts-"))
            # From the first notification of the file's events to the last.
            first = marks[0]
            got = sum(size for _, size in arrivals[first + 1:])
            elapsed = arrivals[-1][0] - arrivals[first][0]
            notifications = len(arrivals) - first
            physical = (mtu - 3) / (interval_us / 1e6)
            rate = got / elapsed
            per = {name: seconds * 1e6 / notifications for name, seconds in spent.items()}
            print("%-4d %-9s %-12.0f %-9.0f %-6.3f %-14d %.1f, %.1f (%.1f + %.1f)" % (
                mtu, "%.1f ms" % (interval_us / 1000), physical, rate, rate / physical, notifications,
                per["blesetupd"], per["vedirevo"], per["vedirevo"] - stack * 1e6 / notifications,
                stack * 1e6 / notifications), flush=True)
            if os.environ.get("PACED_BENCH_THREADS"):
                print("     threads: " + "; ".join("%s %s" % (name, ", ".join(
                    "%s %.1f" % (thread, seconds * 1e6 / notifications)
                    for thread, seconds in sorted(by.items()) if seconds > 0))
                    for name, by in sorted(threads.items())), flush=True)
            self.ctl("phone_disconnect", phone=phone, reason=0x13)
            if link.transport.stream:
                link.transport.stream.close()
        if not all(streamed):
            print("(the phone asked for its events: this stack has no event stream)", flush=True)
        self.alive()


if __name__ == "__main__":
    api_e2e_test.take_arguments()
    if MODE == "--matrix":
        sys.argv[1:] = ["Matrix"]
    elif MODE == "--bench":
        sys.argv[1:] = ["Bench"]
    else:
        sys.argv[1:] = NAMES or ["SupportFileAtThePhonesPace", "StoppedPhone"]
    unittest.main(verbosity=2)
