#!/usr/bin/env python3
"""Benchmark (not a test): N virtual advertisers on the simulated radio,
streamed as scanResult events to M scanning clients of the real vedirevo;
prints the results per second the clients receive and the ifStatusGet round
trip (p50, p99) of one more client meanwhile.

usage: scan_bench.py <vedirevo> <sample config> <dir of wire.py> <dir of the API tests>
                     [--advertisers 1000] [--clients 10] [--interval-ms 1000] [--seconds 10]"""

import argparse
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from api_e2e_test import control  # noqa: E402


def scanner(paths, port, seconds, ready, start, counts):
    """One scanning client in a process of its own: counts its scanResult
    events during the measured seconds."""
    for p in paths:
        sys.path.insert(0, p)
    import wire
    import e2e_test
    e2e_test.wire = wire
    c = e2e_test.Client(port)
    c.handshake("scanner-%d" % os.getpid())
    assert c.call("scanStart", {"scanPhys": ["1M"], "activeScan": False})[0] == 0
    ready.release()
    start.wait()
    c.sock.settimeout(1)
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            chunk = c.sock.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            break
        for msg in c.parser.feed(chunk):
            n += msg.type == "event" and msg.header.get("name") == "scanResult"
    counts.put(n)
    c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vedirevo")
    ap.add_argument("sample")
    ap.add_argument("wire_dir")
    ap.add_argument("api_tests_dir")
    ap.add_argument("--advertisers", type=int, default=1000)
    ap.add_argument("--clients", type=int, default=10)
    ap.add_argument("--interval-ms", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    paths = [args.wire_dir, args.api_tests_dir]
    for p in paths:
        sys.path.insert(0, p)
    import wire
    import e2e_test
    e2e_test.wire = wire

    work = tempfile.mkdtemp(prefix="scan_bench.")
    try:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with open(args.sample) as f:
            config = json.load(f)
        config["api-server"]["port"] = port
        config["log"]["level"] = "warning"
        config["storage"]["path"] = os.path.join(work, "storage.json")
        with open(os.path.join(work, "v.json"), "w") as f:
            json.dump(config, f)
        control_path = os.path.join(work, "sim.sock")
        env = dict(os.environ, BLUETOPIA_SIM_CONTROL=control_path)
        log = open(os.path.join(work, "log"), "w")
        daemon = subprocess.Popen([args.vedirevo, os.path.join(work, "v.json")], env=env, stderr=log)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    probe = e2e_test.Client(port)
                    probe.handshake()
                    if probe.call("ifStatusGet", {})[2] == {"status": "enabled"}:
                        break
                    probe.close()
                except OSError:
                    pass
                assert time.monotonic() < deadline, "vedirevo did not come up"
                time.sleep(0.2)
            for i in range(args.advertisers):
                mac = "C0:%02X:%02X:00:00:01" % (i >> 8, i & 0xFF)
                control(control_path, {"cmd": "add_advertiser", "address": mac, "address_type": 0,
                                       "kind": "ADV_NONCONN_IND", "rssi": -60, "adv_data": "020106",
                                       "interval_ms": args.interval_ms})
            ready = multiprocessing.Semaphore(0)
            start = multiprocessing.Event()
            counts = multiprocessing.Queue()
            procs = [multiprocessing.Process(target=scanner, args=(paths, port, args.seconds, ready, start, counts))
                     for _ in range(args.clients)]
            for p in procs:
                p.start()
            for _ in procs:
                assert ready.acquire(timeout=60), "a scanner did not start"
            start.set()
            latencies = []
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                t0 = time.perf_counter()
                assert probe.call("ifStatusGet", {})[0] == 0
                latencies.append(time.perf_counter() - t0)
                time.sleep(0.01)
            total = sum(counts.get(timeout=60) for _ in procs)
            for p in procs:
                p.join(timeout=30)
            latencies.sort()
            p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
            print("advertisers %d x every %d ms, %d scanning clients, %.0f s" %
                  (args.advertisers, args.interval_ms, args.clients, args.seconds))
            print("scanResult events received: %.0f/s in all, %.0f/s per client" %
                  (total / args.seconds, total / args.seconds / args.clients))
            print("ifStatusGet round trip meanwhile: p50 %.2f ms, p99 %.2f ms (%d requests)" %
                  (statistics.median(latencies) * 1e3, p99 * 1e3, len(latencies)))
        finally:
            daemon.terminate()
            daemon.wait(timeout=30)
            log.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
