#!/usr/bin/python3
"""End-to-end tests of wifi-peer-stats over the simulated nl80211 wrapper.

Events are encoded here (netlink attributes, independent of the C code), the
wrapper stand-in replays them from a fixture file and ends the process after
the last one; the expected reports are written out from the report layout.
Usage: peer_stats_e2e_test.py WIFI_PEER_STATS
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

PROG = None
SUBCMD = 178
MAC = bytes([0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e])


def attr(kind, payload):
    data = struct.pack("<HH", 4 + len(payload), kind) + payload
    return data + b"\0" * (-len(data) % 4)


def event(cache_type, buf, cookie=bytes([1, 2, 3, 4, 5, 6, 7, 8]), mac=MAC, omit=()):
    parts = {1: attr(1, struct.pack("<I", cache_type)), 2: attr(2, mac), 3: attr(3, buf), 4: attr(4, cookie)}
    return b"".join(v for k, v in sorted(parts.items()) if k not in omit)


def words(*values):
    return struct.pack("<%dI" % len(values), *values)


def run(events, args=("wlan0",), env=None):
    """events: list of (ifname, subcmd, bytes)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "events")
        with open(path, "w") as f:
            for ifname, subcmd, data in events:
                f.write("%s %d %s\n" % (ifname, subcmd, data.hex()))
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("SKIP_", "WIFI_SIM"))}
        full_env.update({"WIFI_SIM_EVENTS": path, "WIFI_SIM_EXIT": "1"})
        full_env.update(env or {})
        return subprocess.run([PROG, *args], env=full_env, capture_output=True, timeout=60)


NL = "\n"


def dots(n):
    return "." * n


# --- expected reports, from the layout of each printout ---------------------

def mac4(prefix):
    m = MAC
    return "%s %02x:%02x:%02x:%02x%02x:%02x" % (prefix, *m)


def rx_entry(i):
    """Receive rate entry i: 73 words with recognisable values."""
    w = [0x00010000 + i, 1000 + i, 5000 + i, 10 + i, 20 + i, 30 + i, 40 + i, 50 + i, 0xFFFFFFF0 + i]
    w += [100 * i + k for k in range(64)]
    return w


def expected_rx(entries, lithium, cookie):
    out = NL + dots(38) + NL + dots(38) + NL
    out += "PEER %02x:%02x:%02x:%02x:%02x:%02x\n" % tuple(MAC) + NL
    out += "\tpeer cookie: %016x\n" % struct.unpack("<I", cookie[4:8])[0] + NL
    out += NL + dots(46) + NL + dots(32) + NL + dots(48) + NL + dots(33) + NL + NL
    out += "\tRx statistics:" + NL
    out += " %10s | %10s | %10s | %10s | %10s | %10s|" % ("rate", "rix", "bytes", "msdus", "mpdus", "ppdus") + NL
    out += " %10s | %10s | %10s |" % ("retries", "sgi", "rssi\n") + NL
    used = [e for e in entries if e[0] != 0xFFFFFFFF]
    for e in used:
        out += " %10d | %10d | %10d | %10d | %10d | %10d |" % (e[1], e[0] & 0xFFFF, e[2], e[3], e[4], e[5]) + NL
        out += " %10d | %10d | %10d |\n" % (e[6], e[7], e[8]) + NL
    if lithium:
        cols = ["p20", "e20", "e40 low20", "e40 high20", "ext80 low20", "ext80 low_high20",
                "ext80 high_low20", "ext80 high20"]
        labels = [["rssi %d %s" % (n, c) for c in cols] for n in range(1, 9)]
        out += "\n %10s | %10s | %10s | %10s | %10s |" % ("rate", *labels[0][:4]) + NL
        groups = [labels[0][4:]]
        for n in range(1, 7):
            groups += [labels[n][:4], labels[n][4:]]
        groups.append(labels[7][:4])
        for g in groups:
            out += "\n            | %10s | %10s | %10s | %10s |" % tuple(g) + NL
        out += "\n            | %10s | %10s | %10s | %10s |\n\n\n" % tuple(labels[7][4:]) + NL
    else:
        labels = [["rssi %d %s" % (n, c) for c in ("p20", "e20", "e40", "e80")] for n in range(1, 5)]
        out += "\n %10s | %10s | %10s | %10s | %10s |" % ("rate", *labels[0]) + NL
        out += "            | %10s | %10s | %10s | %10s |" % tuple(labels[1]) + NL
        out += "            | %10s | %10s | %10s | %10s |" % tuple(labels[2]) + NL
        out += "            | %10s | %10s | %10s | %10s |\n\n\n" % tuple(labels[3]) + NL
    chains = 8 if lithium else 4
    for e in used:
        out += " %10d |" % e[1]
        for r in range(chains):
            out += "".join(" %10d |" % e[9 + 8 * r + c] for c in range(chains))
            out += "            \n\t     "
        out += " " + NL
    return out


