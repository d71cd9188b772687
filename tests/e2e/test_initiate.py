"""The initial order (-initiate) of the installed binary against the
simulator, with the prompts answered on standard input: the key and request
it makes, the orderOV request it sends, the messages of its outcomes, and a
reconciliation run of the new order that installs a certificate for the key."""

import os
import re
import socket
import stat
import subprocess
import unittest

from harness import E2ETest
from harness import config
from harness.ordersim import request_fields
from harness.orderrun import IP, OrderRun, SimulatorTest

ERROR, WARNING, INFO = 3, 4, 6
USER, PASSWORD = "rz-user", "p&ss+w<rd"
ESCAPED = "p&amp;ss&#43;w&lt;rd"
PTR_NAME = "srv.example.test"
ADDRESS, STEM = "192.0.2.10", "192-0-2-10"
APPROVER = "Approver Email (admin@.., administrator@.., hostmaster@.., webmaster@..)"
FAILED = "Something went wrong when placing the initial Veltoria order."
# Non-ASCII and an ampersand make the organisation a UTF8String; the
# locality is empty.
RECORD = config.record(UserName=USER, Password=PASSWORD, Organization_Organization="M\u00fcller & S\u00f6hne",
                       Organization_Locality="")


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True, text=True)


def logged(result):
    """(severity, message) of the system-log lines after the banner."""
    return [(l.severity, l.message) for l in result.log if not l.message.startswith("ZOR/Veltoria version ")]


