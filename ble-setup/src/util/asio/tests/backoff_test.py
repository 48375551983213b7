"""End to end: the probe (the client library over the asio adapters) with
nobody listening retries on the real clock after 3, then 6 seconds, logging
each attempt; disable stops it."""
import json
import os
import select
import socket
import subprocess
import sys
import time

PROBE = sys.argv[1]


def without_time(line):
    return {k: v for k, v in line.items() if k != "t"}


def main():
    # A port bound but not listening refuses connections, and no other test
    # can take it meanwhile.
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    port = holder.getsockname()[1]
    probe = subprocess.Popen([PROBE, "127.0.0.1", str(port)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    attempts = []
    lines = []
    try:
        probe.stdin.write("state\nreset\n")
        probe.stdin.flush()
        deadline = time.monotonic() + 30
        connecting = "tavric: probe: Connection [tcp://] change state to connecting"
        while len(attempts) < 3 and time.monotonic() < deadline:
            ready, _, _ = select.select([probe.stdout], [], [], 1.0)
            if not ready:
                continue
            raw = probe.stdout.readline()
            if not raw:
                break
            line = json.loads(raw)
            lines.append(without_time(line))
            if line.get("text") == connecting:
                attempts.append(line["t"] / 1000.0)
        assert len(attempts) == 3, lines
        assert lines[0] == {"state": "disabled"}, lines
        assert {"state": "rebooting"} in lines, lines
        gaps = [b - a for a, b in zip(attempts, attempts[1:])]
        for gap, expected in zip(gaps, (3, 6)):
            assert expected - 0.1 <= gap <= expected + 0.5, gaps
        probe.stdin.write("disable\nstate\nquit\n")
        probe.stdin.flush()
        out, _ = probe.communicate(timeout=20)
        rest = [without_time(json.loads(l)) for l in out.splitlines()]
        # The pending reset is aborted; the state is disabled.
        assert {"state": "disabled"} in rest, rest
        assert any(l.get("reset", {}).get("message") == "operation aborted" for l in rest), rest
        assert probe.returncode == 0
    finally:
        if probe.poll() is None:
            probe.kill()
            probe.wait()
        holder.close()
    print("ok: attempt gaps", [round(g, 2) for g in gaps])


if __name__ == "__main__":
    main()