def tx_buffer():
    w = []
    for i in range(10):
        if i in (2, 7):
            w += [0xFFFFFFFF] + [9] * 7
        else:
            w += [0x00020000 + i, 600 + i, 70 + i, 80 + i, 90 + i, 11 + i, 12345 + i, 3 + i]
    w.append(0xDEAD)
    w += [1000 + t for t in range(8)]   # sojourn sum
    w += [10 + t for t in range(8)]     # sojourn count
    w.append(0xBEEF)
    w += [100 + t for t in range(8)]    # sojourn average
    return w


def expected_tx(w, cookie):
    c64 = struct.unpack("<Q", cookie)[0]
    frame = NL + dots(43) + NL + dots(35) + NL + dots(35) + NL + dots(43) + NL + NL
    out = frame
    out += mac4("PEER") + "\n\n" + NL
    out += "\tPEER Cookie: %016x" % c64 + NL
    out += frame
    out += "\tTx statistics:\n" + NL
    out += "\t\t%10s | %10s | %10s | %10s | %10s" % ("rate", "rix", "attempts", "success", "ppdus") + NL
    out += " %10s | %10s | %10s |" % ("msdus", "bytes", "retries\n") + NL
    for i in range(10):
        e = w[8 * i:8 * i + 8]
        if e[0] == 0xFFFFFFFF:
            continue
        out += "\t\t%10d | %10d | %10d | %10d | %10d\n" % (e[1], e[0] & 0xFFFF, e[3], e[2], e[4]) + NL
        out += " %10d | %10d | %10d |\n" % (e[5], e[6], e[7]) + NL
    out += NL + dots(42) + NL + dots(36) + NL + dots(36) + NL + dots(41) + NL + NL
    out += mac4("PEER") + "\n" + NL
    out += "\tPEER Cookie: %016x\n" % c64 + NL
    out += NL + dots(43) + NL + dots(35) + NL + dots(34) + NL + dots(44) + NL
    out += "\n\tSojourn statistics:\n" + NL
    out += "\t\t%10s %10s %20s %20s\n" % ("tid", "ave", "sum", "num") + NL
    for t in range(8):
        out += "\t\t%10d %10d %20d %20d\n" % (t, w[98 + t], w[81 + t], w[89 + t]) + NL
    out += "sizeof(avg) : 4" + NL
    out += frame
    return out


def link_quality_buffer(length=80):
    b = bytearray(length)
    struct.pack_into("<QII", b, 0, 123456789012, 777, 0xAAAA)
    struct.pack_into("<IIIIIIIIII", b, 16, 866000, 0xBBBB, 1200000, 33, 44, 0xCCCC, 500, 600, 700, 800)
    b[56], b[57] = 80, 95
    struct.pack_into("<I", b, 60, 4294967200)
    b[72] = 7
    return bytes(b)


def expected_link_quality(rx):
    out = "\n\n" + NL
    out += "========= PEER %s LINK QUALITY METRICS =========\n" % ("RX" if rx else "TX") + NL
    out += mac4("PEER") + NL
    out += "num_ppdus: 777\nbytes: 123456789012\nphy_rate_actual_su: 866000 kbps\n"
    out += "phy_rate_actual_mu: 1200000 kbps\nofdma_usage: 33\nmu_mimo_usage: 44\nbw_usage_avg: 80 MHz\n"
    out += "bw_usage_packets: 20MHz: 500 40MHz: 600 80MHz: 700 160MHz: 800\n"
    out += ("bw_usage_max: 95%\nsu_rssi: 4294967200\n" if rx else "bw_usage_max:: 95%\nack_rssi: 4294967200\n")
    out += "pkt_error_rate: 7%\n"
    return out


# (ppdus, rate sum, snr count, snr sum, success 64-bit, failures) per record,
# transmit SU, MU-MIMO, MU-OFDMA, MU-MIMO-OFDMA, then receive.
AVG_RECORDS = [
    (10, 5000, 4, 100, 3, 1),
    (0, 9999, 0, 50, 0, 0),
    (7, 700, 2, 61, (1 << 32) | 5, 5),   # high word counts, the sum does not
    (1, 1, 1, 1, 0, 0xFFFFFFFF),
    (3, 10, 3, 10, 99, 1),
    (2, 4, 0, 0, 0, 0),
    (100, 123456, 10, 255, 50, 50),
    (5, 5, 5, 5, 1, 0),
]


