"""Private mount namespaces that never hide the tree a test runs from.

A test that mounts a tmpfs or a folder of its own over /tmp, /run and the
like would hide a checkout or a build tree living under one of them (a clone
under /tmp is common). The folders that such a mount would hide are opened
inside the new namespace before the mounts and bound back in place after
them: a bind from another namespace's mount is refused, so the holding has
to happen in the namespace itself. Overlays keep their lower folder visible
and need nothing.

Two forms: shell lines for a "sh -c" wrapper (`shell`), and `Held` for a
Python program that mounts in its own process."""

import os
import shlex
import subprocess

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))

# dash takes single-digit descriptors only; wrappers use none of these.
_SHELL_FDS = range(9, 2, -1)


def _under(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def _inside(path, folder):
    return path != folder and _under(path, folder)


def _tree_of(path):
    """The build tree holding a path (the folder with CMakeCache.txt), else
    the path's own folder."""
    real = os.path.realpath(path)
    folder = real if os.path.isdir(real) else os.path.dirname(real)
    probe = folder
    while probe != "/":
        if os.path.exists(os.path.join(probe, "CMakeCache.txt")):
            return probe
        probe = os.path.dirname(probe)
    return folder


def hidden(over, *paths):
    """The folders that a mount over one of the folders `over` would hide:
    the source tree, the working folder and the build trees of the given
    paths (a file stands for its folder), real paths, none inside another."""
    candidates = [_tree_of(path) for path in (TOP, os.getcwd()) + paths if path and os.path.exists(path)]
    over = [os.path.realpath(m) for m in over]
    kept = []
    for path in sorted(set(candidates), key=len):
        if any(_under(path, k) for k in kept):
            continue
        # A folder that is a mount point itself (a test run from /tmp) is
        # meant to be replaced.
        if any(_inside(path, m) for m in over) and not any(_under(m, path) for m in over):
            kept.append(path)
    return kept


def shell(over, *paths):
    """(hold, restore): shell commands to run in the namespace before and
    after the mounts over the folders `over`; both end in "; " (or are
    empty)."""
    kept = hidden(over, *paths)
    if len(kept) > len(_SHELL_FDS):
        raise ValueError("too many folders to keep: %r" % kept)
    hold, restore = "", ""
    for fd, path in zip(_SHELL_FDS, kept):
        hold += "exec %d<%s; " % (fd, shlex.quote(path))
        restore += "mkdir -p %s && mount -c --rbind /proc/self/fd/%d %s && exec %d<&-; " % (
            shlex.quote(path), fd, shlex.quote(path), fd)
    return hold, restore


class Held:
    """The folders a mount over `over` would hide, held open by this process
    (which must already be in its private namespace) until `restore`."""

    def __init__(self, over, *paths):
        self.kept = [(path, os.open(path, os.O_RDONLY | os.O_DIRECTORY)) for path in hidden(over, *paths)]

    def restore(self):
        for path, fd in self.kept:
            os.makedirs(path, exist_ok=True)
            subprocess.run(["mount", "-c", "--rbind", "/proc/self/fd/%d" % fd, path], pass_fds=(fd,), check=True)
            os.close(fd)
        self.kept = []


def private_run(*paths):
    """The command prefix that runs a program (its argv follows) in a mount
    namespace of its own with a tmpfs over /run, the tree kept."""
    hold, restore = shell(["/run"], *paths)
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'set -e; %smount -t tmpfs tmpfs /run; %sexec "$0" "$@"' % (hold, restore)]


def made_in(folder, over, *paths):
    """The names that `shell` or `Held` make directly in `folder` (one of
    `over`) as mount points of the kept trees."""
    return {os.path.relpath(path, folder).split(os.sep)[0] for path in hidden(over, *paths) if _inside(path, folder)}