class InitialOrder(SimulatorTest):
    """One simulator for the class; per test a fresh installation configured
    for the testing environment, whose DNS view is the simulator's."""

    credentials = (USER, PASSWORD)

    @classmethod
    def prepare(cls, sim):
        sim.dns_ptr(ADDRESS, PTR_NAME)

    def setUp(self):
        super().setUp()
        config.write_config(self.inst, RECORD)

    def initiate(self, answers, ip=ADDRESS):
        return self.run_tool("-initiate", "-ip", ip, input=answers)

    def ssl(self, suffix, stem=STEM):
        return self.inst.path("ssl", stem + suffix)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def order_id(self, result):
        ids = [m.split(": ", 1)[1] for m in result.messages if m.startswith("You order id is: ")]
        self.assertEqual(len(ids), 1, result.messages)
        return ids[0]

    def test_first_order_makes_key_and_request_and_a_second_reuses_them(self):
        first = self.initiate("\n\n")
        self.assertEqual(first.code, 0, first.out + first.err)
        # Both defaults come from the reverse lookup, without its final dot.
        self.assertIn("Hostname [%s]: " % PTR_NAME, first.out)
        self.assertIn("%s [administrator@%s]: " % (APPROVER, PTR_NAME), first.out)
        order_id = self.order_id(first)
        self.assertRegex(order_id, r"^QRVO\d{10}$")
        self.assertEqual(logged(first), [
            (INFO, "You order id is: " + order_id),
            (INFO, "We placed the initial order, please ask your account manager to get order %s approved on the "
                   "testing environment." % order_id)])

        key, csr = self.read(self.ssl(".key")), self.read(self.ssl(".csr"))
        self.assertTrue(key.startswith("-----BEGIN RSA PRIVATE KEY-----\n"), key[:40])
        self.assertTrue(csr.startswith("-----BEGIN CERTIFICATE REQUEST-----\n"), csr[:40])
        for path in (self.ssl(".key"), self.ssl(".csr")):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertFalse(os.path.exists(self.ssl(".key.bak")))

        verify = openssl("req", "-verify", "-noout", "-in", self.ssl(".csr"))
        self.assertEqual(verify.returncode, 0, verify.stderr)
        modulus = openssl("rsa", "-noout", "-modulus", "-in", self.ssl(".key")).stdout
        self.assertTrue(modulus.startswith("Modulus="))
        self.assertEqual(openssl("req", "-noout", "-modulus", "-in", self.ssl(".csr")).stdout, modulus)
        self.assertRequestStructure(self.ssl(".csr"))

        [sent] = self.sim.requests()
        self.assertEqual((sent["path"], sent["operation"]), ("/bb/ws/ZepOrder", "orderOV"))
        self.assertIn("<Password>%s</Password>" % ESCAPED, sent["body"])
        fields = request_fields(sent["body"])
        self.assertEqual([name for name, _ in fields], ["Config", "Hostname", "ApproverEmail", "CSR"])
        conf = fields[0][1]
        self.assertEqual(conf[:3], [("UserName", USER), ("Password", PASSWORD), ("Environment", "testing")])
        self.assertEqual(conf[3:], [("Organization", [(k, RECORD["Organization"][k]) for k in config.ORGANIZATION]),
                                    ("Contact", [(k, RECORD["Contact"][k]) for k in config.CONTACT])])
        self.assertEqual(fields[1:], [("Hostname", PTR_NAME), ("ApproverEmail", "administrator@%s" % PTR_NAME),
                                      ("CSR", csr.strip())])
        self.assertEqual(self.sim.order(order_id)["DomainName"], PTR_NAME)

        # Again: the answers replace the defaults, key and request stay and
        # the same request is sent, after a warning that it names another host.
        self.sim.clear_requests()
        second = self.initiate("www.other.test\nhostmaster@other.test\n")
        self.assertEqual(second.code, 0, second.out + second.err)
        self.assertEqual(logged(second)[0], (WARNING, 'The request ../ssl/%s.csr was made for the common name "%s", '
                                                      'not for the host name "www.other.test"; the order is sent with '
                                                      'it as it is' % (STEM, PTR_NAME)))
        self.assertNotEqual(self.order_id(second), order_id)
        self.assertEqual((self.read(self.ssl(".key")), self.read(self.ssl(".csr"))), (key, csr))
        [sent] = self.sim.requests()
        self.assertEqual(request_fields(sent["body"])[1:], [("Hostname", "www.other.test"),
                                                             ("ApproverEmail", "hostmaster@other.test"),
                                                             ("CSR", csr.strip())])
        # The same host name in other letter case is the same name: no warning.
        self.sim.clear_requests()
        third = self.initiate(PTR_NAME.upper() + "\n\n")
        self.assertEqual(third.code, 0, third.out + third.err)
        self.assertNotIn(WARNING, [severity for severity, _ in logged(third)])

    def assertRequestStructure(self, path):
        parsed = openssl("asn1parse", "-in", path)
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        # "depth=1 hl=2 l=   3 prim: INTEGER :00" -> (depth, kind, value)
        rows = []
        for line in parsed.stdout.splitlines():
            m = re.match(r"^\s*\d+:d=(\d+)\s+hl=\d+\s+l=\s*(\d+)\s+(?:prim|cons):\s*(.*?)\s*$", line)
            self.assertIsNotNone(m, line)
            rows.append((int(m.group(1)), int(m.group(2)), re.sub(r"\s+", " ", m.group(3))))
        shape = [(d, v) for d, _, v in rows]
        self.assertEqual(shape[:3], [(0, "SEQUENCE"), (1, "SEQUENCE"), (2, "INTEGER :00")])
        subject = [v for d, _, v in rows if d == 5 and v != "SEQUENCE"]  # the extensions' SEQUENCE is d=5 too
        self.assertEqual(subject, ["OBJECT :countryName", "PRINTABLESTRING :US",
                                   "OBJECT :stateOrProvinceName", "PRINTABLESTRING :Illinois",
                                   "OBJECT :localityName", "PRINTABLESTRING :",
                                   "OBJECT :organizationName", subject[7],
                                   "OBJECT :commonName", "PRINTABLESTRING :%s" % PTR_NAME])
        self.assertTrue(subject[7].startswith("UTF8STRING :"), subject[7])
        # The public key's algorithm and the signature algorithm carry no
        # parameters: no NULL anywhere.
        self.assertNotIn("NULL", [v for _, _, v in rows])
        values = [v for _, _, v in rows]
        self.assertIn("OBJECT :rsaEncryption", values)
        self.assertEqual(rows[-3:], [(1, 11, "SEQUENCE"), (2, 9, "OBJECT :sha1WithRSAEncryption"),
                                     (1, 257, "BIT STRING")])
        for name in ("OBJECT :Extension Request", "OBJECT :X509v3 Basic Constraints", "OBJECT :X509v3 Key Usage"):
            self.assertIn(name, values)
        attributes = [r for r in rows if r[2] == "cont [ 0 ]"]
        self.assertEqual(attributes, [(2, 44, "cont [ 0 ]")])

    def test_defaults_without_reverse_name_and_a_rejected_approver(self):
        # No PTR record for this address: the system's host name.
        with open(self.ssl(".key", "198-51-100-7"), "w") as f:
            f.write("the key the web server serves\n")
        result = self.initiate("\nnobody@nowhere\nhostmaster@example.test\n", ip="198.51.100.7")
        self.assertEqual(result.code, 0, result.out + result.err)
        host = socket.gethostname()
        self.assertIn("Hostname [%s]: " % host, result.out)
        self.assertIn("%s [administrator@%s]: " % (APPROVER, host), result.out)
        self.assertIn(" * Invalid %s format, should match ^.+@.+\\..+$" % APPROVER, result.out)
        [sent] = self.sim.requests()
        self.assertEqual(request_fields(sent["body"])[1:3], [("Hostname", host),
                                                             ("ApproverEmail", "hostmaster@example.test")])
        # The request file was missing: the key is made anew, the old one kept.
        self.assertEqual(self.read(self.ssl(".key.bak", "198-51-100-7")), "the key the web server serves\n")
        self.assertIn((INFO, "The previous private key was kept as ../ssl/198-51-100-7.key.bak"),
                      logged(result))

    def test_failed_order_and_answer_with_errors(self):
        cases = [
            # Errors in a header without a time stamp pass the exchange: the
            # mode reports them, with the password masked where they quote it.
            ("\n\n", ("orderOV", "errors-no-timestamp",
                      {"errors": [(-4014, "Hostname", "Invalid host name"), (-2, "", "Second problem"),
                                  (-3, PASSWORD, "Password %s refused" % PASSWORD)]}),
             [(WARNING, "Invalid host name (Hostname)"), (WARNING, "Second problem ()"),
              (WARNING, "Password *********** refused (***********)"),
              (ERROR, "Stopping procedure, to-many errors.")]),
            # The service refuses the host name, with a time stamp: the
            # exchange fails.
            # (the request of the first case was made for the looked-up name)
            ("bad host!\n\n", None,
             [(WARNING, 'The request ../ssl/%s.csr was made for the common name "%s", not for the host name '
                        '"bad host!"; the order is sent with it as it is' % (STEM, PTR_NAME)),
              (WARNING, "orderOV SOAP Error: [ Hostname ] Invalid host name ( -4014 )"), (ERROR, FAILED)]),
            ("\n\n", ("orderOV", "fault", {"faultcode": "soapenv:Server", "faultstring": "Try later"}),
             [(WARNING, "orderOV SOAP Error: Try later ( soapenv:Server )"), (ERROR, FAILED)]),
            # An answer without an order id placed nothing.
            ("\n\n", ("orderOV", "raw", {"status": 200, "content_type": "text/xml", "body":
                      "<Envelope><Body><orderOVResponse><Response></Response></orderOVResponse></Body></Envelope>"}),
             [(ERROR, FAILED)]),
        ]
        for answers, injection, expected in cases:
            with self.subTest(expected=expected[-1]):
                self.sim.clear_injections()
                if injection:
                    operation, kind, extra = injection
                    self.sim.inject(operation, kind, **extra)
                result = self.initiate(answers)
                self.assertEqual(result.code, 1, result.out + result.err)
                self.assertEqual(logged(result), expected)

    def test_request_file_that_cannot_be_read(self):
        os.mkdir(self.ssl(".csr"))
        result = self.initiate("\n\n")
        self.assertEqual(result.code, 1, result.out + result.err)
        self.assertEqual(logged(result), [(ERROR, "Please create a private key and CSR first.")])
        self.assertEqual(self.sim.requests(), [])
        self.assertFalse(os.path.exists(self.ssl(".key")))

    def test_without_ip_only_the_notice(self):
        result = self.run_tool("-initiate", input="\n\n")
        self.assertEqual(result.code, 2)
        self.assertEqual(logged(result), [(5, "Please initiate with '-ip'")])
        self.assertEqual(self.sim.requests(), [])
        self.assertEqual(os.listdir(self.inst.ssl), [])