def avg_buffer():
    out = b""
    for ppdus, rate_sum, snr_count, snr_sum, success, fail in AVG_RECORDS:
        out += words(ppdus, rate_sum, snr_count, snr_sum, success & 0xFFFFFFFF, success >> 32, fail, 0xEEEE)
    return out


def expected_avg():
    out = "peer %02x:%02x:%02x:%02x%02x:%02x" % tuple(MAC) + NL
    out += " %20s %15s %15s %15s %15s %15s" % ("mode", "rate(mbps)", "total ppdu", "snr value", "snr count",
                                               "psr value") + NL
    modes = ["SU", "MU-MIMO", "MU-OFDMA", "MU-MIMO-OFDMA"]
    for half, title in ((0, "Avg tx stats: "), (4, "Avg rx stats: ")):
        out += title + NL
        for i in range(4):
            ppdus, rate_sum, snr_count, snr_sum, success, fail = AVG_RECORDS[half + i]
            denom = ((success & 0xFFFFFFFF) + fail) & 0xFFFFFFFF
            psr = ((100 * success) & (2 ** 64 - 1)) // denom & 0xFFFFFFFF if denom else 0
            out += " %20s %15d %15d %15d %15d %15d" % (modes[i], rate_sum // ppdus if ppdus else 0, ppdus,
                                                       snr_sum // snr_count if snr_count else 0, snr_count, psr) + NL
    return out


COOKIE = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88])
NON_LITHIUM = bytes([0x11, 0x22, 0x33, 0x44, 0x00, 0x66, 0x77, 0x88])


def rx_buffer(entries):
    return b"".join(words(*e) for e in entries)


RX_ENTRIES = [rx_entry(0), [0xFFFFFFFF] + [1] * 72, rx_entry(2)] + [[0xFFFFFFFF] * 73] * 6 + [rx_entry(9)]
RX_EMPTY = [[0xFFFFFFFF] * 73] * 10


