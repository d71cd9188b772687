"""Peers that misbehave in the middle of a healthy installation, beside the
cases of test_faults. The order service: XML that declares entities to
expand or to read from disk, a peer that never completes the handshake (each
run ends with a clear line and exit status 1, nothing read, nothing changed),
and a change request whose answer is cut off after the service carried it
out. A DNS server that never answers: the run ends within its time limits,
reports every website and holds the deletion delay."""

import os
import re
import socket
import unittest

from harness import E2ETest
from harness.faults import changed, snapshot
from harness.orderrun import ORDER_ID, OrderRun
from harness.websites import BlackHole

FAILED = "Error while retrieving order details"
SECRET = "file-secret-5d1c0a"


def with_doctype(answer, doctype, entity_ref):
    """The simulator's answer with a document type declaration after the XML
    declaration and `entity_ref` in place of the order's domain name."""
    answer = re.sub(r"(<DomainName>)[^<]*(</DomainName>)", r"\g<1>%s\g<2>" % entity_ref, answer, count=1)
    head, rest = answer.split("?>", 1)
    return head + "?>\n" + doctype + rest


class ServiceFaults(E2ETest):
    def setUp(self):
        super().setUp()
        r = self.r = OrderRun(self)
        r.order(names=[("shop.test", 3)], cert_days=200)
        r.website("shop.test", r.leaf(["shop.test"]))
        first = r.run(["shop.test"])
        self.assertEqual(first.code, 0, first.err)
        # A healthy answer to the query, the model of the hostile ones.
        self.answer = self.query_answer()
        self.before = snapshot(self.inst.root)

    def query_answer(self):
        import ssl
        import urllib.request
        body = [q for q in self.r.sim.requests() if q["operation"] == "getByOrderID"][0]["body"]
        req = urllib.request.Request("https://%s/bb/ws/ZepQuery" % self.r.sim.host, data=body.encode(),
                                     headers={"Content-Type": "text/xml; charset=utf-8"})
        ctx = ssl.create_default_context(cafile=self.r.sim.ca_bundle)
        with urllib.request.urlopen(req, context=ctx, timeout=30) as resp:
            return resp.read().decode()

    def assertNothingLost(self):
        self.assertEqual(changed(self.before, snapshot(self.inst.root)), [])

    def test_declared_entities_are_refused_unread(self):
        secret_file = os.path.join(self.tmp, "secret.txt")
        with open(secret_file, "w") as f:
            f.write(SECRET)
        laughs = "".join('<!ENTITY l%d "&l%d;&l%d;&l%d;&l%d;&l%d;&l%d;&l%d;&l%d;&l%d;&l%d;">' % ((i,) + (i - 1,) * 10)
                         for i in range(1, 10))
        cases = {
            "entity expansion": with_doctype(
                self.answer, '<!DOCTYPE soapenv:Envelope [<!ENTITY l0 "lol">%s]>' % laughs, "&l9;"),
            "external entity": with_doctype(
                self.answer, '<!DOCTYPE soapenv:Envelope [<!ENTITY xxe SYSTEM "file://%s">]>' % secret_file, "&xxe;"),
        }
        for name, body in cases.items():
            with self.subTest(name):
                self.r.sim.inject("getByOrderID", "raw", body=body)
                trace = os.path.join(self.tmp, "trace")
                result = self.r.run(["shop.test"], "-v", wrapper=["strace", "-f", "-qq", "-e", "trace=open,openat",
                                                                  "-o", trace])
                self.assertEqual(result.code, 1, result.out)
                lines = [re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", l) for l in result.err.splitlines()]
                self.assertEqual(lines, ["getByOrderID XML Error: the answer has a document type declaration, "
                                         "which SOAP does not allow", FAILED])
                self.assertNothingLost()
                with open(trace) as f:
                    self.assertNotIn(secret_file, f.read())
                for text in [result.out, result.err] + result.messages:
                    self.assertNotIn(SECRET, text)
                    self.assertNotIn("lollol", text)

        # The service is well again: the next run does its job.
        result = self.r.run(["shop.test"])
        self.assertEqual(result.code, 0, result.err)

    def test_change_request_closed_half_way(self):
        """The answer to a change request cut off after the service carried
        it out: the run reports it, goes on with what the order now holds and
        installs the certificate that includes the new name."""
        r = self.r
        r.website("new.test", r.leaf(["new.test"]))
        r.sim.inject("orderSAN", "cut")
        result = r.run(["shop.test", "new.test"])
        self.assertRegex(result.err, r"orderSAN XML Error: .+ \(reading the answer: .+\)")
        # The run could not know that the request was carried out: it says so
        # and does not end as a success.
        self.assertEqual(result.code, 1, result.err)
        self.assertTrue(result.has(4, "The order is not in step with the websites: the names could not be added, "
                                      "cancelled or deleted (orderSAN)"), result.messages)
        order = r.sim.order(ORDER_ID)
        self.assertIn("new.test", [n["name"] for n in order["names"]])
        self.assertEqual(r.read("ssl", "127-0-0-1.pem").strip(), order["certificate"].strip())

    def test_change_requests_that_fail_end_the_run_with_1(self):
        """A change request that gets no answer leaves the order behind the
        websites: the run ends with 1 and the next one sends it again. A name
        the service could not verify is its verdict, not a failed run."""
        r = self.r
        r.website("new.test", r.leaf(["new.test"]))
        for operation, kind, code in (("orderSAN", "http500", 1), ("urlVerification", "http500", 1),
                                      ("urlVerification", "header-error", 0)):
            with self.subTest(operation=operation, kind=kind):
                r.sim.inject(operation, kind)
                result = r.run(["shop.test", "new.test"])
                self.assertEqual(result.code, code, result.err)
                held = [m for m in result.messages if m.startswith("The order is not in step")]
                self.assertEqual(len(held), code, result.messages)
                r.sim.clear_injections()
        result = r.run(["shop.test", "new.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertIn("new.test", [n["name"] for n in r.sim.order(ORDER_ID)["names"]])


    def test_service_that_never_completes_the_handshake(self):
        silent = BlackHole()
        self.addCleanup(silent.stop)
        self.inst.write_settings(production_host=silent.address)
        self.before = snapshot(self.inst.root)
        result = self.r.run(["shop.test"])
        self.assertEqual(result.code, 1, result.out)
        self.assertRegex(result.err.splitlines()[0], r"getByOrderID HTTP POST Error: POST https://%s/bb/ws/ZepQuery: "
                                                     r"SSL connection timeout$" % re.escape(silent.address))
        self.assertIn(FAILED, result.err)
        self.assertNothingLost()

    def test_dns_server_that_never_answers(self):
        r = self.r
        r.sim.set_status(ORDER_ID, "gone.test", 3)
        r.website("blog.test", r.leaf(["blog.test"]))
        dead = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(dead.close)
        dead.bind(("127.0.0.1", 0))
        nameserver = "127.0.0.1:%d" % dead.getsockname()[1]
        result = r.run(["shop.test", "blog.test"], env={"RERUZAVAZAD_NAMESERVER": nameserver}, timeout=60)
        # No website could be reached: the run saw nothing and ends with 1.
        self.assertEqual(result.code, 1, result.err)
        for site in ("shop.test", "blog.test"):
            self.assertTrue(any(re.fullmatch(r"- +%s Error retrieving certificate .*%s.*Timeout.*" % (site, site), m)
                                for m in result.messages), result.messages)
        # A lookup that timed out is no evidence that a name is gone: the
        # deletion delay stays, nothing is changed in the order.
        self.assertTrue(any(m.startswith("Deletion delay kept as it is") for m in result.messages), result.messages)
        self.assertEqual(r.operations(), ["getByOrderID"])
        self.assertNothingLost()


if __name__ == "__main__":
    unittest.main()
