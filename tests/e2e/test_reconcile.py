"""Reconciliation runs with the text source against the simulator, its DNS
view and TLS websites on loopback: names added, verified and issued, the
deletion delay, renewals, websites that fail, and a damaged delay table."""

import os
import re
import stat
import unittest

from harness import E2ETest
from harness.orderrun import DOMAIN, IP, ORDER_ID, OrderRun, delay_table
from harness.websites import BlackHole, refused_port, self_signed

NO_WEBSITES = ("Please check that you have configured a valid certificate for all your SSL websites "
               "on IP address [127.0.0.1]")
NO_ISSUE = "Not requesting a new issuance as there are a no new changes ready to issue"
INFO, WARNING, ERROR = 6, 4, 3


class ReconcileTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)

    def renewal_messages(self, result):
        return [m for m in result.messages if "a renewal" in m]


class NewNames(ReconcileTest):
    def test_new_name_added_verified_issued_then_website_skipped(self):
        r = self.r
        r.order(metatag="")
        r.website("shop.test", r.leaf(["shop.test", "www.shop.test", DOMAIN]))
        r.sim.dns_record("www.shop.test", a=[IP])

        first = r.run(["shop.test"])
        self.assertEqual(first.code, 0, first.err)
        self.assertNotIn(NO_WEBSITES, first.out)
        for message in ["Retrieving details for order " + ORDER_ID, "Adding check for: shop.test",
                        "Starting check for: shop.test", "Requesting a re-issue of the certificate",
                        "Certificate updated and saved to disk"]:
            self.assertLogged(first, INFO, message)
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "urlVerification", "issueOrder", "getByOrderID"])
        # A list of names has no web server behind it to reload.
        self.assertFalse([m for m in first.messages if m.startswith("Reloading")])
        # The order's own domain name is never requested.
        self.assertEqual(r.san_entries(), [("shop.test", "ADDITION", "false"), ("www.shop.test", "ADDITION", "false")])
        self.assertEqual(sorted(r.san_entries("urlVerification")), [("shop.test", "http", None), ("www.shop.test", "http", None)])
        # No certificate yet: no renewal message at all.
        self.assertEqual(self.renewal_messages(first), [])

        order = r.sim.order(ORDER_ID)
        self.assertEqual(sorted((n["name"], n["status"]) for n in order["names"]), [("shop.test", 3), ("www.shop.test", 3)])
        self.assertIn(order["MetaTag"], r.read("html", "index.html"))
        self.assertEqual(r.read("ssl", "127-0-0-1.pem").strip(), order["certificate"].strip())
        self.assertEqual(r.read("etc", "delete.data", mode="rb"), delay_table({}))
        self.assertEqual(stat.S_IMODE(os.stat(self.inst.path("etc", "delete.data")).st_mode) & 0o077, 0)

        # The website now serves the order's certificate: it is no source of
        # names any more. Its own certificate is not served, which a Warning
        # says; and as no website showed a certificate of its own, the run
        # is no evidence that its names are gone: none starts its delay.
        r.serve_order_certificate("shop.test")
        second = r.run(["shop.test"])
        self.assertEqual(second.code, 1, second.err)
        self.assertLogged(second, INFO, "- shop.test Skipping Veltoria certificate")
        self.assertLogged(second, WARNING, "- shop.test The order's certificate answers for this website: "
                                           "its own certificate is not served")
        self.assertLogged(second, WARNING, "Deletion delay kept as it is, as not one of the 1 websites that answered "
                                           "served a certificate of its own: each answered with the order's "
                                           "certificate (a default server in front of them?)")
        self.assertFalse([m for m in second.messages if "deletion delay" in m])
        self.assertRegex("\n".join(self.renewal_messages(second)),
                         r"^Not requesting a renewal, this certificate will expire in 36[45] days\.$")
        self.assertLogged(second, INFO, NO_ISSUE)
        self.assertEqual(r.operations(), ["getByOrderID"])
        self.assertEqual(r.read("etc", "delete.data", mode="rb"), delay_table({}))

    def test_wildcard_names_add_their_domain_or_its_www_form(self):
        r = self.r
        r.order()
        r.website("portal.test", r.leaf(["*.wild.test", "*.www-only.test", "*.dead.test"]))
        r.sim.dns_record("wild.test", a=[IP])
        r.sim.dns_record("www.www-only.test", a=[IP])
        result = r.run(["portal.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual(r.san_entries(), [("wild.test", "ADDITION", "true"), ("www.www-only.test", "ADDITION", "true")])
        self.assertLogged(result, WARNING, "- portal.test Can't resolve the IP address for www-only.test")
        # Neither form of the last one resolves: two warnings, nothing sent.
        self.assertLogged(result, WARNING, "- portal.test Can't resolve the IP address for dead.test")
        self.assertLogged(result, WARNING, "- portal.test Can't resolve the IP address for www.dead.test")

    def test_names_failing_the_checks_are_reported_and_not_requested(self):
        r = self.r
        # far.test is in the order and shown, though it resolves elsewhere:
        # it is seen and so kept out of the deletion delay.
        r.order(names=[("far.test", 3), ("hidden.test", 3)], cert_days=200)
        r.website("checks.test", r.leaf(["checks.test", "host.invalid", "nowhere.test", "far.test"]))
        r.sim.dns_record("far.test", a=["127.0.0.9"])
        result = r.run(["checks.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertLogged(result, WARNING,
                          "- checks.test The TLD .invalid from host.invalid is not a public/valid Top Level Domain (TLD)")
        self.assertLogged(result, WARNING, "- checks.test Can't resolve the IP address for nowhere.test")
        self.assertLogged(result, WARNING, "- checks.test The name far.test does resolve to [127.0.0.9] and not [127.0.0.1]")
        self.assertEqual(r.san_entries(), [("checks.test", "ADDITION", "false")])
        self.assertFalse(any(m.startswith("far.test will be") for m in result.messages))
        self.assertLogged(result, WARNING, "hidden.test will be deleted if it keeps invalid or offline, starting first deletion delay")
        self.assertEqual(r.read("etc", "delete.data", mode="rb"), delay_table({"hidden.test": 1}))


class DeletionDelay(ReconcileTest):
    def test_name_gone_is_cancelled_or_deleted_in_the_seventh_run(self):
        r = self.r
        r.order(names=[("old.test", 3), ("wait.test", 1), ("back.test", 3), ("gone.test", 8), ("anchor.test", 3)],
                cert_days=200)
        r.website("back.test", r.leaf(["back.test"]))
        # A website of its own answers every run: the runs see the server,
        # but no website shows the names.
        r.website("anchor.test", r.leaf(["anchor.test"]))
        delay = "will be deleted if it keeps invalid or offline, "
        for run in range(1, 8):
            # back.test is shown once, in the third run.
            result = r.run(["anchor.test"] + (["back.test"] if run == 3 else []))
            self.assertEqual(result.code, 0, result.err)
            mine = [m for m in result.messages if m.split(" ")[0] in ("old.test", "wait.test", "back.test", "gone.test")]
            expect_old = ("starting first deletion delay" if run == 1 else "deletion delay  %d" % (run - 1))
            back = {1: ["back.test " + delay + "starting first deletion delay"],
                    2: ["back.test " + delay + "deletion delay  1"],
                    3: [],
                    4: ["back.test " + delay + "starting first deletion delay"]}.get(
                        run, ["back.test " + delay + "deletion delay  %d" % (run - 4)])
            if run < 7:
                self.assertEqual(mine, ["old.test " + delay + expect_old, "wait.test " + delay + expect_old] + back, run)
                self.assertEqual(r.operations(), ["getByOrderID"], run)
                self.assertEqual(r.read("etc", "delete.data", mode="rb"),
                                 delay_table({"old.test": run, "wait.test": run,
                                              **({"back.test": {1: 1, 2: 2}.get(run, run - 3)} if run != 3 else {})}))
            self.assertNotIn(NO_WEBSITES, result.console)
        self.assertEqual(mine, ["old.test will be deleted now", "wait.test will be cancelled now"] + back)
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "issueOrder", "getByOrderID"])
        self.assertEqual(sorted(r.san_entries()), [("old.test", "DELETE", "false"), ("wait.test", "CANCEL", "false")])
        names = {n["name"]: n["status"] for n in r.sim.order(ORDER_ID)["names"]}
        self.assertEqual((names["old.test"], names["wait.test"]), (9, 8))
        self.assertEqual(r.read("etc", "delete.data", mode="rb"), delay_table({"back.test": 4}))

    def test_a_steady_run_leaves_the_files_that_hold_what_it_would_write(self):
        r = self.r
        r.order(names=[("kept.test", 3), ("old.test", 3)], cert_days=200, metatag="1" * 32)
        r.website("kept.test", r.leaf(["kept.test"]))
        first = r.run(["kept.test"])
        self.assertEqual(first.code, 0, first.err)
        files = [("etc", "delete.data"), ("html", "index.html"), ("ssl", "127-0-0-1.pem"), ("ssl", "127-0-0-1-ca.pem")]

        def stamps():
            return {f: (os.stat(self.inst.path(*f)).st_ino, os.stat(self.inst.path(*f)).st_mtime_ns) for f in files}

        # A second run sees the same: old.test one run further, which changes
        # the table; then nothing changes and no file is replaced.
        self.assertEqual(r.run(["kept.test"]).code, 0)
        before = stamps()
        steady = r.run(["kept.test"])
        self.assertEqual(steady.code, 0, steady.err)
        self.assertEqual(r.read("etc", "delete.data", mode="rb"), delay_table({"old.test": 3}))
        self.assertEqual({f: v for f, v in stamps().items() if f != ("etc", "delete.data")},
                         {f: v for f, v in before.items() if f != ("etc", "delete.data")})
        # The table changed in that run (a third count), the page did not.
        self.assertNotEqual(stamps()[("etc", "delete.data")], before[("etc", "delete.data")])

        # Shown again, old.test leaves the table; the run after that writes nothing.
        r.website("old.test", r.leaf(["old.test"]))
        self.assertEqual(r.run(["kept.test", "old.test"]).code, 0)
        self.assertEqual(r.read("etc", "delete.data", mode="rb"), delay_table({}))
        before = stamps()
        self.assertEqual(r.run(["kept.test", "old.test"]).code, 0)
        self.assertEqual(stamps(), before)

        # A new meta tag is written to the page at once.
        r.order(names=[("kept.test", 3), ("old.test", 3)], cert_days=200, metatag="2" * 32)
        self.assertEqual(r.run(["kept.test", "old.test"]).code, 0)
        self.assertIn("2" * 32, r.read("html", "index.html"))

    def test_name_deleted_while_the_issuance_failed_is_issued_away_later(self):
        r = self.r
        r.order(names=[("old.test", 3), ("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test"]))
        with open(self.inst.path("etc", "delete.data"), "wb") as f:
            f.write(delay_table({"old.test": 6}))
        r.sim.inject("issueOrder", "header-error", errors=[[-4031, "OrderID", "issuing failed"]])
        result = r.run(["kept.test"])
        self.assertEqual(result.code, 1)
        self.assertLogged(result, WARNING, "old.test will be deleted now")
        self.assertLogged(result, ERROR, "Error while requesting a re-issue of the certificate")
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "issueOrder"])
        self.assertEqual(r.san_entries(), [("old.test", "DELETE", "false")])
        self.assertEqual(r.read("etc", "delete.data", mode="rb"), delay_table({}))

        # The order holds old.test as deleted, its certificate still lists
        # it: the next run asks for the issuance again, and then no more.
        result = r.run(["kept.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertLogged(result, INFO, "- old.test is still in the certificate but no longer in the order")
        self.assertEqual(r.operations(), ["getByOrderID", "issueOrder", "getByOrderID"])
        result = r.run(["kept.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertLogged(result, INFO, NO_ISSUE)
        self.assertEqual(r.operations(), ["getByOrderID"])

    def test_order_domain_deleted_from_the_names_asks_for_no_issuance(self):
        # The order lists its own domain name among its names, and it went
        # through the deletion delay (no website's name ever counts for it).
        # Every certificate carries the domain name all the same: that is no
        # reason to issue again, run after run.
        r = self.r
        r.order(names=[(DOMAIN, 9), ("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test"]))
        for run in range(2):
            result = r.run(["kept.test"])
            self.assertEqual(result.code, 0, result.err)
            self.assertLogged(result, INFO, NO_ISSUE)
            self.assertEqual(r.operations(), ["getByOrderID"], run)

    def test_damaged_table_stops_the_run_before_any_change(self):
        r = self.r
        r.order(names=[("old.test", 3)], cert_days=200)
        r.website("shop.test", r.leaf(["shop.test"]))
        damaged = delay_table({"old.test": 6})[:-3]
        with open(self.inst.path("etc", "delete.data"), "wb") as f:
            f.write(damaged)
        result = r.run(["shop.test"])
        self.assertEqual(result.code, 1)
        self.assertLogged(result, ERROR, "Error decoding deletion delay data the table needs 14 bytes but only 11 follow")
        self.assertIn("Error decoding deletion delay data", result.err)
        self.assertEqual(r.operations(), ["getByOrderID"])
        self.assertEqual(r.read("etc", "delete.data", mode="rb"), damaged)

    def test_unreadable_table_stops_the_run_before_any_change_and_a_link_is_replaced(self):
        r = self.r
        r.order(names=[("old.test", 3)], cert_days=200)
        r.website("shop.test", r.leaf(["shop.test"]))
        table = self.inst.path("etc", "delete.data")
        os.mkdir(table)
        result = r.run(["shop.test"])
        self.assertEqual(result.code, 1)
        self.assertTrue(any(l.severity == ERROR and l.message.startswith("Error reading deletion delay data ")
                            for l in result.log), result.messages)
        self.assertEqual(r.operations(), ["getByOrderID"])

        # A link into a directory that does not exist: nothing to read, and
        # the table replaces the link instead of being written through it.
        os.rmdir(table)
        os.symlink(os.path.join(self.tmp, "no-such-dir", "delete.data"), table)
        result = r.run(["shop.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertFalse(os.path.islink(table))
        self.assertEqual(self.r.read("etc", "delete.data", mode="rb"), delay_table({"old.test": 1}))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "no-such-dir")))


class Renewal(ReconcileTest):
    def test_renewed_within_31_days_only(self):
        r = self.r
        r.order("QRVO0000000031", cert_days=31 + 2 / 1440)
        result = r.run([], order_id="QRVO0000000031")
        self.assertEqual(self.renewal_messages(result), ["Not requesting a renewal, this certificate will expire in 31 days."])
        self.assertLogged(result, INFO, NO_ISSUE)
        self.assertEqual(r.operations(), ["getByOrderID"])

        # Both a renewal and a change are due: only the renewal is asked for.
        # (Another order, of another key: its key file in ssl/ lets its
        # certificate replace the first order's.)
        r.order("QRVO0000000030", names=[("pending.test", 2)], cert_days=30 + 23 / 24)
        with open(self.inst.path("ssl", "127-0-0-1.key"), "w") as f:
            f.write(r.sim.order("QRVO0000000030")["key"])
        r.website("pending.test", r.leaf(["pending.test"]))
        result = r.run(["pending.test"], order_id="QRVO0000000030")
        self.assertEqual(result.code, 0, result.err)
        self.assertLogged(result, INFO, "- pending.test is already approved but not issued")
        self.assertEqual(self.renewal_messages(result), ["Requesting a renewal as this certificate will expire in 30 days."])
        self.assertEqual(r.operations(), ["getByOrderID", "issueRenewal", "getByOrderID"])
        self.assertLogged(result, INFO, "Certificate updated and saved to disk")
        self.assertEqual(r.read("ssl", "127-0-0-1.pem").strip(), r.sim.order("QRVO0000000030")["certificate"].strip())


class FailingWebsites(ReconcileTest):
    def test_each_failing_website_is_a_warning_and_the_run_goes_on(self):
        r = self.r
        r.order()
        hole = BlackHole(host="127.0.0.2", port=r.port)
        self.addCleanup(hole.stop)
        r.sim.dns_record("hang.test", a=["127.0.0.2"])
        r.sim.dns_record("refused.test", a=["127.0.0.3"])
        r.website("expired.test", r.leaf(["expired.test"], expired=True))
        r.website("untrusted.test", self_signed(os.path.join(self.tmp, "self"), ["untrusted.test"], key="ec"))
        r.website("fine.test", r.leaf(["fine.test"]))
        result = r.run(["hang.test", "refused.test", "expired.test", "untrusted.test", "fine.test"])
        self.assertEqual(result.code, 0, result.err)
        warnings = [l.message for l in result.log if l.severity == WARNING]
        self.assertEqual(len(warnings), 4, warnings)
        self.assertRegex(warnings[0], r"^- hang\.test Error: .+")
        self.assertRegex(warnings[1], r"^-  refused\.test Error retrieving certificate .+")
        self.assertRegex(warnings[2], r"^- expired\.test Error: .+")
        self.assertRegex(warnings[3], r"^- untrusted\.test Error: .+")
        self.assertEqual(r.san_entries(), [("fine.test", "ADDITION", "false")])


BAD_CERT_ANSWER = """<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:zep="urn:corvane:zep:1">
<soapenv:Body><zep:getByOrderIDResponse><Response>
<QueryResponseHeader><SuccessCode>0</SuccessCode><Timestamp>2026-12-15T09:30:00.000+01:00</Timestamp><ReturnCount>1</ReturnCount></QueryResponseHeader>
<OrderDetail><OrderInfo><OrderID>QRVO0000000001</OrderID><DomainName>order.test</DomainName></OrderInfo>
<Fulfillment><ServerCertificate><X509Cert>%s</X509Cert></ServerCertificate></Fulfillment></OrderDetail>
</Response></zep:getByOrderIDResponse></soapenv:Body></soapenv:Envelope>"""


class RunDriver(ReconcileTest):
    def test_short_order_id_or_no_ip_names_what_is_missing_before_the_usage(self):
        from test_cli import LISTING
        self.r.order()
        short = "The order id given with '-orderid' is too short: an order id has 14 characters, such as QRVO0000000000"
        no_ip = "Please give the server's address with '-ip'"
        for args, missing in ((["-orderid", ORDER_ID[:-1], "-ip", IP], [short]), (["-orderid", ORDER_ID], [no_ip]),
                              (["-orderid", "QRVO"], [short, no_ip])):
            with self.subTest(args=args):
                result = self.run_tool("-source", "text", "-file", "x", *args)
                self.assertEqual((result.code, result.err), (2, LISTING))
                self.assertEqual([m for s, m in [(l.severity, l.message) for l in result.log] if s == 5], missing)
                self.assertEqual(self.r.operations(), [])

    def test_source_choice(self):
        from test_cli import LISTING
        r = self.r
        r.order()
        # An invocation that cannot work ends before the order service is asked.
        cases = [
            (["-source", "text"], 2, (5, "Please specify a file with '-file'"), ""),
            (["-source", "Apache"], 2, (5, "Please provide a source with '-source'"), LISTING),
            (["-source", "nginx"], 2, (5, "Please specify the Nginx config file with '-file'"), ""),
            (["-source", "nginx", "-file", "/nonexistent/nginx.conf"], 1,
             (3, "open /nonexistent/nginx.conf: No such file or directory"), None),
            (["-source", "apache", "-file", "/nonexistent/apachectl"], 1,
             (3, 'exec: "/nonexistent/apachectl": No such file or directory'), None),
        ]
        for args, code, (severity, message), err in cases:
            with self.subTest(args=args):
                r.sim.clear_requests()
                result = self.run_tool("-orderid", ORDER_ID, "-ip", IP, *args)
                self.assertEqual(result.code, code)
                self.assertLogged(result, severity, message)
                if err is not None:
                    self.assertEqual(result.err, err)
                self.assertEqual(r.operations(), [] if code == 2 else ["getByOrderID"])
                if code == 1:
                    # The source's error ends the run at its turn, after the order's question.
                    messages = result.messages
                    asked = messages.index("Retrieving details for order " + ORDER_ID)
                    self.assertLess(asked, min(i for i, m in enumerate(messages) if message in m))
                self.assertFalse(os.path.exists(self.inst.path("etc", "delete.data")))

    def test_initial_order_is_not_taken_for_a_reconciliation(self):
        r = self.r
        r.order()
        result = self.run_tool("-initiate", "-source", "text", "-file", "x")
        self.assertEqual(result.code, 2)
        self.assertLogged(result, 5, "Please initiate with '-ip'")
        with open(r.sites_file, "w") as f:
            f.write("shop.test\n")
        result = self.run_tool("-initiate", "-source", "text", "-file", r.sites_file, "-orderid", ORDER_ID,
                               "-ip", IP, input="shop.test\nadmin@shop.test\n")
        self.assertEqual(result.code, 0, result.out + result.err)
        self.assertEqual(r.operations(), ["orderOV"])
        self.assertFalse(os.path.exists(self.inst.path("etc", "delete.data")))

    def test_order_failures_stop_the_run(self):
        r = self.r
        r.order()
        result = r.run(["shop.test"], order_id="QRVO0000000099")
        self.assertEqual(result.code, 1)
        self.assertLogged(result, ERROR, "Error while retrieving order details")
        self.assertEqual(r.operations(), ["getByOrderID"])

        for pem in ("no certificate here",
                    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"):
            with self.subTest(pem=pem):
                r.sim.inject("getByOrderID", "raw", body=BAD_CERT_ANSWER % pem, status=200, content_type="text/xml")
                result = r.run(["shop.test"])
                self.assertEqual(result.code, 1)
                self.assertLogged(result, ERROR, "Error parsing Veltoria certificate")
                self.assertEqual(r.operations(), ["getByOrderID"])
                self.assertFalse(any(m.startswith("Starting check") for m in result.messages))


if __name__ == "__main__":
    unittest.main()
