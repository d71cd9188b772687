"""What a run installs and when the web server reloads, against the simulator
(its answers rewritten by the test) and Debian's real apache2 and nginx: a
wrong certificate in the order's answer is never installed and the server
keeps serving the one it has; a new certificate that a run could not
install, or a reload that failed, reaches the server in the next run."""

import os
import re
import ssl
import subprocess
import unittest
import urllib.request

from harness import E2ETest
from harness.faults import changed, snapshot
from harness.orderrun import DOMAIN, IP, ORDER_ID, PASSWORD, USER, OrderRun
from harness.websites import refused_port
from harness.webservers import ApacheServer, NginxServer, default_certificate, wait_for_certificate

INFO, WARNING, ERROR = 6, 4, 3
STEM = "127-0-0-1"
SAVED = "Certificate updated and saved to disk"
NOT_ISSUED = "The certificate is not issued yet, the order still shows the previous certificate"
CHANGED = "The web server must reload: the certificate files changed on disk in this run"
BOGUS_BLOCK = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
QUERY = """<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:zep="urn:corvane:zep:1">
<soapenv:Body><zep:getByOrderID><Request><UserName>%s</UserName><Password>%s</Password><OrderID>%s</OrderID>
</Request></zep:getByOrderID></soapenv:Body></soapenv:Envelope>""" % (USER, PASSWORD, ORDER_ID)


def healthy_answer(sim, order_id=ORDER_ID):
    """The simulator's answer to the order query as it stands now."""
    query = QUERY.replace("<OrderID>%s</OrderID>" % ORDER_ID, "<OrderID>%s</OrderID>" % order_id)
    req = urllib.request.Request("https://%s/bb/ws/ZepQuery" % sim.host, data=query.encode(),
                                 headers={"Content-Type": "text/xml"})
    ctx = ssl.create_default_context(cafile=sim.ca_bundle)
    with urllib.request.urlopen(req, context=ctx, timeout=30) as resp:
        return resp.read().decode()


def with_certificate(answer, *certs):
    """The answer with one X509Cert element per text in place of its own."""
    elements = "".join("<X509Cert>%s</X509Cert>" % c for c in certs)
    out, count = re.subn(r"<X509Cert>[^<]*</X509Cert>", lambda _: elements, answer, count=1)
    assert count == 1, answer
    return out


def der(pem):
    return ssl.PEM_cert_to_DER_cert(pem)


class ServerTest(E2ETest):
    order_names = ()

    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)
        self.r.order(names=self.order_names, cert_days=200)
        self.port = refused_port()

    def install_order_files(self):
        """The files a previous run left: the order's certificate, chain and key."""
        o = self.r.sim.order(ORDER_ID)
        for suffix, text in ((".pem", o["certificate"]), ("-ca.pem", "".join(o["chain"] or [])), (".key", o["key"])):
            with open(self.inst.path("ssl", STEM + suffix), "w") as f:
                f.write(text)
        return der(o["certificate"])

    def installed(self):
        with open(self.inst.path("ssl", STEM + ".pem")) as f:
            return der(f.read())

    def current(self):
        return der(self.r.sim.order(ORDER_ID)["certificate"])


