#!/usr/bin/env python3
"""End to end through the real blesetupd and vedirevo on the simulated stack:
an authenticated phone's command lines against the allow and block lists
(a line the shell would run as more than one command, or with a substitution
or a redirection, is refused while a list is set: a marker file shows that
nothing of it ran), the same refusals with dash, bash and busybox ash as the
daemon's /bin/sh (bound over it in the daemon's own mount namespace), and
answers larger than one frame, which say "truncated" in their header when
their output is cut. No refusal's log line holds the line's arguments.

usage: commands_e2e.py <the arguments of phone_e2e.py> <the sample configuration of blesetupd>"""

import json
import os
import re
import shlex
import signal
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree

SAMPLE = sys.argv.pop()
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone_e2e  # noqa: E402  (takes the daemon, platform and phone library arguments)
import api_e2e_test  # noqa: E402
from vedirevo_test import wait_until  # noqa: E402

SYSKNOT_ALLOW = [r"^sysknot\.sh( .*)?$"]
# A block list alone leaves the command word free: only the shell check
# stands between these lines and the touch they would run.
TOUCH_BLOCK = [r"^touch( .*)?$"]
SEPARATORS_BLOCK = [r".*[;&|`$<>].*"]
REFUSED = (1, b"")


class PhoneCommands(phone_e2e.Setup):
    """One daemon, reloaded with each pair of lists; one authenticated phone
    per pair."""

    setup_env = {"SYSKNOT_OUTPUT": "ok"}
    pin_file = phone_e2e.Onboarding.pin_file
    pin = phone_e2e.Onboarding.pin
    linked_phone = phone_e2e.Onboarding.linked_phone
    ask = phone_e2e.Onboarding.ask
    sysknot_calls = phone_e2e.Onboarding.sysknot_calls

    def setUp(self):
        super().setUp()
        self.marker = os.path.join(self.setup_dir, "M")
        self.phone = None

    def authenticated(self):
        """A phone through the PIN to the active state; its link."""
        if self.phone is not None:
            self.ctl("phone_disconnect", phone=self.phone, reason=0x13)
        active = self.setup_text().count("Switch state to [Active]")
        self.phone, link = self.linked_phone()
        self.assertEqual(0, self.ask(link, "newDevAuth", {"pin": self.pin()})[0])
        wait_until(lambda: self.setup_text().count("Switch state to [Active]") > active, "Active")
        return link

    def reload(self, allow, block):
        if self.phone is not None:
            self.ctl("phone_disconnect", phone=self.phone, reason=0x13)
            self.phone = None
        self.config["service"]["task-regex-allowlist"] = allow
        self.config["service"]["task-regex-blocklist"] = block
        self.write_config()
        # Not before the first pass is under way.
        wait_until(lambda: "BT server: Prepare GATTS" in self.setup_text(), "the first preparation")
        prepared = self.setup_text().count("BT server: Prepare GATTS")
        self.setup.send_signal(signal.SIGHUP)
        wait_until(lambda: self.setup_text().count("BT server: Prepare GATTS") > prepared, "a new preparation")

    def run_line(self, link, text):
        """(exit code, output, header) of one command line."""
        wire = api_e2e_test.e2e.wire
        msg_id = link.send_command(wire, text)
        reply = link.wait_message(wire, lambda m: m.type == "cmdResponse" and m.id == msg_id)
        return reply.header["exitCode"], reply.body, reply.header

    def refusals(self):
        return [line for line in self.setup_text().splitlines() if "Command refused" in line]

    def assert_refused_without_trace(self, link, text):
        """The line is answered as refused with a WARNING, nothing of it runs
        (no marker, no call of the stand-in), and its log line holds none of
        its arguments (each names the test's folder)."""
        refused = len(self.refusals())
        calls = len(self.sysknot_calls())
        answer = self.run_line(link, text)[:2]
        touched = os.path.exists(self.marker)
        if touched:
            os.unlink(self.marker)  # each row on its own
        self.assertFalse(touched)
        self.assertEqual(calls, len(self.sysknot_calls()))
        self.assertEqual(REFUSED, answer)
        wait_until(lambda: len(self.refusals()) > refused, "the WARNING\n" + self.setup_text()[-2000:])
        line = self.refusals()[refused]
        self.assertIn(" WARN | ApiWrox4If [", line)
        self.assertTrue(line.endswith('" (%d bytes)' % len(text.encode())), line)
        self.assertNotIn(self.setup_dir, line)
        self.assertNotIn(os.path.basename(self.setup_dir), line)
        return line


