"""The order-service client as the program uses it: reconciliation runs of
the installed binary against the simulator, with a stored configuration for
the testing environment. The order query and its files, every way the first
exchange of a run can fail, and the change requests the service receives.
The initial order has its own tests (test_initiate)."""

import os
import re
import shutil
import stat
import tempfile
import unittest
from dataclasses import dataclass

from harness import CONSOLE_RE, E2ETest
from harness import config
from harness.ordersim import request_fields
from harness.orderrun import IP, ORDER_ID, OrderRun, SimulatorTest
from harness.websites import refused_port

ERROR, WARNING, INFO, DEBUG = 3, 4, 6, 7
USER = "rz-user"
PASSWORD = "p&ss+w<rd"
ESCAPED = "p&amp;ss&#43;w&lt;rd"
MASK = "*" * 11
TOKEN = "0123456789abcdef0123456789abcdef"
META = '<meta name="veltoria-verification" content="%s">' % TOKEN
ORDER = "QRVO0000000101"
ADDRESS, STEM = "192.0.2.10", "192-0-2-10"
RETRIEVING = "Retrieving details for order " + ORDER
FAILED = "Error while retrieving order details"
WORKFLOW = "The current certificate does not need any updates"
NOTHING_SEEN = "Deletion delay kept as it is, as the source listed no website"
NOTHING_SEEN_STATUS = 1


def stderr_lines(result):
    """Standard-error lines; each must carry the date and time, which go."""
    out = []
    for line in result.err.splitlines():
        m = CONSOLE_RE.match(line)
        out.append(m.group(1) if m else "UNSTAMPED " + line)
    return out


def configure(inst, host, environment="testing"):
    inst.write_settings(testing_host=host)
    config.write_config(inst, config.record(UserName=USER, Password=PASSWORD, Environment=environment))


class SoapRun(SimulatorTest):
    """One simulator for the class; per test a fresh installation configured
    for the testing environment, whose host is the simulator."""

    credentials = (USER, PASSWORD)

    @classmethod
    def prepare(cls, sim):
        sim.create_order(ORDER, "www.example.test", names=[], cert_days=100, metatag=TOKEN)

    def setUp(self):
        super().setUp()
        configure(self.inst, self.sim.host)
        self.sites = os.path.join(self.tmp, "sites.txt")
        open(self.sites, "w").close()

    def run_order(self, *extra, order_id=ORDER, env=None):
        """A run over an empty list of websites: the order query and the
        workflow with nothing to change. Having seen no website, a run that
        gets that far keeps the deletion delay and ends with status 1."""
        return self.run_tool(*extra, "-source", "text", "-file", self.sites, "-orderid", order_id,
                             "-ip", ADDRESS, env=env)

    def read(self, *parts):
        with open(self.inst.path(*parts)) as f:
            return f.read()

    def edit(self, *parts, text, mode="w"):
        with open(self.inst.path(*parts), mode) as f:
            f.write(text)

    def written(self):
        """The regular files in ssl/ and html/."""
        return sorted(os.path.join(d, name) for d in ("ssl", "html") for name in os.listdir(self.inst.path(d))
                      if os.path.isfile(self.inst.path(d, name)))

    def fresh(self):
        """A new installation for the next case of a table."""
        self.doCleanups()
        self.setUp()

    def assertMatches(self, actual, expected):
        """Lines equal to the texts, or matching the patterns, of `expected`."""
        self.assertEqual(len(actual), len(expected), actual)
        for a, e in zip(actual, expected):
            if isinstance(e, re.Pattern):
                self.assertTrue(e.fullmatch(a), "%r does not match %r" % (a, e.pattern))
            else:
                self.assertEqual(a, e)


