"""Runs killed (SIGKILL) at random moments while they add, verify and issue
names: after each kill every file of the installation is whole, the old or
the new version, and the next run succeeds."""

import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest

from harness import E2ETest
from harness.orderrun import IP, ORDER_ID, OrderRun, delay_table

KILLS = 50
STEM = IP.replace(".", "-")
NAMES = ["shop.test", "www.shop.test"]


class KilledRuns(E2ETest):
    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)
        self.r.website("shop.test", self.r.leaf(NAMES))
        self.r.sim.dns_record("www.shop.test", a=[IP])
        with open(self.inst.path("lib", "html", "index.html")) as f:
            head, tail = f.read().split("{{{MetaTag}}}")
        # A whole page: the template with one meta tag (or none) in its place.
        self.whole_page = re.compile(re.escape(head) + "(<meta [^\n]*>)?" + re.escape(tail) + r"\Z")
        with open(self.r.sites_file, "w") as f:
            f.write("shop.test\n")

    def new_order(self):
        """Work for the next run: the order holds both names as deleted, so
        the run adds and verifies them again and has a certificate issued.
        (Setting their status is much quicker than a new order, whose key
        the simulator would have to make.)"""
        for name in NAMES:
            self.r.sim.set_status(ORDER_ID, name, 9)

    def files(self):
        out = {}
        for d in ("etc", "ssl", "html"):
            for name in os.listdir(self.inst.path(d)):
                path = self.inst.path(d, name)
                if os.path.isfile(path) and not name.startswith(".reruzavazad-"):
                    with open(path, "rb") as f:
                        out[os.path.join(d, name)] = f.read()
        return out

    def start(self):
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "RERUZAVAZAD_SYSLOG": self.sink.path, **self.inst.env}
        return subprocess.Popen(["./reruzavazad", "-q", "-source", "text", "-file", self.r.sites_file,
                                 "-orderid", ORDER_ID, "-ip", IP, "-port", str(self.r.port)],
                                cwd=self.inst.bin, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def run_whole(self):
        proc = self.start()
        _, err = proc.communicate(timeout=60)
        self.sink.drain(settle=0)
        self.assertEqual(proc.returncode, 0, err)

    def certificates(self):
        """The order's certificate and chain as the service has them now."""
        order = self.r.sim.order(ORDER_ID)
        return {order["certificate"].encode()}, {"".join(order["chain"] or []).encode()}

    def assertOldOrNew(self, old, now, given):
        """Every file as it was, or whole in a version the run may write: the
        certificate and chain of the order as the run found it (its first
        query) or after the renewal, the page with a meta tag, the table."""
        certificates, chains = (a | b for a, b in zip(given, self.certificates()))
        new = {
            "ssl/%s.pem" % STEM: lambda b: b in certificates,
            "ssl/%s-ca.pem" % STEM: lambda b: b in chains,
            "html/index.html": lambda b: self.whole_page.match(b.decode()) is not None,
            "etc/delete.data": lambda b: b == delay_table({}),
        }
        for path in sorted(set(old) | set(now)):
            if old.get(path) == now.get(path):
                continue
            self.assertIn(path, new, "a killed run changed %s" % path)
            self.assertIn(path, now, "a killed run removed %s" % path)
            self.assertTrue(new[path](now[path]), "%s is neither the old nor the new version:\n%r"
                            % (path, now[path][:300]))

    def test_killed_at_random_moments(self):
        rng = random.Random(os.environ.get("RZ_KILL_SEED", str(time.time_ns())))
        # The length of a whole run sets the range of the kill moments. The
        # first one renews a certificate within its renewal time.
        self.r.order(cert_days=10)
        began = time.monotonic()
        self.run_whole()
        whole = time.monotonic() - began
        changed = 0
        for kill in range(KILLS):
            self.new_order()
            old, given = self.files(), self.certificates()
            proc = self.start()
            time.sleep(rng.uniform(0, whole))
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=30)
            self.sink.drain(settle=0)
            now = self.files()
            changed += now != old
            with self.subTest(kill=kill):
                self.assertOldOrNew(old, now, given)
            # The next run, on what the killed one left, does its whole job.
            self.run_whole()
            self.assertEqual(self.files()["ssl/%s.pem" % STEM], self.r.sim.order(ORDER_ID)["certificate"].encode())
            # The temporary files of interrupted writes went with it (html/ is
            # published by the web server).
            for d in ("etc", "ssl", "html"):
                self.assertEqual([n for n in os.listdir(self.inst.path(d)) if n.startswith(".reruzavazad-")], [], d)
        print("\n%d kills over a run of %.2f s; %d left files changed" % (KILLS, whole, changed), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
