#!/usr/bin/env python3
"""Starts vedirevo with two radios (hci1 before hci0 in the file) and stops it
with SIGTERM as soon as it listens, again and again, on two cores kept busy
by spinning processes; every stop must end the daemon within the limit.

A tool and a test: CTest runs a few dozen rounds, a person runs more.

usage: stop_loop.py <vedirevo> <sample vedirevo.json> [rounds [limit-seconds [spinners]]]

Prints one line per slow or failed round and a summary (rounds, slowest and
median stop); exits 1 when a stop took longer than the limit.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback import free_port  # noqa: E402

START_LIMIT = 30  # seconds to listen; generous for the sanitizer build
BUSY = 2  # spinning processes, one per core the daemon runs on


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def two_cores():
    allowed = sorted(os.sched_getaffinity(0))
    return set(allowed[:2])


def write_config(sample, folder, port):
    with open(sample) as f:
        config = json.load(f)
    iface = config["bluetooth"]["ifaces"]["hci0"]
    config["bluetooth"]["ifaces"] = {"hci1": iface, "hci0": iface}
    config["bluetooth"]["default-iface"] = "hci0"
    config["api-server"]["port"] = port
    config["log"]["level"] = "debug"
    config["storage"]["path"] = os.path.join(folder, "storage.json")
    path = os.path.join(folder, "vedirevo.json")
    with open(path, "w") as f:
        # hci1 first in the text, as an operator wrote it.
        text = json.dumps(config)
        f.write(text)
    return path


def one_round(vedirevo, config, port, cores, limit, folder):
    """(seconds the stop took or None, exit status, log text)."""
    log_path = os.path.join(folder, "vedirevo.stderr")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([vedirevo, config], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=log, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    try:
        deadline = time.monotonic() + START_LIMIT
        while not accepts(port) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        if proc.poll() is not None or not accepts(port):
            with open(log_path, errors="replace") as f:
                return None, proc.poll(), "did not listen:\n" + f.read()
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(limit)
            took = time.monotonic() - started
        except subprocess.TimeoutExpired:
            took, status = None, None
            if os.environ.get("STOP_LOOP_GDB") and shutil.which("gdb"):
                # Where each thread waits, for the person running the tool.
                stacks = subprocess.run(["gdb", "-batch", "-p", str(proc.pid), "-ex", "thread apply all bt"],
                                        capture_output=True, text=True, timeout=60).stdout
                print(stacks)
        with open(log_path, errors="replace") as f:
            return took, status, f.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    vedirevo, sample = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    rounds = int(argv[3]) if len(argv) > 3 else 100
    limit = float(argv[4]) if len(argv) > 4 else 5.0
    spinners = int(argv[5]) if len(argv) > 5 else BUSY
    cores = two_cores()
    folder = tempfile.mkdtemp(prefix="stop_loop.")
    busy = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"],
                             preexec_fn=lambda: os.sched_setaffinity(0, cores)) for _ in range(spinners)]
    times, failures = [], 0
    try:
        port = free_port()
        config = write_config(sample, folder, port)
        for n in range(1, rounds + 1):
            took, status, text = one_round(vedirevo, config, port, cores, limit, folder)
            if took is None or status != 1:
                failures += 1
                what = "still running %.0f s after SIGTERM" % limit if took is None and status is None \
                    else "ended with status %r" % status
                print("round %d: %s; its log ends:\n%s" % (n, what, text[-3000:]))
                continue
            times.append(took)
    finally:
        for p in busy:
            p.kill()
            p.wait()
        shutil.rmtree(folder, ignore_errors=True)
    times.sort()
    if times:
        print("%d rounds on cores %s, %d failed; stops: slowest %.3f s, median %.3f s"
              % (rounds, sorted(cores), failures, times[-1], times[len(times) // 2]))
    else:
        print("%d rounds, all failed" % rounds)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
