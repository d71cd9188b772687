"""The order-service client against the simulator: the order query and its
files, the change requests, and every way an exchange can fail."""

import os
import shutil
import stat
import tempfile
import unittest
import xml.etree.ElementTree as ET

from harness import E2ETest
from harness.ordersim import OrderSim
from harness.soapdriver import run_soapcall, stderr_lines, summary

WARNING, INFO, DEBUG = 4, 6, 7
USER = "rz-user"
PASSWORD = "p&ss+w<rd"
ESCAPED = "p&amp;ss&#43;w&lt;rd"
TOKEN = "0123456789abcdef0123456789abcdef"
META = '<meta name="veltoria-verification" content="%s">' % TOKEN


def local(tag):
    return tag.rsplit("}", 1)[-1]


def request_fields(body):
    """The children of Request as (name, text or nested list) pairs."""
    root = ET.fromstring(body)
    request = next(e for e in root.iter() if local(e.tag) == "Request")

    def walk(node):
        return [(local(c.tag), walk(c) if len(c) else (c.text or "")) for c in node]
    return walk(request)


class SoapTestBase(E2ETest):
    """One simulator for the class; a fresh installation per test, pointed
    at it through the settings file and SSL_CERT_FILE."""

    @classmethod
    def setUpClass(cls):
        cls.simdir = tempfile.mkdtemp(prefix="rz-sim-")
        cls.sim = OrderSim(cls.simdir)
        cls.sim.set_credentials(USER, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.simdir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.sim.clear_injections()
        self.sim.clear_requests()
        self.inst.write_settings(testing_host=self.sim.host)
        self.inst.env.update({"SSL_CERT_FILE": self.sim.ca_bundle, "RZ_USER": USER,
                              "RZ_PASSWORD": PASSWORD, "RZ_ENVIRONMENT": "testing"})

    def call(self, *args, **kw):
        return run_soapcall(self.inst, self.sink, *args, **kw)

    def read(self, *parts):
        with open(self.inst.path(*parts)) as f:
            return f.read()

    def new_order(self, order_id, **kw):
        kw.setdefault("names", [("a.example.test", 3), ("b.example.test", 1)])
        self.sim.create_order(order_id, "www.example.test", **kw)
        return self.sim.order(order_id)


class OrderQuery(SoapTestBase):

    def test_full_query_writes_certificate_chain_and_page(self):
        order = self.new_order("QRVO0000000101", cert_days=200, metatag=TOKEN)
        os.umask(0o022)
        r = self.call("-v", "get", "QRVO0000000101", "192.0.2.10")
        self.assertEqual(r.code, 0, r.err)
        s = summary(r)
        self.assertEqual(s["ok"], "true")
        self.assertEqual(s["domain"], "www.example.test")
        self.assertEqual(s["names"], ["a.example.test 3", "b.example.test 1"])
        self.assertEqual(self.read("ssl", "192-0-2-10.pem"), order["certificate"])
        self.assertEqual(self.read("ssl", "192-0-2-10-ca.pem"), "".join(order["chain"]))
        self.assertEqual(len(order["chain"]), 2)
        for name in ("192-0-2-10.pem", "192-0-2-10-ca.pem"):
            self.assertEqual(stat.S_IMODE(os.stat(self.inst.path("ssl", name)).st_mode), 0o644)
        page = self.read("html", "index.html")
        self.assertIn(META, page[page.index("<head>"):page.index("</head>")])
        self.assertEqual(r.err, "")

        # One query to the query service, credentials escaped in the body and
        # masked in the debug line.
        [req] = self.sim.requests()
        self.assertEqual((req["path"], req["operation"]), ("/bb/ws/ZepQuery", "getByOrderID"))
        self.assertEqual(request_fields(req["body"]),
                         [("UserName", USER), ("Password", PASSWORD), ("OrderID", "QRVO0000000101")])
        self.assertIn("<Password>%s</Password>" % ESCAPED, req["body"])
        self.assertTrue(r.has(DEBUG, "API Server: https://%s/bb/ws/ZepQuery" % self.sim.host))
        [debug_request] = [m for m in r.messages if m.startswith("getByOrderID API Request: ")]
        # (the system-log line drops the body's final line break)
        self.assertEqual(debug_request, "getByOrderID API Request: " + req["body"].replace(ESCAPED, "*" * 11).rstrip("\n"))
        self.assertNotIn("ss&#43;w", debug_request)
        self.assertTrue(any(m.startswith("getByOrderID API Response: <?xml") for m in r.messages))

    def test_order_without_certificate_writes_page_only(self):
        self.new_order("QRVO0000000102", cert_days=None, metatag="", names=[("a.example.test", 1)])
        r = self.call("get", "QRVO0000000102", "192.0.2.11")
        self.assertEqual(summary(r)["ok"], "true")
        self.assertFalse(os.path.exists(self.inst.path("ssl", "192-0-2-11.pem")))
        self.assertNotIn("veltoria-verification", self.read("html", "index.html"))
        self.assertEqual(r.messages, [])

    def test_unwritable_certificate_fails_the_query(self):
        self.new_order("QRVO0000000103", cert_days=100)
        os.makedirs(self.inst.path("ssl", "192-0-2-12.pem"))  # a directory where the file should be
        with open(self.inst.path("html", "index.html"), "w") as f:
            f.write("old page")
        r = self.call("get", "QRVO0000000103", "192.0.2.12")
        s = summary(r)
        self.assertEqual((s["ok"], s["domain"], s["query-timestamp"]), ("false", "", "unset"))
        [line] = r.messages
        self.assertTrue(line.startswith("Error writing pem file: "), line)
        self.assertFalse(os.path.exists(self.inst.path("ssl", "192-0-2-12-ca.pem")))
        self.assertEqual(self.read("html", "index.html"), "old page")


class ChangeRequests(SoapTestBase):

    def test_order_san_entries_per_action_word(self):
        self.new_order("QRVO0000000201", cert_days=100, metatag="",
                       names=[("a.example.test", 3), ("c.example.test", 1), ("d.example.test", 3)])
        r = self.call("san", "QRVO0000000201", "n.example.test=ADDITION:wild", "c.example.test=CANCEL",
                      "d.example.test=DELETE", "a.example.test=none", "v.example.test=verify")
        s = summary(r)
        self.assertEqual(s["order-timestamp"], "set", r.err)
        self.assertRegex(s["metatag"], r'^<meta name="veltoria-verification" content="[0-9a-f]{32}">$')
        self.assertTrue(r.has(INFO, "Requesting certificate update"))
        [req] = self.sim.requests()
        self.assertEqual((req["path"], req["operation"]), ("/bb/ws/ZepOrder", "orderSAN"))
        fields = request_fields(req["body"])
        self.assertEqual(fields[:3], [("UserName", USER), ("Password", PASSWORD), ("OrderID", "QRVO0000000201")])
        entries = sorted(tuple(v for _, v in entry) for name, entry in fields[3:])
        self.assertEqual([name for name, _ in fields[3:]], ["SANEntry"] * 3)
        self.assertEqual(entries, [("c.example.test", "CANCEL", "false"), ("d.example.test", "DELETE", "false"),
                                   ("n.example.test", "ADDITION", "true")])
        names = {n["name"]: n["status"] for n in self.sim.order("QRVO0000000201")["names"]}
        self.assertEqual((names["n.example.test"], names["c.example.test"], names["d.example.test"]), (1, 8, 9))

    def test_verification_entries_and_failed_names(self):
        self.new_order("QRVO0000000202", cert_days=100, names=[("v.example.test", 1)])
        r = self.call("verify", "https", "QRVO0000000202", "v.example.test=verify", "n.example.test=ADDITION",
                      "c.example.test=CANCEL", "a.example.test=none")
        self.assertTrue(r.has(INFO, "Verifing domain control for 2 name(s)"))
        [req] = self.sim.requests()
        self.assertEqual(req["operation"], "urlVerification")
        fields = request_fields(req["body"])
        self.assertEqual(sorted(tuple(entry) for _, entry in fields[3:]),
                         [(("Name", "n.example.test"), ("Protocol", "https")),
                          (("Name", "v.example.test"), ("Protocol", "https"))])
        # Nothing serves the pages: each name comes back as a header error.
        warnings = [l.message for l in r.log if l.severity == WARNING]
        self.assertEqual(len(warnings), 2, r.messages)
        for w in warnings:
            self.assertRegex(w, r"^urlVerification SOAP Error: \[ [nv]\.example\.test \] .+ \( -?\d+ \)$")
        self.assertEqual(summary(r)["order-timestamp"], "unset")

    def test_issue_and_renew(self):
        self.new_order("QRVO0000000203", cert_days=20, names=[("a.example.test", 2)])
        for op, operation in (("issue", "issueOrder"), ("renew", "issueRenewal")):
            r = self.call(op, "QRVO0000000203")
            self.assertEqual(summary(r)["ok"], "true", r.messages + [r.err])
            self.assertEqual(r.messages, [])
        reqs = self.sim.requests()
        self.assertEqual([(q["path"], q["operation"]) for q in reqs],
                         [("/bb/ws/ZepOrder", "issueOrder"), ("/bb/ws/ZepOrder", "issueRenewal")])
        for q in reqs:
            self.assertEqual(request_fields(q["body"]),
                             [("UserName", USER), ("Password", PASSWORD), ("OrderID", "QRVO0000000203")])

    def test_order_ov_request_carries_the_configuration(self):
        r = self.call("ov", "www.example.test.", "admin@example.test", "-----BEGIN CERTIFICATE REQUEST-----\nnot a CSR\n")
        [req] = self.sim.requests()
        self.assertEqual((req["path"], req["operation"]), ("/bb/ws/ZepOrder", "orderOV"))
        fields = request_fields(req["body"])
        self.assertEqual([name for name, _ in fields], ["Config", "Hostname", "ApproverEmail", "CSR"])
        config = fields[0][1]
        self.assertEqual(config[:3], [("UserName", USER), ("Password", PASSWORD), ("Environment", "testing")])
        self.assertEqual([name for name, _ in config[3:]], ["Organization", "Contact"])
        self.assertEqual(len(config[3][1]), 10)
        self.assertEqual([name for name, _ in config[4][1]], ["FirstName", "LastName", "Phone", "Email"])
        self.assertEqual(fields[1:3], [("Hostname", "www.example.test."), ("ApproverEmail", "admin@example.test")])
        # The simulator refuses the request's CSR: a header error of the order header.
        self.assertEqual(summary(r)["ok"], "false")
        [warning] = r.messages
        self.assertRegex(warning, r"^orderOV SOAP Error: \[ CSR \] .+ \( -4003 \)$")


class ExchangeFailures(SoapTestBase):
    """Each failure: the exact report, the empty response, nothing written."""

    ORDER = "QRVO0000000301"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sim.create_order(cls.ORDER, "www.example.test", names=[("a.example.test", 3)], cert_days=100)

    def query(self, *args, env=None):
        r = self.call(*args, "get", self.ORDER, "192.0.2.20", env=env)
        if r.code == 0:
            s = summary(r)
            self.assertEqual((s["ok"], s["query-timestamp"], s["names"] if "names" in s else []),
                             ("false", "unset", []))
            self.assertFalse(os.path.exists(self.inst.path("ssl", "192-0-2-20.pem")))
            self.assertFalse(os.path.exists(self.inst.path("html", "index.html")))
        return r

    def assert_stderr(self, r, prefix):
        lines = stderr_lines(r)
        self.assertEqual(len(lines), 1, r.err)
        self.assertTrue(lines[0].startswith(prefix), lines[0])
        self.assertRegex(r.err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d getByOrderID ")
        self.assertEqual(r.messages, [])  # neither the system log nor a warning

    def test_missing_template_posts_an_empty_body(self):
        os.remove(self.inst.path("lib", "soap", "getByOrderID.xml"))
        r = self.query()
        [req] = self.sim.requests()
        self.assertEqual(req["body"], "")
        [warning] = r.messages
        self.assertRegex(warning, r"^getByOrderID SOAP Error: .+ \( soapenv:(Server|Client) \)$")

    def test_template_that_does_not_parse_stops_the_process(self):
        with open(self.inst.path("lib", "soap", "getByOrderID.xml"), "w") as f:
            f.write("<a>{{#OrderID}}</a>")
        r = self.query()
        self.assertNotEqual(r.code, 0)
        self.assertIn("getByOrderID", r.err)
        self.assertIn('Unclosed section "OrderID"', r.err)
        self.assertEqual(self.sim.requests(), [])

    def test_template_naming_an_unknown_field(self):
        with open(self.inst.path("lib", "soap", "getByOrderID.xml"), "a") as f:
            f.write("<!-- {{OrderNumber}} -->")
        r = self.query()
        self.assertEqual(r.messages,
                         ['getByOrderID Template Error: template getByOrderID: no field "OrderNumber" in its data'])
        self.assertEqual(self.sim.requests(), [])
        self.assertEqual(r.err, "")

    def test_post_failures(self):
        cases = [
            ("unknown environment", {"RZ_ENVIRONMENT": "demo"}, None,
             'getByOrderID HTTP POST Error: no address for the service ZepQuery in the environment "demo"'),
            ("environment without host", {"RZ_ENVIRONMENT": "staging"}, None,
             'getByOrderID HTTP POST Error: no address for the service ZepQuery in the environment "staging"'),
            ("connection refused", {}, "127.0.0.1:1",
             "getByOrderID HTTP POST Error: POST https://127.0.0.1:1/bb/ws/ZepQuery: "),
            ("wrong CA", {"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"}, None,
             "getByOrderID HTTP POST Error: POST https://%s/bb/ws/ZepQuery: " % self.sim.host),
        ]
        for name, env, host, prefix in cases:
            with self.subTest(name):
                self.inst.write_settings(testing_host=host or self.sim.host)
                r = self.query(env=env)
                self.assert_stderr(r, prefix)
        self.assertEqual(self.sim.requests(), [])

    def test_wrong_ca_names_the_certificate_problem(self):
        r = self.query(env={"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"})
        self.assertRegex(r.err, "(?i)certificate")

    def test_undecodable_answers(self):
        cases = [
            ("empty-date", {}, "OrderDeactivatedDate"),
            ("empty-number", {"element": "SuccessCode"}, "SuccessCode"),
            ("latin1", {}, "ISO-8859-1"),
            ("malformed", {}, ""),
            ("http500", {}, "no Body element in the answer (root element html) (HTTP status 500)"),
            ("oversized", {"bytes": 17 << 20}, "answer larger than 16777216 bytes"),
        ]
        for kind, extra, detail in cases:
            with self.subTest(kind):
                self.sim.inject("getByOrderID", kind, **extra)
                r = self.query()
                self.assert_stderr(r, "getByOrderID XML Error: ")
                self.assertIn(detail, r.err)

    def test_fault_with_status_500(self):
        self.sim.inject("getByOrderID", "fault", faultcode="soapenv:Server", faultstring="Order store offline")
        r = self.query()
        self.assertEqual(r.messages, ["getByOrderID SOAP Error: Order store offline ( soapenv:Server )"])
        self.assertEqual(r.err, "")

    def test_bad_credentials_fault(self):
        r = self.query(env={"RZ_PASSWORD": "wrong"})
        [warning] = r.messages
        self.assertRegex(warning, r"^getByOrderID SOAP Error: .+ \( soapenv:Server \)$")

    def test_header_errors_of_the_examined_header(self):
        errors = [(-4031, "OrderID", "Issuing failed"), (-2, "", "Second problem")]
        self.sim.inject("issueOrder", "header-error", errors=errors)
        r = self.call("issue", self.ORDER)
        self.assertEqual(summary(r)["ok"], "false")
        self.assertEqual(summary(r)["errors"], "0")
        self.assertEqual([(l.severity, l.message) for l in r.log],
                         [(WARNING, "issueOrder SOAP Error: [ OrderID ] Issuing failed ( -4031 )"),
                          (WARNING, "issueOrder SOAP Error: [  ] Second problem ( -2 )")])
        self.sim.inject("getByOrderID", "query-header-error", errors=[(-4001, "OrderID", "Order not found")])
        r = self.query()
        self.assertEqual(r.messages, ["getByOrderID SOAP Error: [ OrderID ] Order not found ( -4001 )"])

    def test_header_errors_elsewhere_or_unstamped_pass(self):
        self.sim.inject("issueOrder", "query-header-error", errors=[(-4031, "OrderID", "not examined")])
        r = self.call("issue", self.ORDER)
        self.assertEqual((summary(r)["ok"], summary(r)["errors"]), ("true", "1"), r.messages)
        self.sim.inject("getByOrderID", "header-error", errors=[(-4001, "OrderID", "not examined")])
        r = self.call("get", self.ORDER, "192.0.2.20")
        self.assertEqual(summary(r)["ok"], "true", r.messages)
        self.sim.inject("getByOrderID", "errors-no-timestamp", errors=[(-4001, "OrderID", "no stamp")])
        r = self.call("get", self.ORDER, "192.0.2.20")
        s = summary(r)
        self.assertEqual((s["ok"], s["query-timestamp"], s["errors"]), ("true", "unset", "1"), r.messages)
        self.assertEqual(r.messages, [])


if __name__ == "__main__":
    unittest.main()
