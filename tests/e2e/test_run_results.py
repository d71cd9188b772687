"""What a run writes and reports when the service's answer, the files or the
command line are not what they should be: answers that are no order,
certificates that do not parse, a certificate requested but not installed,
the modes of the published files, stale temporary files, the password in
every shown line, an ended certificate and option values that would break
the error line."""

import os
import re
import stat
import unittest
from xml.sax.saxutils import escape

from harness import E2ETest
from harness.orderrun import IP, ORDER_ID, OrderRun, delay_table
from harness.websites import TLSWebsite, self_signed
from test_soap import (ADDRESS, DEBUG, ERROR, ESCAPED, FAILED, INFO, MASK, NOTHING_SEEN_STATUS, ORDER, PASSWORD, STEM,
                       WARNING, SoapRun, stderr_lines)

NOT_SAVED = "Certificate requested but not saved to disk: "
NO_ISSUE = "Not requesting a new issuance as there are a no new changes ready to issue"
PAGE, PEM, CA_PEM, DELAY = ("html", "index.html"), ("ssl", STEM + ".pem"), ("ssl", STEM + "-ca.pem"), ("etc", "delete.data")


HEADER = ("<QueryResponseHeader><SuccessCode>0</SuccessCode><Timestamp>2026-12-15T09:30:00Z</Timestamp>"
          "</QueryResponseHeader>")


