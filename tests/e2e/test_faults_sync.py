"""Whole-file writes survive a power loss: the new content is synced before
the rename, and the directory after it, so that the rename itself is on disk.
Seen with strace over a run that writes the certificate files, the page and
the deletion-delay table."""

import os
import re
import unittest

from harness import E2ETest
from harness.orderrun import IP, OrderRun

CALL = re.compile(r"^(?P<pid>\d+) +(?P<name>\w+)\((?P<args>.*)\) += (?P<ret>-?\d+)")
FD_PATH = re.compile(r"^(\d+)<(.*)>$")


class DirectorySync(E2ETest):
    def test_every_rename_is_followed_by_a_sync_of_its_directory(self):
        r = OrderRun(self)
        r.order(names=[("gone.test", 3)], cert_days=200)
        r.website("shop.test", r.leaf(["shop.test", "www.shop.test"]))
        r.sim.dns_record("www.shop.test", a=[IP])
        trace = os.path.join(self.tmp, "trace")
        result = r.run(["shop.test"], wrapper=["strace", "-f", "-y", "-qq", "-e",
                                               "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", trace])
        self.assertEqual(result.code, 0, result.err)

        pending = []   # directories of renames not yet followed by their sync
        renamed = set()
        with open(trace) as f:
            for line in f:
                m = CALL.match(line)
                if not m or m["ret"] != "0":
                    continue
                args = [a.strip() for a in m["args"].split(",")]
                if m["name"].startswith("rename"):
                    target = args[-1] if m["name"] == "rename" else args[3]
                    target = os.path.normpath(os.path.join(self.inst.bin, target.strip('"')))
                    renamed.add(os.path.relpath(target, self.inst.root))
                    pending.append(os.path.dirname(target))
                elif m["name"] in ("fsync", "fdatasync"):
                    fd = FD_PATH.match(args[0])
                    if fd and fd[2] in pending:
                        pending.remove(fd[2])
        self.assertTrue({"ssl/127-0-0-1.pem", "ssl/127-0-0-1-ca.pem", "html/index.html",
                         "etc/delete.data"} <= renamed, renamed)
        self.assertEqual(pending, [], "renamed without a sync of the directory after it")


if __name__ == "__main__":
    unittest.main()
