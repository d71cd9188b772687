"""The Apache source against Debian's real apache2: the names of its
virtual-host dump, the graceful restart after a run that issued a new
certificate, and control programs that fail."""

import os
import re
import signal
import ssl
import unittest

from harness import E2ETest
from harness.orderrun import IP, ORDER_ID, OrderRun
from harness.websites import refused_port
from harness.webservers import ApacheServer, default_certificate, wait_for_certificate

INFO, ERROR = 6, 3
SHADOWED = ("The server's default certificate answers for this website and does not list its name: "
            "visitors get a certificate error")


def kill_from_file(pid_file):
    """Ends the process whose id a fake control program wrote, if it did."""
    try:
        with open(pid_file) as f:
            os.kill(int(f.read()), signal.SIGKILL)
    except (OSError, ValueError):
        pass


class ApacheTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)
        self.r.order(cert_days=200)
        self.ap = ApacheServer(os.path.join(self.tmp, "apache"))
        self.addCleanup(self.ap.stop)
        self.port, self.port2 = refused_port(), refused_port()

    def install_order_certificate(self):
        """The files a previous run left: the order's certificate, chain and key."""
        o = self.r.sim.order(ORDER_ID)
        for suffix, text in ((".pem", o["certificate"]), ("-ca.pem", "".join(o["chain"] or [])), (".key", o["key"])):
            with open(self.inst.path("ssl", "127-0-0-1" + suffix), "w") as f:
                f.write(text)
        return ssl.PEM_cert_to_DER_cert(o["certificate"])

    def run_apache(self, *args, **kw):
        return self.run_tool("-source", "apache", "-orderid", ORDER_ID, "-ip", IP, "-port", str(self.port), *args, **kw)

    def assertStoppedBeforeAnyChange(self, result, error):
        self.assertEqual(result.code, 1, result.err)
        self.assertTrue(result.has(ERROR, error), result.messages)
        self.assertEqual(self.r.operations(), ["getByOrderID"])
        self.assertFalse(os.path.exists(self.inst.path("etc", "delete.data")))


class RealApache(ApacheTest):
    def test_names_of_the_dump_and_graceful_restart_after_a_new_certificate(self):
        r, ap, port = self.r, self.ap, self.port
        old = self.install_order_certificate()
        ssl_dir = self.inst.ssl
        # The address's default host serves the order's certificate.
        ap.vhost(IP, port, "default", cert=os.path.join(ssl_dir, "127-0-0-1.pem"),
                 key=os.path.join(ssl_dir, "127-0-0-1.key"))
        ap.vhost(IP, port, "shop.test", r.leaf(["shop.test", "www.shop.test"]), aliases=["www.shop.test"])
        ap.vhost(IP, port, "blog.test", r.leaf(["blog.test"]))
        ap.vhost("127.0.0.2", port, "other.test", r.leaf(["other.test"]))
        ap.vhost("127.0.0.2", port, "other2.test", r.leaf(["other2.test"]))
        ap.vhost(IP, self.port2, "port.test")
        ap.vhost(IP, self.port2, "port2.test")
        ap.vhost("*", port, "wild.test")
        ap.vhost("*", port, "wild2.test")
        ap.start()
        for name in ("shop.test", "www.shop.test", "blog.test", "wild.test", "wild2.test"):
            r.sim.dns_record(name, a=[IP])

        r.sim.clear_requests()
        result = self.run_apache("-file", ap.control)
        self.assertEqual(result.code, 0, result.err)
        added = [m for m in result.messages if m.startswith("Adding check for:")]
        # Apache lists the wildcard sections last, after the sections of
        # 127.0.0.1: their names for the port count too, as Apache uses them
        # for every address without a section of its own.
        self.assertEqual(added, ["Adding check for: " + n
                                 for n in ("default", "shop.test", "blog.test", "wild.test", "wild2.test")])
        self.assertEqual(result.messages.count("Skipping default website"), 1)
        self.assertEqual([m for m in result.messages if m.startswith("Processing virtual hosts on:")],
                         ["Processing virtual hosts on: 127.0.0.1:%d" % port, "Processing virtual hosts on: *:%d" % port])
        # On 127.0.0.1 the default host answers for them, with the order's
        # certificate, which does not list them.
        self.assertEqual([m for m in result.messages if m.endswith(SHADOWED)],
                         ["- wild.test " + SHADOWED, "- wild2.test " + SHADOWED])
        self.assertEqual(sorted(r.san_entries()), [("blog.test", "ADDITION", "false"), ("shop.test", "ADDITION", "false"),
                                                   ("www.shop.test", "ADDITION", "false")])
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "urlVerification", "issueOrder", "getByOrderID"])
        self.assertTrue(result.has(INFO, "Reloading Apache HTTP Server"), result.messages)
        self.assertEqual(result.messages[-1], "Reloading Apache HTTP Server")

        new = ssl.PEM_cert_to_DER_cert(r.sim.order(ORDER_ID)["certificate"])
        self.assertNotEqual(new, old)
        self.assertTrue(wait_for_certificate(IP, port, new), "apache still serves the old certificate")

        # Nothing changed: no restart.
        r.sim.clear_requests()
        result = self.run_apache("-file", ap.control)
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual(r.operations(), ["getByOrderID"])
        self.assertNotIn("Reloading Apache HTTP Server", result.messages)
        self.assertEqual(default_certificate(IP, port), new)


class FailingControlProgram(ApacheTest):
    def test_failing_control_programs_stop_the_run_before_any_change(self):
        missing = os.path.join(self.tmp, "no-such-apachectl")
        failing = os.path.join(self.tmp, "failing-apachectl")
        with open(failing, "w") as f:
            f.write("#!/bin/sh\necho 'partial output'\nexit 1\n")
        # It fails at once but leaves a child behind that holds its standard
        # error: the run does not wait for that child.
        leaving = os.path.join(self.tmp, "leaving-apachectl")
        child = os.path.join(self.tmp, "child.pid")
        with open(leaving, "w") as f:
            f.write("#!/bin/sh\nsleep 600 >/dev/null &\necho $! > %s\nexit 1\n" % child)
        self.addCleanup(kill_from_file, child)
        for program in (failing, leaving):
            os.chmod(program, 0o755)
        cases = [
            (["-file", missing], {}, 'exec: "%s": No such file or directory' % missing),
            (["-file", failing], {}, '"%s": exit status 1' % failing),
            (["-file", leaving], {}, '"%s": exit status 1' % leaving),
            # cron's search path: Debian keeps apachectl in /usr/sbin.
            ([], {"PATH": "/usr/bin:/bin"}, 'exec: "apachectl": executable file not found in $PATH'),
        ]
        for args, env, error in cases:
            with self.subTest(args=args, env=env):
                self.r.sim.clear_requests()
                self.assertStoppedBeforeAnyChange(self.run_apache(*args, env=env), error)

    def test_configuration_error_of_the_real_server(self):
        self.ap.vhost(IP, self.port, "shop.test")
        self.ap.extra = "NoSuchDirective on\n"
        self.ap.write()
        self.r.sim.clear_requests()
        result = self.run_apache("-file", self.ap.control)
        # Apache's own explanation is in the Error line.
        errors = [l.message for l in result.log if l.severity == ERROR]
        self.assertEqual(len(errors), 1, result.messages)
        self.assertRegex(errors[0], r'^"%s": exit status 1 AH00526: Syntax error on line \d+ of .*; '
                         r"Invalid command 'NoSuchDirective'" % re.escape(self.ap.control))
        self.assertStoppedBeforeAnyChange(result, errors[0])


if __name__ == "__main__":
    unittest.main()