def query_answer(cert="", chain=(), end_date=None, body=None):
    """A getByOrderID answer with these certificate texts; `body` replaces
    what the Body holds."""
    if body is None:
        end = "<CertificateInfo><EndDate>%s</EndDate></CertificateInfo>" % end_date if end_date else ""
        cas = "".join("<CACertificate><CACertType>INTER</CACertType><CACert>%s</CACert></CACertificate>" % escape(c)
                      for c in chain)
        body = ("<zep:getByOrderIDResponse><Response>"
                "%s<OrderDetail><OrderInfo><OrderID>%s</OrderID></OrderInfo>%s"
                "<Fulfillment><CACertificates>%s</CACertificates><ServerCertificate><X509Cert>%s</X509Cert>"
                "</ServerCertificate></Fulfillment></OrderDetail></Response></zep:getByOrderIDResponse>"
                % (HEADER, ORDER, end, cas, escape(cert)))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<soapenv:Envelope xmlns:soapenv='
            '"http://schemas.xmlsoap.org/soap/envelope/" xmlns:zep="urn:corvane:zep:1"><soapenv:Body>%s'
            '</soapenv:Body></soapenv:Envelope>' % body)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class QueryAnswers(SoapRun):

    def snapshot(self, *files):
        out = {}
        for parts in files:
            with open(self.inst.path(*parts), "rb") as f:
                out[parts] = (f.read(), mode(self.inst.path(*parts)))
        return out

    def answer(self, text):
        self.sim.inject("getByOrderID", "raw", body=text, status=200)

    def test_answers_that_are_no_order_change_nothing(self):
        """A Body without the operation's Response, a Response without the
        order, another operation's answer, or a text cut by a reference to
        NUL or holding an undeclared entity, is an XML Error: the run stops
        before the delay table, the page or any request."""
        order = self.sim.order(ORDER)
        cases = {
            "bare command": (query_answer(body="<zep:getByOrderIDResponse/>"),
                             "getByOrderID XML Error: no Response element and no fault in the answer's Body"),
            "empty Body": (query_answer(body=""),
                           "getByOrderID XML Error: no Response element and no fault in the answer's Body"),
            "reference to NUL": (query_answer(order["certificate"]).replace("-----\n", "-----&#0;\n", 1),
                                 re.compile(r"getByOrderID XML Error: character reference to NUL at offset \d+")),
            # Read as an order without names, these would wipe the deletion
            # delay and the page's meta tag and ask for live names again.
            "header only": (query_answer(body="<zep:getByOrderIDResponse><Response>%s</Response>"
                                              "</zep:getByOrderIDResponse>" % HEADER),
                            "getByOrderID XML Error: no OrderDetail element in the getByOrderIDResponse"),
            "another operation's answer": (
                query_answer(body="<zep:orderSANResponse><Response><OrderResponseHeader><SuccessCode>0</SuccessCode>"
                                  "</OrderResponseHeader><VeltoOVSANInfo><MetaTag></MetaTag></VeltoOVSANInfo>"
                                  "</Response></zep:orderSANResponse>"),
                "getByOrderID XML Error: the answer is orderSANResponse, not getByOrderIDResponse"),
            "undeclared entity": (query_answer(order["certificate"]).replace(ORDER, "QRVO&period;", 1),
                                  re.compile(r'getByOrderID XML Error: a reference to the undefined entity "period" '
                                             r"at offset \d+")),
        }
        for i, (name, (text, line)) in enumerate(cases.items()):
            with self.subTest(name):
                if i:
                    self.fresh()
                first = self.run_order()
                self.assertEqual(first.code, NOTHING_SEEN_STATUS, first.err)
                with open(self.inst.path(*DELAY), "wb") as f:
                    f.write(delay_table({"gone.test": 3}))
                before = self.snapshot(PAGE, PEM, CA_PEM, DELAY)
                self.sim.clear_requests()
                self.answer(text)
                r = self.run_order()
                self.assertEqual(r.code, 1)
                err = stderr_lines(r)
                self.assertEqual(err[1:], [FAILED])
                if isinstance(line, str):
                    self.assertEqual(err[0], line)
                else:
                    self.assertRegex(err[0], line)
                self.assertEqual([q["operation"] for q in self.sim.requests()], ["getByOrderID"])
                self.assertEqual(self.snapshot(PAGE, PEM, CA_PEM, DELAY), before)

    def test_certificates_that_do_not_parse_leave_the_files(self):
        order = self.sim.order(ORDER)
        cert, chain = order["certificate"], order["chain"]
        first = self.run_order()
        self.assertEqual(first.code, NOTHING_SEEN_STATUS, first.err)
        with open(self.inst.path(*DELAY), "wb") as f:
            f.write(delay_table({"gone.test": 3}))
        before = self.snapshot(PAGE, PEM, CA_PEM, DELAY)
        bad_block = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
        cases = {
            "placeholder": (query_answer("PENDING", chain), "Error parsing Veltoria certificate"),
            "chain entry garbage": (query_answer(cert, [chain[0], "garbage"]),
                                    "Error parsing Veltoria CA certificate 2 of 2: no PEM block"),
            "chain entry with a bad second block": (
                query_answer(cert, [chain[0].rstrip("\n") + "\n" + bad_block]),
                r"^Error parsing Veltoria CA certificate 1 of 1: .+"),
            "chain entry of another type": (
                query_answer(cert, [chain[0].replace("CERTIFICATE", "X509 CRL")]),
                "Error parsing Veltoria CA certificate 1 of 1: a PEM block of type X509 CRL"),
        }
        for name, (text, line) in cases.items():
            with self.subTest(name):
                self.sim.clear_requests()
                self.answer(text)
                r = self.run_order("-q")
                self.assertEqual(r.code, 1)
                if line.startswith("^"):
                    self.assertRegex("\n".join(stderr_lines(r)), line + "$")
                else:
                    self.assertEqual(stderr_lines(r), [line])
                self.assertEqual(r.log[-1].severity, ERROR)
                self.assertEqual(self.snapshot(PAGE, PEM, CA_PEM, DELAY), before)
                self.assertEqual(len(self.sim.requests()), 1)

    def test_published_files_are_readable_and_stale_temporary_files_go(self):
        # Left behind by writes that were killed; a file of another naming stays.
        stale = [("html", ".reruzavazad-a1B2c3"), ("ssl", ".reruzavazad-ZZZZZZ"), ("etc", ".reruzavazad-000000")]
        for parts in stale + [("html", ".reruzavazad-keep"), ("html", ".tmp-a1B2c3")]:
            self.edit(*parts, text="stale")
        # One website that answers, so that the run writes the delay table.
        # Its name resolves through the simulator's DNS view, the run's name server.
        site = TLSWebsite(default=self_signed(self.tmp, ["files.test"]), host="127.0.0.1")
        self.addCleanup(site.stop)
        self.sim.dns_record("files.test", a=["127.0.0.1"])
        with open(self.sites, "w") as f:
            f.write("files.test\n")
        old = os.umask(0o077)
        try:
            r = self.run_order("-port", str(site.port))
        finally:
            os.umask(old)
        self.assertEqual(r.code, 0, r.err)
        for parts in (PAGE, PEM, CA_PEM):
            self.assertEqual(mode(self.inst.path(*parts)), 0o644, parts)
        self.assertEqual(mode(self.inst.path(*DELAY)), 0o600)
        for parts in stale:
            self.assertFalse(os.path.exists(self.inst.path(*parts)), parts)
        self.assertEqual(sorted(os.listdir(self.inst.html)), [".reruzavazad-keep", ".tmp-a1B2c3", "index.html"])
        self.assertEqual(sorted(os.listdir(self.inst.ssl)), [STEM + "-ca.pem", STEM + ".pem"])

    def test_the_zero_time_is_no_end_date(self):
        """An order whose certificate end is the zero time has no
        certificate: no renewal, and no warning of an ended one."""
        self.answer(query_answer(end_date="0001-01-01T00:00:00Z"))
        r = self.run_order()
        self.assertEqual(r.code, NOTHING_SEEN_STATUS, r.err)
        self.assertEqual([m for m in r.messages if "renewal" in m], [])
        self.assertTrue(r.has(INFO, NO_ISSUE), r.messages)

    def test_ended_certificate_is_not_renewed_and_says_so(self):
        order_id = "QRVO0000000110"
        self.sim.create_order(order_id, "www.example.test", names=[], cert_days=-3.5)
        # Installed while it was valid: an ended certificate is never
        # installed anew, but the one in place does not stop the run.
        self.edit(*PEM, text=self.sim.order(order_id)["certificate"])
        r = self.run_order("-q", order_id=order_id)
        self.assertEqual(r.code, NOTHING_SEEN_STATUS, r.err)
        warning = "Not requesting a renewal, this certificate ended 3 days ago."
        self.assertTrue(r.has(WARNING, warning), r.messages)
        self.assertIn(warning, r.console)
        self.assertEqual([q["operation"] for q in self.sim.requests()], ["getByOrderID"])


