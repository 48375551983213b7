"""End to end: a program linked with the driver and the simulated stack is
driven from outside through the simulation's control socket."""
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROBE = sys.argv.pop(1)


class Probe:
    def __init__(self, control_path):
        env = dict(os.environ, BLUETOPIA_SIM_CONTROL=control_path)
        self.proc = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, timeout=10):
        """Next line starting with prefix (other lines are skipped, but kept
        in self.seen)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line starting with %r" % prefix)
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def until(self, line, timeout=10):
        """Reads on until `line` has been seen (now or before)."""
        deadline = time.monotonic() + timeout
        while line not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("never saw %r" % line)
            try:
                self.seen.append(self.lines.get(timeout=left))
            except queue.Empty:
                pass

    def until_containing(self, text, timeout=10):
        """Reads on until a line containing `text` has been seen."""
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.seen):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("never saw a line with %r" % text)
            try:
                self.seen.append(self.lines.get(timeout=left))
            except queue.Empty:
                pass

    def statuses(self):
        return [line for line in self.seen if line.startswith("status ")]

    def close(self):
        try:
            if self.proc.poll() is None:
                self.send("quit")
                self.proc.wait(timeout=10)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        finally:
            self.proc.stdin.close()
            self.proc.stdout.close()


class Control:
    def __init__(self, path):
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.reader = self.sock.makefile("r")

    def ask(self, **req):
        self.sock.sendall((json.dumps(req) + "\n").encode())
        reply = json.loads(self.reader.readline())
        return reply

    def close(self):
        self.reader.close()
        self.sock.close()


class ScanProbeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        path = os.path.join(self.dir.name, "sim.sock")
        self.probe = Probe(path)
        self.control = Control(path)

    def tearDown(self):
        self.control.close()
        self.probe.close()
        self.dir.cleanup()

    def test_scan_results_follow_the_advertisers_set_from_outside(self):
        c = self.control
        self.assertTrue(c.ask(cmd="clock", manual=True)["ok"])
        self.assertTrue(c.ask(cmd="controller", public_address="00:1B:DC:11:22:33", extended=True)["ok"])
        self.probe.send('create {"driverCfg":{"ttyCfg":{"hciName":"/dev/ttyHS0"}}}')
        # The running status comes during the create call, before it returns.
        self.assertEqual(self.probe.expect("status"), "status 0")
        self.assertEqual(self.probe.expect("created"), "created 1")
        state = c.ask(cmd="state")
        self.assertEqual(state["transport"]["hci_name"], "/dev/ttyHS0")
        self.assertEqual(state["transport"]["kind"], 2)

        self.probe.send("start 2 0")
        self.assertEqual(self.probe.expect("start"), "start 0")
        adv = c.ask(cmd="add_advertiser", address="C0:01:02:03:04:05", kind="EXTENDED",
                    scannable=True, primary_phy="CODED", rssi=-55, adv_data="020106",
                    scan_rsp="03096777")
        self.assertTrue(adv["ok"])
        self.assertTrue(c.ask(cmd="emit", id=adv["id"])["ok"])
        # Passive scan: the scannable advertisement comes at once, on coded PHY.
        self.assertEqual(self.probe.expect("result"), "result C0:01:02:03:04:05 1 -55 3 020106")

    def test_killed_stack_is_reopened_and_scanning_needs_a_new_start(self):
        c = self.control
        c.ask(cmd="clock", manual=True)
        self.probe.send('create {"driverCfg":{"usbCfg":{}}}')
        self.assertEqual(self.probe.expect("created"), "created 1")
        self.probe.send("start 1 1")
        self.assertEqual(self.probe.expect("start"), "start 0")
        self.assertTrue(c.ask(cmd="kill")["ok"])
        self.probe.send("stop")
        self.assertEqual(self.probe.expect("stop"), "stop 1")
        # The restart runs on the driver's own thread, maybe before "stop 1" is out.
        self.probe.until("log 3 bluetopia: [BTPIA] Reset complete")
        self.assertEqual(self.probe.statuses(), ["status 0", "status 2", "status 0"])
        state = c.ask(cmd="state")
        self.assertEqual(state["initialize_count"], 2)
        self.assertFalse(state["stacks"][-1]["scan"]["enabled"])
        ops = [e["op"] for e in c.ask(cmd="trace")["trace"]]
        self.assertEqual(ops.count("BTS_Initialize"), 2)
        self.probe.send("start 1 1")
        self.assertEqual(self.probe.expect("start"), "start 0")
        self.probe.send("destroy")
        self.assertEqual(self.probe.expect("destroy"), "destroy 0")


    def test_phone_reads_the_generic_access_service_and_sees_our_tables(self):
        c = self.control
        c.ask(cmd="clock", manual=True)
        self.probe.send('create {"driverCfg":{"usbCfg":{},"gattCfg":{"serverCfg":{'
                        '"genericAccessServiceCfg":{"deviceName":"Gateway-7","appearance":1344}}}}}')
        self.assertEqual(self.probe.expect("created"), "created 1")
        self.probe.send("service 180F 1")
        self.assertEqual(self.probe.expect("service"), "service 0 4")
        self.probe.send("char 4 2A19 18 1")
        self.assertEqual(self.probe.expect("char"), "char 0 5")

        services = c.ask(cmd="gatt_services")["services"]
        self.assertEqual([s["attributes"][0]["uuid"] for s in services], ["0018", "0f18"])
        battery = services[1]["attributes"]
        self.assertEqual([(a["kind"], a["flags"], a["uuid"], a["properties"]) for a in battery],
                         [(0, 1, "0f18", 0), (5, 1, "192a", 18), (7, 1, "192a", 0)])
        name = services[0]["attributes"][2]["handle"]

        phone = c.ask(cmd="phone_connect_gatt", address="C0:11:22:33:44:66", mtu=23)["phone"]
        self.assertTrue(c.ask(cmd="phone_read", phone=phone, handle=name, offset=2)["ok"])
        events = c.ask(cmd="phone_events", phone=phone, count=1)["events"]
        self.assertEqual(events, [{"kind": "read_rsp", "handle": name, "error": 0,
                                   "value": b"teway-7".hex(), "offset": 0}])
        self.assertTrue(c.ask(cmd="phone_write", phone=phone, handle=name, value="41", kind="request")["ok"])
        events = c.ask(cmd="phone_events", phone=phone, count=1)["events"]
        self.assertEqual([(e["kind"], e["error"]) for e in events], [("error_rsp", 3)])
        bad = c.ask(cmd="phone_write", phone=phone, handle=name, value="4", kind="request")
        self.assertFalse(bad["ok"])
        self.probe.send("destroy")
        self.assertEqual(self.probe.expect("destroy"), "destroy 0")
        self.assertEqual(c.ask(cmd="gatt_services")["services"], [])

    def test_phone_scan_sees_what_we_advertise(self):
        c = self.control
        c.ask(cmd="clock", manual=True)
        self.assertTrue(c.ask(cmd="controller", public_address="00:1B:DC:11:22:33", extended=True)["ok"])
        self.probe.send('create {"driverCfg":{"usbCfg":{}}}')
        self.assertEqual(self.probe.expect("created"), "created 1")
        for n in range(2):
            self.probe.send("adv_create")
            self.assertEqual(self.probe.expect("adv_create"), "adv_create %d" % n)
        self.probe.send("adv_data 0 020106 03096777")
        self.assertEqual(self.probe.expect("adv_data"), "adv_data 0")
        self.probe.send("adv_start 0 0 100")
        self.assertEqual(self.probe.expect("adv_start"), "adv_start 0")
        self.probe.send("adv_data 1 none 03096777")
        self.assertEqual(self.probe.expect("adv_data"), "adv_data 0")
        self.probe.send("adv_start 1 1 200")
        self.assertEqual(self.probe.expect("adv_start"), "adv_start 0")

        active = c.ask(cmd="phone_scan", active=True)["reports"]
        self.assertEqual([(r["legacy"], r["connectable"], r["scannable"], r["address"], r["primary_phy"],
                           r["adv_data"], r.get("scan_rsp")) for r in active],
                         [(True, False, True, "00:1B:DC:11:22:33", 1, "020106", "03096777"),
                          (False, False, True, "00:1B:DC:11:22:33", 3, "", "03096777")])
        passive = c.ask(cmd="phone_scan", active=False)["reports"]
        self.assertEqual([r.get("scan_rsp") for r in passive], [None, None])
        sets = c.ask(cmd="adv_sets")["sets"]
        self.assertEqual([(s["legacy"], s["interval_min"], s["interval_max"]) for s in sets],
                         [(True, 90, 110), (False, 190, 210)])

        # Extended scannable advertising takes no advertising data: refused,
        # and the phone keeps seeing what it saw.
        self.probe.send("adv_data 1 0201 03096777")
        self.assertEqual(self.probe.expect("adv_data"), "adv_data 12")
        self.assertEqual(c.ask(cmd="phone_scan")["reports"], active)
        self.probe.send("adv_stop 0")
        self.assertEqual(self.probe.expect("adv_stop"), "adv_stop 0")
        self.assertEqual([r["handle"] for r in c.ask(cmd="phone_scan")["reports"]], [1])
        self.probe.send("destroy")
        self.assertEqual(self.probe.expect("destroy"), "destroy 0")
        self.assertEqual(c.ask(cmd="phone_scan")["reports"], [])

    def test_phone_connects_through_our_advertising_and_talks_to_our_server(self):
        c = self.control
        c.ask(cmd="clock", manual=True)
        self.probe.send('create_served {"driverCfg":{"usbCfg":{}}}')
        self.assertEqual(self.probe.expect("created"), "created 1")
        self.probe.send("service 180F 1")
        service = int(self.probe.expect("service").split()[2])
        self.probe.send("char %d 2A19 26 3" % service)
        chr_handle = int(self.probe.expect("char").split()[2])
        self.probe.send("conn_create")
        self.assertEqual(self.probe.expect("conn_create"), "conn_create 0")
        self.probe.send("adv_create")
        self.assertEqual(self.probe.expect("adv_create"), "adv_create 0")
        self.probe.send("adv_data 0 020106 03096777")
        self.assertEqual(self.probe.expect("adv_data"), "adv_data 0")
        self.probe.send("adv_start 0 0 100 0")
        self.assertEqual(self.probe.expect("adv_start"), "adv_start 0")
        reports = c.ask(cmd="phone_scan")["reports"]
        self.assertEqual([(r["legacy"], r["connectable"]) for r in reports], [(True, True)])

        # The link first, the GATT bearer later: "opened" waits for both.
        phone = c.ask(cmd="phone_connect", address="C0:11:22:33:44:66", mtu=247, gatt=False)["phone"]
        self.probe.until_containing("Connection linked")
        self.assertFalse([line for line in self.probe.seen if line.startswith("opened")])
        self.assertEqual([s["enabled"] for s in c.ask(cmd="adv_sets")["sets"]], [False])
        self.assertEqual(c.ask(cmd="phone_scan")["reports"], [])
        self.assertTrue(c.ask(cmd="phone_attach_gatt", phone=phone)["ok"])
        self.assertEqual(self.probe.expect("opened"), "opened 0 247")

        attrs = [a for s in c.ask(cmd="gatt_services")["services"] for a in s["attributes"]]
        value = [a["handle"] for a in attrs if a["uuid"] == "192a" and a["kind"] == 7][0]
        self.assertTrue(c.ask(cmd="phone_write", phone=phone, handle=value, value="0102", kind="request")["ok"])
        self.assertEqual(self.probe.expect("write "), "write 0 %d 1 0 0102" % chr_handle)
        self.probe.send("write_rsp 0 %d 0" % chr_handle)
        self.assertEqual(self.probe.expect("write_rsp"), "write_rsp 0")
        events = c.ask(cmd="phone_events", phone=phone, count=1)["events"]
        self.assertEqual([(e["kind"], e["handle"]) for e in events], [("write_rsp", value)])

        self.assertTrue(c.ask(cmd="phone_read", phone=phone, handle=value)["ok"])
        self.assertEqual(self.probe.expect("read "), "read 0 %d 0" % chr_handle)
        self.probe.send("read_rsp 0 %d 0 6869" % chr_handle)
        self.assertEqual(self.probe.expect("read_rsp"), "read_rsp 0")
        events = c.ask(cmd="phone_events", phone=phone, count=1)["events"]
        self.assertEqual([(e["kind"], e["value"]) for e in events], [("read_rsp", "6869")])

        self.probe.send("notify 0 %d 0a0b 0" % chr_handle)
        self.assertEqual(self.probe.expect("notify "), "notify 0")
        events = c.ask(cmd="phone_events", phone=phone, count=1)["events"]
        self.assertEqual([(e["kind"], e["handle"], e["value"]) for e in events], [("notification", value, "0a0b")])

        self.assertTrue(c.ask(cmd="phone_mtu", phone=phone, mtu=185)["ok"])
        self.assertEqual(self.probe.expect("mtu "), "mtu 0 185")
        # Subscribed to Service Changed, the phone hears of our next change.
        self.assertTrue(c.ask(cmd="phone_service_changed", phone=phone, cccd=2)["ok"])
        self.assertTrue(c.ask(cmd="phone_service_changed", phone=phone)["ok"])
        events = c.ask(cmd="phone_events", phone=phone, count=1)["events"]
        self.assertEqual([(e["kind"], e["value"]) for e in events], [("service_changed_config", "0200")])
        self.probe.send("service 180A 1")
        self.assertEqual(self.probe.expect("service ").split()[1], "0")
        events = c.ask(cmd="phone_events", phone=phone, count=1)["events"]
        self.assertEqual([(e["kind"], e["value"]) for e in events], [("service_changed", "0100ffff")])
        self.assertTrue(c.ask(cmd="phone_confirm", phone=phone)["confirmed"])

        self.assertTrue(c.ask(cmd="phone_disconnect", phone=phone, reason=0x13)["ok"])
        self.assertEqual(self.probe.expect("closed"), "closed 0")
        self.assertEqual(c.ask(cmd="links")["links"], [])
        self.probe.send("destroy")
        self.assertEqual(self.probe.expect("destroy"), "destroy 0")

    def test_central_open_reaches_a_peripheral_and_a_lost_disconnection_restarts(self):
        c = self.control
        c.ask(cmd="clock", manual=True)
        self.probe.send('create {"driverCfg":{"usbCfg":{}}}')
        self.assertEqual(self.probe.expect("created"), "created 1")
        peripheral = c.ask(cmd="peripheral_add", address="C0:00:00:00:00:0A", reachable=False, mtu=100)
        self.probe.send("conn_create")
        self.assertEqual(self.probe.expect("conn_create"), "conn_create 0")
        self.probe.send("conn_open 0 C0:00:00:00:00:0A 1")
        self.assertEqual(self.probe.expect("conn_open"), "conn_open 0")
        self.assertEqual(c.ask(cmd="initiating")["peer"], "C0:00:00:00:00:0A")
        self.assertTrue(c.ask(cmd="peripheral_reachable", peripheral=peripheral["peripheral"], reachable=True)["ok"])
        self.assertEqual(self.probe.expect("opened"), "opened 0 100")
        links = c.ask(cmd="links")["links"]
        self.assertEqual([(l["central"], l["peer"]) for l in links], [(True, "C0:00:00:00:00:0A")])

        self.assertTrue(c.ask(cmd="suppress_disconnection_complete", count=1)["ok"])
        self.probe.send("conn_close 0")
        self.assertEqual(self.probe.expect("conn_close"), "conn_close 0")
        events = c.ask(cmd="phone_events", phone=links[0]["phone"], count=1)["events"]
        self.assertEqual([(e["kind"], e["error"]) for e in events], [("disconnected", 0x16)])
        self.assertTrue(c.ask(cmd="advance", ms=30000)["ok"])
        self.probe.until("log 3 bluetopia: [BTPIA] Reset complete")
        self.assertEqual(self.probe.statuses(), ["status 0", "status 2", "status 0"])
        self.assertFalse([line for line in self.probe.seen if line.startswith("closed")])
        self.probe.send("destroy")
        self.assertEqual(self.probe.expect("destroy"), "destroy 0")

    def test_the_peer_moves_the_phy_and_asks_for_parameters(self):
        c = self.control
        c.ask(cmd="clock", manual=True)
        # Our controller and the peripheral both have 2M and coded PHY.
        c.ask(cmd="controller", le_features=[0, 0x09, 0, 0, 0, 0, 0, 0])
        self.probe.send('create {"driverCfg":{"usbCfg":{}}}')
        self.assertEqual(self.probe.expect("created"), "created 1")
        c.ask(cmd="peripheral_add", address="C0:00:00:00:00:0A", mtu=100, le_features=[0, 0x09, 0, 0, 0, 0, 0, 0])
        self.probe.send("conn_create")
        self.assertEqual(self.probe.expect("conn_create"), "conn_create 0")
        self.probe.send("conn_open 0 C0:00:00:00:00:0A 1")
        self.assertEqual(self.probe.expect("opened"), "opened 0 100")
        link = c.ask(cmd="links")["links"][0]
        self.assertEqual((link["tx_phy"], link["rx_phy"], link["interval"]), (0, 0, 12))
        handle = link["conn_handle"]

        # The peer moves the link to coded PHY: the owner hears it.
        self.assertTrue(c.ask(cmd="link_phy", conn_handle=handle, tx_phy=2, rx_phy=2)["ok"])
        self.assertEqual(self.probe.expect("phy "), "phy 0 3")
        # Our change collides twice, then goes through.
        self.assertTrue(c.ask(cmd="clear_trace")["ok"])
        self.assertTrue(c.ask(cmd="link_script", conn_handle=handle, procedure="phy", statuses=[0x23, 0x2A])["ok"])
        self.probe.send("conn_phy 0 2")
        # The callback may come before the slot's answer is printed.
        self.probe.until("conn_phy 0")
        self.probe.until("phy 0 2")
        trace = c.ask(cmd="trace")["trace"]
        self.assertEqual([t["args"] for t in trace if t["op"] == "BTS_GAP_LE_Set_PHY"],
                         ["1, C0:00:00:00:00:0A, 2, 2"] * 3)
        link = c.ask(cmd="links")["links"][0]
        self.assertEqual((link["tx_phy"], link["rx_phy"]), (1, 1))
        self.probe.send("conn_phy_get 0")
        self.assertEqual(self.probe.expect("conn_phy_get"), "conn_phy_get 0 2")

        # The peer asks for 7.5 ms: accepted, and the link takes it.
        self.assertTrue(c.ask(cmd="clear_trace")["ok"])
        self.assertTrue(c.ask(cmd="peer_params_request", conn_handle=handle, interval_min=6, interval_max=6,
                              latency=0, timeout=50)["ok"])
        self.assertEqual(self.probe.expect("params "), "params 0 6 6 0 50")
        trace = c.ask(cmd="trace")["trace"]
        self.assertEqual([t["args"] for t in trace if t["op"] == "BTS_GAP_LE_Connection_Parameter_Request_Reply"],
                         ["1, C0:00:00:00:00:0A, accept, 6..6, 0, 50, 0, 40959"])
        self.assertEqual(c.ask(cmd="links")["links"][0]["interval"], 6)
        # A request the link cannot keep (latency 500) is rejected.
        self.assertTrue(c.ask(cmd="peer_params_request", conn_handle=handle, interval_min=6, interval_max=6,
                              latency=500, timeout=3200)["ok"])
        self.probe.until_containing("Invalid latency value gap val: 500")
        self.probe.send("conn_params_get 0")
        self.assertEqual(self.probe.expect("conn_params_get"), "conn_params_get 0 6 6 0 50")
        trace = c.ask(cmd="trace")["trace"]
        self.assertEqual([t["args"].split(", ")[2] for t in trace
                          if t["op"] == "BTS_GAP_LE_Connection_Parameter_Request_Reply"], ["accept", "reject"])
        # Bad requests of the verbs are refused with a reason.
        reply = c.ask(cmd="link_script", conn_handle=999, procedure="phy", statuses=[])
        self.assertEqual((reply["ok"], reply["error"]), (False, "no such link"))
        self.assertFalse(c.ask(cmd="link_script", conn_handle=handle, procedure="mtu", statuses=[])["ok"])
        self.assertFalse(c.ask(cmd="peer_params_request", conn_handle=999, interval_min=6, interval_max=6,
                               latency=0, timeout=50)["ok"])
        self.probe.send("destroy")
        self.assertEqual(self.probe.expect("destroy"), "destroy 0")


if __name__ == "__main__":
    unittest.main()