class Commands(PhoneCommands):
    def test_lines_the_shell_would_split_are_refused_while_a_list_is_set(self):
        with open(SAMPLE) as f:
            sample = json.load(f)["service"]
        m = self.marker
        set_scan = "sysknot.sh zorp-api set-scan start"
        # (line, what it gives with: the wrapper script's allow list; that list and a
        # block list of the separators; the sample configuration's lists).
        # "ran" is the stand-in's answer; the marker file must never appear.
        ran = (0, b"ok\n")
        rows = [
            ("sysknot.sh x; touch " + m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh status\ntouch " + m, REFUSED, REFUSED, REFUSED),
            (set_scan + "\ntouch " + m, REFUSED, REFUSED, REFUSED),
            (set_scan + "; touch " + m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh x && touch " + m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh x & touch " + m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh x | touch " + m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh x || touch " + m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh x `touch %s`" % m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh x $(touch %s)" % m, REFUSED, REFUSED, REFUSED),
            ('sysknot.sh x "$(touch %s)"' % m, REFUSED, REFUSED, REFUSED),
            ('sysknot.sh x "`touch %s`"' % m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh x > " + m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh x >> " + m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh x < " + m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh x ${y:-$(touch %s)}" % m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh x\\\ntouch " + m, REFUSED, REFUSED, REFUSED),
            ("sysknot.sh 'x;touch %s" % m, REFUSED, REFUSED, REFUSED),  # unfinished quote
            ("sysknot.sh x\0; touch " + m, REFUSED, REFUSED, REFUSED),
            # Single commands: the lists decide, matching the whole line.
            ("sysknot.sh status", ran, ran, ran),
            ("sysknot.sh ';' '&' '|' '<' '>' '$(touch %s)' '`touch %s`'" % (m, m), ran, REFUSED, REFUSED),
            ('sysknot.sh "a;b&c|d<e>f" "\\$(touch %s)" a\\;b' % m, ran, REFUSED, REFUSED),
            ("touch " + m, REFUSED, REFUSED, REFUSED),
            ("nice sysknot.sh status", REFUSED, REFUSED, REFUSED),
            ("sysknot.shx status", REFUSED, REFUSED, REFUSED),
            # A phone's line end is dropped before the line is checked and
            # run; one '&' at the end is the background form (the answer
            # waits for the output all the same).
            ("sysknot.sh status\n", ran, ran, ran),
            ("sysknot.sh status\r\n", ran, ran, ran),
            ("sysknot.sh status\n\n", REFUSED, REFUSED, REFUSED),
            ("sysknot.sh status &", ran, REFUSED, REFUSED),
        ]
        configs = [("the wrapper script's allow list", SYSKNOT_ALLOW, []),
                   ("and a block list of separators", SYSKNOT_ALLOW, SEPARATORS_BLOCK),
                   ("the sample configuration's lists", sample["task-regex-allowlist"],
                    sample["task-regex-blocklist"])]
        for column, (name, allow, block) in enumerate(configs):
            self.reload(allow, block)
            link = self.authenticated()
            for row in rows:
                text, expected = row[0], row[1 + column]
                with self.subTest(name, line=text):
                    if expected == REFUSED:
                        self.assert_refused_without_trace(link, text)
                    else:
                        self.assertEqual(expected, self.run_line(link, text)[:2])
                        self.assertFalse(os.path.exists(m))
            # Whatever was started has ended by now (queued in order).
            self.assertEqual(ran, self.run_line(link, "sysknot.sh last")[:2])
            self.assertFalse(os.path.exists(m))
        refused = self.refusals()
        self.assertTrue(any("not one plain command to the shell (';'): \"sysknot.sh\" (" in line
                            for line in refused))
        self.assertTrue(any("(a newline): \"sysknot.sh\" (%d bytes)" % len("sysknot.sh status\ntouch " + m) in line
                            for line in refused))
        self.assertIsNone(self.setup.poll(), self.setup_text())

    def test_an_answer_cut_to_a_frame_says_truncated(self):
        link = self.authenticated()
        rows = [
            # (line, output size that arrives, cut): random bytes do not
            # compress, zeros do and arrive whole.
            ("head -c 70000 /dev/urandom", None, True),
            ("head -c 70000 /dev/zero", 70000, False),
            ("head -c 1048577 /dev/zero", 1048576, True),  # the output limit
            ("echo hi", 3, False),
        ]
        for text, size, cut in rows:
            with self.subTest(text):
                code, out, header = self.run_line(link, text)
                self.assertEqual(0, code)
                if size is None:
                    self.assertGreater(len(out), 60000)
                    self.assertLess(len(out), 65514)
                else:
                    self.assertEqual(size, len(out))
                self.assertEqual(cut, header.get("truncated", False), header)
                self.assertEqual(cut, "truncated" in header)
        self.assertTrue(re.search(r"WARN \| ApiWrox4If \[.*\]: Answer cut to fit a frame: \d+ of 70000 bytes of output: "
                                  r'"head" \(26 bytes\)', self.setup_text()), self.setup_text()[-3000:])
        self.assertNotIn("/dev/", self.setup_text())  # no argument of a cut command
        # Without lists every line runs as the shell reads it.
        self.assertEqual((0, b""), self.run_line(link, "true; touch " + self.marker)[:2])
        self.assertTrue(os.path.exists(self.marker))
        self.assertIsNone(self.setup.poll(), self.setup_text())


def bound_shell_run(shell):
    """phone_e2e's prefix for blesetupd's namespace, with `shell` bound over
    /bin/sh there (on the file the link names): only the daemon and its
    commands see it."""
    hold, restore = phone_e2e.private_mounts.shell(["/run"], phone_e2e.BLESETUPD)
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'set -e; %smount -t tmpfs tmpfs /run; %smount --bind %s %s; exec "$0" "$@"'
            % (hold, restore, shlex.quote(shell), shlex.quote(os.path.realpath("/bin/sh")))]


class ShellCheck(PhoneCommands):
    """The lines that got past the shell check of old, each refused with the
    shell bound as /bin/sh, and a plain line that still runs through it."""

    shell = None  # set by each subclass below

    def private_run(self):
        return bound_shell_run(self.shell)

    def test_refused_lines_never_run(self):
        m = self.marker
        script = os.path.join(self.setup_dir, "script")
        with open(script, "w") as f:
            f.write("touch %s\n" % m)
        touch = "touch " + m
        rows = [
            "sysknot.sh $['$(%s)']" % touch,
            'sysknot.sh "$[\'$(%s)\']"' % touch,
            'sysknot.sh "${x:-$(%s)}"' % touch,
            "eval '%s'" % touch,
            "trap '%s' EXIT" % touch,
            ". " + script,
            "exec " + touch,
            "command " + touch,
            "builtin eval '%s'" % touch,
            "\"$0\" -c '%s'" % touch,
            "let 'a[$(%s)]'" % touch,
            "declare 'a[$(%s)]=1'" % touch,
            "printf -v 'a[$(%s)]' x" % touch,
            "read 'a[$(%s)]'" % touch,
            "test -v 'a[$(%s)]'" % touch,
            # The stand-in would write its call to the marker.
            "SYSKNOT_LOG=%s sysknot.sh x" % m,
            # Either would run the upgrade in the foreground.
            "sysknot.sh upgrade #",
            "sysknot.sh upgrade \\&",
        ]
        self.reload([], TOUCH_BLOCK)
        link = self.authenticated()
        # The daemon (running by now) and its commands see this shell as /bin/sh.
        seen = os.stat("/proc/%d/root/bin/sh" % self.setup.pid)
        real = os.stat(self.shell)
        self.assertEqual((real.st_dev, real.st_ino), (seen.st_dev, seen.st_ino))
        for text in rows:
            with self.subTest(line=text):
                line = self.assert_refused_without_trace(link, text)
                self.assertIn("Command refused, not one plain command to the shell (", line)
        with self.subTest("the block list itself"):
            self.assertIn("by the block list", self.assert_refused_without_trace(link, touch))
        self.assertEqual((0, b"ok\n"), self.run_line(link, "sysknot.sh status")[:2])
        self.assertEqual("status", self.sysknot_calls()[-1])
        self.assertFalse(os.path.exists(m))
        self.assertIsNone(self.setup.poll(), self.setup_text())


for _name, _path in (("Dash", "/bin/dash"), ("Bash", "/bin/bash"), ("BusyboxAsh", "/bin/busybox")):
    globals()["ShellCheckUnder" + _name] = type("ShellCheckUnder" + _name, (ShellCheck,), {"shell": _path})
del ShellCheck  # only its subclasses run


if __name__ == "__main__":
    api_e2e_test.take_arguments()
    unittest.main(verbosity=2)
