"""The test probe (the client library over the asio adapters) as a child
process: commands in, JSON lines out, each line waited for with a limit."""

import json
import os
import re
import select
import subprocess
import time

CONNECTION = re.compile(r"^tavric: probe: Connection \[tcp://(?:127\.0\.0\.1:\d+)?\] change state to (\w+)$")


def connection_state(line):
    """"connecting", "connected", "closing" or "closed" of a probe line
    that logs a change of the stream's state; None for other lines."""
    m = CONNECTION.match(line.get("text", ""))
    return m.group(1) if m else None


class Probe:
    """One tavric_probe process. `lines` keeps every line read; `read`
    counts those that wait_for has consumed."""

    def __init__(self, probe, port, limit, client_id=None):
        """`client_id`: 32 hexadecimal digits; an anonymous session without."""
        args = [probe, "127.0.0.1", str(port)] + ([client_id] if client_id else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.limit = limit
        self.lines = []
        self.read = 0
        self.pending = b""  # the start of a line not yet complete

    def send(self, *commands):
        self.proc.stdin.write("".join(c + "\n" for c in commands).encode())
        self.proc.stdin.flush()

    def _pump(self, timeout):
        # Straight from the descriptor: a buffered reader could hold complete
        # lines that select no longer reports.
        fd = self.proc.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return
        raw = os.read(fd, 65536)
        if not raw:
            raise AssertionError("the probe ended: %r" % self.lines[-20:])
        *complete, self.pending = (self.pending + raw).split(b"\n")
        self.lines.extend(json.loads(line) for line in complete)

    def wait_for(self, match, limit=None):
        """The next line (after those already consumed) that match accepts."""
        deadline = time.monotonic() + (self.limit if limit is None else limit)
        while True:
            while self.read < len(self.lines):
                line = self.lines[self.read]
                self.read += 1
                if match(line):
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no such probe line in %r" % self.lines[-30:])
            self._pump(min(left, 0.5))

    def wait_for_key(self, key, limit=None):
        return self.wait_for(lambda l: key in l, limit)

    def wait_for_connection(self, state, limit=None):
        return self.wait_for(lambda l: connection_state(l) == state, limit)

    def close(self):
        """Quits the probe (killed when it does not go); its exit status."""
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=self.limit)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
        return self.proc.returncode
