"""Loopback helpers shared by the end-to-end tests that run vedirevo."""

import random
import socket


def ephemeral_low():
    """The lowest port the kernel gives to sockets that name none."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port(kind=socket.SOCK_STREAM):
    """A port on 127.0.0.1 that nothing holds right now, for a daemon to bind.

    It is chosen below the kernel's ephemeral range: a port from that range,
    once the probe lets it go, can be taken by any connection another test
    opens before the daemon binds it; a port below it is only taken by a bind
    that names it, and the choice is random among thousands."""
    low = ephemeral_low()
    if low > 11000:
        choose = random.SystemRandom()
        for _ in range(200):
            port = choose.randrange(10000, low)
            with socket.socket(socket.AF_INET, kind) as probe:
                try:
                    probe.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    """True when something accepts connections on 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False