class OrderQuery(SoapRun):

    def test_full_query_writes_certificate_chain_and_page(self):
        order_id = "QRVO0000000102"
        self.sim.create_order(order_id, "www.example.test", names=[("a.example.test", 3)], cert_days=200,
                              metatag=TOKEN)
        order = self.sim.order(order_id)
        # The password twice in the body: every occurrence is masked.
        self.edit("lib", "soap", "getByOrderID.xml", text="<!-- {{Password}} -->\n", mode="a")
        old_mask = os.umask(0o022)
        try:
            r = self.run_order("-v", order_id=order_id)
        finally:
            os.umask(old_mask)
        self.assertEqual(r.code, NOTHING_SEEN_STATUS, r.err)
        self.assertEqual(r.err, "")

        with open(self.inst.path("ssl", STEM + ".pem"), "rb") as f:
            self.assertEqual(f.read(), order["certificate"].encode())
        with open(self.inst.path("ssl", STEM + "-ca.pem"), "rb") as f:
            self.assertEqual(f.read(), "".join(order["chain"]).encode())
        self.assertEqual(len(order["chain"]), 2)
        for path in ("ssl/%s.pem" % STEM, "ssl/%s-ca.pem" % STEM, "html/index.html"):
            self.assertEqual(stat.S_IMODE(os.stat(self.inst.path(path)).st_mode), 0o644, path)
        page = self.read("html", "index.html")
        self.assertIn(META, page[page.index("<head>"):page.index("</head>")])

        # One query to the query service, the credentials escaped in the body.
        [req] = self.sim.requests()
        self.assertEqual((req["path"], req["operation"]), ("/bb/ws/ZepQuery", "getByOrderID"))
        self.assertEqual(request_fields(req["body"]),
                         [("UserName", USER), ("Password", PASSWORD), ("OrderID", order_id)])
        self.assertEqual(req["body"].count(ESCAPED), 2)

        # The debug lines, with the password masked wherever it stands.
        self.assertTrue(r.has(DEBUG, "API Server: https://%s/bb/ws/ZepQuery" % self.sim.host), r.messages)
        [request_line] = [m for m in r.messages if m.startswith("getByOrderID API Request: ")]
        # (the system-log line drops the body's final line break; those
        # within are shown escaped, so that the message stays one line)
        shown = req["body"].replace(ESCAPED, MASK).rstrip("\n")
        for c, escaped in (("\t", "\\t"), ("\r", "\\r"), ("\n", "\\n")):
            shown = shown.replace(c, escaped)
        self.assertEqual(request_line, "getByOrderID API Request: " + shown)
        self.assertEqual(request_line.count(MASK), 2)
        [response_line] = [m for m in r.messages if m.startswith("getByOrderID API Response: ")]
        self.assertIn(order["certificate"].splitlines()[1], response_line)
        self.assertIn("getByOrderID API Request: ", r.out)
        for text in (r.out, "\n".join(r.messages)):
            self.assertNotIn("ss&#43;w", text)
            self.assertNotIn("ss+w", text)

    def test_order_without_certificate_writes_page_only(self):
        order_id = "QRVO0000000103"
        self.sim.create_order(order_id, "www.example.test", names=[], cert_days=None, metatag="")
        r = self.run_order(order_id=order_id)
        self.assertEqual(r.code, NOTHING_SEEN_STATUS, r.err)
        self.assertEqual(self.written(), ["html/index.html"])
        page = self.read("html", "index.html")
        self.assertNotIn("veltoria-verification", page)
        self.assertIn("<head>\n<meta charset=\"utf-8\">\n\n<title>", page)

    def test_answers_and_page_failures_that_let_the_run_go_on(self):
        page_template = ("lib", "html", "index.html")
        everything = ["html/index.html", "ssl/%s-ca.pem" % STEM, "ssl/%s.pem" % STEM]
        # name: (preparation, injection, lines after the query's own, files written)
        cases = {
            # (the scripted answer is a bare header: no certificate, no tag)
            "errors under the header not examined": (
                None, ("header-error", {"errors": [(-4001, "OrderID", "not examined")]}), [], ["html/index.html"]),
            "errors without a time stamp": (
                None, ("errors-no-timestamp", {"errors": [(-4001, "OrderID", "no stamp")]}), [], everything),
            "page template missing": (lambda t: os.remove(t.inst.path(*page_template)), None, [], everything),
            "page template fails": (
                lambda t: t.edit(*page_template, text="{{Other}}{{{MetaTag}}}"), None,
                ['Error executing template: template indexHtml: no field "Other" in its data'], everything[1:]),
            "page not writable": (
                lambda t: os.mkdir(t.inst.path("html", "index.html")), None,
                ["Error writing file: write ../html/index.html: Is a directory"], everything[1:]),
        }
        for i, (name, (prepare, inject, lines, files)) in enumerate(cases.items()):
            with self.subTest(name):
                if i:
                    self.fresh()
                if prepare:
                    prepare(self)
                if inject:
                    self.sim.inject("getByOrderID", inject[0], **inject[1])
                r = self.run_order()
                self.assertEqual((r.code, r.err), (NOTHING_SEEN_STATUS, ""))
                messages = [m for m in r.messages if m != NOTHING_SEEN]
                at = messages.index(RETRIEVING) + 1
                self.assertMatches(messages[at:at + len(lines) + 1], lines + [WORKFLOW])
                self.assertEqual([l.message for l in r.log if l.severity <= WARNING], [NOTHING_SEEN])
                self.assertEqual(self.written(), files)
                if name == "page template missing":
                    self.assertEqual(self.read("html", "index.html"), "")


