"""Benchmark of zemlink-client's connection attempt and of an idle tunnel,
in the lab of zemlink_tunnel_e2e_test.py with the real timing and doubles
that answer at once.

    sudo python3 zemlink_connect_bench.py ZEMLINK_CLIENT ZEMLINK_SEND [ROUNDS] [IDLE_SECONDS]

Per round: "connect" to CONNECTED, split into the fixed waits (the 2-s sleep
before CONNECT, the endpoint wait after it, the bring-up script's "sleep 1")
and the rest (own work: HTTPS, STUN, scripts, tools). Then the daemon's CPU
time over an idle connected period, extrapolated to an hour.
"""

import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import zemlink_tunnel_e2e_test as lab_test  # noqa: E402
from vpn_lab import send  # noqa: E402


class Timeline:
    """Arrival time of each log line of a box."""

    def __init__(self, log):
        self.log, self.times, self.stop = log, [], False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            with self.log.lock:
                count = len(self.log.lines)
            now = time.monotonic()
            self.times.extend([now] * (count - len(self.times)))
            time.sleep(0.002)

    def first(self, text, start=0, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.log.lock:
                lines = list(self.log.lines)
            for i in range(start, min(len(lines), len(self.times))):
                if text in lines[i]:
                    return self.times[i], i
            time.sleep(0.01)
        raise AssertionError("no log line %r" % text)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    own = (int(fields[11]) + int(fields[12])) / tick
    children = (int(fields[13]) + int(fields[14])) / tick
    return own, children


def main():
    lab_test.DAEMON, lab_test.SENDER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    idle = float(sys.argv[4]) if len(sys.argv) > 4 else 30

    class Bench(lab_test.Tunnel):
        pause_percent = "100"
        connect_ready_after = 0

    Bench.setUpClass()
    try:
        timeline = Timeline(Bench.dev.log)
        sock = Bench.sock
        request = json.dumps({"command": "connect", "token": lab_test.TOKEN, "secret": lab_test.SECRET})
        rows = []
        for n in range(rounds):
            mark = Bench.dev.log.mark()
            start = time.monotonic()
            assert '"success":true' in send(lab_test.SENDER, request, sock).stdout
            done, _ = timeline.first("Thread: Server tunnel address", mark)
            wait_start, i = timeline.first("Starting authenticated candidate punch", mark)
            wait_end, _ = timeline.first("CONNECT successful with qualified endpoint", i)
            total = done - start
            fixed = 2.0 + (wait_end - wait_start) + 1.0
            posted, _ = timeline.first("Sending client candidates: iface", mark)
            up_start, _ = timeline.first("Bringing up WireGuard interface wg0", mark)
            up_end, _ = timeline.first("WireGuard interface wg0 is up", mark)
            print("  own work: key, ICE exchange, responder %.3f s; CONNECT exchange %.3f s; responder stop "
                  "%.3f s; bring-up script without its sleep %.3f s; keepalive start and status %.3f s"
                  % (posted - start - 2.0, wait_start - posted, up_start - wait_end, up_end - up_start - 1.0,
                     done - up_end), flush=True)
            rows.append((total, wait_end - wait_start, total - fixed))
            print("round %d: connect to CONNECTED %.3f s = 2.000 s sleep + %.3f s endpoint wait + 1.000 s "
                  "bring-up sleep + %.3f s own work" % (n + 1, total, wait_end - wait_start, total - fixed),
                  flush=True)
            if n + 1 < rounds:
                assert '"success":true' in send(lab_test.SENDER, '{"command":"disconnect"}', sock).stdout
        best = min(rows)
        print("best: %.3f s total, %.3f s endpoint wait, %.3f s own work" % best)

        own0, child0 = cpu_seconds(Bench.proc.pid)
        time.sleep(idle)
        own1, child1 = cpu_seconds(Bench.proc.pid)
        own, child = own1 - own0, child1 - child0
        print("idle connected %.0f s: daemon CPU %.3f s, its tools %.3f s; per hour: %.1f s + %.1f s "
              "(%.3f%% of one core)" % (idle, own, child, own * 3600 / idle, child * 3600 / idle,
                                        (own + child) * 100 / idle))
    finally:
        timeline.stop = True
        Bench.tearDownClass()


if __name__ == "__main__":
    main()
