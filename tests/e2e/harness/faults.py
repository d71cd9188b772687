"""Helpers of the fault tests: what the files of an installation hold, so a
test can show that a failed or killed run lost nothing."""

import os
import stat

# Left by a whole-file write that was interrupted before its rename; they are
# never a version of any file.
TEMP_PREFIX = ".reruzavazad-"


def snapshot(root):
    """{relative path: bytes} of every regular file under `root`, temporary
    files of interrupted writes left out."""
    out = {}
    for top, dirs, files in os.walk(root):
        dirs.sort()
        for name in files:
            path = os.path.join(top, name)
            if name.startswith(TEMP_PREFIX) or not stat.S_ISREG(os.lstat(path).st_mode):
                continue
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


def changed(before, after):
    """Paths whose bytes differ, appeared or went between two snapshots."""
    return sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
