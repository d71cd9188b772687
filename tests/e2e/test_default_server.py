"""The guide's two default-server arrangements loaded into Debian's real
nginx and apache2, each beside websites of their own certificates: a TLS
client gets each website's own certificate by its name and the order's
certificate without a name, and a run lists exactly those websites. Beside
them, on a third port, the shadowing arrangement (the default server on the
address, the websites on the wildcard address): the server answers those
websites with the order's certificate, and a run under -q says so in a
Warning. One server per class carries the three arrangements, a port each.

Nginx's websites are written the way real servers have them (certbot's
comments and one-line blocks, braces on their own line, quoted names, a
relative include of the main file's directory)."""

import os
import ssl

from harness import E2ETest
from harness.orderrun import IP, ORDER_ID, OrderRun, guide_file
from harness.websites import refused_port
from harness.webservers import ApacheServer, NginxServer, default_certificate

STEM = "127-0-0-1"
WARNING = 4
SHADOWED = ("The server's default certificate answers for this website and does not list its name: "
            "visitors get a certificate error")
HELD = ("Deletion delay kept as it is, as not one of the 2 websites that answered served a certificate of its "
        "own: each answered with the order's certificate (a default server in front of them?)")
ADDRESS = ("a1.test", "a2.test")    # written on the server's address
WILDCARD = ("w1.test", "w2.test")   # written on the wildcard address
SHADOW = ("s1.test", "s2.test")     # on the wildcard address beside a default server on the address


def der(pem):
    return ssl.PEM_cert_to_DER_cert(pem)


class _Arrangements(E2ETest):
    def setUp(self):
        super().setUp()
        # The servers' workers run as nobody when the test is root.
        os.chmod(self.tmp, 0o755)
        self.r = r = OrderRun(self)
        r.order(names=[(n, 3) for n in ADDRESS + WILDCARD], cert_days=200)
        o = r.sim.order(ORDER_ID)
        for suffix, text in ((".pem", o["certificate"]), ("-ca.pem", "".join(o["chain"] or [])),
                             (".key", o["key"])):
            with open(self.inst.path("ssl", STEM + suffix), "w") as f:
                f.write(text)
        self.order_der = der(o["certificate"])
        self.leaves = {n: r.leaf([n]) for n in ADDRESS + WILDCARD + SHADOW}
        for n in self.leaves:
            r.sim.dns_record(n, a=[IP])
        self.ports = {"address": refused_port(), "wildcard": refused_port(), "shadow": refused_port()}

    def check_arrangements(self, run, listed):
        """`run(port, *args)` runs the tool on the server for -port;
        `listed(kind, names)` is what its "Adding check for:" messages name."""
        for kind, names, own in (("address", ADDRESS, True), ("wildcard", WILDCARD, True),
                                 ("shadow", SHADOW, False)):
            port = self.ports[kind]
            with self.subTest(arrangement=kind):
                for n in names:
                    expected = der(self.leaves[n].cert_pem) if own else self.order_der
                    self.assertEqual(default_certificate(IP, port, n), expected, n)
                self.assertEqual(default_certificate(IP, port), self.order_der)

                self.r.sim.clear_requests()
                result = run(port, "-q")
                # Every website answered by the default server: the run saw
                # nothing of theirs and holds the deletion delay.
                self.assertEqual(result.code, 0 if own else 1, result.err)
                self.assertEqual([m for m in result.messages if m.startswith("Adding check for:")],
                                 ["Adding check for: " + n for n in listed(kind, names)])
                # (The other arrangements' names start their deletion delay.)
                warnings = [l.message for l in result.log if l.severity == WARNING
                            and "will be deleted if it keeps invalid or offline" not in l.message]
                shadowed = [] if own else ["- %s %s" % (n, SHADOWED) for n in names] + [HELD]
                self.assertEqual(warnings, shadowed)
                # -q shows warnings: cron mails them.
                for line in shadowed:
                    self.assertIn(line, result.out + result.err)
                # The websites' names are in the order already: nothing to change.
                self.assertEqual(self.r.operations(), ["getByOrderID"])


