"""An update killed (SIGKILL) at random moments of its installation: at a
random rename or sync of its files (strace stops the program there). The
program is renamed into place after every other entry, so a kill leaves the
old program, which repeats the update on its next run, or the whole new
release; and the next run always ends with the whole release."""

import os
import random
import re
import shutil
import sys
import time
import unittest

from harness.release import UpdateTest

KILLS = 6
CALLS = ("rename", "fsync")


class KilledUpdate(UpdateTest):
    def setUp(self):
        super().setUp()
        self.files = {
            "bin/reruzavazad": self.new_program(),
            "lib/soap/getByOrderID.xml": b"<new/>\n",
            "lib/html/index.html": b"<html>new page</html>\n",
            "lib/extra/notes.txt": b"a new directory\n",
        }
        self.tree(self.files)
        self.offer(self.tar())
        self.kept = os.path.join(self.tmp, "kept")
        for d in ("bin", "lib"):
            shutil.copytree(self.inst.path(d), os.path.join(self.kept, d), symlinks=True)
        self.old = {rel: self.content(rel) for rel in self.files}

    def content(self, rel):
        path = self.inst.path(rel)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def restore(self):
        for d in ("bin", "lib"):
            shutil.rmtree(self.inst.path(d))
            shutil.copytree(os.path.join(self.kept, d), self.inst.path(d), symlinks=True)

    def points(self):
        """(call, n) for every rename and sync of a whole installation."""
        trace = os.path.join(self.tmp, "trace")
        r = self.reconcile_with(["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + ",".join(CALLS)])
        self.assertEqual(r.code, 0, r.err)
        counts = dict.fromkeys(CALLS, 0)
        with open(trace) as f:
            for line in f:
                m = re.match(r"^\d+ +(\w+)\(", line)
                if m and m[1] in counts:
                    counts[m[1]] += 1
        self.restore()
        return [(call, n) for call in CALLS for n in range(1, counts[call] + 1)]

    def reconcile_with(self, wrapper):
        self.run_.sim.clear_requests()
        return self.run_.run([], wrapper=wrapper)

    def test_killed_at_random_moments_of_the_installation(self):
        seed = os.environ.get("RZ_KILL_SEED", str(time.time_ns()))
        points = self.points()
        self.assertGreaterEqual(len(points), 2 * len(self.files), points)
        for call, n in random.Random(seed).sample(points, KILLS):
            with self.subTest(kill="%s %d" % (call, n), seed=seed):
                killed = self.reconcile_with(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                              "-e", "inject=%s:signal=KILL:when=%d" % (call, n)])
                self.assertEqual(killed.code, -9, killed.err)
                now = {rel: self.content(rel) for rel in self.files}
                if now["bin/reruzavazad"] == self.files["bin/reruzavazad"]:
                    self.assertEqual(now, self.files, "the new program before the rest of its release")
                else:
                    self.assertEqual(now["bin/reruzavazad"], self.old["bin/reruzavazad"])
                    for rel in self.files:
                        self.assertIn(now[rel], (self.old[rel], self.files[rel]), rel)

                # The next run, old program or new, installs the whole release.
                r = self.reconcile_with([])
                self.assertEqual(r.code, 0, r.err)
                self.assertEqual({rel: self.content(rel) for rel in self.files}, self.files)
                left = [os.path.join(d, n) for d, _, names in os.walk(self.inst.root) for n in names
                        if n.startswith(".reruzavazad-")]
                self.assertEqual(left, [])
                self.restore()
        print("\n%d kills among %d moments, seed %s" % (KILLS, len(points), seed), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
