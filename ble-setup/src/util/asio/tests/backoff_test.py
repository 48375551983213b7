"""End to end: the probe (the client library over the asio adapters) with
nobody listening retries on the real clock after 3, then 6 seconds, logging
each attempt; disable stops it."""
import os
import socket
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from probe_client import Probe  # noqa: E402

LIMIT = 20.0  # seconds; every wait ends on evidence


def main():
    # A port bound but not listening refuses connections, and no other test
    # can take it meanwhile.
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    probe = Probe(sys.argv[1], holder.getsockname()[1], LIMIT)
    try:
        probe.send("state", "reset")
        assert probe.wait_for_key("state")["state"] == "disabled", probe.lines
        attempts = [probe.wait_for_connection("connecting", limit=LIMIT + 6)["t"] / 1000.0 for _ in range(3)]
        assert {"state": "rebooting"} in [without_time(l) for l in probe.lines], probe.lines
        gaps = [b - a for a, b in zip(attempts, attempts[1:])]
        for gap, expected in zip(gaps, (3, 6)):
            assert expected - 0.1 <= gap <= expected + 0.5, gaps
        # The pending reset is aborted; the state is disabled.
        probe.send("disable", "state")
        aborted = probe.wait_for_key("reset")["reset"]
        assert aborted["message"] == "operation aborted", probe.lines
        probe.wait_for(lambda l: l.get("state") == "disabled")
        assert probe.close() == 0
    finally:
        probe.close()
        holder.close()
    print("ok: attempt gaps", [round(g, 2) for g in gaps])


def without_time(line):
    return {k: v for k, v in line.items() if k != "t"}


if __name__ == "__main__":
    main()