class PasswordInLines(SoapRun):
    """The service's texts may quote the request: the password is masked
    in the warnings and the debug lines, plain and escaped."""

    def assertMasked(self, r):
        shown = r.out + r.err + "\n".join(r.messages)
        for form in (PASSWORD, ESCAPED, "p&amp;ss+w&lt;rd"):
            self.assertNotIn(form, shown)
        self.assertIn(MASK, shown)

    def test_fault_and_header_errors_quoting_the_password(self):
        self.sim.inject("getByOrderID", "fault", faultcode="soapenv:Server",
                        faultstring="Invalid password %s for %s" % (PASSWORD, ORDER))
        r = self.run_order("-v")
        self.assertEqual(r.code, 1)
        self.assertTrue(r.has(WARNING, "getByOrderID SOAP Error: Invalid password %s for %s ( soapenv:Server )"
                              % (MASK, ORDER)), r.messages)
        [response] = [m for m in r.messages if m.startswith("getByOrderID API Response: ")]
        self.assertIn("Invalid password %s for" % MASK, response)
        self.assertMasked(r)

        self.sim.inject("getByOrderID", "query-header-error",
                        errors=[(-4002, "Password=" + PASSWORD, "Password %s rejected" % PASSWORD)])
        r = self.run_order("-q")
        self.assertEqual(r.code, 1)
        self.assertTrue(r.has(WARNING, "getByOrderID SOAP Error: [ Password=%s ] Password %s rejected ( -4002 )"
                              % (MASK, MASK)), r.messages)
        self.assertMasked(r)