class Reports(unittest.TestCase):
    def assert_report(self, events, expected, env=None, args=("wlan0",)):
        result = run([("wlan0", SUBCMD, e) if isinstance(e, bytes) else e for e in events], args=args, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), expected)

    def test_each_cache_type_prints_its_report(self):
        cases = [
            ("rx lithium", event(0, rx_buffer(RX_ENTRIES), COOKIE), expected_rx(RX_ENTRIES, True, COOKIE)),
            ("rx other platform", event(0, rx_buffer(RX_ENTRIES), NON_LITHIUM),
             expected_rx(RX_ENTRIES, False, NON_LITHIUM)),
            ("rx all empty", event(0, rx_buffer(RX_EMPTY), COOKIE), expected_rx(RX_EMPTY, True, COOKIE)),
            ("tx 424 bytes", event(1, words(*tx_buffer()), COOKIE), expected_tx(tx_buffer(), COOKIE)),
            ("tx 423 bytes", event(1, words(*tx_buffer())[:423], COOKIE), "invalid buffer len, return\n"),
            ("rx link quality", event(3, link_quality_buffer(), COOKIE), expected_link_quality(True)),
            ("tx link quality", event(4, link_quality_buffer(100), COOKIE), expected_link_quality(False)),
            ("link quality 79 bytes", event(3, link_quality_buffer(79), COOKIE), "invalid buffer len, return\n"),
            ("link quality other platform", event(4, link_quality_buffer(), NON_LITHIUM),
             "Not supported in non-lithium platforms\n\n"),
            ("average", event(5, avg_buffer(), COOKIE), expected_avg()),
            # Short buffers the driver never sends are refused, not read past.
            ("rx 2919 bytes", event(0, rx_buffer(RX_ENTRIES)[:2919], COOKIE), "invalid buffer len, return\n"),
            ("average 255 bytes", event(5, avg_buffer()[:255], COOKIE), "invalid buffer len, return\n"),
        ]
        for name, ev, expected in cases:
            with self.subTest(name):
                self.assert_report([ev], expected)

    def test_ignored_events_print_nothing(self):
        tx = event(1, words(*tx_buffer()), COOKIE)
        events = [
            ("wlan1", SUBCMD, tx),
            ("wlan0", SUBCMD + 1, tx),
            ("wlan0", SUBCMD, event(2, b"\0" * 3000, COOKIE)),
            ("wlan0", SUBCMD, event(6, b"\0" * 3000, COOKIE)),
            ("wlan0", SUBCMD, event(0xFFFFFFFF, b"\0" * 3000, COOKIE)),
        ]
        self.assert_report(events, "")

    def test_missing_attributes_end_the_event_with_a_message(self):
        buf = link_quality_buffer()
        cases = [
            ((1,), "Cache type in NULL, return\n"),
            ((2,), "Peer mac addr is null, return\n"),
            ((4,), "peer cookie attribute is null, return\n"),
            ((3,), " stats buffer is null, return\n"),
            ((1, 2, 3, 4), "Cache type in NULL, return\n"),
            ((3, 4), "peer cookie attribute is null, return\n"),
        ]
        for omit, expected in cases:
            with self.subTest(omit=omit):
                self.assert_report([event(3, buf, COOKIE, omit=omit)], expected)
        with self.subTest("short fixed attributes count as missing"):
            short_type = attr(1, b"\3\0") + attr(2, MAC) + attr(3, buf) + attr(4, COOKIE)
            short_mac = attr(1, words(3)) + attr(2, MAC[:5]) + attr(3, buf) + attr(4, COOKIE)
            self.assert_report([short_type, short_mac],
                               "Cache type in NULL, return\nPeer mac addr is null, return\n")

    def test_short_cookie_reads_missing_bytes_as_zero(self):
        # Four cookie bytes: no platform flag, so "not lithium".
        self.assert_report([event(3, link_quality_buffer(), COOKIE[:4])],
                           "Not supported in non-lithium platforms\n\n")
        self.assert_report([event(1, words(*tx_buffer()), COOKIE[:6])],
                           expected_tx(tx_buffer(), COOKIE[:6] + b"\0\0"))

    def test_skip_variables_suppress_only_their_kind(self):
        rx = event(0, rx_buffer(RX_EMPTY), COOKIE)
        tx = event(1, words(*tx_buffer()), COOKIE)
        avg = event(5, avg_buffer(), COOKIE)
        rx_out = expected_rx(RX_EMPTY, True, COOKIE)
        tx_out = expected_tx(tx_buffer(), COOKIE)
        cases = [
            ({"SKIP_RX_RATE_STATS": ""}, tx_out + expected_avg()),
            ({"SKIP_TX_RATE_STATS": "1"}, rx_out + expected_avg()),
            ({"SKIP_AVG_RATE_STATS": ""}, rx_out + tx_out),
        ]
        for env, expected in cases:
            with self.subTest(env=env):
                self.assert_report([rx, tx, avg], expected, env=env)

    def test_long_interface_name_matches_on_its_first_16_characters(self):
        ev = event(3, link_quality_buffer(), NON_LITHIUM)
        line = "Not supported in non-lithium platforms\n\n"
        events = [("abcdefghijklmnopXYZ", SUBCMD, ev), ("abcdefghijklmnop", SUBCMD, ev),
                  ("abcdefghijklmno", SUBCMD, ev)]
        self.assert_report(events, line * 2, args=("abcdefghijklmnopQRS",))


class StartUp(unittest.TestCase):
    def test_failures_exit_251_with_their_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            mark = os.path.join(tmp, "destroyed")
            cases = [
                ((), {}, "Invalid commands args\n", False),
                (("wlan0",), {"WIFI_SIM_FAIL": "init"}, "unable to create NL socket\n", False),
                (("wlan0",), {"WIFI_SIM_FAIL": "thread"}, "Unable to setup nl80211 event thread\n", True),
            ]
            for args, env, message, destroyed in cases:
                with self.subTest(message):
                    result = run([], args=args, env={**env, "WIFI_SIM_DESTROY_MARK": mark})
                    self.assertEqual(result.returncode, 251)
                    self.assertEqual(result.stderr.decode(), message)
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(os.path.exists(mark), destroyed)

    def test_keeps_listening_after_the_events(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "events")
            open(path, "w").close()
            env = {k: v for k, v in os.environ.items() if not k.startswith("WIFI_SIM")}
            env["WIFI_SIM_EVENTS"] = path
            proc = subprocess.Popen([PROG, "wlan0"], env=env)
            try:
                with self.assertRaises(subprocess.TimeoutExpired):
                    proc.wait(timeout=1)
            finally:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    PROG = os.path.abspath(sys.argv.pop(1))
    unittest.main()
