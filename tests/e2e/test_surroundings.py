"""Reconciliation runs whose surroundings fail: websites that close the
connection at once, name servers that do not answer or cannot be named,
trust anchors that are not self-signed, and names known only to the hosts
file. Each run must end as it should, say why, and leave the order alone
when it cannot know better."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import E2ETest
from harness.dns import Relay, SilentNameServer
from harness.orderrun import IP, OrderRun, delay_table
from harness.websites import Closer, TestCA, refused_port, write_rootstore

INFO, WARNING, ERROR = 6, 4, 3
HELD = "Deletion delay kept as it is, as a DNS lookup failed without a definite answer: "
NOTHING = "Deletion delay kept as it is, as "


class SurroundingsTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)

    def warnings(self, result):
        return [l.message for l in result.log if l.severity == WARNING]

    def table(self):
        return self.r.read("etc", "delete.data", mode="rb")


class ClosingWebsites(SurroundingsTest):
    def test_website_that_closes_at_once_is_a_warning_and_the_run_goes_on(self):
        r = self.r
        r.order()
        closers = [Closer(host="127.0.0.5", port=r.port), Closer(host="127.0.0.6", port=r.port, reset=True)]
        for closer in closers:
            self.addCleanup(closer.stop)
        sites = []
        for i in range(4):
            name = "gone%d.test" % i
            r.sim.dns_record(name, a=["127.0.0.%d" % (5 + i % 2)])
            sites.append(name)
        r.website("fine.test", r.leaf(["fine.test"]))
        # Several tries in each run: the write that used to kill the process
        # lost its race now and then.
        for attempt in range(3):
            result = r.run(sites + ["fine.test"])
            self.assertEqual(result.code, 0, "killed by signal %d" % -result.code if result.code < 0 else result.err)
            warnings = self.warnings(result)
            self.assertEqual(len(warnings), 4, warnings)
            # The handshake fails, or with a reset already the connection.
            for name, warning in zip(sites, warnings):
                self.assertRegex(warning, r"^(- %s Error: TLS handshake failed|-  %s Error retrieving certificate )"
                                 % (name, name))
            self.assertLogged(result, INFO, "Starting check for: fine.test")
            self.assertEqual(r.operations()[:2], ["getByOrderID", "orderSAN"])
            self.assertEqual(r.san_entries(), [("fine.test", "ADDITION", "false")])
            r.order()  # the same new order again for the next try
        self.assertEqual(sum(c.accepted for c in closers), 12)


class UndecidedLookups(SurroundingsTest):
    def setUp(self):
        super().setUp()
        r = self.r
        r.order(names=[("old.test", 3), ("wait.test", 1), ("anchor.test", 3)], cert_days=200)
        r.website("shop.test", r.leaf(["shop.test"]))
        with open(self.inst.path("etc", "delete.data"), "wb") as f:
            f.write(delay_table({"old.test": 6}))

    def assertLeftAlone(self, result, why, code):
        """`why` matches the one warning that says why the delay was kept."""
        self.assertEqual(result.code, code, result.err)
        self.assertEqual(self.r.operations(), ["getByOrderID"])
        self.assertEqual([m for m in result.messages if m.startswith(("old.test", "wait.test"))], [])
        held = [w for w in self.warnings(result) if w.startswith("Deletion delay kept as it is, as ")]
        self.assertEqual(len(held), 1, self.warnings(result))
        self.assertRegex(held[0], why)
        self.assertEqual(self.table(), delay_table({"old.test": 6}))

    def test_names_stay_while_lookups_get_no_definite_answer(self):
        r = self.r
        # A server failure for the website's name, seven runs and more: the
        # name at the end of its delay is neither cancelled nor deleted, and
        # no other name starts its delay.
        # Another website answers with its own certificate, so the runs do
        # see the server; but not the names of the other one, and each such
        # run fails, so that an outage that lasts reaches the scheduler.
        r.sim.dns_record("shop.test", servfail=True)
        r.website("anchor.test", r.leaf(["anchor.test"]))
        for run in range(8):
            result = r.run(["anchor.test", "shop.test"])
            self.assertLeftAlone(result, r"^%sdial tcp shop\.test:\d+: lookup shop\.test: " % HELD, code=1)
            lookup = "-  shop.test Error retrieving certificate dial tcp shop.test:%d: lookup shop.test: " % r.port
            self.assertTrue(any(w.startswith(lookup) for w in self.warnings(result)), self.warnings(result))

        # A name server that never answers, and one that refuses.
        silent = SilentNameServer()
        self.addCleanup(silent.stop)
        # No name can be looked up, so no website answers at all.
        for server, why in ((silent.address, r"Timeout"), ("127.0.0.1:%d" % refused_port(), r".")):
            result = r.run(["anchor.test", "shop.test"], env={"RERUZAVAZAD_NAMESERVER": server})
            self.assertLeftAlone(result, NOTHING + "not one of the 2 websites answered$", code=1)
            self.assertRegex(self.warnings(result)[0], r"^-  anchor\.test Error retrieving certificate .*" + why)
        self.assertGreater(silent.questions, 0)

        # A definite answer again (no such name): the delay goes on as ever,
        # and the name at its end is deleted.
        r.sim.dns_record("shop.test")
        result = r.run(["anchor.test", "shop.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertFalse(any(w.startswith(HELD) for w in self.warnings(result)))
        self.assertLogged(result, WARNING, "old.test will be deleted now")
        self.assertLogged(result, WARNING, "wait.test will be deleted if it keeps invalid or offline, "
                                        "starting first deletion delay")
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "issueOrder", "getByOrderID"])
        self.assertEqual(r.san_entries(), [("old.test", "DELETE", "false")])
        self.assertEqual(self.table(), delay_table({"wait.test": 1}))

    def test_unusable_name_server_or_port_stops_before_any_request(self):
        r = self.r
        cases = [
            ({"RERUZAVAZAD_NAMESERVER": "dns.example.net:53"}, [],
             'RERUZAVAZAD_NAMESERVER "dns.example.net:53" is not an IP address and a port in 1-65535 '
             '(such as 127.0.0.1:53 or [::1]:53)'),
            ({"RERUZAVAZAD_NAMESERVER": "127.0.0.1:0"}, [],
             'RERUZAVAZAD_NAMESERVER "127.0.0.1:0" is not an IP address and a port in 1-65535 '
             '(such as 127.0.0.1:53 or [::1]:53)'),
            ({}, ["-port", "0"], "Invalid port given with '-port': 0 (not in 1-65535)"),
            ({}, ["-port", "65536"], "Invalid port given with '-port': 65536 (not in 1-65535)"),
        ]
        for env, extra, message in cases:
            for run in range(7):
                with self.subTest(env=env, extra=extra, run=run):
                    result = r.run(["shop.test"], *extra, env=env)
                    self.assertEqual(result.code, 1)
                    self.assertEqual(result.messages[-1], message)
                    self.assertIn(message, result.err)
                    self.assertEqual(r.operations(), [])
                    self.assertEqual(self.table(), delay_table({"old.test": 6}))


class TrustAnchors(SurroundingsTest):
    def test_root_store_certificates_need_not_be_self_signed(self):
        r = self.r
        r.order()
        sub = r.ca.intermediate("Private Intermediate")
        other = TestCA(os.path.join(self.tmp, "other"), name="Other Root", key="ec")
        pinned = other.issue(["pinned.test"], key="ec")
        r.website("via-sub.test", sub.issue(["via-sub.test"], key="ec"))
        r.website("pinned.test", pinned)
        r.website("other.test", other.issue(["other.test"], key="ec"))
        r.website("root.test", r.leaf(["root.test"]))
        # The private intermediate and one pinned website certificate only.
        write_rootstore(self.inst, sub, pinned)
        result = r.run(["via-sub.test", "pinned.test", "other.test", "root.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual(self.warnings(result), ["- other.test Error: unable to get local issuer certificate",
                                                 "- root.test Error: unable to get local issuer certificate"])
        self.assertEqual(r.san_entries(), [("pinned.test", "ADDITION", "false"), ("via-sub.test", "ADDITION", "false")])


class HostsFile(SurroundingsTest):
    def test_name_known_only_to_the_hosts_file_is_resolved(self):
        if shutil.which("unshare") is None or os.geteuid() != 0:
            self.skipTest("needs unshare and root for a private mount namespace")
        r = self.r
        r.order()
        try:
            relay = Relay(r.sim.dns_port)
        except PermissionError:
            self.skipTest("cannot bind port 53")
        self.addCleanup(relay.stop)
        # shop.test and www.shop.test are in the hosts file only; the DNS
        # (the simulator behind port 53) knows the top-level domain.
        r.web.set("shop.test", r.leaf(["shop.test", "www.shop.test", "dns-only.test"]))
        r.sim.dns_record("dns-only.test", a=[IP])
        etc = os.path.join(self.tmp, "etc")
        os.makedirs(etc)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n%s shop.test www.shop.test\n" % IP)
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver %s\n" % relay.host)
        script = ("mount --bind %s/hosts /etc/hosts && mount --bind %s/resolv.conf /etc/resolv.conf "
                  '&& exec "$@"' % (etc, etc))
        del self.inst.env["RERUZAVAZAD_NAMESERVER"]
        result = r.run(["shop.test"], wrapper=["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"])
        self.assertEqual(result.code, 0, result.err)
        # No warning of the probe (the simulator's own verification of the
        # new names fails: it knows nothing of this hosts file).
        self.assertEqual([w for w in self.warnings(result) if w.startswith("-")], [])
        self.assertEqual(r.san_entries(), [("dns-only.test", "ADDITION", "false"), ("shop.test", "ADDITION", "false"),
                                           ("www.shop.test", "ADDITION", "false")])
        with open("/etc/hosts") as f:
            self.assertNotIn("shop.test", f.read())


if __name__ == "__main__":
    unittest.main()