class NginxArrangements(_Arrangements):
    def server(self, listen, name, leaf):
        return ("server\n{\n\tlisten %s ssl; # managed by Certbot\n\tserver_name\t%s\n\t\twww.%s;\n"
                "\tlocation = /favicon.ico { log_not_found off; access_log off; }\n"
                "\tssl_certificate %s; # managed by Certbot\n\tssl_certificate_key \"%s\";\n} # %s\n"
                % (listen, name, name, leaf.chain, leaf.key, name))

    def test_both_arrangements_and_the_shadowed_one(self):
        ng = NginxServer(os.path.join(self.tmp, "nginx"))
        self.addCleanup(ng.stop)
        p = self.ports
        ng.site("00-address.conf", guide_file(self.inst, "nginx-default-server.conf", p["address"]),
                ports=[(IP, p["address"])])
        ng.site("00-wildcard.conf", guide_file(self.inst, "nginx-default-server-wildcard.conf", p["wildcard"]),
                ports=[(IP, p["wildcard"])])
        ng.site("00-shadow.conf", guide_file(self.inst, "nginx-default-server.conf", p["shadow"]),
                ports=[(IP, p["shadow"])])
        # a2's listen comes from a snippet named relative to the main file.
        os.makedirs(os.path.join(ng.dir, "snippets"))
        with open(os.path.join(ng.dir, "snippets", "a2-listen.conf"), "w") as f:
            f.write("listen %s:%d ssl;\n" % (IP, p["address"]))
        ng.site("a1.conf", self.server("%s:%d" % (IP, p["address"]), "a1.test", self.leaves["a1.test"]))
        ng.site("a2.conf", "server {\n  include snippets/a2-listen.conf;\n  server_name \"a2.test\";\n"
                "  ssl_certificate %s;\n  ssl_certificate_key %s;\n}\n"
                % (self.leaves["a2.test"].chain, self.leaves["a2.test"].key))
        ng.site("w1.conf", self.server("%d" % p["wildcard"], "w1.test", self.leaves["w1.test"]))
        ng.site("w2.conf", self.server("*:%d" % p["wildcard"], "_ w2.test", self.leaves["w2.test"]))
        ng.site("s1.conf", self.server("%d" % p["shadow"], "s1.test", self.leaves["s1.test"]))
        ng.site("s2.conf", self.server("0.0.0.0:%d" % p["shadow"], "s2.test", self.leaves["s2.test"]))
        ng.start()
        env = {"PATH": ng.wrapper_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}

        def run(port, *args):
            return self.run_tool("-source", "nginx", "-file", ng.conf, "-orderid", ORDER_ID, "-ip", IP,
                                 "-port", str(port), *args, env=env)

        self.check_arrangements(run, lambda kind, names: list(names))


class ApacheArrangements(_Arrangements):
    def test_both_arrangements_and_the_shadowed_one(self):
        ap = ApacheServer(os.path.join(self.tmp, "apache"))
        self.addCleanup(ap.stop)
        p = self.ports
        # The default hosts come first: extra is written before the hosts.
        ap.extra = "\n".join([guide_file(self.inst, "apache-default-vhost.conf", p["address"]),
                              guide_file(self.inst, "apache-default-vhost-wildcard.conf", p["wildcard"]),
                              guide_file(self.inst, "apache-default-vhost.conf", p["shadow"])]) + "\n"
        for n in ADDRESS:
            ap.vhost(IP, p["address"], n, self.leaves[n], aliases=["www." + n])
        for kind, names in (("wildcard", WILDCARD), ("shadow", SHADOW)):
            ap.listen.append((IP, p[kind]))
            for n in names:
                ap.vhost("*", p[kind], n, self.leaves[n], aliases=["www." + n])
        ap.start()

        def run(port, *args):
            return self.run_tool("-source", "apache", "-file", ap.control, "-orderid", ORDER_ID, "-ip", IP,
                                 "-port", str(port), *args)

        # The default host is listed first and skipped by its name (in the
        # shadowing arrangement alone on the address, on the address line).
        self.check_arrangements(run, lambda kind, names: ["default"] + list(names))


if __name__ == "__main__":
    import unittest
    unittest.main()
