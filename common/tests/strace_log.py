"""Reading an `strace -f -o` log in tests: the calls a program made, and
whether each file it replaced by rename was flushed first."""

import re

UNFINISHED = "<unfinished ...>"


def traced_calls(path):
    """The system calls of the log as (thread, call), in the order they
    ended. A call another thread interrupted comes in two pieces ("<unfinished
    ...>", then "<... resumed>"), joined here into one."""
    calls, pending = [], {}
    with open(path) as f:
        for line in f:
            tid, _, call = line.strip().partition(" ")
            call = call.strip()
            if call.endswith(UNFINISHED):
                pending[tid] = call[:-len(UNFINISHED)].rstrip()
                continue
            if call.startswith("<... ") and "resumed>" in call:
                call = pending.pop(tid, "") + call.split("resumed>", 1)[1]
            calls.append((tid, call))
    return calls


def calls_per_thread(path):
    """The log's calls, per thread, in order."""
    threads = {}
    for tid, call in traced_calls(path):
        threads.setdefault(tid, []).append(call)
    return threads


def renames_flushed(path, temp, final):
    """(renames of temp onto final, problems): each rename must follow, on its
    thread, the temporary file's writes, its fsync and its close, in that
    order; a problem names the calls that broke it."""
    renames, problems = 0, []
    for seq in calls_per_thread(path).values():
        for i, c in enumerate(seq):
            if not re.match(r'rename(at2?)?\(.*"%s".*"%s".* = 0$' % (re.escape(temp), re.escape(final)), c):
                continue
            renames += 1
            opened = [j for j in range(i)
                      if re.match(r'openat\(AT_FDCWD, "%s", .*O_CREAT.* = \d+$' % re.escape(temp), seq[j])]
            if not opened:
                problems.append(("no open before the rename", seq[max(0, i - 20):i + 1]))
                continue
            fd = re.search(r"= (\d+)$", seq[opened[-1]]).group(1)
            after = seq[opened[-1]:i]
            written = [j for j, a in enumerate(after) if re.match(r"writev?\(%s, " % fd, a)]
            synced = [j for j, a in enumerate(after) if re.match(r"f(data)?sync\(%s\) += 0$" % fd, a)]
            closed = [j for j, a in enumerate(after) if re.match(r"close\(%s\) += 0$" % fd, a)]
            if not (written and synced and closed and written[-1] < synced[0] < closed[0]):
                problems.append(("not written, flushed and closed in order", after))
    return renames, problems