class WrongCertificates(ServerTest):
    order_names = [("shop.test", 3)]

    def test_wrong_certificates_are_not_installed_and_an_older_one_served_is_replaced(self):
        r = self.r
        served = self.install_order_files()
        ap = ApacheServer(os.path.join(self.tmp, "apache"))
        self.addCleanup(ap.stop)
        key = self.inst.path("ssl", STEM + ".key")
        pem = self.inst.path("ssl", STEM + ".pem")
        ap.vhost(IP, self.port, "default", cert=pem, key=key)
        # A website without a certificate of its own: it answers with the order's.
        ap.vhost(IP, self.port, "shop.test", cert=pem, key=key)
        r.sim.dns_record("shop.test", a=[IP])
        ap.start()
        answer = healthy_answer(r.sim)
        own = r.sim.order(ORDER_ID)["certificate"]
        names = [DOMAIN, "shop.test"]
        cases = [
            ("other names", with_certificate(answer, r.ca.issue([DOMAIN, "other.test"], key_file=key).cert_pem),
             "Veltoria certificate not installed: it does not list the order's name shop.test", None),
            ("expired", with_certificate(answer, r.ca.issue(names, key_file=key, expired=True).cert_pem),
             re.compile(r"Veltoria certificate not installed: it is not valid now, valid from .+ until .+"), None),
            ("other key", with_certificate(answer, r.ca.issue(names).cert_pem),
             "Veltoria certificate not installed: it is not for the server's key", None),
            # Which of two certificates was meant is not known.
            ("two X509Cert", with_certificate(answer, own, r.ca.issue(names).cert_pem),
             "Error while retrieving order details", "getByOrderID XML Error: element X509Cert: more than one in the answer"),
            ("good and a bogus PEM block", with_certificate(answer, own + BOGUS_BLOCK),
             re.compile(r"Veltoria certificate not installed: the certificate text holds more than the "
                        r"certificate: .+"), None),
        ]
        before = snapshot(self.inst.ssl)
        # (what, the answer, the last message, a line on standard error)
        for name, body, error, err in cases:
            with self.subTest(name):
                r.sim.clear_requests()
                r.sim.inject("getByOrderID", "raw", body=body)
                result = self.run_tool("-source", "apache", "-file", ap.control, "-orderid", ORDER_ID, "-ip", IP,
                                       "-port", str(self.port))
                self.assertEqual(result.code, 1, result.err)
                last = result.log[-1]
                self.assertEqual(last.severity, ERROR)
                if isinstance(error, str):
                    self.assertEqual(last.message, error)
                else:
                    self.assertRegex(last.message, error)
                if err:
                    self.assertIn(err, result.err)
                self.assertEqual(r.operations(), ["getByOrderID"])
                self.assertEqual(changed(before, snapshot(self.inst.ssl)), [])
                self.assertIsNone(ap.proc.poll(), "apache ended")
                self.assertEqual(default_certificate(IP, self.port), served)

        # A restart that never happened: Apache serves an older certificate
        # of the order's key, while the installed file is the current one.
        with open(pem) as f:
            current = f.read()
        older = r.ca.issue(names, key_file=key)
        with open(pem, "w") as f:
            f.write(older.cert_pem)
        subprocess.run([ap.control, "-k", "graceful"], check=True, capture_output=True)
        self.assertTrue(wait_for_certificate(IP, self.port, der(older.cert_pem)))
        with open(pem, "w") as f:
            f.write(current)
        result = self.run_tool("-source", "apache", "-file", ap.control, "-orderid", ORDER_ID, "-ip", IP,
                               "-port", str(self.port))
        # Its one website answers with the order's certificate, not one of
        # its own: the run holds the deletion delay and ends with 1.
        self.assertEqual(result.code, 1, result.err)
        self.assertIn("- shop.test The order's certificate answers for this website: its own certificate is not "
                      "served", result.messages)
        self.assertEqual(result.messages[-2:], [
            "The web server must reload: shop.test still serves an older certificate of the order",
            "Reloading Apache HTTP Server"])
        self.assertTrue(wait_for_certificate(IP, self.port, served), "apache still serves the older certificate")


