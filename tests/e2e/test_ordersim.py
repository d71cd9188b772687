"""The order-service simulator against the wire contract and its scripting API."""

import http.server
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.ordersim import OrderSim  # noqa: E402

RFC3339_MS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
META = re.compile(r'^<meta name="veltoria-verification" content="[0-9a-f]{32}">$')

ENVELOPE = """<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:zep="urn:corvane:zep:1">
  <soapenv:Body><zep:{op}><Request>{fields}</Request></zep:{op}></soapenv:Body>
</soapenv:Envelope>"""


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def request_body(op, order_id, user="demo", password="demo", entries=()):
    fields = "<UserName>%s</UserName><Password>%s</Password><OrderID>%s</OrderID>" % (
        esc(user), esc(password), esc(order_id))
    for entry in entries:
        fields += "<SANEntry>%s</SANEntry>" % "".join("<%s>%s</%s>" % (k, esc(v), k) for k, v in entry)
    return ENVELOPE.format(op=op, fields=fields)


def local(tag):
    return tag.rsplit("}", 1)[-1]


def find(node, *path):
    """First element reached by local names, at any depth for the first step."""
    for el in node.iter():
        if local(el.tag) == path[0]:
            if len(path) == 1:
                return el
            found = find_children(el, path[1:])
            if found is not None:
                return found
    return None


def find_children(node, path):
    for child in node:
        if local(child.tag) == path[0]:
            return child if len(path) == 1 else find_children(child, path[1:])
    return None


def findall(node, name):
    return [el for el in node.iter() if local(el.tag) == name]


def errors_of(root):
    return [(int(find(e, "ErrorCode").text), find(e, "ErrorField").text or "", find(e, "ErrorMessage").text)
            for e in findall(root, "Error")]


