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

    def assertLogged(self, result, severity, message):
        self.assertTrue(result.has(severity, message),
                        "%r (severity %d) not in:\n%s" % (message, severity, "\n".join(result.messages)))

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
        for message in ["Retrieving details for order " + ORDER_ID, "Adding check for: shop.test",
                        "Starting check for: shop.test", "Requesting a re-issue of the certificate",
                        "Certificate updated and saved to disk"]:
            self.assertLogged(first, INFO, message)
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "urlVerification", "issueOrder", "getByOrderID"])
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
        # names any more, and its names start their deletion delay.
        r.serve_order_certificate("shop.test")
        second = r.run(["shop.test"])
        self.assertEqual(second.code, 0, second.err)
        self.assertLogged(second, INFO, "- shop.test Skipping Veltoria certificate")
        self.assertLogged(second, INFO, "shop.test will be deleted if it keeps invalid or offline, starting first deletion delay")
        self.assertRegex("\n".join(self.renewal_messages(second)),
                         r"^Not requesting a renewal, this certificate will expire in 36[45] days\.$")
        self.assertLogged(second, INFO, NO_ISSUE)
        self.assertEqual(r.operations(), ["getByOrderID"])
        self.assertEqual(r.read("etc", "delete.data", mode="rb"), delay_table({"shop.test": 1, "www.shop.test": 1}))


if __name__ == "__main__":
    unittest.main()
