#!/usr/bin/python3
"""Runs wrox4_bench and prints each library figure as a ratio to its
baseline from the same run.

The machine is shared, so one run of a benchmark says little, and the load
changes within seconds. The program is therefore run in many short rounds,
pinned to the least busy cores; each round runs every benchmark once, in a
random order, so that a library figure and its baseline are measured within
a fraction of a second of each other. A ratio is taken per round, and the
median of the rounds is given with a 90 % bootstrap interval of that
median. Beside the wall time, each ratio is also taken of the process CPU
time per iteration (both ends of a round trip together), which waiting for a
busy core does not inflate.

    bench_ratios.py build/wrox4/wrox4_bench [--rounds 30] [--cores 4,5]
        [--before old-build/wrox4/wrox4_bench]

With --before, the benchmark of an earlier build runs in the same rounds,
so that before and after see the same load.
"""

import argparse
import json
import random
import statistics
import subprocess
import sys
import time

# (name, library benchmark, baseline benchmark, goal)
RATIOS = [
    ("blocking round trip / TCP ping-pong", "BM_LoopbackRoundTrip/real_time", "BM_TcpPingPong/real_time", 1.15),
    ("asio round trip / TCP ping-pong", "BM_AsioRoundTrip/real_time", "BM_TcpPingPong/real_time", 1.25),
    ("asio round trip / asio ping-pong", "BM_AsioRoundTrip/real_time", "BM_AsioTcpPingPong/real_time", None),
    ("asio ping-pong / TCP ping-pong", "BM_AsioTcpPingPong/real_time", "BM_TcpPingPong/real_time", None),
    ("in-process round trip / TCP ping-pong", "BM_InProcessRoundTrip", "BM_TcpPingPong/real_time", None),
    ("64 B event / nlohmann-json alone", "BM_EventComposeParse/64", "BM_EventJsonBaseline/64", 1.15),
    ("512 KiB event / memcpy", "BM_EventComposeParse/524288", "BM_BodyMemcpy/524288", 3.0),
]

FILTER = "TcpPingPong|RoundTrip|EventComposeParse/(64|524288)$|EventJsonBaseline|BodyMemcpy"


def busy_fractions(interval=1.0):
    def sample():
        cores = {}
        with open("/proc/stat") as f:
            for line in f:
                fields = line.split()
                if fields[0].startswith("cpu") and fields[0] != "cpu":
                    values = [int(v) for v in fields[1:]]
                    cores[int(fields[0][3:])] = (sum(values), values[3] + values[4])
        return cores

    first = sample()
    time.sleep(interval)
    second = sample()
    result = {}
    for core, (total, idle) in second.items():
        d_total = total - first[core][0]
        d_idle = idle - first[core][1]
        result[core] = 1.0 - d_idle / d_total if d_total else 1.0
    return result


def idlest_cores(count):
    busy = busy_fractions()
    chosen = sorted(busy, key=busy.get)[:count]
    return sorted(chosen), {c: busy[c] for c in chosen}


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[round(fraction * (len(ordered) - 1))]


def median_interval(values, draws=2000):
    rng = random.Random(1)
    medians = sorted(statistics.median(rng.choices(values, k=len(values))) for _ in range(draws))
    return medians[int(0.05 * draws)], medians[int(0.95 * draws) - 1]


def run_round(command):
    """One run of every benchmark: {benchmark: (wall us, process CPU us)}, and the counters."""
    run = subprocess.run(command, stdout=subprocess.PIPE, check=True, timeout=600)
    times, counters = {}, {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b["run_name"]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        times[name] = (b["real_time"] * scale, b.get("process_cpu_us", 0.0))
        counters[name] = {k: b[k] for k in ("allocs", "alloc_bytes") if k in b}
    return times, counters


def print_report(title, rounds, counters):
    names = sorted({n for r in rounds for n in r})
    print(title)
    print(f"{'benchmark':36} {'wall us':>8} {'p10':>8} {'p90':>8} {'cpu us':>8} {'allocs':>7}")
    for name in names:
        t = [r[name][0] for r in rounds if name in r]
        cpu = [r[name][1] for r in rounds if name in r]
        allocs = counters[name].get("allocs")
        allocs_text = f"{allocs:7.2f}" if allocs is not None else ""
        print(f"{name:36} {statistics.median(t):8.3f} {percentile(t, 0.1):8.3f} {percentile(t, 0.9):8.3f} "
              f"{statistics.median(cpu):8.3f} {allocs_text}")
    print()
    print(f"{'ratio of medians per round':38} {'wall':>5} {'90% interval':>13} {'cpu':>5} {'90% interval':>13} "
          f"{'goal':>5}")
    for label, library, baseline, goal in RATIOS:
        pairs = [(r[library], r[baseline]) for r in rounds if library in r and baseline in r]
        if not pairs:
            continue
        wall = [a[0] / b[0] for a, b in pairs]
        cpu = [a[1] / b[1] for a, b in pairs if b[1] > 0]
        goal_text = f"{goal:.2f}" if goal else ""
        wall_low, wall_high = median_interval(wall)
        cpu_low, cpu_high = median_interval(cpu)
        print(f"{label:38} {statistics.median(wall):5.2f} {wall_low:6.2f}..{wall_high:<5.2f} "
              f"{statistics.median(cpu):5.2f} {cpu_low:6.2f}..{cpu_high:<5.2f} {goal_text:>5}")
    print()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--before", help="the benchmark of an earlier build, run in the same rounds")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--min-time", default="0.1")
    parser.add_argument("--cores", help="comma-separated cores; default: the two least busy")
    parser.add_argument("--filter", default=FILTER)
    args = parser.parse_args()

    if args.cores:
        cores = args.cores
        load = ""
    else:
        chosen, busy = idlest_cores(2)
        cores = ",".join(str(c) for c in chosen)
        load = " (busy before the run: " + ", ".join(f"{c}: {busy[c]:.0%}" for c in chosen) + ")"
    options = [f"--benchmark_filter={args.filter}", "--benchmark_enable_random_interleaving=true",
               f"--benchmark_min_time={args.min_time}", "--benchmark_format=json"]
    builds = [("before", args.before), ("after", args.bench)] if args.before else [("", args.bench)]

    rounds = {label: [] for label, _ in builds}
    counters = {label: {} for label, _ in builds}
    for i in range(args.rounds):
        # Alternate which build goes first, so neither always runs warmer.
        for label, bench in (builds if i % 2 == 0 else builds[::-1]):
            times, c = run_round(["taskset", "-c", cores, bench] + options)
            rounds[label].append(times)
            counters[label].update(c)

    print(f"cores {cores}{load}, {args.rounds} rounds")
    print()
    for label, _ in builds:
        print_report(label, rounds[label], counters[label])
    return 0


if __name__ == "__main__":
    sys.exit(main())