class SimCase(unittest.TestCase):
    """One simulator for the whole class; tests use their own order ids."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.sim = OrderSim(os.path.join(cls.tmp.name, "state"))
        cls.ctx = ssl.create_default_context(cafile=cls.sim.ca_bundle)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        cls.tmp.cleanup()

    def post(self, service, body, content_type="text/xml"):
        """(status, raw body, parsed root or None)."""
        req = urllib.request.Request("https://%s/bb/ws/%s" % (self.sim.host, service), data=body.encode(),
                                     method="POST", headers={"Content-Type": content_type})
        try:
            with urllib.request.urlopen(req, context=self.ctx, timeout=30) as resp:
                status, raw = resp.status, resp.read()
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read()
        try:
            root = ET.fromstring(raw)
        except ET.ParseError:
            root = None
        return status, raw, root

    def call(self, op, order_id, **kw):
        service = "ZepQuery" if op == "getByOrderID" else "ZepOrder"
        status, raw, root = self.post(service, request_body(op, order_id, **kw))
        self.assertIsNotNone(root, raw[:500])
        return status, root

    def statuses(self, order_id):
        return {n["name"]: n["status"] for n in self.sim.order(order_id)["names"]}

    def assert_ok_header(self, root, header="OrderResponseHeader"):
        h = find(root, "Response", header)
        self.assertIsNotNone(h)
        self.assertEqual(errors_of(h), [])
        self.assertEqual(find(h, "SuccessCode").text, "0")
        self.assertRegex(find(h, "Timestamp").text, RFC3339_MS)


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, text=True, check=False)


def san_names(pem):
    out = openssl("x509", "-noout", "-ext", "subjectAltName", data=pem).stdout
    return re.findall(r"DNS:([^,\s]+)", out)


class OrderQueryTest(SimCase):
    def test_order_with_certificate_is_reported_and_verifies(self):
        self.sim.create_order("QRVO1000000001", "main.example.test",
                              [("a.example.test", 3), ("b.example.test", 1), ("c.example.test", 9)],
                              cert_days=100)
        status, root = self.call("getByOrderID", "QRVO1000000001")
        self.assertEqual(status, 200)
        self.assert_ok_header(root, "QueryResponseHeader")
        self.assertIsNone(find(root, "OrderResponseHeader"))
        info = find(root, "OrderDetail", "OrderInfo")
        self.assertEqual(find(info, "OrderID").text, "QRVO1000000001")
        self.assertEqual(find(info, "DomainName").text, "main.example.test")
        self.assertRegex(find(info, "OrderDate").text, RFC3339_MS)
        details = {find(d, "VeltoOVSAN").text: int(find(d, "VeltoOVSANStatus").text)
                   for d in findall(root, "VeltoOVSANDetail")}
        self.assertEqual(details, {"a.example.test": 3, "b.example.test": 1, "c.example.test": 9})
        self.assertRegex(find(root, "VeltoOVSANInfo", "MetaTag").text, META)

        mgmt = self.sim.order("QRVO1000000001")
        end = find(root, "CertificateInfo", "EndDate").text
        self.assertEqual(end, mgmt["EndDate"])
        self.assertRegex(end, RFC3339_MS)
        cert = find(root, "Fulfillment", "ServerCertificate", "X509Cert").text
        self.assertEqual(cert, mgmt["certificate"])
        self.assertEqual(san_names(cert), ["main.example.test", "a.example.test"])
        types = [find(c, "CACertType").text for c in findall(root, "CACertificate")]
        chain = [find(c, "CACert").text for c in findall(root, "CACertificate")]
        self.assertEqual(len(types), 2)
        self.assertEqual(chain, mgmt["chain"])
        with tempfile.TemporaryDirectory() as d:
            for name, text in (("cert.pem", cert), ("chain.pem", "".join(chain))):
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
            result = openssl("verify", "-CAfile", self.sim.ca_bundle, "-untrusted",
                             os.path.join(d, "chain.pem"), os.path.join(d, "cert.pem"))
            self.assertEqual(result.returncode, 0, result.stderr)
            # The key the simulator keeps belongs to the certificate.
            with open(os.path.join(d, "key.pem"), "w") as f:
                f.write(mgmt["key"])
            pub_key = openssl("pkey", "-in", os.path.join(d, "key.pem"), "-pubout").stdout
            pub_cert = openssl("x509", "-noout", "-pubkey", data=cert).stdout
            self.assertEqual(pub_key, pub_cert)

    def test_order_without_certificate_and_expired_certificate(self):
        self.sim.create_order("QRVO1000000002", "none.example.test")
        _, root = self.call("getByOrderID", "QRVO1000000002")
        self.assertIsNone(find(root, "CertificateInfo"))
        self.assertIsNone(find(root, "Fulfillment"))

        before = time.time()
        self.sim.create_order("QRVO1000000003", "old.example.test", cert_days=-1.5)
        _, root = self.call("getByOrderID", "QRVO1000000003")
        end = find(root, "CertificateInfo", "EndDate").text
        end_ts = time.mktime(time.strptime(end[:19], "%Y-%m-%dT%H:%M:%S"))  # offset is that of local time
        self.assertAlmostEqual(end_ts, before - 1.5 * 86400, delta=5)
        self.assertEqual(find(root, "CertificateInfo", "CertificateStatus").text, "2")

    def test_curl_with_the_ca_bundle_gets_the_answer(self):
        self.sim.create_order("QRVO1000000004", "curl.example.test")
        for host in ("localhost", "127.0.0.1"):
            out = subprocess.run(
                ["curl", "-sS", "--cacert", self.sim.ca_bundle, "-H", "Content-Type: text/xml",
                 "--data-binary", request_body("getByOrderID", "QRVO1000000004"),
                 "https://%s:%d/bb/ws/ZepQuery" % (host, self.sim.https_port)],
                capture_output=True, text=True, check=False, env={**os.environ, "NO_PROXY": "*"})
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("<DomainName>curl.example.test</DomainName>", out.stdout)

    def test_unknown_order_and_credentials(self):
        status, root = self.call("getByOrderID", "QRVO9999999999")
        self.assertEqual(status, 200)
        header = find(root, "QueryResponseHeader")
        self.assertEqual(errors_of(header), [(-4001, "OrderID", "Order not found")])
        self.assertEqual(find(header, "SuccessCode").text, "-1")
        self.assertRegex(find(header, "Timestamp").text, RFC3339_MS)
        _, root = self.call("issueOrder", "QRVO9999999999")
        self.assertEqual(errors_of(find(root, "OrderResponseHeader")), [(-4001, "OrderID", "Order not found")])

        self.sim.create_order("QRVO1000000005", "cred.example.test")
        status, root = self.call("getByOrderID", "QRVO1000000005", password="wrong")
        self.assertEqual(status, 500)
        self.assertEqual(find(root, "Fault", "faultcode").text, "soapenv:Server")
        self.assertIn("Invalid credentials", find(root, "Fault", "faultstring").text)
        self.sim.set_credentials("api-user", "p&ss<+>'\"")
        try:
            status, _ = self.call("getByOrderID", "QRVO1000000005")
            self.assertEqual(status, 500)
            status, root = self.call("getByOrderID", "QRVO1000000005", user="api-user", password="p&ss<+>'\"")
            self.assertEqual(status, 200)
            self.assert_ok_header(root, "QueryResponseHeader")
        finally:
            self.sim.set_credentials("demo", "demo")


class ContractBreakingTest(SimCase):
    def test_requests_that_break_the_contract_get_a_clear_fault(self):
        self.sim.create_order("QRVO2000000001", "fault.example.test")
        good = request_body("getByOrderID", "QRVO2000000001")
        cases = [
            ("not xml", "ZepQuery", "this is <not xml", "not well-formed XML"),
            ("empty body", "ZepQuery", "", "not well-formed XML"),
            ("not an envelope", "ZepQuery", "<Foo/>", "not a SOAP Envelope"),
            ("unknown operation", "ZepOrder", request_body("dropOrder", "QRVO2000000001"), "unknown operation dropOrder"),
            ("query on order endpoint", "ZepOrder", good, "belongs to /bb/ws/ZepQuery"),
            ("order op on query endpoint", "ZepQuery", request_body("issueOrder", "QRVO2000000001"),
             "belongs to /bb/ws/ZepOrder"),
            ("missing OrderID", "ZepQuery", good.replace("<OrderID>QRVO2000000001</OrderID>", ""),
             "missing element OrderID"),
            ("misspelt field", "ZepQuery", good.replace("<OrderID>QRVO2000000001</OrderID>",
                                                         "<OrderId>QRVO2000000001</OrderId>"),
             "unexpected element OrderId"),
            ("no Request", "ZepQuery", ENVELOPE.format(op="getByOrderID", fields="").replace(
                "<Request></Request>", ""), "exactly one Request"),
            ("bad Wildcard", "ZepOrder", request_body("orderSAN", "QRVO2000000001", entries=[
                [("Name", "x.example.test"), ("Operation", "ADDITION"), ("Wildcard", "yes")]]),
             "Wildcard must be true or false"),
            ("SANEntry without Operation", "ZepOrder", request_body("orderSAN", "QRVO2000000001", entries=[
                [("Name", "x.example.test"), ("Wildcard", "false")]]), "missing element Operation"),
            ("bad Protocol", "ZepOrder", request_body("urlVerification", "QRVO2000000001", entries=[
                [("Name", "x.example.test"), ("Protocol", "ftp")]]), "Protocol must be http or https"),
        ]
        for label, service, body, expected in cases:
            with self.subTest(label):
                status, raw, root = self.post(service, body)
                self.assertEqual(status, 500, raw)
                self.assertIsNotNone(root)
                self.assertEqual(find(root, "Fault", "faultcode").text, "soapenv:Server")
                self.assertIn(expected, find(root, "Fault", "faultstring").text)
        status, raw, _ = self.post("ZepQuery", good, content_type="application/json")
        self.assertEqual(status, 500)
        self.assertIn(b"Content-Type must be text/xml", raw)
        self.assertEqual(self.statuses("QRVO2000000001"), {})
        # Still serving.
        status, root = self.call("getByOrderID", "QRVO2000000001")
        self.assertEqual(status, 200)


class OrderSanTest(SimCase):
    def san(self, order_id, *entries):
        return self.call("orderSAN", order_id, entries=[
            [("Name", n), ("Operation", op), ("Wildcard", "true" if wc else "false")] for n, op, wc in entries])

    def test_transitions_and_errors(self):
        names = [("c0.ex.test", 0), ("c1.ex.test", 1), ("c2.ex.test", 2), ("c7.ex.test", 7),
                 ("c3.ex.test", 3), ("d4.ex.test", 4), ("d6.ex.test", 6), ("x8.ex.test", 8),
                 ("x9.ex.test", 9), ("live.ex.test", 1), ("keep.ex.test", 3)]
        self.sim.create_order("QRVO3000000001", "ex.test", names, metatag="0123456789abcdef0123456789abcdef")
        status, root = self.san(
            "QRVO3000000001",
            ("new.ex.test", "ADDITION", True), ("x8.ex.test", "ADDITION", False), ("x9.ex.test", "ADDITION", False),
            ("live.ex.test", "ADDITION", False),
            ("c0.ex.test", "CANCEL", False), ("c1.ex.test", "CANCEL", False), ("c2.ex.test", "CANCEL", False),
            ("c7.ex.test", "CANCEL", False), ("c3.ex.test", "CANCEL", False),
            ("keep.ex.test", "DELETE", False), ("d4.ex.test", "DELETE", False), ("d6.ex.test", "DELETE", False),
            ("c1.ex.test", "DELETE", False), ("gone.ex.test", "DELETE", False),
            ("keep.ex.test", "verify", False), ("bad name.ex.test", "ADDITION", False))
        self.assertEqual(status, 200)
        header = find(root, "OrderResponseHeader")
        self.assertRegex(find(header, "Timestamp").text, RFC3339_MS)
        self.assertEqual(find(header, "SuccessCode").text, "-1")
        self.assertEqual([(code, field) for code, field, _ in errors_of(header)], [
            (-4010, "live.ex.test"), (-4011, "c3.ex.test"), (-4012, "c1.ex.test"), (-4012, "gone.ex.test"),
            (-4013, "keep.ex.test"), (-4014, "bad name.ex.test")])
        self.assertEqual(find(root, "Response", "VeltoOVSANInfo", "MetaTag").text,
                         '<meta name="veltoria-verification" content="0123456789abcdef0123456789abcdef">')
        self.assertEqual(self.statuses("QRVO3000000001"), {
            "c0.ex.test": 8, "c1.ex.test": 8, "c2.ex.test": 8, "c7.ex.test": 8, "c3.ex.test": 3,
            "d4.ex.test": 9, "d6.ex.test": 9, "x8.ex.test": 1, "x9.ex.test": 1, "live.ex.test": 1,
            "keep.ex.test": 9, "new.ex.test": 1})
        new = [n for n in self.sim.order("QRVO3000000001")["names"] if n["name"] == "new.ex.test"][0]
        self.assertTrue(new["wildcard"])

    def test_first_addition_assigns_a_meta_tag(self):
        self.sim.create_order("QRVO3000000002", "tagless.test", metatag="")
        _, root = self.san("QRVO3000000002", ("a.tagless.test", "ADDITION", False))
        self.assert_ok_header(root)
        tag = find(root, "VeltoOVSANInfo", "MetaTag").text
        self.assertRegex(tag, META)
        self.assertEqual(self.sim.order("QRVO3000000002")["MetaTag"], tag)
        _, root = self.san("QRVO3000000002", ("b.tagless.test", "ADDITION", False))
        self.assertEqual(find(root, "VeltoOVSANInfo", "MetaTag").text, tag)

    def test_order_awaiting_validation_lists_new_names_with_status_0(self):
        self.sim.create_order("QRVO3000000003", "wait.test", awaiting_validation=True)
        self.san("QRVO3000000003", ("a.wait.test", "ADDITION", False))
        self.assertEqual(self.statuses("QRVO3000000003"), {"a.wait.test": 0})
        self.sim.set_awaiting_validation("QRVO3000000003", False)
        self.assertEqual(self.statuses("QRVO3000000003"), {"a.wait.test": 1})


class VerificationPages:
    """A loopback web server answering by Host header, like name-based virtual hosts."""

    def __init__(self, pages, tls_context=None):
        self.pages = pages  # host -> (status, body or Location)
        self.seen = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                host = self.headers.get("Host", "")
                owner.seen.append((host, self.path, getattr(self.connection, "sni", None)))
                status, body = owner.pages.get((host, self.path), (404, "no such page"))
                self.send_response(status)
                if 300 <= status < 400:
                    self.send_header("Location", body)
                    body = ""
                data = body.encode()
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls_context is not None:
            def remember_sni(sock, name, _ctx):
                sock.sni = name
            tls_context.sni_callback = remember_sni
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class UrlVerificationTest(SimCase):
    def test_names_whose_page_shows_the_tag_are_approved(self):
        token = "fedcba9876543210fedcba9876543210"
        tag = '<meta name="veltoria-verification" content="%s">' % token
        page = "<html><head>%s</head></html>" % tag
        wk = "/.well-known/veltoria/"
        pages = VerificationPages({
            ("good.v.test", wk): (200, page),
            ("hop.v.test", wk): (302, "http://good.v.test/.well-known/veltoria/"),
            ("loop.v.test", wk): (302, "/.well-known/veltoria/"),
            ("other.v.test", wk): (200, page.replace(token, token[::-1])),
        })
        self.addCleanup(pages.close)
        self.sim.set_verify_ports(http=pages.port)
        for name in ("good.v.test", "hop.v.test", "loop.v.test", "other.v.test", "missing.v.test"):
            self.sim.dns_record(name, a=["127.0.0.1"])
        self.sim.dns_record("nowhere.v.test")  # no records: does not resolve
        names = ["good.v.test", "hop.v.test", "loop.v.test", "other.v.test", "missing.v.test", "nowhere.v.test",
                 "approved.v.test"]
        self.sim.create_order("QRVO4000000001", "v.test", [(n, 1) for n in names[:-1]] + [("approved.v.test", 2)],
                              metatag=token)
        status, root = self.call("urlVerification", "QRVO4000000001",
                                 entries=[[("Name", n), ("Protocol", "http")] for n in names + ["stranger.v.test"]])
        self.assertEqual(status, 200)
        header = find(root, "OrderResponseHeader")
        self.assertRegex(find(header, "Timestamp").text, RFC3339_MS)
        errors = errors_of(header)
        self.assertEqual([field for _, field, _ in errors],
                         ["loop.v.test", "other.v.test", "missing.v.test", "nowhere.v.test", "approved.v.test",
                          "stranger.v.test"])
        self.assertTrue(all(code == -4020 for code, _, _ in errors))
        self.assertIn("redirects more than 3 times", errors[0][2])
        self.assertIn("meta tag not found", errors[1][2])
        self.assertIn("HTTP 404", errors[2][2])
        self.assertIn("cannot resolve", errors[3][2])
        self.assertEqual(self.statuses("QRVO4000000001"), {
            "good.v.test": 2, "hop.v.test": 2, "loop.v.test": 1, "other.v.test": 1, "missing.v.test": 1,
            "nowhere.v.test": 1, "approved.v.test": 2})
        self.assertIn(("good.v.test", wk, None), pages.seen)
        self.assertEqual(sum(1 for host, _, _ in pages.seen if host == "loop.v.test"), 4)

    def test_https_fetch_uses_sni_and_skips_certificate_checks(self):
        token = "00112233445566778899aabbccddeeff"
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # The simulator's own localhost certificate: wrong for the name, which must not matter.
        tls.load_cert_chain(os.path.join(self.sim.state_dir, "server.pem"),
                            os.path.join(self.sim.state_dir, "server.key"))
        pages = VerificationPages({("secure.v.test", "/.well-known/veltoria/"):
                                   (200, '<meta name="veltoria-verification" content="%s">' % token)}, tls)
        self.addCleanup(pages.close)
        self.sim.set_verify_ports(https=pages.port)
        self.sim.dns_record("secure.v.test", a=["127.0.0.1"])
        self.sim.create_order("QRVO4000000002", "v.test", [("secure.v.test", 1)], metatag=token)
        _, root = self.call("urlVerification", "QRVO4000000002",
                            entries=[[("Name", "secure.v.test"), ("Protocol", "https")]])
        self.assert_ok_header(root)
        self.assertEqual(self.statuses("QRVO4000000002"), {"secure.v.test": 2})
        self.assertEqual(pages.seen, [("secure.v.test", "/.well-known/veltoria/", "secure.v.test")])


class IssuingTest(SimCase):
    def make_csr(self, directory, cn):
        key, csr = os.path.join(directory, "server.key"), os.path.join(directory, "server.csr")
        result = openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                         "-subj", "/C=DE/O=Example Org/CN=%s" % cn)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(csr) as f:
            return key, f.read().strip()

    def order_ov(self, hostname, csr, password="demo"):
        org = "".join("<%s>%s</%s>" % (k, v, k) for k, v in [
            ("Organization", "Example &amp; Co"), ("OrganizationalUnit", ""), ("AddressLine1", "Road 1"),
            ("AddressLine2", ""), ("AddressLine3", ""), ("Locality", "Town"), ("StateOrProvince", "State"),
            ("PostalCode", "12345"), ("Country", "DE"), ("Phone", "+4912345")])
        contact = "<FirstName>A</FirstName><LastName>B</LastName><Phone>+4912345</Phone><Email>a@ex.test</Email>"
        fields = ("<Config><UserName>demo</UserName><Password>%s</Password><Environment>testing</Environment>"
                  "<Organization>%s</Organization><Contact>%s</Contact></Config>"
                  "<Hostname>%s</Hostname><ApproverEmail>admin@ex.test</ApproverEmail><CSR>%s</CSR>"
                  % (password, org, contact, hostname, esc(csr)))
        status, raw, root = self.post("ZepOrder", ENVELOPE.format(op="orderOV", fields=fields))
        self.assertIsNotNone(root, raw)
        return status, root

    def test_order_ov_then_issue_and_renew(self):
        with tempfile.TemporaryDirectory() as d:
            key, csr = self.make_csr(d, "host.iss.test")
            status, root = self.order_ov("host.iss.test.", csr)
            self.assertEqual(status, 200)
            self.assert_ok_header(root)
            order_id = find(root, "Response", "OrderID").text
            self.assertRegex(order_id, r"^QRVO\d{10}$")
            self.assertEqual(self.sim.order(order_id)["DomainName"], "host.iss.test")

            # Nothing is issued before the order is validated.
            _, root = self.call("issueOrder", order_id)
            self.assertEqual([c for c, _, _ in errors_of(root)], [-4032])
            self.sim.set_awaiting_validation(order_id, False)
            _, root = self.call("issueRenewal", order_id)
            self.assertEqual([c for c, _, _ in errors_of(root)], [-4030])

            self.sim.set_status(order_id, "a.iss.test", 2)
            self.sim.set_status(order_id, "b.iss.test", 3)
            self.sim.set_status(order_id, "c.iss.test", 9)
            self.sim.set_status(order_id, "d.iss.test", 1)
            _, root = self.call("issueOrder", order_id)
            self.assert_ok_header(root)
            self.assertEqual(self.statuses(order_id),
                             {"a.iss.test": 3, "b.iss.test": 3, "c.iss.test": 9, "d.iss.test": 1})
            _, root = self.call("getByOrderID", order_id)
            cert = find(root, "X509Cert").text
            self.assertEqual(san_names(cert), ["host.iss.test", "a.iss.test", "b.iss.test"])
            subject = openssl("x509", "-noout", "-subject", data=cert).stdout
            self.assertIn("Example Org", subject)
            pub_key = openssl("pkey", "-in", key, "-pubout").stdout
            self.assertEqual(openssl("x509", "-noout", "-pubkey", data=cert).stdout, pub_key)
            chain = os.path.join(d, "chain.pem")
            with open(chain, "w") as f:
                f.write("".join(c.text for c in findall(root, "CACert")))
            with open(os.path.join(d, "cert.pem"), "w") as f:
                f.write(cert)
            result = openssl("verify", "-CAfile", self.sim.ca_bundle, "-untrusted", chain, os.path.join(d, "cert.pem"))
            self.assertEqual(result.returncode, 0, result.stderr)
            end = find(root, "CertificateInfo", "EndDate").text
            end_ts = time.mktime(time.strptime(end[:19], "%Y-%m-%dT%H:%M:%S"))
            self.assertAlmostEqual(end_ts, time.time() + 365 * 86400, delta=60)

            serial = find(root, "SerialNumber").text
            _, root = self.call("issueRenewal", order_id)
            self.assert_ok_header(root)
            _, root = self.call("getByOrderID", order_id)
            self.assertNotEqual(find(root, "SerialNumber").text, serial)
            self.assertEqual(san_names(find(root, "X509Cert").text), ["host.iss.test", "a.iss.test", "b.iss.test"])

    def test_order_ov_refusals(self):
        with tempfile.TemporaryDirectory() as d:
            _, csr = self.make_csr(d, "x.iss.test")
        broken = csr.replace(csr.splitlines()[3], csr.splitlines()[3][::-1])
        for label, hostname, body, field in [("broken CSR", "x.iss.test", broken, "CSR"),
                                             ("not a CSR", "x.iss.test", "hello", "CSR"),
                                             ("no host name", "", csr, "Hostname")]:
            with self.subTest(label):
                status, root = self.order_ov(hostname, body)
                self.assertEqual(status, 200)
                header = find(root, "OrderResponseHeader")
                self.assertEqual([f for _, f, _ in errors_of(header)], [field])
                self.assertRegex(find(header, "Timestamp").text, RFC3339_MS)
                self.assertIsNone(find(root, "Response", "OrderID"))
        status, root = self.order_ov("x.iss.test", csr, password="nope")
        self.assertEqual(status, 500)
        self.assertIn("Invalid credentials", find(root, "faultstring").text)


class ScriptingTest(SimCase):
    def setUp(self):
        self.sim.create_order("QRVO5000000001", "script.test", [("a.script.test", 1)], cert_days=50)
        self.body = request_body("getByOrderID", "QRVO5000000001")

    def get(self):
        return self.post("ZepQuery", self.body)

    def test_injected_answers(self):
        def header_with_errors(name, timestamp):
            def check(status, raw, root):
                self.assertEqual(status, 200)
                h = find(root, "Response", name)
                self.assertEqual(errors_of(h), [(-7, "OrderID", "go away"), (-8, "", "again")])
                self.assertEqual(find(h, "Timestamp") is not None, timestamp)
            return check

        def check_fault(status, raw, root):
            self.assertEqual(status, 500)
            self.assertEqual(find(root, "faultcode").text, "soapenv:Client")
            self.assertEqual(find(root, "faultstring").text, "no & way")

        def check_malformed(status, raw, root):
            self.assertEqual(status, 200)
            self.assertIsNone(root)

        def check_empty_number(status, raw, root):
            self.assertIn(b"<SuccessCode></SuccessCode>", raw)
            self.assertIsNotNone(find(root, "OrderDetail"))

        def check_empty_date(status, raw, root):
            self.assertIn(b"<OrderDeactivatedDate></OrderDeactivatedDate>", raw)
            self.assertEqual(find(root, "OrderInfo", "OrderDeactivatedDate").text, None)

        def check_http500(status, raw, root):
            self.assertEqual(status, 500)
            self.assertIn(b"<html>", raw)

        def check_latin1(status, raw, root):
            self.assertTrue(raw.startswith(b'<?xml version="1.0" encoding="ISO-8859-1"?>'), raw[:80])
            self.assertIsNotNone(find(root, "OrderDetail"))

        def check_oversized(status, raw, root):
            self.assertGreater(len(raw), 300000)
            self.assertIsNotNone(find(root, "OrderDetail"))

        def check_raw(status, raw, root):
            self.assertEqual((status, raw), (299, b"plain words"))

        errs = [(-7, "OrderID", "go away"), (-8, "", "again")]
        cases = [
            ("header-error", {"errors": errs}, header_with_errors("OrderResponseHeader", True)),
            ("query-header-error", {"errors": errs}, header_with_errors("QueryResponseHeader", True)),
            ("errors-no-timestamp", {"errors": errs}, header_with_errors("QueryResponseHeader", False)),
            ("fault", {"faultcode": "soapenv:Client", "faultstring": "no & way"}, check_fault),
            ("malformed", {}, check_malformed),
            ("empty-number", {}, check_empty_number),
            ("empty-date", {}, check_empty_date),
            ("http500", {}, check_http500),
            ("latin1", {}, check_latin1),
            ("oversized", {"bytes": 300000}, check_oversized),
            ("raw", {"body": "plain words", "status": 299, "content_type": "text/plain"}, check_raw),
        ]
        for kind, extra, check in cases:
            with self.subTest(kind):
                self.sim.inject("getByOrderID", kind, **extra)
                check(*self.get())
                status, _, root = self.get()  # used up: the next answer is normal again
                self.assertEqual(status, 200)
                self.assert_ok_header(root, "QueryResponseHeader")

    def test_count_slow_and_other_operations_untouched(self):
        self.sim.inject("getByOrderID", "http500", count=2)
        self.assertEqual([self.get()[0] for _ in range(3)], [500, 500, 200])
        self.sim.inject("issueOrder", "fault")
        self.assertEqual(self.get()[0], 200)
        self.sim.clear_injections()
        self.sim.inject("getByOrderID", "slow", seconds=1.2)
        start = time.monotonic()
        status, _, root = self.get()
        self.assertGreaterEqual(time.monotonic() - start, 1.2)
        self.assert_ok_header(root, "QueryResponseHeader")

    def test_previous_certificate_and_another_key(self):
        """A query answered from a stale copy shows the certificate the current
        one replaced; another kind lists the same names for another key."""
        def shown(root):
            return (find(root, "Fulfillment", "ServerCertificate", "X509Cert").text,
                    find(root, "CertificateInfo", "EndDate").text)

        def public_key(pem):
            return openssl("x509", "-noout", "-pubkey", data=pem).stdout

        first = self.sim.order("QRVO5000000001")
        # With no earlier certificate the answer stays as it is.
        self.sim.inject("getByOrderID", "previous-certificate")
        self.assertEqual(shown(self.get()[2]), (first["certificate"], first["EndDate"]))
        # The order later: a new certificate of the same key ending in 3 days.
        second = self.sim.renew_for("QRVO5000000001", 3)
        self.assertNotEqual(second["certificate"], first["certificate"])
        self.assertEqual(public_key(second["certificate"]), public_key(first["certificate"]))
        self.assertLess(second["EndDate"], first["EndDate"])
        self.sim.inject("getByOrderID", "previous-certificate")
        self.assertEqual(shown(self.get()[2]), (first["certificate"], first["EndDate"]))
        self.assertEqual(shown(self.get()[2]), (second["certificate"], second["EndDate"]))

        self.sim.inject("getByOrderID", "other-key")
        cert, end = shown(self.get()[2])
        self.assertEqual(end, second["EndDate"])
        self.assertEqual(san_names(cert), san_names(second["certificate"]))
        self.assertNotEqual(public_key(cert), public_key(second["certificate"]))
        self.assertEqual(shown(self.get()[2])[0], second["certificate"])

    def test_a_replaced_answer_changes_nothing(self):
        self.sim.inject("orderSAN", "header-error")
        _, root = self.call("orderSAN", "QRVO5000000001",
                            entries=[[("Name", "b.script.test"), ("Operation", "ADDITION"), ("Wildcard", "false")]])
        self.assertEqual(len(errors_of(root)), 1)
        self.assertEqual(self.statuses("QRVO5000000001"), {"a.script.test": 1})

    def test_requests_are_logged_in_order(self):
        self.sim.clear_requests()
        self.get()
        self.post("ZepOrder", "garbage")
        order_body = request_body("issueOrder", "QRVO5000000001")
        self.post("ZepOrder", order_body)
        self.assertEqual(self.sim.requests(), [
            {"path": "/bb/ws/ZepQuery", "operation": "getByOrderID", "body": self.body},
            {"path": "/bb/ws/ZepOrder", "operation": "", "body": "garbage"},
            {"path": "/bb/ws/ZepOrder", "operation": "issueOrder", "body": order_body},
        ])
        self.sim.clear_requests()
        self.assertEqual(self.sim.requests(), [])


def dns_query(port, name, qtype, raw=None):
    """(rcode, [(type, value)]) for one query; value decoded for A/AAAA/NS/PTR."""
    packet = raw
    if packet is None:
        qname = b"".join(bytes([len(l)]) + l.encode() for l in name.rstrip(".").split(".") if l) + b"\0"
        packet = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + qname + struct.pack("!HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(packet, ("127.0.0.1", port))
        resp, _ = s.recvfrom(4096)
    ident, flags, qd, an = struct.unpack("!HHHH", resp[:8])
    assert ident == struct.unpack("!H", packet[:2])[0]
    at = len(packet) if qd else 12
    answers = []
    for _ in range(an):
        rtype, _, _, rdlen = struct.unpack("!HHIH", resp[at + 2:at + 12])
        rdata = resp[at + 12:at + 12 + rdlen]
        at += 12 + rdlen
        if rtype == 1:
            value = socket.inet_ntop(socket.AF_INET, rdata)
        elif rtype == 28:
            value = socket.inet_ntop(socket.AF_INET6, rdata)
        else:
            labels, i = [], 0
            while rdata[i]:
                labels.append(rdata[i + 1:i + 1 + rdata[i]].decode())
                i += 1 + rdata[i]
            value = ".".join(labels) + "."
        answers.append((rtype, value))
    return flags & 0x0F, answers


class DnsTest(SimCase):
    A, NS, PTR, AAAA = 1, 2, 12, 28

    def test_records_tlds_and_failures(self):
        self.sim.dns_record("Web.Example.TEST.", a=["127.0.0.2", "127.0.0.3"], aaaa=["::1"])
        self.sim.dns_record("broken.example.test", a=["127.0.0.9"], servfail=True)
        self.sim.dns_tlds("zone")
        self.sim.dns_ptr("127.0.0.2", "host.example.test.")
        self.sim.dns_ptr("::1", "six.example.test.")
        port = self.sim.dns_port
        cases = [
            ("web.example.test", self.A, 0, [(1, "127.0.0.2"), (1, "127.0.0.3")]),
            ("WEB.example.test.", self.AAAA, 0, [(28, "::1")]),
            ("web.example.test", self.NS, 0, []),
            ("test.", self.NS, 0, [(2, "ns1.nic.test.")]),
            ("zone.", self.NS, 0, [(2, "ns1.nic.zone.")]),
            ("nosuchtld.", self.NS, 3, []),
            ("2.0.0.127.in-addr.arpa.", self.PTR, 0, [(12, "host.example.test.")]),
            ("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa.", self.PTR, 0,
             [(12, "six.example.test.")]),
            ("3.0.0.127.in-addr.arpa.", self.PTR, 3, []),
            ("broken.example.test", self.A, 2, []),
            ("other.example.test", self.A, 3, []),
        ]
        for name, qtype, rcode, answers in cases:
            with self.subTest(name=name, qtype=qtype):
                self.assertEqual(dns_query(port, name, qtype), (rcode, answers))
        self.sim.dns_record("web.example.test")  # replaced by nothing
        self.assertEqual(dns_query(port, "web.example.test", self.A), (3, []))

    def test_malformed_packets_do_not_stop_it(self):
        port = self.sim.dns_port
        truncated = struct.pack("!HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"\x05abc"
        self.assertEqual(dns_query(port, "", 0, raw=truncated), (1, []))  # FORMERR
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for junk in (b"", b"\x01", os.urandom(11), b"\xff" * 600):
                s.sendto(junk, ("127.0.0.1", port))
        self.assertEqual(dns_query(port, "test.", self.NS)[0], 0)


class DownloadTest(SimCase):
    def fetch(self, suffix):
        url = "https://%s/downloads/veltoria/sni/reruzavazad-linux-amd64.%s" % (self.sim.host, suffix)
        try:
            with urllib.request.urlopen(url, context=self.ctx, timeout=10) as resp:
                return resp.status, resp.read(), resp.headers.get("Content-Type")
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers.get("Content-Type")

    def test_download_files(self):
        self.sim.set_download()
        self.assertEqual(self.fetch("json")[0], 404)
        self.assertEqual(self.fetch("tar.gz")[0], 404)
        archive = bytes(range(256)) * 10
        self.sim.set_download({"Version": 0.27, "Sha1": "0" * 40}, archive)
        status, body, ctype = self.fetch("json")
        self.assertEqual((status, json.loads(body)), (200, {"Version": 0.27, "Sha1": "0" * 40}))
        self.assertEqual(ctype, "application/json")
        self.assertEqual(self.fetch("tar.gz")[:2], (200, archive))
        self.sim.set_download("{not json", archive=None, archive_status=410)
        self.assertEqual(self.fetch("json")[:2], (200, b"{not json"))
        status, body, ctype = self.fetch("tar.gz")
        self.assertEqual(status, 410)
        self.assertIn(b"<html>", body)
        self.assertTrue(ctype.startswith("text/html"))


class RestartTest(unittest.TestCase):
    def test_state_and_ca_survive_a_restart(self):
        with tempfile.TemporaryDirectory() as d:
            state = os.path.join(d, "state")
            sim = OrderSim(state)
            sim.set_credentials("u1", "p1")
            created = sim.create_order("QRVO6000000001", "keep.test", [("a.keep.test", 3)], cert_days=10)
            sim.dns_record("a.keep.test", a=["127.0.0.5"])
            sim.set_verify_ports(http=8080)
            with open(sim.ca_bundle) as f:
                ca = f.read()
            self.assertEqual(sim.stop(), 0)

            with OrderSim(state) as again:
                self.assertEqual(again.ca_bundle, os.path.join(state, "ca.pem"))
                with open(again.ca_bundle) as f:
                    self.assertEqual(f.read(), ca)
                kept = again.order("QRVO6000000001")
                for field in ("certificate", "key", "MetaTag", "EndDate", "names"):
                    self.assertEqual(kept[field], created[field])
                self.assertEqual(dns_query(again.dns_port, "a.keep.test", 1), (0, [(1, "127.0.0.5")]))
                ctx = ssl.create_default_context(cafile=again.ca_bundle)
                req = urllib.request.Request(
                    "https://%s/bb/ws/ZepQuery" % again.host, method="POST",
                    data=request_body("getByOrderID", "QRVO6000000001", user="u1", password="p1").encode(),
                    headers={"Content-Type": "text/xml"})
                with urllib.request.urlopen(req, context=ctx, timeout=10) as resp:
                    self.assertIn(b"<DomainName>keep.test</DomainName>", resp.read())


if __name__ == "__main__":
    unittest.main()
