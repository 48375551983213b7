"""What the storage's end-to-end scripts share: the log line format, checks
that fail with a message, bounded waiting and the runner that gives every
test a temporary folder of its own and removes it afterwards."""

import re
import shutil
import sys
import tempfile
import time
import traceback

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| (ERROR| WARN| INFO|DEBUG) \| (.*)$")


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(condition, what, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise Failure("timed out waiting for " + what)


def matches(lines, expected, replacements):
    """Whether the (level, text) lines are exactly the expected (level,
    pattern) rows; each pattern has its placeholders replaced by escaped
    values first."""
    if len(lines) != len(expected):
        return False
    for (level, text), (want_level, pattern) in zip(lines, expected):
        for placeholder, value in replacements.items():
            pattern = pattern.replace(placeholder, re.escape(value))
        if level != want_level or not re.fullmatch(pattern, text):
            return False
    return True


def run(tests, only=""):
    failed = 0
    for test in tests:
        if only and only not in test.__name__:
            continue
        workdir = tempfile.mkdtemp(prefix="storage-e2e-")
        started = time.monotonic()
        try:
            test(workdir)
            print("PASS %s (%.1f s)" % (test.__name__, time.monotonic() - started))
        except Exception:
            failed += 1
            print("FAIL %s" % test.__name__)
            traceback.print_exc()
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
        sys.stdout.flush()
    return 1 if failed else 0