@dataclass
class Failure:
    prepare: object = None      # callable(test) that breaks something
    inject: tuple = None        # (kind, extra) for the query's answer
    env: dict = None
    lines: tuple = ()           # what the run logs after its "Retrieving" line, before its own error
    err: object = None          # the standard-error line before the run's own error
    sent: bool = True           # the query reached the service
    body: str = None            # what it received, where that matters
    files: tuple = ()           # regular files in ssl/ and html/ afterwards
    stops: bool = False         # the process stops in the exchange, without the run's error
    ending: str = FAILED        # the run's own error


class FailedQuery(SoapRun):

    def test_each_failure_ends_the_run(self):
        """Each way the run's first exchange, or the files it writes, fail:
        the exact report, then the run's own error and exit status 1."""
        refused = refused_port()
        # A "libcurl" the loader finds first that is another library.
        broken = tempfile.mkdtemp(prefix="rz-libcurl-")
        # Kept past fresh(), which cleans up after each case.
        self.addClassCleanup(shutil.rmtree, broken, True)
        shutil.copy("/lib/x86_64-linux-gnu/libz.so.1", os.path.join(broken, "libcurl.so.4"))
        template = ("lib", "soap", "getByOrderID.xml")
        pems = ("ssl/%s-ca.pem" % STEM, "ssl/%s.pem" % STEM)
        no_env = ('getByOrderID HTTP POST Error: no address for the service ZepQuery in the environment "demo" '
                  '(not one of production, testing, staging: run with -configure)')
        no_host = ('getByOrderID HTTP POST Error: no address for the service ZepQuery in the environment "staging": '
                   'set staging_host = host or host:port in ../etc/reruzavazad.conf')
        cases = {
            "template missing": Failure(
                prepare=lambda t: os.remove(t.inst.path(*template)), sent=False,
                lines=["getByOrderID Template Error: open ../lib/soap/getByOrderID.xml: No such file or directory"]),
            "template does not parse": Failure(
                prepare=lambda t: t.edit(*template, text="<a>{{#OrderID}}</a>"),
                err='template getByOrderID: Unclosed section "OrderID" at 3', sent=False, stops=True),
            "template execution error": Failure(
                prepare=lambda t: t.edit(*template, text="<!-- {{OrderNumber}} -->", mode="a"), sent=False,
                lines=['getByOrderID Template Error: template getByOrderID: no field "OrderNumber" in its data']),
            "unknown environment": Failure(
                prepare=lambda t: configure(t.inst, t.sim.host, "demo"), err=no_env, sent=False),
            "environment without host": Failure(
                prepare=lambda t: configure(t.inst, t.sim.host, "staging"), err=no_host, sent=False),
            "connection refused": Failure(
                prepare=lambda t: configure(t.inst, "127.0.0.1:%d" % refused), sent=False,
                err=re.compile(r"getByOrderID HTTP POST Error: POST https://127\.0\.0\.1:%d/bb/ws/ZepQuery: "
                               r"Failed to connect to 127\.0\.0\.1 port %d after \d+ ms: Couldn't connect to server"
                               % (refused, refused))),
            "libcurl that is another library": Failure(
                env={"LD_LIBRARY_PATH": broken}, sent=False,
                err=re.compile(r"getByOrderID HTTP POST Error: POST https://%s/bb/ws/ZepQuery: libcurl\.so\.4 lacks "
                               r"curl_global_init: .*undefined symbol: curl_global_init$" % re.escape(self.sim.host))),
            "wrong CA": Failure(
                env={"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"}, sent=False,
                err="getByOrderID HTTP POST Error: POST https://%s/bb/ws/ZepQuery: SSL certificate problem: "
                    "unable to get local issuer certificate" % self.sim.host),
            "fault with HTTP status 500": Failure(
                inject=("fault", {"faultcode": "soapenv:Server", "faultstring": "Order store offline"}),
                lines=["getByOrderID SOAP Error: Order store offline ( soapenv:Server )"]),
            "errors under the examined header": Failure(
                inject=("query-header-error", {"errors": [(-4001, "OrderID", "Order not found"),
                                                          (-2, "", "Second problem")]}),
                lines=["getByOrderID SOAP Error: [ OrderID ] Order not found ( -4001 )",
                       "getByOrderID SOAP Error: [  ] Second problem ( -2 )"]),
            "empty OrderDeactivatedDate": Failure(
                inject=("empty-date", {}), err='getByOrderID XML Error: element OrderDeactivatedDate: invalid RFC 3339 time ""'),
            "latin1 declared": Failure(
                inject=("latin1", {}),
                err='getByOrderID XML Error: unsupported character set "ISO-8859-1" (only UTF-8)'),
            "HTML error page": Failure(
                inject=("http500", {}),
                err="getByOrderID XML Error: no Body element in the answer (root element html) (HTTP status 500)"),
            "oversized answer": Failure(
                inject=("oversized", {"bytes": 17 << 20}),
                err=re.compile(r"getByOrderID XML Error: .+ \(answer larger than 16777216 bytes, cut off\)")),
            # The run's own error names the cause too, also under -q.
            ".pem not writable": Failure(
                prepare=lambda t: os.mkdir(t.inst.path("ssl", STEM + ".pem")),
                lines=["Error writing pem file: write ../ssl/%s.pem: Is a directory" % STEM],
                ending=FAILED + ": Error writing pem file: write ../ssl/%s.pem: Is a directory" % STEM),
            "-ca.pem not writable": Failure(
                prepare=lambda t: os.mkdir(t.inst.path("ssl", STEM + "-ca.pem")),
                lines=["Error writing CA pem file: write ../ssl/%s-ca.pem: Is a directory" % STEM], files=pems[1:],
                ending=FAILED + ": Error writing CA pem file: write ../ssl/%s-ca.pem: Is a directory" % STEM),
            "page template does not parse": Failure(
                prepare=lambda t: t.edit("lib", "html", "index.html", text="<head>{{#MetaTag}}</head>"),
                err='template indexHtml: Unclosed section "MetaTag" at 6', files=pems, stops=True),
        }
        for i, (name, case) in enumerate(cases.items()):
            with self.subTest(name):
                if i:
                    self.fresh()
                if case.prepare:
                    case.prepare(self)
                if case.inject:
                    self.sim.inject("getByOrderID", case.inject[0], **case.inject[1])
                r = self.run_order("-q", env=case.env)
                self.assertEqual(r.code, 1, r.err)
                ending = [] if case.stops else [case.ending]
                at = r.messages.index(RETRIEVING) + 1
                self.assertMatches(r.messages[at:], list(case.lines) + ending)
                self.assertMatches(stderr_lines(r), ([case.err] if case.err else []) + ending)
                sent = self.sim.requests()
                self.assertEqual(len(sent), int(case.sent))
                if case.body is not None:
                    self.assertEqual(sent[0]["body"], case.body)
                self.assertEqual(self.written(), list(case.files))