class InitialOrderThenReconciliation(E2ETest):
    def test_validated_order_gets_a_certificate_for_the_key(self):
        r = OrderRun(self)  # production environment
        r.sim.dns_ptr(IP, "order.test")
        placed = self.run_tool("-initiate", "-ip", IP, input="\n\n")
        self.assertEqual(placed.code, 0, placed.out + placed.err)
        [order_id] = [m.split(": ", 1)[1] for m in placed.messages if m.startswith("You order id is: ")]
        self.assertIn("We placed the initial order, please wait till we have completed the validation.",
                      placed.messages)

        r.sim.set_awaiting_validation(order_id, False)
        r.website("shop.test", r.leaf(["shop.test"]))
        run = r.run(["shop.test"], order_id=order_id)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "urlVerification", "issueOrder", "getByOrderID"])
        cert = self.inst.path("ssl", "127-0-0-1.pem")
        key = self.inst.path("ssl", "127-0-0-1.key")
        pub_of_cert = openssl("x509", "-noout", "-pubkey", "-in", cert)
        self.assertEqual(pub_of_cert.returncode, 0, pub_of_cert.stderr)
        self.assertEqual(pub_of_cert.stdout, openssl("pkey", "-pubout", "-in", key).stdout)
        names = openssl("x509", "-noout", "-ext", "subjectAltName", "-in", cert).stdout
        self.assertIn("DNS:order.test", names)
        self.assertIn("DNS:shop.test", names)


if __name__ == "__main__":
    unittest.main()
