"""Every reload is proven or undone, and only whole answers about the order
asked are believed: against the simulator (its answers rewritten by the
test) and Debian's real nginx and apache2 on loopback, with the server's key
kept outside ssl/ as many servers keep it."""

import os
import re
import signal
import subprocess
import threading
import unittest

from harness.faults import changed, snapshot
from harness.orderrun import DOMAIN, IP, ORDER_ID
from harness.webservers import ApacheServer, NginxServer, default_certificate, wait_for_certificate
from test_certificate_install import STEM, ServerTest, der, healthy_answer, with_certificate

ERROR = 3
NOT_SERVED = "The web server does not serve the new certificate after the reload: "
PUT_BACK = " - the previous certificate files are put back and the server reloaded with them"


def with_chain(answer, *certs):
    """The answer with these CA certificates in place of its own."""
    entries = "".join("<CACertificate><CACertType>ROOT</CACertType><CACert>%s</CACert></CACertificate>" % c
                      for c in certs)
    out, count = re.subn(r"<CACertificates>.*?</CACertificates>", lambda _: "<CACertificates>%s</CACertificates>"
                         % entries, answer, count=1, flags=re.S)
    assert count == 1, answer
    return out


class StrictAnswers(ServerTest):
    """Answers that are not whole or not about the order asked: nothing is
    written, no change is requested, the run ends with exit status 1."""
    order_names = [("shop.test", 3)]

    def test_answers_not_whole_or_not_the_orders_are_refused(self):
        r = self.r
        self.install_order_files()
        key = self.inst.path("ssl", STEM + ".key")
        answer = healthy_answer(r.sim)
        names = [DOMAIN, "shop.test"]
        # A certificate of the server's key that nobody issued.
        self_signed = os.path.join(self.tmp, "self.pem")
        subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-out", self_signed, "-days", "30",
                        "-subj", "/CN=" + DOMAIN, "-addext", "subjectAltName=" + ",".join("DNS:" + n for n in names)],
                       check=True, capture_output=True)
        with open(self_signed) as f:
            self_signed = f.read()
        detail = re.search(r"<OrderDetail>.*</OrderDetail>", answer, re.S).group(0)
        # (what, the answer, the last message, a line on standard error)
        cases = [
            ("another order", answer.replace("<OrderID>%s</OrderID>" % ORDER_ID, "<OrderID>QRVO0000000099</OrderID>"),
             "Error while retrieving order details",
             'getByOrderID XML Error: the answer is for order "QRVO0000000099", not ' + ORDER_ID),
            ("another authority's chain", with_chain(answer, r.ca.cert_pem),
             "Veltoria certificate not installed: its chain does not lead to a trusted root: unable to get local "
             "issuer certificate", None),
            # Issued by a root that lib/rootstore trusts, not by the answer's chain.
            ("issued outside the answer's chain", with_certificate(answer, r.ca.issue(names, key_file=key).cert_pem),
             "Veltoria certificate not installed: the answer's CA certificates did not issue it", None),
            ("self-signed", with_certificate(answer, self_signed),
             "Veltoria certificate not installed: its chain does not lead to a trusted root: self-signed certificate",
             None),
            ("two OrderDetail", answer.replace(detail, detail + detail), "Error while retrieving order details",
             "getByOrderID XML Error: element OrderDetail: more than one in the answer"),
            ("something after the answer", answer + "<Envelope/>", "Error while retrieving order details",
             "getByOrderID XML Error: the answer holds a second root element Envelope"),
        ]
        # The run's lock file is no change.
        lock = os.path.join("etc", ".lock")
        before = snapshot(self.inst.root)
        for what, body, last, err in cases:
            with self.subTest(what):
                r.sim.clear_requests()
                r.sim.inject("getByOrderID", "raw", body=body)
                result = r.run(["shop.test"], clear=False)
                self.assertEqual(result.code, 1, result.err)
                self.assertEqual((result.log[-1].severity, result.log[-1].message), (ERROR, last))
                if err:
                    self.assertIn(err, result.err)
                self.assertEqual(r.operations(), ["getByOrderID"])
                self.assertEqual([p for p in changed(before, snapshot(self.inst.root)) if p != lock], [])


