"""The Nginx source against Debian's real nginx: the server blocks of a main
file that includes a directory of site files, the reload after a run that
issued a new certificate, and reloads and configurations that fail."""

import os
import ssl
import subprocess
import unittest

from harness import E2ETest
from harness.orderrun import IP, ORDER_ID, OrderRun
from harness.websites import refused_port
from harness.webservers import NginxServer, default_certificate, wait_for_certificate

INFO, ERROR = 6, 3
NO_NAME = "Not adding check for unknown server block, no server name specified"


class RealNginx(E2ETest):
    def setUp(self):
        super().setUp()
        for path in ("/usr/bin/nginx", "/opt/nginx/sbin/nginx"):
            if os.path.exists(path):
                self.skipTest(path + " would be reloaded instead of the test's server")
        self.r = OrderRun(self)
        self.r.order(cert_days=200)
        self.ng = NginxServer(os.path.join(self.tmp, "nginx"))
        self.addCleanup(self.ng.stop)
        self.port = refused_port()
        # The reload finds the test's nginx first on the search path.
        self.env = {"PATH": self.ng.wrapper_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}

    def server(self, listen, name=None, leaf=None, cert=None, key=None):
        if leaf is not None:
            cert, key = leaf.chain, leaf.key
        lines = ["server {"] + ["  listen %s;" % l for l in listen]
        if name:
            lines.append("  server_name %s;" % name)
        if cert:
            lines += ["  ssl_certificate %s;" % cert, "  ssl_certificate_key %s;" % key]
        return "\n".join(lines + ["}", ""])

    def run_nginx(self, *args):
        return self.run_tool("-source", "nginx", "-orderid", ORDER_ID, "-ip", IP, "-port", str(self.port), *args,
                             env=self.env)

    def install_order_certificate(self):
        o = self.r.sim.order(ORDER_ID)
        for suffix, text in ((".pem", o["certificate"]), (".key", o["key"])):
            with open(self.inst.path("ssl", "127-0-0-1" + suffix), "w") as f:
                f.write(text)
        return ssl.PEM_cert_to_DER_cert(o["certificate"])

    def test_sites_of_the_included_files_and_reload_after_a_new_certificate(self):
        r, ng, port = self.r, self.ng, self.port
        old = self.install_order_certificate()
        port2 = refused_port()
        ng.site("default.conf", self.server(["%s:%d ssl default_server" % (IP, port)],
                                            cert=self.inst.path("ssl", "127-0-0-1.pem"),
                                            key=self.inst.path("ssl", "127-0-0-1.key")), ports=[(IP, port)])
        ng.site("shop.conf", self.server(["%s:%d ssl" % (IP, port)], "shop.test www.shop.test",
                                         r.leaf(["shop.test", "www.shop.test"])))
        ng.site("blog.conf", self.server(["%s:%d" % (IP, port2), "%s:%d ssl http2" % (IP, port)], "blog.test",
                                         r.leaf(["blog.test"])))
        ng.site("other.conf", self.server(["127.0.0.2:%d ssl" % port], "other.test", r.leaf(["other.test"])))
        with open(os.path.join(ng.sites, "notes.txt"), "w") as f:
            f.write(self.server(["%d" % port], "notes.test"))
        ng.start()
        for name in ("shop.test", "www.shop.test", "blog.test"):
            r.sim.dns_record(name, a=[IP])

        # A dry run plans the reload and makes none.
        r.sim.clear_requests()
        dry = self.run_nginx("-file", ng.conf, "-dry-run")
        self.assertEqual(dry.code, 0, dry.err)
        self.assertIn("Would reload nginx: a new certificate was requested\n", dry.out)
        self.assertNotIn("Reloading Nginx HTTP server", dry.messages)
        self.assertEqual(r.operations(), ["getByOrderID"])

        r.sim.clear_requests()
        result = self.run_nginx("-file", ng.conf)
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual([m for m in result.messages if m.startswith("Adding check for:") or m == NO_NAME],
                         ["Adding check for: blog.test", NO_NAME, "Adding check for: shop.test"])
        self.assertEqual(sorted(r.san_entries()), [("blog.test", "ADDITION", "false"), ("shop.test", "ADDITION", "false"),
                                                   ("www.shop.test", "ADDITION", "false")])
        self.assertEqual(result.messages[-1], "Reloading Nginx HTTP server")
        new = ssl.PEM_cert_to_DER_cert(r.sim.order(ORDER_ID)["certificate"])
        self.assertNotEqual(new, old)
        self.assertTrue(wait_for_certificate(IP, port, new), "nginx still serves the old certificate")

        # Nothing changed: no reload.
        r.sim.clear_requests()
        result = self.run_nginx("-file", ng.conf)
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual(r.operations(), ["getByOrderID"])
        self.assertNotIn("Reloading Nginx HTTP server", result.messages)

        # A new website, then an error in the configuration before the next
        # run: the order changes, the reload fails and says so.
        new_leaf = r.leaf(["new.test"])
        ng.site("new.conf", self.server(["%s:%d ssl" % (IP, port)], "new.test", new_leaf))
        r.sim.dns_record("new.test", a=[IP])
        subprocess.run([os.path.join(ng.wrapper_dir, "nginx"), "-s", "reload"], check=True, capture_output=True)
        self.assertTrue(wait_for_certificate(IP, port, ssl.PEM_cert_to_DER_cert(new_leaf.cert_pem), "new.test"))
        ng.site("zz-broken.conf", "no_such_directive on;\n")
        r.sim.clear_requests()
        result = self.run_nginx("-file", ng.conf)
        self.assertEqual(result.code, 1, result.err)
        self.assertIn(("new.test", "ADDITION", "false"), r.san_entries())
        self.assertTrue(result.has(ERROR, 'Error reloading Nginx: "nginx": exit status 1 '), result.messages)
        self.assertIn("no_such_directive", result.err)
        self.assertEqual(default_certificate(IP, port), new)

    def test_missing_configuration_stops_the_run_before_any_change(self):
        missing = os.path.join(self.tmp, "nginx.conf")
        self.r.sim.clear_requests()
        result = self.run_nginx("-file", missing)
        self.assertEqual(result.code, 1, result.err)
        self.assertTrue(result.has(ERROR, "open %s: No such file or directory" % missing), result.messages)
        self.assertEqual(self.r.operations(), ["getByOrderID"])


if __name__ == "__main__":
    unittest.main()
