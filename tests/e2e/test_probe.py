"""The website probe and the name checks against real TLS websites on
loopback, with the simulator's DNS view as the only name server. Driven
through tests/tools/probe_driver, which probes the websites given to it and
prints the run's tables."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import SyslogSink
from harness.ordersim import OrderSim
from harness.websites import BlackHole, Leaf, TestCA, TLSWebsite, self_signed

WEB = "127.0.0.2"    # the server's address: every website listens here
HOLE = "127.0.0.3"   # accepts connections and never answers TLS
CLOSED = "127.0.0.4"  # nothing listens
SHADOWED = ("The server's default certificate answers for this website and does not list its name: "
            "visitors get a certificate error")


def driver():
    build = os.environ.get("RZ_BUILD", "")
    path = os.path.join(build, "tests", "probe_driver")
    if not build or not os.path.exists(path):
        raise unittest.SkipTest("probe_driver not built: run through ctest")
    return path


class ProbeWebsites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.driver = driver()
        cls.tmp = tempfile.mkdtemp(prefix="rz-probe-")
        cls.sim = OrderSim(os.path.join(cls.tmp, "sim"))
        certs = os.path.join(cls.tmp, "certs")
        os.makedirs(certs)
        ca = TestCA(certs)
        sub = ca.intermediate("Test Intermediate")
        cls.roots = ca.cert
        cls.sim.create_order("QRVO0000000001", "order.test", names=[("kept.test", 3)], cert_days=60)
        order = cls.sim.order("QRVO0000000001")
        cls.order_cert = Leaf.from_pem(certs, order["certificate"], order["key"], order["chain"])
        ec_leaf = sub.issue(["ec.test", "kept.test"], key="ec")
        leaves = {
            # DNS names in certificate order; the IP entry and the common name are not names
            "multi.test": ca.issue(["multi.test", "*.wild.test", "elsewhere.test", "host.nosuchtld",
                                    "gone.test", "order.test"], cn="common.test", ips=[WEB]),
            "cnonly.test": ca.issue([], cn="cnonly.test"),
            "ec.test": ec_leaf,
            "nochain.test": Leaf(ec_leaf.cert, ec_leaf.key, ec_leaf.cert),  # intermediate left out
            "expired.test": ca.issue(["expired.test"], expired=True),
            "client.test": ca.issue(["client.test"], purpose="clientAuth"),
            "untrusted.test": self_signed(certs, ["untrusted.test"]),
            "ed.test": ca.issue(["ed.test"], key="ed25519"),
            "order-site.test": cls.order_cert,
            # another certificate on the order's key, as after a renewal
            "same-key.test": ca.issue(["same-key.test", "renewed.test"], key_file=cls.order_cert.key),
        }
        cls.site = TLSWebsite(default=leaves["multi.test"], sni=leaves, host=WEB)
        cls.hole = BlackHole(host=HOLE, port=cls.site.port)
        cls.port = cls.site.port
        for name in list(leaves) + ["wild.test", "kept.test"]:
            cls.sim.dns_record(name, a=[WEB])
        cls.sim.dns_record("www.wild.test", a=[WEB])
        cls.sim.dns_record("elsewhere.test", a=["127.0.0.9"], aaaa=["2001:db8:0::9"])
        cls.sim.dns_record("hole.test", a=[HOLE])
        cls.sim.dns_record("closed.test", a=[CLOSED])

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        cls.hole.stop()
        cls.sim.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.sink = SyslogSink(os.path.join(self.tmp, "log-%d.sock" % id(self)))
        self.addCleanup(self.sink.close)

    def probe(self, *args):
        env = {"PATH": "/usr/bin:/bin", "RERUZAVAZAD_SYSLOG": self.sink.path,
               "RERUZAVAZAD_NAMESERVER": self.sim.nameserver}
        proc = subprocess.run([self.driver, "-port", str(self.port), "-ip", WEB, *args], env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        tables = [line for line in proc.stdout.splitlines() if line.startswith(("action ", "wildcard ", "reqIssue "))]
        # Each website's turn opens with "Starting check for: NAME", in list order.
        log = [(line.severity, line.message) for line in self.sink.drain()]
        sites = [arg for i, arg in enumerate(args)
                 if not arg.startswith("-") and not (i > 0 and args[i - 1].startswith("-"))]
        self.assertEqual([m for _, m in log if m.startswith("Starting check for: ")],
                         ["Starting check for: " + site for site in sites])
        return [entry for entry in log if not entry[1].startswith("Starting check for: ")], tables

    def test_names_of_verified_websites_reach_the_checks(self):
        log, tables = self.probe("-roots", self.roots, "-order-cert", self.order_cert.cert,
                                 "-domain", "order.test", "-detail", "kept.test=3",
                                 "multi.test", "cnonly.test", "ec.test", "order-site.test", "same-key.test")
        self.assertEqual(log, [
            (4, "- multi.test The name elsewhere.test does resolve to [127.0.0.9 2001:db8::9] and not [127.0.0.2]"),
            (4, "- multi.test The TLD .nosuchtld from host.nosuchtld is not a public/valid Top Level Domain (TLD)"),
            (4, "- multi.test Can't resolve the IP address for gone.test"),
            (6, "- kept.test is already approved and issued"),
            (6, "- order-site.test Skipping Veltoria certificate"),
            # The order's certificate does not list the website: shadowed.
            (4, "- order-site.test " + SHADOWED),
            (6, "- same-key.test Skipping Veltoria certificate"),
            # It lists the website: still, its own certificate is not served.
            (4, "- same-key.test The order's certificate answers for this website: its own certificate is not served"),
        ])
        self.assertEqual(tables, [
            "action *.wild.test none",
            "action ec.test ADDITION",
            "action elsewhere.test none",
            "action gone.test none",
            "action kept.test none",
            "action multi.test ADDITION",
            "action wild.test ADDITION",
            "wildcard ec.test false",
            "wildcard kept.test false",
            "wildcard multi.test false",
            "wildcard wild.test true",
            "reqIssue false",
        ])

    def test_failing_websites_are_warnings_and_the_probe_goes_on(self):
        log, tables = self.probe("-roots", self.roots, "closed.test", "nodns.test", "expired.test",
                                 "client.test", "untrusted.test", "nochain.test", "ed.test", "hole.test",
                                 "cnonly.test")
        port = self.port
        self.assertEqual(log, [
            (4, "-  closed.test Error retrieving certificate dial tcp %s:%d: Connection refused" % (CLOSED, port)),
            (4, "-  nodns.test Error retrieving certificate dial tcp nodns.test:%d: lookup nodns.test: Domain name not found" % port),
            (4, "- expired.test Error: certificate has expired"),
            (4, "- client.test Error: unsuitable certificate purpose"),
            (4, "- untrusted.test Error: self-signed certificate"),
            (4, "- nochain.test Error: unable to get local issuer certificate"),
            (4, "- ed.test Error: the website's certificate key is neither RSA nor ECDSA"),
            (4, "- hole.test Error: TLS handshake timed out"),
        ])
        self.assertEqual(tables, ["reqIssue false"])

    def test_without_roots_nothing_verifies_and_without_order_key_nothing_is_skipped(self):
        log, tables = self.probe("multi.test", "order-site.test")
        self.assertEqual(log, [
            (4, "- multi.test Error: unable to get local issuer certificate"),
            # the simulator's chain ends in its own root, which is not trusted here
            (4, "- order-site.test Error: self-signed certificate in certificate chain (depth 2)"),
        ])
        self.assertEqual(tables, ["reqIssue false"])
        # With the simulator's root trusted, the order's own certificate is a
        # website certificate like any other once no order key is known.
        log, tables = self.probe("-roots", self.sim.ca_bundle, "-domain", "order.test", "order-site.test")
        self.assertEqual(log, [])
        self.assertIn("action kept.test ADDITION", tables)


if __name__ == "__main__":
    unittest.main()
