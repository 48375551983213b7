#!/usr/bin/python3
"""Times an API request through a running vedirevo against a D-Bus method
call through a private dbus-daemon (a timed tool, not a test).

usage: dbus_compare.py [--cores 4,5] [--rounds 10] [--calls 2000]
                       NAME=VEDIREVO [NAME=VEDIREVO ...]

Each round, in an order that alternates, times --calls "ifStatusGet"
requests of one Active client on each vedirevo (sample configuration,
simulated stack), and as many calls of a method that answers a string of
the same size from a service on a private session bus, and as many calls of
the bus daemon's own GetId (no service behind it: a bound below any call
through a service). Both clients are the same Python with blocking sockets
(dbus-python's blocking call for the bus), the service is dbus-python on a
GLib loop; every process is pinned to the given cores. Prints, per vedirevo,
the median per-call time of each side and the median with range of the
per-round ratios API/D-Bus.
"""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import api_session  # noqa: E402

SERVICE = r'''
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
class Echo(dbus.service.Object):
    @dbus.service.method("org.example.Bench", in_signature="s", out_signature="s")
    def Status(self, text):
        return ANSWER
ANSWER = sys.argv[1]
bus = dbus.bus.BusConnection(sys.argv[2])
name = dbus.service.BusName("org.example.Bench", bus)
Echo(bus, "/org/example/Bench")
print("ready", flush=True)
GLib.MainLoop().run()
'''

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
'''


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Vedirevo:
    def __init__(self, exe, cores, work):
        self.dir = tempfile.mkdtemp(dir=work)
        self.port = free_port()
        with open(os.path.join(TOP, "ble-connectivity", "etc", "vedirevo.json")) as f:
            config = json.load(f)
        config["api-server"]["port"] = self.port
        config["storage"]["path"] = os.path.join(self.dir, "storage.json")
        path = os.path.join(self.dir, "vedirevo.json")
        with open(path, "w") as f:
            json.dump(config, f)
        env = dict(os.environ, BLUETOPIA_SIM_CONTROL=os.path.join(self.dir, "sim.sock"))
        self.proc = subprocess.Popen(["taskset", "-c", cores, exe, path], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sock = api_session.connect(self.port, 20.0)
        self.stream = api_session.Stream(self.sock)
        for action, payload in (("hdshkStart", {"clientID": "bench"}), ("hdshkFinish", {})):
            if self.call(action, payload)[0].get("errorCode", 0) != 0:
                raise RuntimeError("%s refused" % action)
        self.answer = self.call("ifStatusGet", {})[2]

    def call(self, action, payload):
        msg_id, data = api_session.request(action, payload)
        self.sock.sendall(data)
        while True:
            header, body_format, body = self.stream.next()
            if header.get("type") == "response" and header.get("id") == msg_id:
                return header, body_format, body

    def time(self, calls):
        start = time.perf_counter()
        for _ in range(calls):
            self.call("ifStatusGet", {})
        return (time.perf_counter() - start) / calls

    def stop(self):
        self.sock.close()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


def main(argv):
    cores, rounds, calls, builds = "4,5", 10, 2000, []
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--cores":
            cores = args.pop(0)
        elif a == "--rounds":
            rounds = int(args.pop(0))
        elif a == "--calls":
            calls = int(args.pop(0))
        else:
            name, _, exe = a.partition("=")
            builds.append((name, exe))
    os.sched_setaffinity(0, {int(c) for c in cores.split(",")})
    import dbus
    work = tempfile.mkdtemp(prefix="dbus_compare.")
    procs = []
    try:
        bus_path = os.path.join(work, "bus")
        with open(os.path.join(work, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG % bus_path)
        procs.append(subprocess.Popen(["taskset", "-c", cores, "dbus-daemon", "--nofork",
                                       "--config-file=" + os.path.join(work, "bus.conf")]))
        address = "unix:path=" + bus_path
        for _ in range(200):
            if os.path.exists(bus_path):
                break
            time.sleep(0.05)
        daemons = [(name, Vedirevo(exe, cores, work)) for name, exe in builds]
        # The bus answers a string as long as the API's answer body.
        answer = daemons[0][1].answer.decode()
        service = subprocess.Popen(["taskset", "-c", cores, sys.executable, "-c", SERVICE, answer, address],
                                   stdout=subprocess.PIPE)
        procs.append(service)
        service.stdout.readline()
        bus = dbus.bus.BusConnection(address)
        method = bus.get_object("org.example.Bench", "/org/example/Bench").get_dbus_method(
            "Status", "org.example.Bench")
        if str(method("x")) != answer:
            raise RuntimeError("the bus service answered something else")

        # The bus daemon's own GetId: answered by the daemon itself, with no
        # service behind it, so no interpreter on the answering side; a
        # call through a service can only take longer.
        get_id = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").get_dbus_method(
            "GetId", "org.freedesktop.DBus")

        def bus_time(call):
            start = time.perf_counter()
            for _ in range(calls):
                call()
            return (time.perf_counter() - start) / calls

        results = {name: ([], [], [], [], []) for name, _ in daemons}
        for r in range(rounds):
            order = daemons if r % 2 == 0 else list(reversed(daemons))
            for name, d in order:
                b = bus_time(lambda: method("ifStatusGet"))
                g = bus_time(get_id)
                a = d.time(calls)
                for i, v in enumerate((a, b, a / b, g, a / g)):
                    results[name][i].append(v)
        print("answer body %d bytes, %d calls per side per round, %d rounds, cores %s" %
              (len(answer), calls, rounds, cores))
        for name, _ in daemons:
            api, dbus_calls, ratio, get_ids, get_id_ratio = results[name]
            print("%-8s API %.1f us  D-Bus service %.1f us  ratio median %.3f (%.3f-%.3f)" % (
                name, statistics.median(api) * 1e6, statistics.median(dbus_calls) * 1e6,
                statistics.median(ratio), min(ratio), max(ratio)))
            print("%-8s               D-Bus GetId   %.1f us  ratio median %.3f (%.3f-%.3f)" % (
                "", statistics.median(get_ids) * 1e6,
                statistics.median(get_id_ratio), min(get_id_ratio), max(get_id_ratio)))
        for _, d in daemons:
            d.stop()
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
