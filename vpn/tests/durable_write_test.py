"""The VPN daemons' durable files when the flush of the temporary file fails:
strace's fault injection fails the fsync of that one file, and the old file
must stay as it was, with no temporary file left beside it. The daemons'
own routines run in a small driver (vpn_durable_write) on a directory of the
test's own.

usage: durable_write_test.py <vpn_durable_write>"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None
LIMIT = 30  # seconds: bound of each run

ROWS = [
    # driver's kind, the file it writes, the old file's content
    ("zemlink-status", "connection-status.json", '{\n  "state":"DISCONNECTED",\n  "state_code":0\n}\n'),
    ("zemlink-endpoint", "endpoint.txt", "198.51.100.7"),
    ("zemlink-credentials", "client-tok.json", '{"client_id":"device-1","token":"tok","secret":"old-secret"}'),
    ("wgvpn-status", "status.json", '{\n  "state":"disconnected",\n  "connected":false\n}\n'),
]


class DurableWrites(unittest.TestCase):
    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="vpn-durable-"))
        self.addCleanup(shutil.rmtree, self.work)
        # The status writers signal the front panel on a change of state: a
        # killall of this test's own records the call instead.
        bin_dir = os.path.join(self.work, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "killall"), "w") as f:
            f.write('#!/bin/sh\necho "killall $*" >> "%s/killall.log"\n' % self.work)
        os.chmod(os.path.join(bin_dir, "killall"), 0o755)
        self.env = dict(os.environ, PATH=bin_dir + ":/usr/sbin:/usr/bin:/sbin:/bin")
        # The leak checker of a sanitizer build cannot work under a tracer.
        self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"

    def run_tool(self, kind, state_dir, failing=None):
        """Runs the driver; with failing (a path), every fsync of that file
        fails with EIO. Returns the exit status and strace's record."""
        argv = [TOOL, kind, state_dir]
        trace = os.path.join(self.work, "trace")
        if failing:
            argv = ["strace", "-qq", "-o", trace, "-e", "trace=fsync", "-P", failing, "-e",
                    "inject=fsync:error=EIO"] + argv
        done = subprocess.run(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=LIMIT)
        record = ""
        if failing:
            with open(trace) as f:
                record = f.read()
            os.unlink(trace)
        return done.returncode, done.stdout, record

    def test_a_failed_flush_keeps_the_old_file_and_removes_the_temporary_one(self):
        for kind, name, old in ROWS:
            with self.subTest(kind=kind):
                state_dir = os.path.join(self.work, kind)
                os.mkdir(state_dir, 0o700)
                path = os.path.join(state_dir, name)
                with open(path, "w") as f:
                    f.write(old)
                status, out, record = self.run_tool(kind, state_dir, failing=path + ".tmp")
                self.assertEqual(status, 1, out)
                injected = [line for line in record.splitlines() if "(INJECTED)" in line]
                self.assertEqual(len(injected), 1, record)
                self.assertIn("= -1 EIO", injected[0])
                with open(path) as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(os.listdir(state_dir), [name])
                # The same run with a working flush replaces the file.
                status, out, _ = self.run_tool(kind, state_dir)
                self.assertEqual(status, 0, out)
                with open(path) as f:
                    self.assertNotEqual(f.read(), old)
                self.assertEqual(os.listdir(state_dir), [name])


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
