#!/usr/bin/python3
"""Idle memory of vedirevo, blesetupd and glintd, several builds in the same run
(a timed tool, not a test; root).

usage: idle_memory.py --cores 4,5 --rounds N --settle S NAME=BUILD_DIR [NAME=BUILD_DIR ...]

Each round starts, for each build in turn (order alternating per round), ubusd,
glintd, vedirevo on the sample configuration and blesetupd as its client, all
pinned to the given cores, waits S seconds, reads VmRSS (what ps shows) and
the Pss of /proc/PID/smaps_rollup of each daemon with the others running, then
stops them. Runs in a private mount namespace (tmpfs /run, /var/log, /mnt,
an overlay over /etc).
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

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
if os.environ.get("IDLE_MEMORY_NS") != "1":
    env = dict(os.environ, IDLE_MEMORY_NS="1")
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env)


def sh(*a):
    subprocess.run(a, check=True)


sh("mount", "-t", "tmpfs", "tmpfs", "/tmp")
os.makedirs("/tmp/etc-up"); os.makedirs("/tmp/etc-work")
sh("mount", "-t", "overlay", "overlay", "-o", "lowerdir=/etc,upperdir=/tmp/etc-up,workdir=/tmp/etc-work", "/etc")
os.makedirs("/etc/glintd", exist_ok=True)
for d in ("/run", "/var/log", "/etc/glintd", "/mnt"):
    sh("mount", "-t", "tmpfs", "tmpfs", d)


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def mem(pid):
    rss = pss = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


def one(build, cores, settle):
    d = tempfile.mkdtemp(dir="/tmp")
    port = free_port()
    with open(os.path.join(TOP, "ble-connectivity", "etc", "vedirevo.json")) as f:
        ved = json.load(f)
    ved["api-server"]["port"] = port
    ved["storage"]["path"] = os.path.join(d, "storage.json")
    with open(os.path.join(d, "v.json"), "w") as f:
        json.dump(ved, f)
    with open(os.path.join(TOP, "ble-setup", "etc", "blesetupd.json")) as f:
        setup = json.load(f)
    setup["bluetooth"]["ctrl"]["port"] = port
    setup["service"]["client-credentials-exe"] = os.path.join(TOP, "platform", "client-credentials", "client-credentials")
    with open(os.path.join(d, "s.json"), "w") as f:
        json.dump(setup, f)
    b = os.path.join(d, "bin"); os.mkdir(b)
    os.symlink(os.path.join(TOP, "platform", "sysknot", "sysknot.sh"), os.path.join(b, "sysknot.sh"))
    for tool in ("ip", "ifconfig"):
        with open(os.path.join(b, tool), "w") as out:
            out.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(b, tool), 0o755)
    env = dict(os.environ, PATH=b + ":" + os.environ["PATH"], SYSKNOT_LOG=os.path.join(d, "sk.log"),
               BLUETOPIA_SIM_CONTROL=os.path.join(d, "sim.sock"), LVSIM_FBDEV="/mnt/fb")
    ts = ["taskset", "-c", cores]
    null = subprocess.DEVNULL
    procs = {}
    procs["ubusd"] = subprocess.Popen(ts + [os.path.join(build, "platform/ubus-sim/ubusd")], stderr=null, env=env)
    time.sleep(0.3)
    procs["glintd"] = subprocess.Popen(ts + [os.path.join(build, "glintd/glintd")], stdout=null, stderr=null, env=env)
    procs["vedirevo"] = subprocess.Popen(ts + [os.path.join(build, "ble-connectivity/src/app/vedirevo"), os.path.join(d, "v.json")],
                                         stdout=null, stderr=null, env=env)
    time.sleep(1.0)
    procs["blesetupd"] = subprocess.Popen(ts + [os.path.join(build, "ble-setup/blesetupd"), os.path.join(d, "s.json")],
                                          stdout=null, stderr=null, env=env)
    time.sleep(settle)
    out = {}
    for name in ("vedirevo", "blesetupd", "glintd"):
        p = procs[name]
        if p.poll() is not None:
            out[name] = (None, None)
        else:
            out[name] = mem(p.pid)
    for p in procs.values():
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs.values():
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill(); p.wait()
    subprocess.run(["sh", "-c", "rm -rf /run/* /var/log/* /mnt/*"])
    return out


def main():
    args = sys.argv[1:]
    cores, rounds, settle, builds = "4,5", 5, 3.0, []
    while args:
        a = args.pop(0)
        if a == "--cores": cores = args.pop(0)
        elif a == "--rounds": rounds = int(args.pop(0))
        elif a == "--settle": settle = float(args.pop(0))
        else:
            n, p = a.split("=", 1); builds.append((n, p))
    res = {n: {d: [] for d in ("vedirevo", "blesetupd", "glintd")} for n, _ in builds}
    for r in range(rounds):
        order = builds if r % 2 == 0 else list(reversed(builds))
        for n, p in order:
            for dname, v in one(p, cores, settle).items():
                res[n][dname].append(v)
    for n, _ in builds:
        for dname, vals in res[n].items():
            rss = [v[0] for v in vals if v[0] is not None]
            pss = [v[1] for v in vals if v[1] is not None]
            dead = len(vals) - len(rss)
            if not rss:
                print("%-8s %-10s died in every round" % (n, dname)); continue
            print("%-8s %-10s RSS %.2f MB (%.2f-%.2f)  PSS %.2f MB (%.2f-%.2f)%s" % (
                n, dname, statistics.median(rss) / 1024, min(rss) / 1024, max(rss) / 1024,
                statistics.median(pss) / 1024, min(pss) / 1024, max(pss) / 1024,
                "  died in %d rounds" % dead if dead else ""))


main()
