#!/usr/bin/env python3
"""End to end through the real blesetupd and vedirevo on the simulated stack:
an authenticated phone's command lines against the allow and block lists
(a line the shell would run as more than one command, or with a substitution
or a redirection, is refused while a list is set: a marker file shows that
nothing of it ran), and answers larger than one frame, which say
"truncated" in their header when their output is cut.

usage: commands_e2e.py <the arguments of phone_e2e.py> <the sample configuration of blesetupd>"""

import json
import os
import re
import signal
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree

SAMPLE = sys.argv.pop()
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone_e2e  # noqa: E402  (takes the daemon, platform and phone library arguments)
import api_e2e_test  # noqa: E402
from vedirevo_test import wait_until  # noqa: E402

ISSUE_ALLOW = [r"^sysknot\.sh( .*)?$"]
SEPARATORS_BLOCK = [r".*[;&|`$<>].*"]
REFUSED = (1, b"")


class Commands(phone_e2e.Setup):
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

    def test_lines_the_shell_would_split_are_refused_while_a_list_is_set(self):
        with open(SAMPLE) as f:
            sample = json.load(f)["service"]
        m = self.marker
        set_scan = "sysknot.sh zorp-api set-scan start"
        # (line, what it gives with: the issue's allow list; that list and a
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
        ]
        configs = [("the issue's allow list", ISSUE_ALLOW, []),
                   ("and a block list of separators", ISSUE_ALLOW, SEPARATORS_BLOCK),
                   ("the sample configuration's lists", sample["task-regex-allowlist"],
                    sample["task-regex-blocklist"])]
        for column, (name, allow, block) in enumerate(configs):
            self.reload(allow, block)
            link = self.authenticated()
            refusals = self.setup_text().count("Command refused")
            for row in rows:
                text, expected = row[0], row[1 + column]
                with self.subTest(name, line=text):
                    calls = len(self.sysknot_calls())
                    code, out, _ = self.run_line(link, text)
                    self.assertEqual(expected, (code, out))
                    if expected == REFUSED:
                        refusals += 1
                        wait_until(lambda: self.setup_text().count("Command refused") == refusals,
                                   "the WARNING\n" + self.setup_text()[-2000:])
                        self.assertEqual(calls, len(self.sysknot_calls()))
                    touched = os.path.exists(m)
                    if touched:
                        os.unlink(m)  # each row on its own
                    self.assertFalse(touched)
            # Whatever was started has ended by now (queued in order).
            self.assertEqual(ran, self.run_line(link, "sysknot.sh last")[:2])
            self.assertFalse(os.path.exists(m))
        refused = [line for line in self.setup_text().splitlines() if "Command refused" in line]
        self.assertTrue(all(" WARN | ApiWrox4If [" in line for line in refused))
        self.assertTrue(any("more than one plain command to the shell (';')" in line for line in refused))
        self.assertTrue(any("(a newline): sysknot.sh status\\x0atouch" in line for line in refused))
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
        self.assertTrue(re.search(r"WARN \| ApiWrox4If \[.*\]: Answer cut to fit a frame: \d+ of 70000 bytes",
                                  self.setup_text()), self.setup_text()[-3000:])
        # Without lists every line runs as the shell reads it.
        self.assertEqual((0, b""), self.run_line(link, "true; touch " + self.marker)[:2])
        self.assertTrue(os.path.exists(self.marker))
        self.assertIsNone(self.setup.poll(), self.setup_text())


if __name__ == "__main__":
    api_e2e_test.take_arguments()
    unittest.main(verbosity=2)