class ProvenReloads(ServerTest):
    """The server keeps its key outside ssl/; ssl/ holds the certificate and
    its chain."""
    order_names = [("shop.test", 3)]

    def setUp(self):
        super().setUp()
        self.served = self.install_order_files()
        self.key = os.path.join(self.tmp, "keys", "order.key")
        os.makedirs(os.path.dirname(self.key))
        os.rename(self.inst.path("ssl", STEM + ".key"), self.key)
        self.pem = self.inst.path("ssl", STEM + ".pem")
        self.r.sim.dns_record("shop.test", a=[IP])
        # An undone reload waits this long for the server.
        self.inst.write_settings(production_host=self.r.sim.host, reload_proof_timeout=4)

    def stale_key_in_ssl(self):
        """A key file in ssl/ that is not the server's: a certificate of that
        key passes the key check and the server cannot use it."""
        stale = self.r.leaf([DOMAIN], key="rsa")
        with open(stale.key) as f, open(self.inst.path("ssl", STEM + ".key"), "w") as out:
            out.write(f.read())
        return stale.key

    def answer_for_key(self, key_file):
        """The order's answer with a certificate of `key_file` from the test CA, which lib/rootstore trusts."""
        cert = self.r.ca.issue([DOMAIN, "shop.test"], key_file=key_file).cert_pem
        return with_chain(with_certificate(healthy_answer(self.r.sim), cert), self.r.ca.cert_pem)

    def assert_serving(self, cert_der):
        self.assertTrue(wait_for_certificate(IP, self.port, cert_der), "the server does not serve the certificate")
        self.assertEqual(default_certificate(IP, self.port, "shop.test"), cert_der)

    def test_nginx(self):
        r = self.r
        ng = NginxServer(os.path.join(self.tmp, "nginx"))
        self.addCleanup(ng.stop)
        for name, extra in (("default.conf", " default_server"), ("shop.conf", "")):
            ng.site(name, "server {\n  listen %s:%d ssl%s;\n  server_name %s;\n  ssl_certificate %s;\n"
                    "  ssl_certificate_key %s;\n}\n" % (IP, self.port, extra, name[:-5] + ".test", self.pem, self.key),
                    ports=[(IP, self.port)])
        # A website of a certificate of its own beside them: the runs see
        # the server itself, not only a default server.
        blog = r.leaf(["blog.test"])
        r.sim.dns_record("blog.test", a=[IP])
        ng.site("blog.conf", "server {\n  listen %s:%d ssl;\n  server_name blog.test;\n  ssl_certificate %s;\n"
                "  ssl_certificate_key %s;\n}\n" % (IP, self.port, blog.cert, blog.key))
        ng.start()

        def run():
            return self.run_tool("-source", "nginx", "-file", ng.conf, "-orderid", ORDER_ID, "-ip", IP,
                                 "-port", str(self.port), env={"PATH": ng.wrapper_dir + ":/usr/bin:/bin"})

        before = snapshot(self.inst.ssl)
        # Another key than the one the server uses: refused before anything is written.
        r.sim.inject("getByOrderID", "raw", body=self.answer_for_key(None))
        result = run()
        self.assertEqual(result.code, 1, result.err)
        self.assertEqual(result.messages[-1], "Veltoria certificate not installed: it is not for the key of the "
                         "installed certificate, which the web server uses")
        self.assertEqual(changed(before, snapshot(self.inst.ssl)), [])
        self.assertNotIn("Reloading Nginx HTTP server", result.messages)

        # The key file in ssl/ is not the one nginx uses: nginx's own check
        # refuses the new certificate before any reload, and the previous
        # files go back.
        self.stale_key_in_ssl()
        before = snapshot(self.inst.ssl)
        r.sim.inject("getByOrderID", "raw", body=self.answer_for_key(self.inst.path("ssl", STEM + ".key")))
        result = run()
        self.assertEqual(result.code, 1, result.err)
        self.assertNotIn("Reloading Nginx HTTP server", result.messages)
        self.assertRegex(result.messages[-1], "^" + re.escape("Nginx does not accept the new certificate in %s: " % ng.conf)
                         + ".*SSL_CTX_use_PrivateKey.* - the previous certificate files are put back$")
        self.assertEqual(changed(before, snapshot(self.inst.ssl)), [])
        self.assert_serving(self.served)
        self.assertIsNone(ng.proc.poll(), "nginx ended")
        os.remove(self.inst.path("ssl", STEM + ".key"))

        # A renewal of the server's key: served after the run, on the address
        # and on the website.
        r.order(names=self.order_names + [("blog.test", 3)], cert_days=10)
        o = r.sim.order(ORDER_ID)
        with open(self.key, "w") as f:
            f.write(o["key"])
        with open(self.pem, "w") as f:
            f.write(o["certificate"])
        self.assertEqual(os.system(os.path.join(ng.wrapper_dir, "nginx") + " -s reload 2>/dev/null"), 0)
        self.assertTrue(wait_for_certificate(IP, self.port, der(o["certificate"])))
        result = run()
        self.assertEqual(result.code, 0, result.err)
        self.assertIn("Certificate updated and saved to disk", result.messages)
        new = self.current()
        self.assertNotEqual(new, der(o["certificate"]))
        self.assertEqual(self.installed(), new)
        # Proven by the run itself: no waiting here.
        self.assertEqual(default_certificate(IP, self.port), new)
        self.assertEqual(default_certificate(IP, self.port, "shop.test"), new)

    def test_apache_graceful_restart_that_stops_the_server_is_undone(self):
        r = self.r
        ap = ApacheServer(os.path.join(self.tmp, "apache"))
        self.addCleanup(self.stop_apache, ap)
        for name in ("default", "shop.test"):
            ap.vhost(IP, self.port, name, cert=self.pem, key=self.key)
        ap.start()
        # Reaped as soon as it ends, as init would: a zombie would pass for
        # a running server, and the second graceful restart would not start one.
        threading.Thread(target=ap.proc.wait, daemon=True).start()
        self.stale_key_in_ssl()
        before = snapshot(self.inst.ssl)
        r.sim.inject("getByOrderID", "raw", body=self.answer_for_key(self.inst.path("ssl", STEM + ".key")))
        result = self.run_tool("-source", "apache", "-file", ap.control, "-orderid", ORDER_ID, "-ip", IP,
                               "-port", str(self.port))
        self.assertEqual(result.code, 1, result.err)
        # A third when the second graceful restart raced the end of the stopped server and started nothing.
        self.assertIn(result.messages.count("Reloading Apache HTTP Server"), (2, 3), result.messages)
        self.assertRegex(result.messages[-1], "^" + re.escape(NOT_SERVED + "the address %s:%d asked without a website "
                                                              "name cannot be reached: " % (IP, self.port)) +
                         ".*" + re.escape("(asked for 4 seconds)" + PUT_BACK) + "$")
        self.assertIsNotNone(ap.proc.poll(), "the graceful restart did not stop apache")
        self.assertEqual(changed(before, snapshot(self.inst.ssl)), [])
        # Started again by the second graceful restart, with the previous files.
        self.assert_serving(self.served)

    @staticmethod
    def stop_apache(ap):
        """Stops the test's apache and the one the run's second graceful
        restart started (a daemon, known by its pid file)."""
        ap.stop()
        try:
            with open(os.path.join(ap.dir, "apache2.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass


if __name__ == "__main__":
    unittest.main()
