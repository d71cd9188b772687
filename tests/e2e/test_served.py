"""What the web server really loads and serves, against Debian's real nginx
and apache2: a configuration that nginx -t refuses changes nothing while the
server goes on with its last good one; include patterns are read as nginx -T
reads them; names in any letter case through every source; and the bad
days that hold the deletion delay (a default server in front of every
website, a wrong -ip)."""

import os
import re
import ssl
import subprocess
import unittest

from harness import E2ETest
from harness.orderrun import IP, ORDER_ID, OrderRun, guide_file, delay_table
from harness.websites import refused_port
from harness.webservers import ApacheServer, NginxServer, default_certificate

INFO, WARNING, ERROR = 6, 4, 3
KEPT = "Deletion delay kept as it is, as "
STEM = "127-0-0-1"
RUNS = 7


def der(pem):
    return ssl.PEM_cert_to_DER_cert(pem)


def warnings(result):
    return [l.message for l in result.log if l.severity == WARNING]


def errors(result):
    return [l.message for l in result.log if l.severity == ERROR]


class _Served(E2ETest):
    def setUp(self):
        super().setUp()
        for path in ("/usr/bin/nginx", "/opt/nginx/sbin/nginx"):
            if os.path.exists(path):
                self.skipTest(path + " would be asked instead of the test's server")
        # The servers' workers run as nobody when the test is root.
        os.chmod(self.tmp, 0o755)
        self.r = OrderRun(self)

    def install_order(self, names):
        """An order holding `names` as issued, its files installed as an
        earlier run would have: nothing changes on disk in a steady run."""
        self.r.order(names=[(n, 3) for n in names], cert_days=200)
        o = self.r.sim.order(ORDER_ID)
        for suffix, text in ((".pem", o["certificate"]), ("-ca.pem", "".join(o["chain"] or [])),
                             (".key", o["key"])):
            with open(self.inst.path("ssl", STEM + suffix), "w") as f:
                f.write(text)
        return o

    def delay(self):
        path = self.inst.path("etc", "delete.data")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def nginx(self):
        ng = NginxServer(os.path.join(self.tmp, "nginx"))
        self.addCleanup(ng.stop)
        # Both the check and the reload find the test's nginx first.
        self.nginx_env = {"PATH": ng.wrapper_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        return ng

    def run_nginx(self, ng, port, *args, conf=None):
        return self.run_tool("-source", "nginx", "-file", conf or ng.conf, "-orderid", ORDER_ID, "-ip", IP,
                             "-port", str(port), *args, env=self.nginx_env)


def nginx_server(listen, name, leaf):
    return ("server {\n  listen %s ssl;\n  server_name %s;\n  ssl_certificate %s;\n  ssl_certificate_key %s;\n}\n"
            % (listen, name, leaf.chain, leaf.key))


class RefusedNginxConfiguration(_Served):
    """Each configuration nginx -t refuses, while the running nginx still
    serves its last good one: seven runs, no name counted, no request but
    the order query, no signal to nginx, exit 1, one Error with Nginx's own
    words. A valid configuration keeps ending with 0."""

    def test_refused_configurations_change_nothing(self):
        r = self.r
        self.install_order(["a.test", "b.test", "c.test"])
        ng = self.nginx()
        port = refused_port()
        leaves = {n: r.leaf([n]) for n in ("a.test", "b.test", "c.test")}
        for n in leaves:
            r.sim.dns_record(n, a=[IP])
        good = {n: nginx_server("%s:%d" % (IP, port), n, leaves[n]) for n in leaves}
        for n, text in good.items():
            ng.site(n + ".conf", text, ports=[(IP, port)])
        ng.start()
        with open(ng.conf) as f:
            main = f.read()

        r.sim.clear_requests()
        result = self.run_nginx(ng, port)
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual(r.operations(), ["getByOrderID"])
        delay = self.delay()

        b = good["b.test"]
        cases = [
            ("a stray }", {"b.test.conf": b + "}\n"}, 'unexpected "}"'),
            ("a missing }", {"b.test.conf": b.rstrip().rstrip("}")}, 'unexpected end of file, expecting "}"'),
            ("a missing ;", {"b.test.conf": b.replace("ssl;\n", "ssl\n", 1)}, 'invalid parameter "server_name"'),
            ("a second http block", {"nginx.conf": main + "http {\n}\n"}, '"http" directive is duplicate'),
            ("an include of a file that does not exist",
             {"b.test.conf": b.replace("  server_name", "  include %s/none.conf;\n  server_name" % ng.dir)},
             'open() "%s/none.conf" failed' % ng.dir),
        ]
        workers = ng.workers()
        for what, files, said in cases:
            with self.subTest(what):
                for name, text in files.items():
                    with open(os.path.join(ng.dir if name == "nginx.conf" else ng.sites, name), "w") as f:
                        f.write(text)
                try:
                    for run in range(RUNS):
                        r.sim.clear_requests()
                        result = self.run_nginx(ng, port)
                        self.assertEqual(result.code, 1, result.err)
                        self.assertEqual(len(errors(result)), 1, result.messages)
                        # Nginx's own words, as its error_log writes them.
                        self.assertTrue(errors(result)[0].startswith(
                            "Nginx does not accept the configuration %s: " % ng.conf), errors(result))
                        self.assertIn("[emerg]", errors(result)[0])
                        self.assertIn(said, errors(result)[0])
                        self.assertEqual(r.operations(), ["getByOrderID"])
                        self.assertEqual(self.delay(), delay)
                        self.assertNotIn("Reloading Nginx HTTP server", result.messages)
                    # No signal: the same workers, serving the last good configuration.
                    self.assertEqual(ng.workers(), workers)
                    self.assertEqual(default_certificate(IP, port, "b.test"), der(leaves["b.test"].cert_pem))
                finally:
                    with open(ng.conf, "w") as f:
                        f.write(main)
                    for n, text in good.items():
                        ng.site(n + ".conf", text)

        result = self.run_nginx(ng, port)
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual([m for m in result.messages if m.startswith("Adding check for:")],
                         ["Adding check for: " + n for n in ("a.test", "b.test", "c.test")])


class NginxIncludes(_Served):
    """The reader's include patterns against what nginx -T reads from the
    same main file: every glob form, hidden files, a directory that does not
    exist, a pattern that matches nothing."""

    FILES = ["inc/a.conf", "inc/b.conf", "inc/c.txt", "inc/.old.conf", "inc/.#site.conf", "inc/ab.conf",
             "sites/one/site.conf", "sites/two/site.conf", "sites/.hidden/site.conf", "conf.d/.default.conf",
             "conf.d/shop.conf"]
    PATTERNS = ["inc/*", "inc/*.conf", "inc/?.conf", "inc/[ab].conf", "inc/[!a]*.conf", "inc/.*.conf", "inc/a.conf",
                "sites/*/site.conf", "*/*.conf", "conf.d/*.conf", "nodir/*.conf", "inc/*.none", "inc/a.con?"]

    @staticmethod
    def site_name(path):
        return re.sub(r"[^a-z0-9]+", "-", path.lower()).strip("-") + ".test"

    def test_includes_read_as_nginx_reads_them(self):
        self.r.order(cert_days=200)
        ng = self.nginx()
        port = refused_port()
        for path in self.FILES:
            full = os.path.join(ng.dir, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write("server {\n  listen %d;\n  server_name %s;\n}\n" % (port, self.site_name(path)))
        with open(ng.conf) as f:
            main = f.read()
        by_name = {self.site_name(p): os.path.join(ng.dir, p) for p in self.FILES}
        test_conf = os.path.join(ng.dir, "test.conf")
        for pattern in self.PATTERNS + [os.path.join(ng.dir, p) for p in ("inc/*.conf", "*/*/site.conf")]:
            with self.subTest(pattern=pattern):
                with open(test_conf, "w") as f:
                    f.write(re.sub(r"include [^;]*;", "include %s;" % pattern, main))
                dump = subprocess.run([os.path.join(ng.wrapper_dir, "nginx"), "-T", "-c", test_conf],
                                      capture_output=True, text=True)
                self.assertEqual(dump.returncode, 0, dump.stderr)
                read_by_nginx = re.findall(r"^# configuration file (.*):$", dump.stdout, re.M)[1:]
                result = self.run_nginx(ng, port, "-dry-run", conf=test_conf)
                listed = [by_name[m[len("Adding check for: "):]] for m in result.messages
                          if m.startswith("Adding check for: ")]
                self.assertEqual(listed, read_by_nginx)
                self.assertFalse([w for w in warnings(result) if "configuration" in w], result.messages)


class MixedCaseNames(_Served):
    """Names written in any letter case, with a final dot, in the sources
    and the websites' certificates are the order's names: eight runs of
    each source, nothing counted, nothing added again."""

    ORDER = ["shop.test", "www.shop.test", "blog.test"]

    def check_steady(self, run):
        for n in range(8):
            result = run()
            self.assertEqual(result.code, 0, result.err)
            self.assertEqual(self.r.operations(), ["getByOrderID"], "run %d" % (n + 1))
            self.assertIn(self.delay(), (None, delay_table({})), "run %d" % (n + 1))
            self.assertFalse([m for m in result.messages if "deletion delay" in m], result.messages)

    def test_every_source(self):
        r = self.r
        self.install_order(self.ORDER)
        # A table of an earlier release: one name in two spellings.
        with open(self.inst.path("etc", "delete.data"), "wb") as f:
            f.write(delay_table({"SHOP.test": 2, "shop.TEST": 5}))
        shop = r.leaf(["SHOP.Test", "Www.Shop.TEST"])
        blog = r.leaf(["Blog.TEST"])
        for n in ("shop.test", "blog.test"):
            r.sim.dns_record(n, a=[IP])
        r.sim.dns_record("www.shop.test", a=[IP])

        with self.subTest(source="text"):
            for spelling, leaf in (("Shop.Test", shop), ("shop.test", shop), ("BLOG.test", blog), ("blog.test", blog)):
                r.web.set(spelling, leaf)
            self.check_steady(lambda: r.run(["Shop.Test.", "BLOG.test"]))

        with self.subTest(source="nginx"):
            ng = self.nginx()
            port = refused_port()
            ng.site("shop.conf", nginx_server("%s:%d" % (IP, port), "Shop.Test", shop), ports=[(IP, port)])
            ng.site("blog.conf", nginx_server("%s:%d" % (IP, port), "BLOG.test", blog))
            ng.start()
            self.check_steady(lambda: (r.sim.clear_requests(), self.run_nginx(ng, port))[1])

        with self.subTest(source="apache"):
            ap = ApacheServer(os.path.join(self.tmp, "apache"))
            self.addCleanup(ap.stop)
            port = refused_port()
            ap.vhost(IP, port, "Shop.Test", shop)
            ap.vhost(IP, port, "BLOG.test", blog)
            ap.start()
            self.check_steady(lambda: (r.sim.clear_requests(), self.run_tool(
                "-source", "apache", "-file", ap.control, "-orderid", ORDER_ID, "-ip", IP, "-port", str(port)))[1])


class ApacheBadDays(_Served):
    """Real apache2 on the two days that look like every website vanished:
    the address's default server in front of *:443 websites, and a wrong
    -ip beside Debian's *:443 websites. Seven runs under -q: every name kept
    (a name no website shows is not counted either), a Warning in every run,
    exit 1, no reload."""

    SITES = ("w1.test", "w2.test")

    def apache(self, default_file):
        r = self.r
        self.install_order(list(self.SITES) + ["old.test"])
        ap = ApacheServer(os.path.join(self.tmp, "apache"))
        self.addCleanup(ap.stop)
        port = refused_port()
        ap.extra = guide_file(self.inst, default_file, port) + "\n"
        ap.listen.append((IP, port))
        for n in self.SITES:
            ap.vhost("*", port, n, r.leaf([n]))
            r.sim.dns_record(n, a=[IP])
        ap.start()
        return ap, port

    def check_held(self, ap, port, ip, expected):
        for run in range(RUNS):
            self.r.sim.clear_requests()
            result = self.run_tool("-source", "apache", "-file", ap.control, "-orderid", ORDER_ID, "-ip", ip,
                                   "-port", str(port), "-q")
            self.assertEqual(result.code, 1, result.err)
            self.assertEqual(warnings(result), expected, "run %d" % (run + 1))
            for line in expected:  # -q shows warnings: cron mails them
                self.assertIn(line, result.out + result.err)
            self.assertNotIn("Reloading Apache HTTP Server", result.messages)
            self.assertEqual(self.r.operations(), ["getByOrderID"])
            # old.test, which no website shows, is not counted either.
            self.assertIn(self.delay(), (None, delay_table({})))

    def test_default_server_in_front_of_every_website(self):
        ap, port = self.apache("apache-default-vhost.conf")
        for n in self.SITES:
            self.assertEqual(default_certificate(IP, port, n), der(self.r.sim.order(ORDER_ID)["certificate"]))
        self.check_held(ap, port, IP, [
            "- %s The order's certificate answers for this website: its own certificate is not served" % n
            for n in self.SITES] + [
            KEPT + "not one of the 2 websites that answered served a certificate of its own: each answered with "
                   "the order's certificate (a default server in front of them?)"])

    def test_wrong_ip(self):
        ap, port = self.apache("apache-default-vhost-wildcard.conf")
        self.check_held(ap, port, "192.0.2.10", [
            "- %s The name %s does resolve to [127.0.0.1] and not [192.0.2.10]" % (n, n) for n in self.SITES] + [
            KEPT + "not one of the names the websites show resolves to an -ip address [192.0.2.10]: they resolve "
                   "to [127.0.0.1] (is -ip right?)"])


if __name__ == "__main__":
    unittest.main()
