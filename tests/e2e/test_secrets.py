"""The order-service password stays secret: it reaches no console line, no
system-log message and no file but the encrypted configuration, in any form,
at any verbosity; and the secret files are 0600 whatever the file-creation
mask."""

import html
import json
import os
import re
import stat
import unittest

from harness import E2ETest
from harness.config import answers, data_path, key_path, record, write_config
from harness.orderrun import IP, OrderRun

SECRET = "Pw&<>\"']]>x"
USER = "PAR1234_api"


def forms(secret):
    """The password as it could leak: plain, escaped for XML and HTML in each
    usual way, and escaped for JSON."""
    return {secret, html.escape(secret), html.escape(secret, quote=False),
            secret.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&#34;").replace("'", "&#39;"),
            json.dumps(secret)[1:-1], json.dumps(secret, ensure_ascii=True).replace("<", "\\u003c").replace(">", "\\u003e")
            .replace("&", "\\u0026")[1:-1]}


def revealed(text):
    """The text as a reader of markup sees it: CDATA sections joined (also
    one split at "]]>"), character and entity references decoded."""
    joined = re.sub(r"<!\[CDATA\[(.*?)\]\]>", lambda m: html.escape(m[1]), text, flags=re.S)
    return html.unescape(joined)


class Secrets(E2ETest):
    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)
        self.r.sim.set_credentials(USER, SECRET)
        self.r.website("shop.test", self.r.leaf(["shop.test"]))
        self.r.order(cert_days=10)
        self.seen = []

    def record_run(self, r):
        self.seen += [r.out, r.err, "\n".join(line.raw for line in r.log)]
        return r

    def assertNowhere(self):
        files = []
        for root, _, names in os.walk(self.inst.root):
            for name in names:
                path = os.path.join(root, name)
                if path in (data_path(self.inst), key_path(self.inst)) or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    files.append(f.read().decode("utf-8", "replace"))
        for form in forms(SECRET):
            for text in self.seen + files:
                self.assertNotIn(form, text)

    def test_password_in_no_output_and_no_file(self):
        # The dialogue under the widest file-creation mask makes the key and the file.
        os.remove(key_path(self.inst))
        os.remove(data_path(self.inst))
        old = os.umask(0)
        try:
            r = self.record_run(self.run_tool("-configure", input=answers(record(
                UserName=USER, Password=SECRET, Environment="production"))))
        finally:
            os.umask(old)
        self.assertEqual(r.code, 0, r.err)
        for path in (key_path(self.inst), data_path(self.inst)):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)

        # Runs at every verbosity that add, verify and issue; the service saw the password.
        for flags in (("-v",), (), ("-q",)):
            with self.subTest(flags=flags):
                self.r.order(cert_days=10)
                r = self.record_run(self.r.run(["shop.test"], *flags))
                self.assertEqual(r.code, 0, r.err)
                bodies = [q["body"] for q in self.r.sim.requests()]
                self.assertIn("issueRenewal", self.r.operations())
                for body in bodies:
                    self.assertTrue(any(f in body for f in forms(SECRET)), body)

        # A failing exchange, with the request in the debug lines.
        self.r.sim.inject("getByOrderID", "fault", faultcode="soapenv:Server", faultstring="Order store offline")
        r = self.record_run(self.r.run(["shop.test"], "-v"))
        self.assertEqual(r.code, 1)
        self.assertNowhere()

    def test_answer_quoting_the_password_in_every_form_markup_allows(self):
        secret = "Pw&<>\"'+]]>x"
        write_config(self.inst, record(UserName=USER, Password=secret, Environment="production"))
        quoted = [
            "".join("&#%d;" % ord(c) for c in secret),
            "".join("&#x%X;" % ord(c) for c in secret),
            # as Go's template escaper writes it: quotes as &#34; and &#39;, the plus sign raw
            secret.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&#34;")
            .replace("'", "&#39;"),
            "<![CDATA[" + secret.replace("]]>", "]]]]><![CDATA[>") + "]]>",
        ]
        body = ('<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>'
                "<soapenv:Fault><faultcode>soapenv:Client</faultcode><faultstring>Refused %s</faultstring>"
                "<detail>%s</detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>"
                % (quoted[0], "".join("<q>%s</q>" % q for q in quoted[1:])))
        self.r.sim.inject("getByOrderID", "raw", status=500, content_type="text/xml", body=body)
        r = self.record_run(self.r.run(["shop.test"], "-v"))
        self.assertEqual(r.code, 1, r.err)
        self.assertTrue(any(m.startswith("getByOrderID API Response: ") for m in r.messages), r.messages)
        self.assertLogged(r, 4, "getByOrderID SOAP Error: Refused *********** ( soapenv:Client )")
        for text in self.seen:
            self.assertNotIn(secret, revealed(text))

    def test_key_and_request_of_the_initial_order_are_0600_under_umask_000(self):
        self.r.sim.dns_ptr(IP, "srv.example.test")
        write_config(self.inst, record(UserName=USER, Password=SECRET, Environment="production"))
        old = os.umask(0)
        try:
            r = self.record_run(self.run_tool("-initiate", "-ip", IP, input="\n\n"))
        finally:
            os.umask(old)
        self.assertEqual(r.code, 0, r.out + r.err)
        stem = IP.replace(".", "-")
        for suffix in (".key", ".csr"):
            path = self.inst.path("ssl", stem + suffix)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        self.assertNowhere()


if __name__ == "__main__":
    unittest.main()