class NotInstalled(E2ETest):
    """A run that requested an issuance but could not install its result
    fails, even with -q; the next healthy run installs the certificate."""

    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)
        self.r.order(metatag="")  # no certificate yet
        self.r.website("shop.test", self.r.leaf(["shop.test"]))
        self.pem = self.inst.path("ssl", "127-0-0-1.pem")

    def test_certificate_not_writable_then_installed_by_the_next_run(self):
        r = self.r
        os.mkdir(self.pem)
        failed = r.run(["shop.test"], "-q")
        self.assertEqual(failed.code, 1)
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "urlVerification", "issueOrder", "getByOrderID"])
        self.assertEqual(stderr_lines(failed),
                         [NOT_SAVED + "Error writing pem file: write ../ssl/127-0-0-1.pem: Is a directory"])
        self.assertEqual(failed.out, "")
        self.assertEqual(failed.log[-1].severity, ERROR)

        os.rmdir(self.pem)
        healthy = r.run(["shop.test"], "-q")
        self.assertEqual(healthy.code, 0, healthy.err)
        with open(self.pem) as f:
            self.assertEqual(f.read(), r.sim.order(ORDER_ID)["certificate"])
        self.assertEqual(mode(self.pem), 0o644)

    def test_order_query_after_the_issuance_fails(self):
        r = self.r
        r.sim.inject("getByOrderID", "slow", seconds=0)  # the first query passes
        r.sim.inject("getByOrderID", "fault", faultstring="Order store offline")
        failed = r.run(["shop.test"], "-q")
        self.assertEqual(failed.code, 1)
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "urlVerification", "issueOrder", "getByOrderID"])
        self.assertEqual(failed.console, ["getByOrderID SOAP Error: Order store offline ( soapenv:Server )"])
        self.assertEqual(stderr_lines(failed), [NOT_SAVED + "the order query after the request failed"])
        self.assertFalse(os.path.exists(self.pem))


class UnstampedErrors(E2ETest):
    """A name change whose answer lists errors without a time stamp: the
    change went through the exchange, but the service says it was not all
    made, so the run shows the errors and does not end as a success (a
    soak's world: a new website while orderSAN answers so)."""

    def test_name_changes_answered_with_errors_fail_the_run(self):
        r = OrderRun(self)
        r.order(cert_days=200)
        r.website("shop.test", r.leaf(["shop.test"]))
        r.sim.inject("orderSAN", "errors-no-timestamp", errors=[(-4014, "shop.test", "Invalid name")])
        failed = r.run(["shop.test"])
        self.assertEqual(failed.code, 1, failed.err)
        self.assertEqual(r.operations()[:2], ["getByOrderID", "orderSAN"])
        self.assertLogged(failed, WARNING, "orderSAN SOAP Error: [ shop.test ] Invalid name ( -4014 )")
        self.assertLogged(failed, WARNING, "The order is not in step with the websites: "
                                           "the service answered the name changes with errors (orderSAN)")
        # The next run, answered plainly, ends with 0.
        healthy = r.run(["shop.test"])
        self.assertEqual(healthy.code, 0, healthy.err)

    def test_issuance_answered_with_errors_fails_the_run(self):
        # The service made the certificate all the same: the run installs
        # what the order shows, and still does not end as a success.
        r = OrderRun(self)
        r.website("shop.test", r.leaf(["shop.test"]))
        for operation, cert_days, what in (("issueOrder", 200, "the re-issue"), ("issueRenewal", 10, "the renewal")):
            with self.subTest(operation=operation):
                r.order(cert_days=cert_days)
                r.sim.inject(operation, "errors-no-timestamp", errors=[(-4020, "OrderID", "Not all done")])
                failed = r.run(["shop.test"])
                self.assertEqual(failed.code, 1, failed.err)
                self.assertEqual(r.operations()[-2:], [operation, "getByOrderID"])
                self.assertLogged(failed, WARNING, "%s SOAP Error: [ OrderID ] Not all done ( -4020 )" % operation)
                self.assertLogged(failed, WARNING, "The order is not in step with the websites: the service "
                                                   "answered %s with errors (%s)" % (what, operation))
                self.assertEqual(r.read("ssl", "127-0-0-1.pem"), r.sim.order(ORDER_ID)["certificate"])


class OptionValues(E2ETest):

    def test_bad_values_are_quoted_on_one_line(self):
        cases = [(["-port", "8\n443"], 'invalid value "8\\n443" for flag -port: parse error'),
                 (["-v=\t\"\\\udcff"], 'invalid boolean value "\\t\\"\\\\\\xff" for -v: parse error')]
        for args, line in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.code, 2)
                lines = r.err.split("\n")
                self.assertEqual(lines[:2], [line, "Usage of ./reruzavazad:"])
                self.assertEqual(r.log, [])


if __name__ == "__main__":
    unittest.main()
