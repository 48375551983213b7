"""A throw-away QEMU (TCG) guest running Debian's kernel, for tests that need
kernel features this host cannot load (kernel modules, Bluetooth, bridges
with nf_tables).

The kernel comes from the Debian package linux-image-<ABI> of the installed
linux-headers-amd64's ABI, downloaded with "apt-get download" and cached
(never installed); only the kernel and the modules a test names are taken.
The guest's root is an initramfs built here: busybox, the test's programs
with their libraries, the modules, and an /init that loads the modules, runs
the test's scenario script and powers off. The scenario prints to the serial
console, which is returned to the test.

Missing pieces (headers, qemu, busybox, no way to fetch the kernel) raise
GuestUnavailable with a message saying what is missing; tests turn it into a
skip.
"""
import fcntl
import os
import re
import shutil
import stat
import subprocess
import time

SKIP_CODE = 77


class GuestUnavailable(Exception):
    pass


def kernel_abi():
    """The ABI of the installed linux-headers-amd64 (e.g. 6.1.0-58-amd64)."""
    abi = os.environ.get("QORV_GUEST_ABI")
    if abi:
        return abi
    try:
        depends = subprocess.run(["dpkg-query", "-W", "-f", "${Depends}", "linux-headers-amd64"],
                                 capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        raise GuestUnavailable("linux-headers-amd64 is not installed")
    m = re.search(r"linux-headers-(\S+-amd64)", depends)
    if not m:
        raise GuestUnavailable("cannot read the kernel ABI from linux-headers-amd64")
    return m.group(1)


def headers_dir(abi):
    path = "/usr/src/linux-headers-" + abi
    if not os.path.isdir(path):
        raise GuestUnavailable("kernel headers %s are not installed" % path)
    return path


# Subtrees of the kernel package that guest tests draw modules from.
_MODULE_TREES = ("kernel/net", "kernel/drivers/bluetooth", "kernel/drivers/net/veth.ko", "kernel/crypto",
                 "kernel/lib")


class KernelCache:
    """The kernel and a subset of its modules, extracted once per cache dir."""

    def __init__(self, cache_dir, abi):
        self.abi = abi
        self.dir = os.path.join(cache_dir, abi)
        os.makedirs(cache_dir, exist_ok=True)
        with open(os.path.join(cache_dir, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.exists(os.path.join(self.dir, ".complete")):
                self._fetch(cache_dir)
        self.vmlinuz = os.path.join(self.dir, "boot", "vmlinuz-" + abi)
        self.modules_root = os.path.join(self.dir, "lib", "modules", abi)
        self._paths = {}
        for top, _, files in os.walk(self.modules_root):
            for f in files:
                if f.endswith(".ko"):
                    self._paths[f[:-3].replace("-", "_")] = os.path.join(top, f)

    def _fetch(self, cache_dir):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        pkg = "linux-image-" + self.abi
        debs = [f for f in os.listdir(cache_dir) if f.startswith(pkg + "_") and f.endswith(".deb")]
        if not debs:
            r = subprocess.run(["apt-get", "download", pkg], cwd=cache_dir, capture_output=True, text=True,
                               timeout=600)
            debs = [f for f in os.listdir(cache_dir) if f.startswith(pkg + "_") and f.endswith(".deb")]
            if r.returncode != 0 or not debs:
                raise GuestUnavailable("cannot download %s: %s" % (pkg, r.stderr.strip()[-300:]))
        deb = os.path.join(cache_dir, debs[0])
        members = ["./boot/vmlinuz-" + self.abi]
        members += ["./lib/modules/%s/%s" % (self.abi, t) for t in _MODULE_TREES]
        with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE) as deb_tar:
            r = subprocess.run(["tar", "-x", "-C", self.dir, "--wildcards", *members], stdin=deb_tar.stdout,
                               capture_output=True, text=True)
        if r.returncode != 0:
            raise GuestUnavailable("cannot extract %s: %s" % (deb, r.stderr.strip()[-300:]))
        os.remove(deb)
        open(os.path.join(self.dir, ".complete"), "w").close()

    def module_path(self, name):
        path = self._paths.get(name.replace("-", "_"))
        if not path:
            raise GuestUnavailable("kernel module %s is not in linux-image-%s" % (name, self.abi))
        return path

    def load_order(self, names_or_paths):
        """Module files in dependency order (dependencies first)."""
        order, seen = [], set()

        def visit(item):
            path = item if os.sep in item else self.module_path(item)
            if path in seen:
                return
            seen.add(path)
            deps = subprocess.run(["modinfo", "-F", "depends", path], capture_output=True, text=True,
                                  check=True).stdout.strip()
            for dep in filter(None, deps.split(",")):
                visit(dep)
            order.append(path)

        for item in names_or_paths:
            visit(item)
        return order


def _cpio_newc(entries):
    """entries: list of (path, mode, data bytes); returns the archive."""
    out = bytearray()

    def add(name, mode, data, ino):
        name_b = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0]
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields))
        out.extend(name_b)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (name, mode, data) in enumerate(entries, start=1):
        add(name, mode, data, ino)
    add("TRAILER!!!", 0, b"", 0)
    return bytes(out)


_INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /run /var/run /sbin /usr/bin /usr/sbin
/bin/busybox --install -s /bin
export PATH=/usr/local/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "@@ BOOTED $(cat /proc/uptime)"
while read m; do
  insmod "$m" || echo "@@ FAIL insmod $m"
done < /etc/guest-modules
cd /tmp
sh /scenario.sh 2>&1
echo "@@ SCENARIO-EXIT $?"
echo "@@ DONE $(cat /proc/uptime)"
poweroff -f
"""


class GuestImage:
    """Collects files for the guest's root and boots it."""

    def __init__(self, cache_dir, work_dir):
        self.abi = kernel_abi()
        for tool in ("qemu-system-x86_64", "modinfo", "dpkg-deb"):
            if not shutil.which(tool):
                raise GuestUnavailable("%s is not installed" % tool)
        busybox = os.environ.get("QORV_GUEST_BUSYBOX", "/bin/busybox")
        if not os.path.exists(busybox):
            raise GuestUnavailable("busybox is not installed")
        self.kernel = KernelCache(cache_dir, self.abi)
        self.work_dir = work_dir
        os.makedirs(work_dir, exist_ok=True)
        self.files = {}   # guest path -> (mode, data)
        self.modules = []
        # Debian's busybox or busybox-static: either serves, with its libraries.
        self.add_program(busybox, "/bin/busybox")

    def add_file(self, guest_path, data, mode=0o644):
        if isinstance(data, str):
            data = data.encode()
        self.files[guest_path] = (mode, data)

    def add_program(self, host_path, guest_path=None):
        """A program and every library ldd names for it."""
        guest_path = guest_path or host_path
        self.add_file(guest_path, open(host_path, "rb").read(), 0o755)
        ldd = subprocess.run(["ldd", host_path], capture_output=True, text=True)
        for line in ldd.stdout.splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m and m.group(1) not in self.files:
                self.add_file(m.group(1), open(m.group(1), "rb").read(), 0o755)

    def add_modules(self, names_or_paths):
        """Modules loaded at boot, with their dependencies, in order."""
        for path in self.kernel.load_order(names_or_paths):
            guest = "/lib/modules/" + os.path.basename(path)
            if guest not in self.files:
                self.add_file(guest, open(path, "rb").read())
                self.modules.append(guest)

    def module_paths(self, names_or_paths):
        return self.kernel.load_order(names_or_paths)

    def _initramfs(self, scenario):
        files = dict(self.files)
        files["/init"] = (0o755, _INIT.encode())
        files["/scenario.sh"] = (0o755, scenario.encode())
        files["/etc/guest-modules"] = (0o644, "".join(m + "\n" for m in self.modules).encode())
        dirs = set()
        for path in files:
            parent = os.path.dirname(path)
            while parent not in ("/", ""):
                dirs.add(parent)
                parent = os.path.dirname(parent)
        entries = [(d.lstrip("/"), stat.S_IFDIR | 0o755, b"") for d in sorted(dirs)]
        entries += [(p.lstrip("/"), stat.S_IFREG | mode, data) for p, (mode, data) in sorted(files.items())]
        path = os.path.join(self.work_dir, "initramfs.cpio")
        with open(path, "wb") as f:
            f.write(_cpio_newc(entries))
        return path

    def boot(self, scenario, timeout=300):
        """Runs the scenario script in a fresh guest; returns the console
        text. Raises RuntimeError when the guest does not finish in time."""
        initrd = self._initramfs(scenario)
        # The guest's clock follows the instructions it runs (8 ns each), not
        # the host's: a loaded host slows the guest down but cannot make a
        # program's 100 ms HCI timeout expire while its peer in the guest
        # simply was not scheduled. Idle time still passes in real time.
        cmd = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-m", "512", "-smp", "1",
               "-icount", "shift=3", "-nographic", "-no-reboot", "-kernel", self.kernel.vmlinuz, "-initrd", initrd,
               "-append", "console=ttyS0 quiet panic=-1"]
        start = time.monotonic()
        try:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode(errors="replace")
            raise RuntimeError("guest did not power off within %d s; console:\n%s" % (timeout, out[-4000:]))
        console = r.stdout.decode(errors="replace").replace("\r\n", "\n")
        with open(os.path.join(self.work_dir, "console.log"), "w") as f:
            f.write(console)
        print("guest: %.1f s" % (time.monotonic() - start), flush=True)
        if "@@ DONE" not in console:
            raise RuntimeError("guest ended early (qemu status %d); console:\n%s" % (r.returncode,
                                                                                 console[-4000:]))
        return console


def results(console):
    """The "@@ KEY rest" lines of a console as a list of (key, rest)."""
    out = []
    for line in console.splitlines():
        if line.startswith("@@ "):
            key, _, rest = line[3:].partition(" ")
            out.append((key, rest))
    return out