class NewCertificateReachesTheServer(ServerTest):
    def test_certificate_not_installed_or_not_served_is_made_up_by_the_next_run(self):
        r = self.r
        served = self.install_order_files()
        ng = NginxServer(os.path.join(self.tmp, "nginx"))
        self.addCleanup(ng.stop)
        ng.site("default.conf", "server {\n  listen %s:%d ssl default_server;\n  ssl_certificate %s;\n"
                "  ssl_certificate_key %s;\n}\n" % (IP, self.port, self.inst.path("ssl", STEM + ".pem"),
                                                   self.inst.path("ssl", STEM + ".key")), ports=[(IP, self.port)])
        ng.start()
        nginx = os.path.join(ng.wrapper_dir, "nginx")
        with_nginx = {"PATH": ng.wrapper_dir + ":/usr/bin:/bin"}
        cron = {"PATH": "/usr/bin:/bin"}  # the test's nginx is not on it

        def final_query_fails():
            r.sim.inject("getByOrderID", "slow", seconds=0)  # the first query passes
            r.sim.inject("getByOrderID", "fault", faultstring="Order store offline")

        def final_query_shows_the_previous_certificate():
            previous = healthy_answer(r.sim)
            r.sim.inject("getByOrderID", "slow", seconds=0)
            r.sim.inject("getByOrderID", "raw", body=previous)

        def final_query_shows_a_certificate_of_another_key():
            wrong = with_certificate(healthy_answer(r.sim), r.ca.issue([DOMAIN]).cert_pem)
            r.sim.inject("getByOrderID", "slow", seconds=0)
            r.sim.inject("getByOrderID", "raw", body=wrong)

        not_found = 'Error reloading Nginx: exec: "nginx": executable file not found in $PATH '
        # (what, set-up of the first run, its PATH, its exit status, a line
        # it logs, whether it saved the new certificate, whether it stays
        # installed, the Info line of the reload in the next run)
        cases = [
            ("final query fails", final_query_fails, with_nginx, 1,
             (ERROR, "Certificate requested but not saved to disk: the order query after the request failed"), False,
             False, CHANGED),
            ("final query shows the previous certificate", final_query_shows_the_previous_certificate, with_nginx, 0,
             (WARNING, NOT_ISSUED), False, False, CHANGED),
            ("final query shows a certificate of another key", final_query_shows_a_certificate_of_another_key,
             with_nginx, 1, (ERROR, "Veltoria certificate not installed: it is not for the server's key"), False,
             False, CHANGED),
            # A reload that could not be made is undone: the previous files go back.
            ("reload fails", lambda: None, cron, 1,
             (ERROR, "The web server does not serve the new certificate after the reload: " + not_found +
              " - the previous certificate files are put back, but reloading with them failed too: " + not_found),
             True, False, CHANGED),
        ]
        for i, (what, arrange, path, code, line, saved, stays, reason) in enumerate(cases):
            with self.subTest(what):
                # A new website: the order changes and a new certificate is issued.
                site = "new%d.test" % i
                leaf = r.leaf([site])
                ng.site(site + ".conf", "server {\n  listen %s:%d ssl;\n  server_name %s;\n  ssl_certificate %s;\n"
                        "  ssl_certificate_key %s;\n}\n" % (IP, self.port, site, leaf.chain, leaf.key))
                r.sim.dns_record(site, a=[IP])
                self.assertEqual(os.system(nginx + " -s reload 2>/dev/null"), 0)
                self.assertTrue(wait_for_certificate(IP, self.port, der(leaf.cert_pem), site))
                arrange()
                r.sim.clear_requests()
                first = self.run_nginx(path)
                self.assertEqual(first.code, code, first.err)
                self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "urlVerification", "issueOrder",
                                                  "getByOrderID"])
                self.assertLogged(first, *line)
                self.assertEqual(SAVED in first.messages, saved)
                new = self.current()
                self.assertNotEqual(new, served)
                self.assertEqual(default_certificate(IP, self.port), served)
                self.assertEqual(self.installed(), new if stays else served)

                before = ng.workers()
                second = self.run_nginx(with_nginx)
                self.assertEqual(second.code, 0, second.err)
                self.assertLogged(second, INFO, reason)
                self.assertIn("Reloading Nginx HTTP server", second.messages)
                self.assertTrue(wait_for_certificate(IP, self.port, new), "nginx still serves the old certificate")
                self.assertTrue(ng.wait_workers_gone(before), "nginx's workers of before the reload still run")
                self.assertIsNone(ng.proc.poll(), "nginx ended")
                self.assertEqual(self.installed(), new)

                # In step: no reload.
                third = self.run_nginx(with_nginx)
                self.assertEqual(third.code, 0, third.err)
                self.assertNotIn("Reloading Nginx HTTP server", third.messages)
                served = new

    def run_nginx(self, env):
        return self.run_tool("-source", "nginx", "-file", os.path.join(self.tmp, "nginx", "nginx.conf"),
                             "-orderid", ORDER_ID, "-ip", IP, "-port", str(self.port), env=env)

    def setUp(self):
        super().setUp()
        for path in ("/usr/bin/nginx", "/opt/nginx/sbin/nginx"):
            if os.path.exists(path):
                self.skipTest(path + " would be reloaded instead of the test's server")


class AnswerThatLagsBehind(ServerTest):
    order_names = [("shop.test", 3)]

    def test_certificate_a_renewal_replaced_is_not_installed_again(self):
        r = self.r
        first = self.install_order_files()
        r.website("shop.test", r.leaf(["shop.test"]))
        r.sim.renew_for(ORDER_ID, 300)
        renewed = self.current()
        self.assertNotEqual(renewed, first)
        result = r.run(["shop.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual(self.installed(), renewed)

        # A copy of the order that lags behind shows the certificate before
        # the renewal: of the same key, valid and listing every name.
        before = snapshot(self.inst.ssl)
        r.sim.inject("getByOrderID", "previous-certificate")
        stale = r.run(["shop.test"])
        self.assertEqual(stale.code, 1, stale.err)
        self.assertEqual(stale.log[-1].severity, ERROR)
        self.assertRegex(stale.log[-1].message,
                         r"^Veltoria certificate not installed: it is older than the installed certificate of its "
                         r"key \(valid from .+ until .+, the installed one valid from .+ until .+\): the order "
                         r"shows a certificate that a newer one replaced$")
        self.assertEqual(r.operations(), ["getByOrderID"])
        self.assertEqual(changed(before, snapshot(self.inst.ssl)), [])

        # The order service in step again: nothing to change.
        again = r.run(["shop.test"])
        self.assertEqual(again.code, 0, again.err)
        self.assertEqual(changed(before, snapshot(self.inst.ssl)), [])


if __name__ == "__main__":
    unittest.main()
