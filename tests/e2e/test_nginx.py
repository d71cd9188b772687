"""The Nginx source against Debian's real nginx: the server blocks of a main
file that includes a directory of site files, the reload after a run that
issued a new certificate, and reloads and configurations that fail."""

import os
import re
import ssl
import subprocess
import unittest

from harness import E2ETest
from harness.orderrun import IP, ORDER_ID, OrderRun
from harness.websites import refused_port
from harness.webservers import NginxServer, default_certificate, wait_for_certificate

INFO, WARNING, ERROR = 6, 4, 3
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
        # What nginx -s reload says on standard error is recorded after it.
        reload = result.messages.index("Reloading Nginx HTTP server")
        self.assertTrue(all(m.startswith("nginx: ") for m in result.messages[reload + 1:]), result.messages)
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
        # run: Nginx refuses the configuration, so the run trusts nothing of
        # it and changes nothing; the running nginx goes on as it was.
        new_leaf = r.leaf(["new.test"])
        ng.site("new.conf", self.server(["%s:%d ssl" % (IP, port)], "new.test", new_leaf))
        r.sim.dns_record("new.test", a=[IP])
        subprocess.run([os.path.join(ng.wrapper_dir, "nginx"), "-s", "reload"], check=True, capture_output=True)
        self.assertTrue(wait_for_certificate(IP, port, ssl.PEM_cert_to_DER_cert(new_leaf.cert_pem), "new.test"))
        ng.site("zz-broken.conf", "no_such_directive on;\n")
        r.sim.clear_requests()
        result = self.run_nginx("-file", ng.conf)
        self.assertEqual(result.code, 1, result.err)
        self.assertEqual(r.operations(), ["getByOrderID"])
        self.assertNotIn("Reloading Nginx HTTP server", result.messages)
        # Nginx's own explanation is in the Error line.
        errors = [l.message for l in result.log if l.severity == ERROR]
        self.assertEqual(len(errors), 1, result.messages)
        self.assertTrue(errors[0].startswith("Nginx does not accept the configuration %s: " % ng.conf), errors)
        self.assertIn('unknown directive "no_such_directive"', errors[0])
        self.assertEqual(default_certificate(IP, port), new)
        with open(self.inst.path("ssl", "127-0-0-1.pem")) as f:
            self.assertEqual(ssl.PEM_cert_to_DER_cert(f.read()), new)

    def test_missing_configuration_stops_the_run_before_any_change(self):
        missing = os.path.join(self.tmp, "nginx.conf")
        self.r.sim.clear_requests()
        result = self.run_nginx("-file", missing)
        self.assertEqual(result.code, 1, result.err)
        self.assertTrue(result.has(ERROR, "open %s: No such file or directory" % missing), result.messages)
        self.assertEqual(self.r.operations(), ["getByOrderID"])


class HostileIncludes(E2ETest):
    """Includes that would block the run, read without end or multiply the
    reading: each run ends by itself within seconds under a 3 GiB
    address-space limit, never by a signal; the fatal ones change nothing."""

    def test_hostile_includes_end_the_reading(self):
        r = OrderRun(self)
        # The website is in the order already: no change, no reload.
        r.order(names=[("shop.test", 3)], cert_days=200)
        r.website("shop.test", r.leaf(["shop.test"]))
        # Installed by an earlier run: nothing changes on disk either.
        o = r.sim.order(ORDER_ID)
        chain = "".join(c if c.endswith("\n") else c + "\n" for c in o["chain"] or [])
        for suffix, text in ((".pem", o["certificate"]), ("-ca.pem", chain)):
            with open(self.inst.path("ssl", "127-0-0-1" + suffix), "w") as f:
                f.write(text)
        d = os.path.join(self.tmp, "conf")
        os.makedirs(os.path.join(d, "loop"))
        fifo = os.path.join(d, "fifo.conf")
        os.mkfifo(fifo)
        with open(os.path.join(d, "big.conf"), "w") as f:
            f.truncate((64 << 20) + 1)
        with open(os.path.join(d, "deep.conf"), "w") as f:
            f.write("a {" * 1001 + "}" * 1001)
        # Eight files that each include the whole directory: some hundred
        # thousand readings, were they not bounded.
        for c in "abcdefgh":
            with open(os.path.join(d, "loop", c + ".conf"), "w") as f:
                f.write("include loop/*.conf;\n")
        site = "server { listen %d ssl; server_name shop.test; }\n" % r.port
        warning = "Nginx configuration error: read %s: %s"
        # The reader alone is under test: no Nginx program is found to check
        # the configuration (which holds the deletion delay), and a file it
        # passed over leaves the reading unsure (which holds it too).
        cases = [
            ("/dev/zero", 1, (WARNING, warning % ("/dev/zero", "not a regular file"))),
            (fifo, 1, (WARNING, warning % (fifo, "not a regular file"))),
            (os.path.join(d, "big.conf"), 1, (WARNING, warning % (os.path.join(d, "big.conf"), "more than 64 MiB"))),
            ("deep.conf", 1, (ERROR, "Nginx configuration error: %s/deep.conf nests blocks and included files "
                                     "more than 1000 deep" % d)),
            ("loop/*.conf", 1, (ERROR, None)),
        ]
        main = os.path.join(d, "nginx.conf")
        for include, code, message in cases:
            with self.subTest(include=include):
                with open(main, "w") as f:
                    f.write("http {\n  include %s;\n  %s}\n" % (include, site))
                r.sim.clear_requests()
                delay = r.read("etc", "delete.data", mode="rb") if os.path.exists(self.inst.path("etc", "delete.data")) else None
                result = self.run_tool("-source", "nginx", "-file", main, "-orderid", ORDER_ID, "-ip", IP,
                                       "-port", str(r.port), timeout=60, env={"PATH": "/usr/bin:/bin"},
                                       wrapper=("prlimit", "--as=%d" % (3 << 30), "--"))
                self.assertEqual(result.code, code, result.err)
                if message and message[1]:
                    self.assertTrue(result.has(*message), result.messages)
                if not message or message[0] != ERROR:
                    self.assertIn("Adding check for: shop.test", result.messages)
                    self.assertIn("- shop.test is already approved and issued", result.messages)
                    self.assertTrue(any(w.startswith("Deletion delay kept as it is, as the configuration was read "
                                                     "only in part: %s:2: include not read: " % main)
                                        for w in result.messages), result.messages)
                    continue
                errors = [l.message for l in result.log if l.severity == ERROR]
                self.assertEqual(len(errors), 1, result.messages)
                self.assertRegex(errors[0], r"^Nginx configuration error: %s/" % re.escape(d))
                self.assertEqual(r.operations(), ["getByOrderID"])
                self.assertEqual(r.read("etc", "delete.data", mode="rb"), delay)
        self.assertRegex(errors[0], r"loop/[a-h]\.conf is more than 10000 files opened for one reading")


if __name__ == "__main__":
    unittest.main()