class ChangeRequests(E2ETest):
    """The requests the service receives from reconciliation runs: each
    carries the stored credentials and the order, and the entries follow the
    action words of the names."""

    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)
        self.r.sim.set_credentials(USER, PASSWORD)
        configure(self.inst, self.r.sim.host)

    def collect(self, into, order_id=ORDER_ID):
        for q in self.r.sim.requests():
            into.append(q)
            self.assertEqual(q["path"], "/bb/ws/ZepQuery" if q["operation"] == "getByOrderID" else "/bb/ws/ZepOrder")
            self.assertEqual(request_fields(q["body"])[:3],
                             [("UserName", USER), ("Password", PASSWORD), ("OrderID", order_id)])
            self.assertEqual(q["body"].count("<Password>%s</Password>" % ESCAPED), 1, q["operation"])

    def test_entries_per_action_word_and_fields_of_every_request(self):
        r = self.r
        seen = []
        # wait.test waits on verification, done.test is issued; shop.test and
        # the wildcard's wild.test are new.
        r.order(names=[("wait.test", 1), ("done.test", 3)], cert_days=200)
        r.website("shop.test", r.leaf(["shop.test", "*.wild.test", "wait.test", "done.test"]))
        for name in ("wild.test", "wait.test", "done.test"):
            r.sim.dns_record(name, a=[IP])
        # Over https nothing serves the page: each name fails verification.
        r.sim.set_verify_ports(https=refused_port())
        first = r.run(["shop.test"], "-https")
        self.assertEqual(first.code, 0, first.err)
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "urlVerification"])
        self.assertEqual(sorted(r.san_entries()), [("shop.test", "ADDITION", "false"), ("wild.test", "ADDITION", "true")])
        self.assertEqual(sorted(r.san_entries("urlVerification")),
                         [("shop.test", "https", None), ("wait.test", "https", None), ("wild.test", "https", None)])
        self.assertTrue(first.has(INFO, "Verifing domain control for 3 name(s)"))
        warnings = [l.message for l in first.log if l.severity == WARNING]
        self.assertEqual(len(warnings), 3, first.messages)
        for w in warnings:
            self.assertRegex(w, r"^urlVerification SOAP Error: \[ (shop|wait|wild)\.test \] .+ \( -?\d+ \)$")
        self.collect(seen)

        # Now all three wait on verification: nothing to add, three to verify
        # over http, and the issuance that follows is refused.
        r.sim.inject("issueOrder", "header-error", errors=[(-4031, "OrderID", "Issuing failed"), (-2, "", "Second problem")])
        second = r.run(["shop.test"])
        self.assertEqual(second.code, 1)
        self.assertTrue(second.has(INFO, WORKFLOW))
        self.assertEqual(r.operations(), ["getByOrderID", "urlVerification", "issueOrder"])
        self.assertEqual(sorted(r.san_entries("urlVerification")),
                         [("shop.test", "http", None), ("wait.test", "http", None), ("wild.test", "http", None)])
        self.assertEqual([(l.severity, l.message) for l in second.log if l.severity <= WARNING],
                         [(WARNING, "issueOrder SOAP Error: [ OrderID ] Issuing failed ( -4031 )"),
                          (WARNING, "issueOrder SOAP Error: [  ] Second problem ( -2 )"),
                          (ERROR, "Error while requesting a re-issue of the certificate")])
        self.collect(seen)

        renewal_order = "QRVO0000000002"
        r.order(renewal_order, cert_days=20)
        # Another order's certificate is of another key: without a key file
        # in ssl/ it could not replace the first order's.
        for suffix in (".pem", "-ca.pem"):
            os.remove(self.inst.path("ssl", "127-0-0-1" + suffix))
        third = r.run([], order_id=renewal_order)
        # The renewal is asked for all the same; a run without websites ends with 1.
        self.assertEqual(third.code, 1, third.err)
        self.assertEqual(r.operations(), ["getByOrderID", "issueRenewal", "getByOrderID"])
        self.collect(seen, renewal_order)

        # Requests without entries carry the three fields and nothing else.
        for q in seen:
            if q["operation"] in ("getByOrderID", "issueOrder", "issueRenewal"):
                self.assertEqual(len(request_fields(q["body"])), 3, q["operation"])
        self.assertEqual({q["operation"] for q in seen},
                         {"getByOrderID", "orderSAN", "urlVerification", "issueOrder", "issueRenewal"})


if __name__ == "__main__":
    unittest.main()
